#pragma once

#include <QObject>
#include <QPointer>

class KVRNowPlayingView;

// The view controller that hosts the now-playing panel. It accepts every
// orientation. installObserverHooks makes the movie-player observer's
// hideNowPlayingView hide this controller's panel. Main thread. The panel
// is owned by its parent widget while it has one; a panel without a parent
// (never placed, or hidden and taken out) is deleted with the controller.
class KVRNowPlayingVC : public QObject {
    Q_OBJECT
public:
    explicit KVRNowPlayingVC(QObject* parent = nullptr);
    ~KVRNowPlayingVC() override;

    KVRNowPlayingView* view() const { return view_; }
    void setView(KVRNowPlayingView* view);
    static bool shouldAutorotateToInterfaceOrientation(int) { return true; }

    void installObserverHooks();

private:
    QPointer<KVRNowPlayingView> view_;
};
