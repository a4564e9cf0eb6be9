#!/usr/bin/env python3
"""The SDK's cast button, device picker and alerts in `kvrviews` (a host
window for the SDK's views) on a private X display in the server namespace,
driven with xdotool at the rectangles kvrviews reports:

- with --url, the cast button appears once the set (gmediarender behind the
  Samsung front) is found; a click opens the picker with "[TV] … (xxxx)";
  a click on that entry makes the set play the MP4 (made by ffmpeg, served
  over HTTP on the television's side of the link, since the SDK's media
  proxy refuses targets on this machine), judged by the set's own
  GetPositionInfo;
- Escape on an open sheet cancels it, and a later click opens it again;
- SIGTERM ends kvrviews with 0 and stops the set it started;
- --open-picker --automatic-picker with no set shows the "no players" alert;
  once a set is started the button appears and a click opens the picker
  (a failed show no longer blocks later sheets);
- a press of 2 s or longer with a log collection address set (a loopback
  server in the server namespace) asks first; "Send" makes one upload, and
  no picker opens.

Screenshots are kept in build/e2e-screenshots/ as the shell's tests do.
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from appshell import LogServer, screenshot_dir  # noqa: E402
from front import Front  # noqa: E402
from harness import Skip, check, log, main, require_tools, terminate, wait_until  # noqa: E402
from kvrctl import Kvrctl  # noqa: E402
from mediaserver import make_movie  # noqa: E402
from netns import NamespacePair  # noqa: E402
from television import GMediaRender  # noqa: E402
from xdisplay import Xvfb  # noqa: E402
import upnp  # noqa: E402

MEDIA_PORT = 8000
NO_PLAYERS = ("We didn't find players in Your network. Please check they're connected to the same network "
              "and on.")


def kvrviews_path():
    path = os.environ.get("SKYVANE_E2E_KVRVIEWS")
    if not path or not os.access(path, os.X_OK):
        raise Skip("kvrviews is not built (SKYVANE_E2E_KVRVIEWS=%r)" % path)
    return path


class Views(Kvrctl):
    """kvrviews in the server namespace on the display; its JSON lines as
    they come (kvrctl's reader), with the settings given."""

    def __init__(self, pair, wd, display, *args, name="kvrviews", settings=None):
        super().__init__(pair, wd, *args, home=wd.file("home-" + name), name=name)
        self.display = display
        self.settings = settings or {}

    def program(self):
        return kvrviews_path()

    def environment(self):
        config = os.path.join(self.home, ".config", "Ostrel")
        os.makedirs(config, exist_ok=True)
        if self.settings:
            with open(os.path.join(config, "Ostrel.ini"), "w") as f:
                f.write("[General]\n" + "".join("%s=%s\n" % kv for kv in self.settings.items()))
        env = dict(super().environment(), DISPLAY=self.display, QT_QPA_PLATFORM="xcb")
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def view(self, name, visible=True, title=None, timeout=20, after=0):
        def pred(e):
            return (e.get("event") == "view" and e.get("name") == name and e.get("visible") is visible
                    and (title is None or title(e.get("title", ""))))
        return self.wait_for(pred, timeout, "view %s visible=%s" % (name, visible), after)

    def mark(self):
        return len(self.events)


class Pointer:
    def __init__(self, display):
        self.env = dict(os.environ, DISPLAY=display)

    def xdotool(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env, check=True, timeout=10,
                       capture_output=True)

    def click(self, rect):
        x, y, w, h = rect
        self.xdotool("mousemove", x + w // 2, y + h // 2)
        time.sleep(0.2)
        self.xdotool("click", "1")

    def long_press(self, rect, seconds):
        x, y, w, h = rect
        self.xdotool("mousemove", x + w // 2, y + h // 2)
        time.sleep(0.2)
        self.xdotool("mousedown", "1")
        time.sleep(seconds)
        self.xdotool("mouseup", "1")

    def key_over(self, rect, key):
        # No window manager: the keyboard goes to the window under the pointer.
        x, y, w, h = rect
        self.xdotool("mousemove", x + w // 2, y + 4)
        time.sleep(0.2)
        self.xdotool("key", key)

    def screenshot(self, name):
        path = os.path.join(screenshot_dir(), name)
        subprocess.run(["import", "-window", "root", path], env=self.env, timeout=20,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        check(os.path.exists(path) and os.path.getsize(path) > 0, "screenshot kept: %s" % path)


def set_position(pair, samsung):
    """The set's own answer: (TrackURI, RelTime seconds, transport state)."""
    with pair.server_side():
        av = upnp.AVTransport(upnp.Device.fetch(samsung.description_url))
        info = av.position_info()
        state = av.transport_info().get("CurrentTransportState")
    return info.get("TrackURI", ""), upnp.hms_seconds(info.get("RelTime")) or 0, state


def wait_set_playing(pair, samsung, at_least, what, interval=1.0):
    """Waits (45 s at most) until the set reports PLAYING at a position of at
    least `at_least` seconds; its (uri, position, state) then."""
    def playing():
        uri, pos, state = set_position(pair, samsung)
        return (uri, pos, state) if state == "PLAYING" and pos >= at_least else None
    return wait_until(playing, 45, interval, what)


def picker_entry(samsung):
    name = samsung.maker["name"]
    return lambda title: title.startswith(name) and title.endswith("(%s)" % samsung.uuid[-4:])


def test(wd):
    require_tools("gmediarender", "ffmpeg", "xdotool", "Xvfb", "import", "python3")
    kvrviews_path()
    www = wd.file("www")
    os.makedirs(www, exist_ok=True)
    make_movie(os.path.join(www, "movie.mp4"))

    with NamespacePair() as pair, GMediaRender(pair, wd) as tv, Xvfb(pair, wd) as x:
        # The media proxy never fetches from this machine (its target policy),
        # so the MP4 is served from the other side of the link, as a media
        # server on the network would serve it.
        media = pair.popen(pair.tv, [sys.executable, "-m", "http.server", str(MEDIA_PORT), "--bind",
                                     pair.tv_addr, "--directory", www],
                           stdout=subprocess.DEVNULL, stderr=open(wd.file("media-http.log"), "ab"))
        url = "http://%s:%d/movie.mp4" % (pair.tv_addr, MEDIA_PORT)
        pointer = Pointer(x.display)
        try:
            # No set yet: the picker opened at start shows the alert; once a
            # set appears the button does, and a click opens the picker.
            v = Views(pair, wd, x.display, "--interface", pair.SRV_IF, "--seconds", "90", "--url", url,
                      "--open-picker", "--automatic-picker", name="kvrviews-noset").start()
            try:
                alert = v.view("alert", title=lambda t: NO_PLAYERS in t, timeout=30)
                check(True, "no set: the picker's alert shows %r" % alert["title"])
                pointer.screenshot("views-no-players-alert.png")
                ok = v.view("alertButton", title=lambda t: t == "OK")
                pointer.click(ok["rect"])
                with Front(pair, wd, tv, "samsung") as samsung:
                    button = v.view("castButton", timeout=40)
                    pointer.click(button["rect"])
                    entry = v.view("pickerButton", title=picker_entry(samsung), timeout=15)
                    sheet = v.view("picker")
                    check(True, "after a failed show the button opens the picker: %r" % entry["title"])
                    pointer.screenshot("views-picker-after-alert.png")
                    # Escape cancels the sheet; a later click opens it again.
                    mark = v.mark()
                    pointer.key_over(sheet["rect"], "Escape")
                    v.view("picker", visible=False, after=mark)
                    mark = v.mark()
                    pointer.click(button["rect"])
                    v.view("picker", after=mark)
                    check(True, "Escape cancelled the sheet and a later click opened it again")
            finally:
                v.stop()

            with Front(pair, wd, tv, "samsung") as samsung:
                # The button appears once the set is found; picker; play.
                v = Views(pair, wd, x.display, "--interface", pair.SRV_IF, "--seconds", "120", "--url", url,
                          name="kvrviews-play").start()
                try:
                    button = v.view("castButton", timeout=40)
                    pointer.screenshot("views-cast-button.png")
                    pointer.click(button["rect"])
                    entry = v.view("pickerButton", title=picker_entry(samsung), timeout=15)
                    check(True, "the picker lists the set as %r" % entry["title"])
                    pointer.screenshot("views-picker.png")
                    pointer.click(entry["rect"])
                    v.view("picker", visible=False)

                    uri, pos, state = wait_set_playing(pair, samsung, 3, "the set to play the MP4 for 3 s")
                    first = pos
                    time.sleep(4)
                    _, later, _ = set_position(pair, samsung)
                    check(later >= first + 2, "the set's position advances: %s -> %s (%s)" % (first, later, uri))
                    pointer.screenshot("views-playing.png")

                    # Escape on a sheet opened while playing.
                    mark = v.mark()
                    pointer.click(button["rect"])
                    sheet = v.view("picker", after=mark)
                    mark = v.mark()
                    pointer.key_over(sheet["rect"], "Escape")
                    v.view("picker", visible=False, after=mark)
                    mark = v.mark()
                    pointer.click(button["rect"])
                    sheet = v.view("picker", after=mark)
                    pointer.key_over(sheet["rect"], "Escape")
                    check(True, "Escape cancels an open sheet and a later click opens it again")

                    v.proc.terminate()
                    code = v.proc.wait(20)
                    check(code == 0, "kvrviews exits 0 on SIGTERM (%r)" % code)
                    wait_until(lambda: set_position(pair, samsung)[2] in ("STOPPED", "NO_MEDIA_PRESENT"), 10,
                               0.5, "the set kvrviews started to stop")
                    check(True, "the set it started was stopped on the way out")
                finally:
                    v.stop()

                # The long press: asks first, then one upload, no picker.
                with pair.server_side():
                    logs = LogServer()
                with logs:
                    v = Views(pair, wd, x.display, "--interface", pair.SRV_IF, "--seconds", "60", "--url", url,
                              name="kvrviews-log", settings={"KVRLogCollectionURL": logs.url}).start()
                    try:
                        button = v.view("castButton", timeout=40)
                        mark = v.mark()
                        pointer.long_press(button["rect"], 2.6)
                        ask = v.view("alert", title=lambda t: logs.url in t, after=mark)
                        check(True, "the long press asks first: %r" % ask["title"])
                        check(not logs.uploads, "nothing is sent before the answer")
                        pointer.screenshot("views-log-question.png")
                        send = v.view("alertButton", title=lambda t: t == "Send", after=mark)
                        pointer.click(send["rect"])
                        wait_until(lambda: logs.uploads, 20, 0.2, "the upload")
                        v.view("alert", title=lambda t: "log sent" in t.lower(), after=mark)
                        time.sleep(1)
                        check(len(logs.uploads) == 1, "one upload: %d" % len(logs.uploads))
                        pickers = [e for e in v.events[mark:] if e.get("name") == "picker"]
                        check(not pickers, "no picker opened on the long press: %s" % pickers)
                    finally:
                        v.stop()
        finally:
            terminate(media, "media http server")
        log("views: button, picker, playback, Escape, alert and long press all seen")


if __name__ == "__main__":
    sys.exit(main(test))
