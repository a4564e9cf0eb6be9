/*
 * Runs the device picker sheet. It snapshots the renderer list from the media controller wrapper,
 * builds a sheet with one button per renderer plus optional own-device, cancel and
 * more-information buttons, and lays a name label and play icon over each renderer button. A click
 * is mapped back to a renderer, which is then selected and played. The observer's picker-shown
 * state locks out a second sheet, so each way out (answer, cancel, unanswered destruction, failed
 * show) sets another state.
 */
#include "KVRDLNA/DeviceManager/KVRDeviceManager.h"

#include "KVRCommon/KVRCommon.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotificationCenter.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRDLNA/DeviceManager/KVRDevicePicker.h"
#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"
#include "KVRDLNA/facade/KelvoroTVPrivate.h"
#include "KVRDLNA/renderer/controller/KVRMediaControllerWrapper.h"
#include "KVRDLNA/renderer/controller/KVRMediaRenderer.h"
#include "platform/settings/Edition.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <atomic>
#include <utility>

namespace {

// Created on first use by instance() and deleted only by resetForTesting().
KVRDeviceManager* gInstance = nullptr;
std::atomic<int> gIdiom{KVRDeviceManager::kIdiomDesktop};

KVRMoviePlayerObserver& observer()
{
    return KVRMoviePlayerObserver::sharedInstance();
}

// The largest font size up to the given one at which the text fits the width.
void shrinkToFit(QLabel& label, int width)
{
    QFont font = label.font();
    // Steps down half a point at a time and stops at 6 points even if the text still does not fit;
    // a 14-point name that fits at 12 ends at 12.
    while (font.pointSizeF() > 6 && QFontMetrics(font).horizontalAdvance(label.text()) > width)
        font.setPointSizeF(font.pointSizeF() - 0.5);
    label.setFont(font);
}

}  // namespace

KVRDeviceManager& KVRDeviceManager::instance()
{
    if (!gInstance) gInstance = new KVRDeviceManager();
    return *gInstance;
}

void KVRDeviceManager::resetForTesting()
{
    delete std::exchange(gInstance, nullptr);
}

KVRDeviceManager::~KVRDeviceManager()
{
    // Cleared before the sheet is deleted, so the destroyed signal that still reaches
    // sheetDestroyed() no longer matches and does not cancel during teardown.
    unansweredSheet_ = nullptr;  // the sheet goes with us: no answer to give
    if (picker_) delete picker_.data();
}

void KVRDeviceManager::setUserInterfaceIdiom(int idiom)
{
    gIdiom.store(idiom);
}

int KVRDeviceManager::userInterfaceIdiom()
{
    return gIdiom.load();
}

void KVRDeviceManager::log(const QString& message) const
{
    KVRLogWithSender(KVRSender("KVRDeviceManager", this), message);
}

QString KVRDeviceManager::labelTextForRenderer(const KVRRendererDevice& device)
{
    // The last four UUID characters tell apart renderers with the same friendly name, as in "TV
    // (3f9a)".
    return QStringLiteral("%1 (%2)").arg(device.friendlyName(), device.uuid().right(4));
}

bool KVRDeviceManager::showDevicePicker()
{
    return showDevicePickerStandalone(false);
}

bool KVRDeviceManager::showDevicePickerStandalone(bool standalone)
{
    // Checked before standalone_ is written, so a refused call leaves the open sheet's flag alone.
    if (observer().playerState() == KVRMoviePlayerObserver::KVRMoviePlayerStatePickerShown) return false;
    standalone_ = standalone;
    return showDevicePickerToTest(false);
}

bool KVRDeviceManager::showDevicePickerToTest(bool testPlay)
{
    auto& obs = observer();
    if (obs.playerState() == KVRMoviePlayerObserver::KVRMoviePlayerStatePickerShown) return false;
    testPlay_ = testPlay;
    // A test play does not take the picker-shown state, and failed() gives back only the state
    // this call set.
    if (!testPlay) obs.setNewPlayerState(KVRMoviePlayerObserver::KVRMoviePlayerStatePickerShown);
    // A show that ends without a sheet gives the state back: left at 1 it
    // would refuse every later sheet.
    auto failed = [&] {
        if (!testPlay) obs.setNewPlayerState(KVRMoviePlayerObserver::KVRMoviePlayerStateIdle);
        return false;
    };

    // The icons are copied from the observer at the first show and reused for every later sheet.
    if (!iconsTaken_) {
        iconsTaken_ = true;
        play2TVIcon_ = obs.play2TVIcon();
        playIcon_ = obs.playIcon();
        helpIcon_ = obs.helpIcon();
    }
    const auto registry = KVRMediaControllerWrapper::defaultWrapper();
    // Clicked indexes are mapped into this snapshot, not into the registry's current list.
    rendererDevices_ = registry ? registry->rendererDevices() : QList<KVRRendererDevicePtr>();
    if (rendererDevices_.isEmpty()) {
        log(QStringLiteral("showDevicePickerToTest NO DEVICES"));
        if (obs.automaticDevicePicker()) displayAlert(kNoPlayersText);
        return failed();
    }

    auto* sheet = new KVRDevicePicker();
    sheet->setAutoresizingMask(45);
    connect(sheet, &KVRDevicePicker::clickedButtonAtIndex, this, [this, sheet](qint64 index) {
        actionSheetClickedButtonAtIndex(sheet, index);
        // By now the handler has cleared unansweredSheet_, so the later destroyed signal does not
        // cancel a second time.
        sheet->deleteLater();
    });
    // The sheet may go without an answer: with the window it was shown over.
    // Only its address is compared; by then it is no longer a sheet.
    connect(sheet, &QObject::destroyed, this, [this](QObject* gone) { sheetDestroyed(gone); });
    // Layout example with an automatic picker, two renderers, a phone and no test play: 0 is this
    // device, 1 and 2 are renderers, 3 is cancel and 4 is more information.
    qint64 firstRenderer = 0;
    if (obs.automaticDevicePicker()) {
        sheet->addButtonWithTitle(KVRCommon::GetShortDeviceName());
        firstRenderer = 1;
    }
    for (qsizetype i = 0; i < rendererDevices_.size(); ++i) sheet->addButtonWithTitle(QString());
    if (userInterfaceIdiom() == kIdiomPhone) sheet->setCancelButtonIndex(sheet->addButtonWithTitle(kCancelTitle));
    if (!testPlay) sheet->setMoreInformationButtonIndex(sheet->addButtonWithTitle(kMoreInformationTitle));

    picker_ = sheet;
    // When the show fails, the sheet is deleted before unansweredSheet_ points at it, so its
    // destroyed signal does nothing and failed() restores the state instead.
    if (!obs.showActionSheet(sheet)) {
        log(QStringLiteral("showDevicePickerToTest: the sheet cannot be shown"));
        picker_ = nullptr;
        delete sheet;
        return failed();
    }
    unansweredSheet_ = sheet;
    decorateRendererButtons(*sheet, firstRenderer);
    // Paused while the sheet is open; _cancelDevicePicking() resumes it in the movie-player
    // context.
    obs.pause();
    return true;
}

void KVRDeviceManager::sheetDestroyed(const void* sheet)
{
    if (!sheet || sheet != unansweredSheet_) return;
    unansweredSheet_ = nullptr;
    // Gone without an answer is a cancel; otherwise the player state would
    // stay at 1 and refuse every later sheet.
    log(QStringLiteral("The device picker went away without an answer"));
    _cancelDevicePicking();
}

void KVRDeviceManager::decorateRendererButtons(KVRDevicePicker& sheet, qint64 firstRendererIndex)
{
    // w is the play icon's width and m the wider of the two icons, reserved as a column at the
    // right of each button.
    const int w = playIcon_.width();
    const int m = std::max(playIcon_.width(), helpIcon_.width());
    for (qsizetype i = 0; i < rendererDevices_.size(); ++i) {
        const qint64 index = firstRendererIndex + i;
        // Looked up by tag index + 1; a button that is not found stays undecorated.
        QPushButton* button = sheet.viewWithTag(index + 1);
        if (!button) continue;
        const QRect f = button->geometry();

        auto* label = new QLabel(&sheet);
        label->setObjectName(QStringLiteral("pickerLabel"));
        label->setTextFormat(Qt::PlainText);  // the name comes from the network
        label->setText(labelTextForRenderer(*rendererDevices_.at(i)));
        QFont font = QApplication::font();
        font.setBold(true);
        font.setPointSizeF(font.pointSizeF() + 8);
        label->setFont(font);
        label->setAlignment(Qt::AlignCenter);
        auto* shadow = new QGraphicsDropShadowEffect(label);
        shadow->setOffset(0, 1);
        shadow->setBlurRadius(0);
        shadow->setColor(QColor::fromRgbF(0.8f, 206.0f / 255, 207.0f / 255, 1.0f));
        label->setGraphicsEffect(shadow);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        // Example: a button at x 0 and width 300, with m 40, gives a label at x 16 and width 300 -
        // 27 - 40 = 233, which is then shrunk to fit.
        label->setGeometry(f.x() + 16, f.y() + 3, f.width() - 27 - m, f.height() - 8);
        shrinkToFit(*label, label->width());

        auto* icon = new QLabel(&sheet);
        icon->setObjectName(QStringLiteral("pickerIcon"));
        icon->setPixmap(QPixmap::fromImage(playIcon_));
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        // With that button, m 40 and w 32, the icon is at 26 + (300 - 32 - 40) + 4 = 258, centred
        // in the icon column.
        const int iconX = f.x() + 26 + (f.width() - 32 - m) + (m - w) / 2;
        const int iconY = label->y() + (label->height() - playIcon_.height()) / 2;
        icon->setGeometry(iconX, iconY, playIcon_.width(), playIcon_.height());

        label->show();
        icon->show();
        label->raise();
        icon->raise();
    }
}

void KVRDeviceManager::actionSheetClickedButtonAtIndex(KVRDevicePicker* sheet, qint64 index)
{
    log(QStringLiteral("Selected device at index %1").arg(index));
    if (picker_ == sheet) picker_ = nullptr;
    if (unansweredSheet_ == sheet) unansweredSheet_ = nullptr;
    auto& obs = observer();
    const bool automatic = obs.automaticDevicePicker();
    // The first entry of an automatic picker is this device, with no
    // renderer behind it: choosing it cancels, in a test play too.
    if (automatic && index == 0) {
        _cancelDevicePicking();
        return;
    }
    if (sheet && index == sheet->cancelButtonIndex()) {
        _cancelDevicePicking();
        return;
    }
    // Only a sheet with a more-information button matches here, and a test-play sheet has none.
    if (sheet && sheet->moreInformationButtonIndex() >= 0 && index == sheet->moreInformationButtonIndex()) {
        obs.setNewPlayerState(KVRMoviePlayerObserver::KVRMoviePlayerStateMoreInformation);
        KelvoroTVPrivate::sharedInstance().willStartPlayURL();
        return;
    }
    // In an automatic picker index 1 is the first renderer, so index 2 selects
    // rendererDevices_[1]; an index outside the snapshot cancels.
    const qint64 at = automatic ? index - 1 : index;
    if (at < 0 || at >= rendererDevices_.size()) {
        _cancelDevicePicking();
        return;
    }
    const KVRRendererDevicePtr device = rendererDevices_.at(at);
    const auto registry = KVRMediaControllerWrapper::defaultWrapper();
    // In the web-view context, a different renderer that is already current is stopped before the
    // switch.
    if (obs.context() == KVRMoviePlayerObserver::KVRMoviePlayerContextWebView && registry) {
        const auto current = registry->currentMediaRenderer();
        if (current && current->uuid() != device->uuid()) current->stopRenderer();
    }
    // A failed selection goes back to idle without the cancel notification.
    if (!registry || !registry->setCurrentDeviceWithUUIDSilentInit(device->uuid(), true)) {
        obs.setNewPlayerState(KVRMoviePlayerObserver::KVRMoviePlayerStateIdle);
        return;
    }
    if (testPlay_) {
        obs.playTest();
        return;
    }
    obs.setStandalone(standalone_);
    if (Editions::isVantrel()) {
        // The television is selected and nothing is played: the flow is
        // idle again, so that the next sheet can open.
        obs.setNewPlayerState(KVRMoviePlayerObserver::KVRMoviePlayerStateIdle);
        return;
    }
    obs.setNewPlayerState(KVRMoviePlayerObserver::KVRMoviePlayerStateNowPlaying);
    playOnCurrentRenderer();
}

// Returns to idle and posts the cancel notification with no object; in the movie-player context it
// also resumes the playback paused when the sheet opened.
void KVRDeviceManager::_cancelDevicePicking()
{
    auto& obs = observer();
    if (obs.context() == KVRMoviePlayerObserver::KVRMoviePlayerContextWebView) obs.hideTestPlayView();
    obs.setNewPlayerState(KVRMoviePlayerObserver::KVRMoviePlayerStateIdle);
    KVRNotificationCenter::defaultCenter().post(KVRNotification{QStringLiteral("KVRDidCancelDeviceSelection"), {}, {}});
    if (obs.context() == KVRMoviePlayerObserver::KVRMoviePlayerContextMoviePlayer) obs.play();
}

void KVRDeviceManager::playOnCurrentRenderer()
{
    const auto registry = KVRMediaControllerWrapper::defaultWrapper();
    auto& obs = observer();
    // Without a controller wrapper the now-playing view gets a null renderer, and the transfer is
    // still requested.
    obs.showNowPlayingViewForRenderer(registry ? registry->currentMediaRenderer() : nullptr);
    obs.transferPlaybackToCurrentRenderer();
}

void KVRDeviceManager::displayAlert(const QString& text)
{
    KVRCommon::showAlertWithTypeTitleMessageDelegateCancelButtonOtherButtons(
        KelvoroTVAlertType::DevicePicker, text, QString(), {}, QStringLiteral("OK"), {});
}
