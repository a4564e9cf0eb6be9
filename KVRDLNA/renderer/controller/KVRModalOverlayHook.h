#pragma once

#include <QString>

#include <functional>

// How the device registry, the renderer controllers and the task manager
// reach the SDK's modal loading overlay, which lives in the views layer above
// them. The user-interface start-up (installApplicationUserInterface) installs
// the overlay's holder; until then, and in programs without views, both calls
// do nothing. Safe from any thread: the holder does its work on the main
// thread.
class KVRModalOverlayHook {
public:
    struct Overlay {
        // Shows the modal overlay with the text and hides it after `seconds`
        // (none when 0 or below).
        std::function<void(const QString& text, double seconds)> show;
        std::function<void()> hide;
    };

    static void install(Overlay overlay);
    static void uninstall();

    static void showModalLoadingViewInterval(const QString& text, double seconds);
    static void hideModalLoadingView();

    KVRModalOverlayHook() = delete;
};
