/*
 * Implements the movie-player observer's view hooks with Qt widgets. The two controllers are made
 * lazily, parented to the application object and held by QPointer, so they read as null both
 * before first use and after Qt deletes them. Both now-playing entry points go through
 * panelInView, which keeps one panel per host widget and replaces it when the host changes. Each
 * method taking a view casts it to QWidget and does nothing, or answers false, null or no frame,
 * when the cast fails.
 */
#include "KVRViews/Cast/KVRCastViews.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/facade/KelvoroTVPrivate.h"
#include "KVRDLNA/renderer/controller/KVRMediaRenderer.h"
#include "KVRViews/Cast/KVRButton.h"
#include "KVRViews/MoviePlayer/KVRInfoView.h"
#include "KVRViews/MoviePlayer/KVRMoviePlayer.h"
#include "KVRViews/MoviePlayer/KVRTestPlayVC.h"
#include "KVRViews/NowPlaying/KVRNowPlayingLayout.h"
#include "KVRViews/NowPlaying/KVRNowPlayingVC.h"
#include "KVRViews/NowPlaying/KVRNowPlayingView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QScreen>

namespace {

bool haveWidgets()
{
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

void log(const QString& message)
{
    KVRLogWithSender(KVRSender("KVRCastViews"), message);
}

}  // namespace

void KVRCastViews::install()
{
    // Replaces whatever views the observer held; the provider looks up the observer's button at
    // each call rather than capturing it now.
    KVRMoviePlayerObserver::setViews(std::make_shared<KVRCastViews>());
    // The movie players' controls take the observer's (embedding) button.
    KVRMoviePlayer::setCastButtonProvider([]() -> QWidget* {
        return qobject_cast<QWidget*>(KVRMoviePlayerObserver::sharedInstance().kelvoroTVButton());
    });
}

void KVRCastViews::installObserverHooks()
{
    // Acts only when the installed views are these, since the cast yields null for any other
    // implementation; nowPlayingVC creates the panel controller here if needed.
    const auto views = std::dynamic_pointer_cast<KVRCastViews>(KVRMoviePlayerObserver::views());
    if (!views || !haveWidgets()) return;
    if (KVRNowPlayingVC* vc = views->nowPlayingVC()) vc->installObserverHooks();
    KVRInfoView::installObserverHooks();
}

KVRCastViews::~KVRCastViews()
{
    // The controllers belong to the application object while it exists.
    if (!QCoreApplication::instance()) return;
    // deleteLater leaves the deletion to the event loop; QPointer makes each test fail when the
    // controller is already gone.
    if (nowPlayingVC_) nowPlayingVC_->deleteLater();
    if (testPlayVC_) testPlayVC_->deleteLater();
}

KVRNowPlayingVC* KVRCastViews::nowPlayingVC()
{
    // Parented to the application object so Qt deletes it with the application; stays null without
    // widgets, so callers must check.
    if (!nowPlayingVC_ && haveWidgets()) nowPlayingVC_ = new KVRNowPlayingVC(QCoreApplication::instance());
    return nowPlayingVC_;
}

KVRTestPlayVC* KVRCastViews::testPlayVC()
{
    if (!testPlayVC_ && haveWidgets()) testPlayVC_ = new KVRTestPlayVC(QCoreApplication::instance());
    return testPlayVC_;
}

KVRNowPlayingView* KVRCastViews::nowPlayingView() const
{
    // Unlike nowPlayingVC, this never creates the controller, so it is null before a panel is
    // first shown.
    return nowPlayingVC_ ? nowPlayingVC_->view() : nullptr;
}

QObject* KVRCastViews::createCastButton(const QRect& frame, bool standalone)
{
    // Same test as haveWidgets; without a QApplication no button is made and null is returned.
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
    // Without a widget host, the dialog is still shown as a top-level window at its own position.
    auto* host = qobject_cast<QWidget*>(KelvoroTVPrivate::sharedInstance().viewForDevicePicker());
    if (host) {
        // Over the host's window, in its middle.
        dialog->setParent(host->window(), dialog->windowFlags() | Qt::Dialog);
        // Centres on the host window's frame: a 400x300 frame at (100,100) has its integer centre
        // at (299,249), so a 200x100 dialog moves to (199,199).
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
    if (!haveWidgets()) return;
    auto* host = qobject_cast<QWidget*>(KelvoroTVPrivate::sharedInstance().viewForNowPlaying());
    if (!host) {
        log(QStringLiteral("No view for the now-playing panel"));
        return;
    }
    // Installs the hooks here as well, so the panel's Close works without a separate call after
    // start-up.
    installObserverHooks();
    KVRNowPlayingView* panel = panelInView(host);
    panel->setMediaRenderer(renderer);
    panel->raise();
    panel->animateShow();
    log(QStringLiteral("Now playing on %1").arg(renderer ? renderer->uuid() : QStringLiteral("(null)")));
}

KVRNowPlayingView* KVRCastViews::panelInView(QWidget* host)
{
    KVRNowPlayingVC* vc = nowPlayingVC();
    KVRNowPlayingView* panel = vc->view();
    if (panel && panel->parentWidget() != host) {
        // Made for another view (or hidden and taken out by Close): a new
        // one for this view.
        if (panel->parentWidget()) {
            panel->hide();
            panel->deleteLater();
        }
        vc->setView(nullptr);  // deletes a parentless one
        panel = nullptr;
    }
    // The frame is in host coordinates, so the panel covers the host exactly; a reused panel gets
    // it again to match the host's current size.
    const QRect frame(0, 0, host->width(), host->height());
    if (!panel) {
        panel = new KVRNowPlayingView(frame, KVRNowPlayingLayout::makeOutlets(), KVRNowPlayingLayout::makeIcons(),
                                      host);
        vc->setView(panel);
    }
    panel->setPlayerFrame(frame);
    return panel;
}

void KVRCastViews::showNowPlayingInView(QObject* hostView)
{
    if (!haveWidgets()) return;
    auto* host = qobject_cast<QWidget*>(hostView);
    if (!host) {
        log(QStringLiteral("No view for the now-playing panel"));
        return;
    }
    installObserverHooks();
    KVRNowPlayingView* panel = panelInView(host);
    // Here the user cannot dismiss the panel: its close button is disabled and hidden, and no
    // media item is shown.
    if (QAbstractButton* close = panel->outlets().closeButton) {
        close->setEnabled(false);
        close->hide();
    }
    panel->redrawUIWithMediaItem(nullptr);
    panel->raise();
    panel->animateShow();
}

void KVRCastViews::removeNowPlayingFromSuperview()
{
    KVRNowPlayingView* panel = nowPlayingView();
    if (!panel || !panel->parentWidget()) return;
    // Hidden first, so that it never shows as a window of its own; the
    // controller deletes a panel without a parent.
    panel->hide();
    panel->setParent(nullptr);
}

QObject* KVRCastViews::superviewOf(QObject* view)
{
    auto* widget = qobject_cast<QWidget*>(view);
    // A top-level window has no superview here, even when it has a Qt parent.
    return widget && !widget->isWindow() ? widget->parentWidget() : nullptr;
}

std::optional<QRect> KVRCastViews::frameOf(QObject* view)
{
    auto* widget = qobject_cast<QWidget*>(view);
    if (!widget) return std::nullopt;
    return widget->geometry();
}

bool KVRCastViews::addSubviewAtOrigin(QObject* superview, QObject* view, const QPoint& origin)
{
    auto* parent = qobject_cast<QWidget*>(superview);
    auto* widget = qobject_cast<QWidget*>(view);
    // Refuses to put a view into itself or into a view it contains, which would make a parent
    // cycle.
    if (!parent || !widget || widget == parent || widget->isAncestorOf(parent)) return false;
    // setParent hides a widget, so it is skipped when the parent is unchanged; show below makes
    // the view visible either way.
    if (widget->parentWidget() != parent) widget->setParent(parent);
    widget->move(origin);
    widget->raise();
    widget->show();
    return true;
}

void KVRCastViews::removeFromSuperview(QObject* view)
{
    auto* widget = qobject_cast<QWidget*>(view);
    if (!widget || !widget->parentWidget()) return;
    // Hidden before it loses its parent, so it never appears as a top-level window.
    widget->hide();
    widget->setParent(nullptr);
}

void KVRCastViews::makeFirstResponder(QObject* view)
{
    auto* widget = qobject_cast<QWidget*>(view);
    // A view that takes no focus (a hidden cast button) is left alone.
    if (widget && widget->focusPolicy() != Qt::NoFocus) widget->setFocus(Qt::OtherFocusReason);
}

void KVRCastViews::hideTestPlayView()
{
    // Reads the field rather than calling testPlayVC(), so hiding never creates a controller.
    if (KVRTestPlayVC* vc = testPlayVC_) vc->hideView();
}
