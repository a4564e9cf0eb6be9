#pragma once

#include <QPointer>
#include <QWidget>

#include <any>
#include <typeindex>

class KVRSpyView;

// Told when a spy view enters or leaves a view tree.
class KVRSpyViewDelegate {
public:
    virtual ~KVRSpyViewDelegate() = default;
    virtual void spyViewRemoved(KVRSpyView* spyView) = 0;
    virtual void spyViewAddedToViewHierarchy(KVRSpyView* spyView) = 0;
};

// An invisible 1 x 1 view that tells its delegate when it is placed in a
// shown window (spyViewAddedToViewHierarchy) and when it loses its parent
// (spyViewRemoved). The delegate is not owned: a delegate that is a QObject
// is held weakly and skipped once destroyed; any other delegate must outlive
// the view. Main thread only.
class KVRSpyView : public QWidget {
    Q_OBJECT
public:
    KVRSpyView(KVRSpyViewDelegate* delegate, std::any userData, QWidget* parent = nullptr);
    ~KVRSpyView() override;

    const std::any& userData() const { return userData_; }
    std::type_index userDataClass() const { return userDataClass_; }
    bool isUserDataMoviePlayer() const { return isUserDataMoviePlayer_; }

protected:
    bool event(QEvent* event) override;

private:
    KVRSpyViewDelegate* liveDelegate() const;

    KVRSpyViewDelegate* delegate_;
    QPointer<QObject> delegateObject_;
    bool delegateIsObject_ = false;
    std::any userData_;
    std::type_index userDataClass_;
    bool isUserDataMoviePlayer_ = false;
    QPointer<QWidget> lastParent_;
    QPointer<QWidget> lastWindow_;
};
