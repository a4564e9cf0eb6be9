#!/usr/bin/env python3
"""The SDK's now-playing panel and movie-player controls in `kvrviews --url`,
on a private X display in the server namespace, driving a real set
(gmediarender behind the Samsung front). The 60 s faststart MP4 (made by
ffmpeg) is served by lighttpd, which honours Range (seeking needs it), on
the television's side of the link:

- kvrviews plays the MP4 in its own movie player with the SDK's controls
  over it (a screenshot shows them over the picture);
- the cast button among the controls opens the picker; the set's entry
  makes the set play the MP4, and the now-playing panel appears;
- the panel's elapsed label is within 1.5 s of the set's own position
  (GetPositionInfo);
- pause makes the set report PAUSED_PLAYBACK, play PLAYING;
- dragging the position slider's handle (not a click on the groove, which
  only pages) to the middle makes the set's position jump to 30 +- 3 s;
- the volume slider changes the set's GetVolume; stop makes it STOPPED.
Everything is judged by what the set answers. Screenshots are kept in
build/e2e-screenshots/.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from front import Front  # noqa: E402
from harness import Failure, check, log, main, require_tools, wait_until  # noqa: E402
from netns import NamespacePair  # noqa: E402
from proxyserver import Lighttpd  # noqa: E402
from television import GMediaRender  # noqa: E402
from mediaserver import make_movie  # noqa: E402
from test_views_sdk import Pointer, Views, kvrviews_path, picker_entry, set_position, wait_set_playing  # noqa: E402
from xdisplay import Xvfb  # noqa: E402
import upnp  # noqa: E402

MEDIA_PORT = 8000
MOVIE_SECONDS = 60
RENDERING_CONTROL = "urn:schemas-upnp-org:service:RenderingControl:1"


def set_volume(pair, samsung):
    with pair.server_side():
        device = upnp.Device.fetch(samsung.description_url)
        url, st = device.control_url(RENDERING_CONTROL)
        reply = upnp.soap_call(url, st, "GetVolume", (("InstanceID", 0), ("Channel", "Master")))
    return int(reply.get("CurrentVolume", "-1"))


def clock_seconds(text):
    """'m:ss' or 'h:mm:ss' -> seconds, None for anything else."""
    parts = (text or "").strip().split(":")
    try:
        values = [int(p) for p in parts]
    except ValueError:
        return None
    if len(values) == 2:
        return values[0] * 60 + values[1]
    if len(values) == 3:
        return values[0] * 3600 + values[1] * 60 + values[2]
    return None


def latest(v, name):
    for e in reversed(v.events):
        if e.get("event") == "view" and e.get("name") == name:
            return e
    return None


def handle_center(slider):
    """Where a horizontal slider's handle is, from its rect, value and range."""
    x, y, w, h = slider["rect"]
    low, high = slider.get("range", [0, 1])
    fraction = (slider["value"] - low) / float(high - low) if high > low else 0
    # The handle (about 12 px wide in the default style) travels between
    # the ends of the groove, its centre half a handle in from them.
    handle = min(12, w // 4)
    return int(x + handle / 2.0 + fraction * (w - handle)), y + h // 2


def drag(pointer, start, end, steps=12):
    pointer.xdotool("mousemove", *start)
    time.sleep(0.2)
    pointer.xdotool("mousedown", "1")
    time.sleep(0.2)
    for i in range(1, steps + 1):
        pointer.xdotool("mousemove", start[0] + (end[0] - start[0]) * i // steps,
                        start[1] + (end[1] - start[1]) * i // steps)
        time.sleep(0.05)
    time.sleep(0.2)
    pointer.xdotool("mouseup", "1")


def test(wd):
    require_tools("gmediarender", "ffmpeg", "xdotool", "Xvfb", "import", "lighttpd", "curl")
    kvrviews_path()
    www = wd.file("www")
    os.makedirs(www, exist_ok=True)
    make_movie(os.path.join(www, "movie.mp4"), seconds=MOVIE_SECONDS)

    with NamespacePair() as pair, GMediaRender(pair, wd) as tv, Xvfb(pair, wd) as x, \
            Lighttpd(pair, pair.tv, pair.tv_addr, MEDIA_PORT, www, wd) as media, \
            Front(pair, wd, tv, "samsung") as samsung:
        url = "http://%s:%d/movie.mp4" % (pair.tv_addr, MEDIA_PORT)
        pointer = Pointer(x.display)
        v = Views(pair, wd, x.display, "--interface", pair.SRV_IF, "--seconds", "170", "--url", url,
                  name="kvrviews-nowplaying").start()
        try:
            picture = v.view("moviePlayer", timeout=20)
            check(picture["title"] == url, "kvrviews plays %s in its own player" % picture["title"])
            # The controls fade out while the picture plays; a tap on the
            # picture brings them (and the cast button among them) back.
            v.wait_for(lambda e: e.get("name") == "controls", 20, "the controls")

            def button_shown():
                b = latest(v, "embeddedCastButton")
                return b if b and b["visible"] else None
            deadline = time.monotonic() + 60
            while not button_shown():
                if time.monotonic() > deadline:
                    raise Failure("the cast button never showed among the controls: %s" % v.events[-20:])
                c = latest(v, "controls")
                if c and not c["visible"]:
                    pointer.click(picture["rect"])
                time.sleep(1.0)
            pointer.screenshot("views-np-controls-over-video.png")
            mark = v.mark()
            pointer.click(button_shown()["rect"])
            entry = v.view("pickerButton", title=picker_entry(samsung), timeout=15, after=mark)
            pointer.click(entry["rect"])
            v.view("picker", visible=False, after=mark)

            uri, pos, _ = wait_set_playing(pair, samsung, 2, "the set to play the MP4", interval=0.5)
            check(any("/movie.mp4" in line for line in media.log_lines()),
                  "the set's media came from lighttpd (%s at %.0f s)" % (uri, pos))
            v.view("nowPlaying", timeout=20)
            v.view("nowPlaying.elapsed", timeout=20)
            pointer.screenshot("views-np-panel.png")

            # The elapsed label against the set's own position.
            def label_close():
                _, set_pos, state = set_position(pair, samsung)
                label = latest(v, "nowPlaying.elapsed")
                shown = clock_seconds(label.get("value")) if label and label["visible"] else None
                return (shown, set_pos) if shown is not None and abs(shown - set_pos) <= 1.5 else None
            shown, set_pos = wait_until(label_close, 15, 0.5, "the elapsed label to match the set")
            check(True, "elapsed label %s s, the set at %.1f s" % (shown, set_pos))

            # Pause, then play.
            pause = v.view("nowPlaying.pause")
            pointer.click(pause["rect"])
            wait_until(lambda: set_position(pair, samsung)[2] == "PAUSED_PLAYBACK", 20, 0.3,
                       "the set to pause")
            check(True, "pause: the set reports PAUSED_PLAYBACK")
            time.sleep(1.5)
            pointer.click(latest(v, "nowPlaying.pause")["rect"])
            wait_until(lambda: set_position(pair, samsung)[2] == "PLAYING", 20, 0.3, "the set to play again")
            check(True, "play: the set reports PLAYING")

            # Drag the position slider's handle to the middle.
            wait_until(lambda: (latest(v, "nowPlaying.position") or {}).get("visible"), 10, 0.3,
                       "the position slider")
            # The handle moves while the set plays: aim from a fresh report,
            # where the handle will be when the button goes down (as a
            # person aims ahead of a moving target).
            fresh = v.mark()
            slider = v.wait_for(lambda e: e.get("name") == "nowPlaying.position", 10, "a fresh slider report",
                                after=fresh)
            ahead = (time.monotonic() - v.started_at) - slider["t"] + 0.4
            low, high = slider["range"]
            aimed = dict(slider, value=min(high, slider["value"] + ahead * (high - low) / MOVIE_SECONDS))
            start = handle_center(aimed)
            sx, sy, sw, sh = slider["rect"]
            _, before, _ = set_position(pair, samsung)
            mark = v.mark()
            log("position slider %s: dragging its handle from %s" % (slider, start))
            drag(pointer, start, (sx + sw // 2, sy + sh // 2))

            def jumped():
                _, p, state = set_position(pair, samsung)
                return p if 27 <= p <= 33 else None
            try:
                landed = wait_until(jumped, 20, 0.3, "the set's position to jump to 30 +- 3 s")
            except Failure:
                log("slider after the drag: %s" % [e for e in v.events[mark:] if e.get("name") == "nowPlaying.position"])
                raise
            check(True, "the drag moved the set from %.0f s to %.0f s" % (before, landed))
            pointer.screenshot("views-np-seeked.png")

            # The volume slider.
            volume_before = set_volume(pair, samsung)
            wait_until(lambda: (latest(v, "nowPlaying.volume") or {}).get("visible"), 10, 0.3, "the volume slider")
            vol = latest(v, "nowPlaying.volume")
            vx, vy, vw, vh = vol["rect"]
            start = handle_center(vol)
            target = vx + vw // 5 if start[0] > vx + vw // 2 else vx + 4 * vw // 5
            drag(pointer, start, (target, vy + vh // 2))
            volume_after = wait_until(lambda: (lambda n: n if n != volume_before else None)(set_volume(pair, samsung)),
                                      15, 0.3, "the set's volume to change")
            check(True, "the volume slider changed the set's volume: %d -> %d" % (volume_before, volume_after))

            # Stop.
            pointer.click(latest(v, "nowPlaying.stop")["rect"])
            wait_until(lambda: set_position(pair, samsung)[2] == "STOPPED", 20, 0.3, "the set to stop")
            check(True, "stop: the set reports STOPPED")
            pointer.screenshot("views-np-stopped.png")
        finally:
            v.stop()
        log("views now playing: controls over the picture, hand-off, panel time, pause/play, seek, volume, stop")


if __name__ == "__main__":
    sys.exit(main(test))
