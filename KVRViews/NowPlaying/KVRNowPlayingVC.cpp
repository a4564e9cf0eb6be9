/*
 * Tracks the panel through a QPointer, so a panel deleted elsewhere reads as null. The controller
 * deletes the panel itself only when no parent widget owns it, either on replacement or on
 * destruction. The installed hook captures a guarded pointer, so a call after the controller is
 * gone does nothing.
 */
#include "KVRViews/NowPlaying/KVRNowPlayingVC.h"

#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"
#include "KVRViews/NowPlaying/KVRNowPlayingView.h"

KVRNowPlayingVC::KVRNowPlayingVC(QObject* parent) : QObject(parent) {}

KVRNowPlayingVC::~KVRNowPlayingVC()
{
    if (view_ && !view_->parentWidget()) delete view_.data();
}

void KVRNowPlayingVC::setView(KVRNowPlayingView* view)
{
    if (view_ && view_ != view && !view_->parentWidget()) delete view_.data();
    view_ = view;
}

void KVRNowPlayingVC::installObserverHooks()
{
    KVRMoviePlayerObserver::ViewHooks hooks;
    QPointer<KVRNowPlayingVC> self(this);
    hooks.hideNowPlayingView = [self] {
        if (self && self->view_ && self->view_->isVisible()) self->view_->animateHide();
    };
    KVRMoviePlayerObserver::sharedInstance().installViewHooks(hooks);
}
