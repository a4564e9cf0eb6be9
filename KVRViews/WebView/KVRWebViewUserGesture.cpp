/*
 * Decides whether a navigation is the user's. A press is consumed by the next non-redirect
 * navigation. A redirect inherits the verdict of the navigation it belongs to.
 */
#include "KVRViews/WebView/KVRWebViewUserGesture.h"

void KVRWebViewUserGesture::notePress()
{
    lastPress_ = clock_.nowNanoseconds();
}

bool KVRWebViewUserGesture::navigationIsUsers(Navigation navigation)
{
    // A redirect neither reads nor consumes a pending press.
    if (navigation == Navigation::Redirect) return currentNavigationByUser_;
    bool users = navigation == Navigation::Typed;
    if (lastPress_) {
        const uint64_t now = clock_.nowNanoseconds();
        // The `now >= *lastPress_` test keeps a clock that stepped backwards from wrapping the
        // unsigned difference into a huge value. Example: a press 3 s before a link navigation
        // counts, but one 6 s before does not.
        if (now >= *lastPress_ && now - *lastPress_ <= kWindowNanoseconds) users = true;
        // The press is used up even when it came too late to count.
        lastPress_.reset();
    }
    // Remembered so that this navigation's redirects get the same answer until `endNavigation`.
    currentNavigationByUser_ = users;
    return users;
}
