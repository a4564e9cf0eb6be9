#include "KVRViews/Cast/KVRCastViews.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/facade/KelvoroTVPrivate.h"
#include "KVRDLNA/renderer/controller/KVRMediaRenderer.h"
#include "KVRViews/Cast/KVRButton.h"

#include <QApplication>
#include <QDialog>
#include <QScreen>

void KVRCastViews::install()
{
    KVRMoviePlayerObserver::setViews(std::make_shared<KVRCastViews>());
}

QObject* KVRCastViews::createCastButton(const QRect& frame, bool standalone)
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
    auto* button = new KVRButton(frame, QImage(QStringLiteral(":/bundle/play2tv.png")));
    button->setStandalone(standalone);
    button->setObjectName(standalone ? QStringLiteral("castButton") : QStringLiteral("embeddedCastButton"));
    return button;
}

bool KVRCastViews::showActionSheet(QObject* sheet)
{
    auto* dialog = qobject_cast<QDialog*>(sheet);
    if (!dialog || !qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
    auto* host = qobject_cast<QWidget*>(KelvoroTVPrivate::sharedInstance().viewForDevicePicker());
    if (host) {
        // Over the host's window, in its middle.
        dialog->setParent(host->window(), dialog->windowFlags() | Qt::Dialog);
        const QRect area = host->window()->frameGeometry();
        dialog->move(area.center() - QPoint(dialog->width() / 2, dialog->height() / 2));
    }
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return true;
}

void KVRCastViews::showNowPlayingViewForRenderer(const std::shared_ptr<KVRMediaRenderer>& renderer)
{
    // The now-playing panel comes with the next views; until then this step
    // only says what it would show.
    KVRLogWithSender(KVRSender("KVRCastViews"),
                     QStringLiteral("Now playing on %1").arg(renderer ? renderer->uuid() : QStringLiteral("(null)")));
}

void KVRCastViews::hideTestPlayView()
{
    // No test-play view exists yet: nothing to hide.
    KVRLogWithSender(KVRSender("KVRCastViews"), QStringLiteral("hideTestPlayView"));
}
