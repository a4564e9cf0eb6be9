/*
 * Backs the shell's platform interface with the machine itself. Capture and stream calls go to the
 * shared GrabbingEngine singleton. Audio-driver questions go to a VirtualAudioDeviceMonitor built
 * over the given audio layer. Display changes come from a watcher that exists only while a
 * callback is registered. Alerts are non-modal message boxes that delete themselves when closed.
 */
#include "app/SystemAppPlatform.h"

#include "app/AppDelegate.h"
#include "app/GrabbingEngine.h"
#include "platform/audio/PulseAudioHardware.h"
#include "platform/audio/VirtualAudioDevice.h"
#include "platform/audio/VirtualAudioDeviceMonitor.h"
#include "platform/dispatch/MainThread.h"
#include "platform/display/DisplayReconfigurationWatcher.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>

// The default instance uses the process-wide PulseAudio layer.
SystemAppPlatform::SystemAppPlatform() : SystemAppPlatform(PulseAudioHardware::shared()) {}

SystemAppPlatform::SystemAppPlatform(AudioHardware& audio, bool followAudioServerEvents)
    : audio_(audio), audioDevice_(std::make_unique<VirtualAudioDeviceMonitor>(audio, followAudioServerEvents))
{
}

// Stops and drops the display watcher, so its callback cannot run after this object is gone.
SystemAppPlatform::~SystemAppPlatform()
{
    unregisterDisplayReconfigurationCallback();
}

void SystemAppPlatform::initializeWithDisplayID(uint32_t displayID)
{
    GrabbingEngine::sharedGrabbingEngine().initializeWithDisplayID(displayID);
}

void SystemAppPlatform::stopGrabbing()
{
    GrabbingEngine::sharedGrabbingEngine().stopGrabbing();
}

QByteArray SystemAppPlatform::tsDataOfMaxLength(uint64_t maxLength, uint64_t readerID)
{
    return GrabbingEngine::sharedGrabbingEngine().tsDataOfMaxLength(maxLength, readerID).toByteArray();
}

void SystemAppPlatform::readerFinished(uint64_t readerID)
{
    GrabbingEngine::sharedGrabbingEngine().readerFinished(readerID);
}

void SystemAppPlatform::updateCurrentTrackPosition(double position)
{
    GrabbingEngine::sharedGrabbingEngine().updateCurrentTrackPosition(position);
}

bool SystemAppPlatform::isAudioDriverInstalled()
{
    return audioDevice_->isInstalled();
}

bool SystemAppPlatform::installAudioDriver()
{
    const bool installed = VirtualAudioDevice::install(audio_).ok();
    // The monitor is told at once so the next menu check sees the device without waiting for the
    // server's event.
    if (installed) audioDevice_->setInstalled(true);
    return installed;
}

std::optional<std::vector<DisplayInfo>> SystemAppPlatform::activeDisplays()
{
    return DisplayList::activeDisplays();
}

bool SystemAppPlatform::registerDisplayReconfigurationCallback(DisplayCallback callback)
{
    // A new registration replaces the old one, and any earlier watcher is stopped first. A failed
    // registration below therefore leaves no watcher at all.
    unregisterDisplayReconfigurationCallback();
    // Without an X display there is nothing to watch, so no watcher is built.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) return false;
    // The callback lives in a shared_ptr so that each posted task can keep it alive. The watcher's
    // thread only posts the display id and flags; the shell's callback always runs on the main
    // thread.
    auto shared = std::make_shared<DisplayCallback>(std::move(callback));
    watcher_ = std::make_unique<DisplayReconfigurationWatcher>([shared](uint32_t id, uint32_t flags) {
        MainThread::async([shared, id, flags] { (*shared)(id, flags); });
    });
    // On a failed start the watcher is dropped, and the caller gets false as if nothing were
    // registered.
    if (!watcher_->start()) {
        watcher_.reset();
        return false;
    }
    return true;
}

void SystemAppPlatform::unregisterDisplayReconfigurationCallback()
{
    if (watcher_) watcher_->stop();
    watcher_.reset();
}

QMessageBox* SystemAppPlatform::presentAlert(const AppAlert& alert, AlertHandler handler)
{
    auto* box = new QMessageBox();
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->setWindowModality(Qt::NonModal);
    box->setWindowTitle(AppDelegate::applicationName());
    box->setIcon(alert.style == AppAlert::Style::Warning ? QMessageBox::Warning : QMessageBox::Information);
    box->setTextFormat(Qt::PlainText);
    box->setText(alert.messageText);
    box->setInformativeText(alert.informativeText);
    // With no button titles the alert still gets one "OK" button, so buttons is never empty and
    // front() below is valid.
    const QStringList titles = alert.buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : alert.buttons;
    std::vector<QAbstractButton*> buttons;
    for (qsizetype i = 0; i < titles.size(); ++i) {
        // Only the first button takes the accept role, and it also becomes the default button.
        QPushButton* b = box->addButton(titles[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::ActionRole);
        buttons.push_back(b);
    }
    box->setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
    // Escape answers with the button that changes nothing: the only one, or
    // one titled so; otherwise Escape does nothing.
    QAbstractButton* escape = buttons.size() == 1 ? buttons.front() : nullptr;
    for (size_t i = 0; i < buttons.size() && !escape; ++i) {
        const QString t = titles[qsizetype(i)];
        if (t == QLatin1String("Cancel") || t == QLatin1String("Close") || t == QLatin1String("Stop"))
            escape = buttons[i];
    }
    box->setEscapeButton(escape);
    // The handler hears the clicked button's position in the titles list, e.g. 1 for the second
    // title; a null handler just closes the box.
    QObject::connect(box, &QMessageBox::buttonClicked, box, [buttons, handler](QAbstractButton* clicked) {
        for (size_t i = 0; i < buttons.size(); ++i)
            if (buttons[i] == clicked && handler) handler(int(i));
    });
    box->show();
    box->raise();
    box->activateWindow();
    return box;
}

void SystemAppPlatform::showAlert(const AppAlert& alert, AlertHandler handler)
{
    presentAlert(alert, std::move(handler));
}

void SystemAppPlatform::showAboutPanel()
{
    const QString name = AppDelegate::applicationName();
    QString version = QCoreApplication::applicationVersion();
    // The text shows the version after the name only when the application has one set.
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("About %1").arg(name),
                                version.isEmpty() ? name : QStringLiteral("%1 %2").arg(name, version));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(QStringLiteral("Mirrors this computer's screen and sound to a television."));
    box->show();
    box->raise();
    box->activateWindow();
}

void SystemAppPlatform::openUrl(const QUrl& url)
{
    QDesktopServices::openUrl(url);
}

void SystemAppPlatform::terminate()
{
    QCoreApplication::quit();
}
