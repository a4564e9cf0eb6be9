#pragma once

class TimerHandle;

// The delegate of the modal progress overlay (KVRModalLoadingView). It must
// be a QObject as well, so that the holder can tell when it is gone.
class ProgressViewDelegate {
public:
    virtual ~ProgressViewDelegate() = default;
    // The user pressed Cancel; the overlay is hidden right after.
    virtual void progressCancel() = 0;
    // Every 0.1 s while the progress overlay is shown, with its timer.
    virtual void progressTimer(const TimerHandle& timer) = 0;
};
