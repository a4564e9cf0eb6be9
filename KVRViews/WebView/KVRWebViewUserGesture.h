#pragma once

#include "platform/dispatch/Clock.h"

#include <cstdint>
#include <optional>

// Whether a main-frame navigation of a web view is the user's. The web
// engine does not say whether a navigation came from the user or from the
// page's script (a script's change of location can look like a link
// click), so the adapter tells this object of every mouse or key press that
// reached the view, and asks it at every main-frame navigation:
//   - a typed address (or one the host loaded) is the user's;
//   - any other navigation is the user's only when a press reached the view
//     at most `kWindowNanoseconds` before it, and each press counts for one
//     navigation only (the next main-frame navigation uses it up, whether or
//     not it was to a media file);
//   - a redirect of a navigation is whatever that navigation was.
// The window is the engine's own for a user activation. Main-thread object;
// times come from the given clock.
class KVRWebViewUserGesture {
public:
    static constexpr uint64_t kWindowNanoseconds = 5'000'000'000ULL;

    enum class Navigation { Typed, Redirect, Other };

    explicit KVRWebViewUserGesture(const Clock& clock = Clock::system()) : clock_(clock) {}

    // A mouse or key press of the user reached the view.
    void notePress();
    // Asked once per main-frame navigation (and its redirects).
    bool navigationIsUsers(Navigation navigation);
    // The current navigation was used (for the generated page, or the
    // document committed): its redirects are no longer the user's.
    void endNavigation() { currentNavigationByUser_ = false; }

private:
    const Clock& clock_;
    std::optional<uint64_t> lastPress_;
    bool currentNavigationByUser_ = false;
};
