/*
 * Watches Qt events on an invisible widget to notice when it is reparented or shown in a new
 * window, logging each move and telling the delegate. A delegate that is a QObject is tracked
 * through QPointer, so no calls reach it once it is destroyed.
 */
#include "KVRViews/Cast/KVRSpyView.h"

#include "KVRCommon/KVRLog.h"

#include <QEvent>

namespace {

QString describe(const QWidget* w)
{
    if (!w) return QStringLiteral("(null)");
    return QStringLiteral("%1(%2)").arg(QString::fromLatin1(w->metaObject()->className()), w->objectName());
}

}  // namespace

KVRSpyView::KVRSpyView(KVRSpyViewDelegate* delegate, std::any userData, QWidget* parent)
    : QWidget(parent), delegate_(delegate), userData_(std::move(userData)), userDataClass_(userData_.type())
{
    if (auto* object = dynamic_cast<QObject*>(delegate)) {
        delegateObject_ = object;
        delegateIsObject_ = true;
    }
    // One pixel at the origin, ignoring the mouse and painting no background, so it stays
    // effectively invisible.
    setGeometry(0, 0, 1, 1);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    lastParent_ = parent;
}

KVRSpyView::~KVRSpyView() = default;

KVRSpyViewDelegate* KVRSpyView::liveDelegate() const
{
    if (delegateIsObject_ && !delegateObject_) return nullptr;
    return delegate_;
}

bool KVRSpyView::event(QEvent* event)
{
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::ParentChange) {
        // ParentChange arrives after the change, so parentWidget is already the new parent; only a
        // null parent reports removal.
        QWidget* now = parentWidget();
        KVRLogWithSender(KVRSender("KVRSpyView", this),
                         QStringLiteral("will move to superview \nfrom %1\nto\n%2").arg(describe(lastParent_), describe(now)));
        lastParent_ = now;
        if (!now) {
            if (auto* d = liveDelegate()) d->spyViewRemoved(this);
        }
    } else if (event->type() == QEvent::Show) {
        QWidget* win = window();
        // Reported once per window; the spy itself acting as the window, when it has no parent,
        // never counts.
        if (win != lastWindow_.data() && win != this) {
            lastWindow_ = win;
            KVRLogWithSender(KVRSender("KVRSpyView", this), QStringLiteral("will move to window %1").arg(describe(win)));
            if (auto* d = liveDelegate()) d->spyViewAddedToViewHierarchy(this);
        }
    } else if (event->type() == QEvent::Hide && !isVisible()) {
        // Shown again later in a window counts as a new arrival.
        if (!parentWidget()) lastWindow_ = nullptr;
    }
    return handled;
}
