#pragma once

#include "KVRViews/NowPlaying/KVRNowPlayingOutlets.h"

// A plain set of the panel's widgets built in code, for hosts without an
// interface file of their own (and for tests): the title on top, the time
// labels around the position slider, a row of buttons, the volume slider and
// the close button. The widgets are named "nowPlaying.<role>" (title,
// elapsed, remaining, position, volume, pause, stop, previous, next, mute,
// autoplay, close, logo). The content view has no parent until the panel
// adopts it.
namespace KVRNowPlayingLayout {

KVRNowPlayingOutlets makeOutlets();
// Simple drawn icons (play triangle, pause bars, ...).
KVRNowPlayingIcons makeIcons();

}  // namespace KVRNowPlayingLayout
