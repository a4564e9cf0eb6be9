/*
 * After each parent change the widget reports to its controller the top-level window it now sits
 * in, or null when it is a window of its own, so the controller can place or withdraw its
 * controls.
 */
#include "KVRViews/MoviePlayer/KVRMoviePlayerControlsContainer.h"

#include "KVRViews/MoviePlayer/KVRMoviePlayerController.h"

#include <QEvent>

KVRMoviePlayerControlsContainer::KVRMoviePlayerControlsContainer(KVRMoviePlayerController* controller,
                                                                 QWidget* parent)
    : QWidget(parent), controller_(controller)
{
    setObjectName(QStringLiteral("controlsContainer"));
}

bool KVRMoviePlayerControlsContainer::event(QEvent* event)
{
    // The base handler runs first, so window() already reflects the new parent. The QPointer stops
    // the call once the controller is gone.
    const bool result = QWidget::event(event);
    if (event->type() == QEvent::ParentChange && controller_) {
        // In a window when some ancestor is one; alone, in none.
        QWidget* w = window();
        controller_->controlsContainerWillMoveToWindow(this, w == this ? nullptr : w);
    }
    return result;
}
