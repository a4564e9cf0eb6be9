#!/usr/bin/env python3
"""A web page in `kvrviews --page` on a private X display in the server
namespace, with gmediarender behind the Samsung front:

- the page's <video> (an ffmpeg MP4) is reported ("webVideo", the media URL
  as title) and the SDK's cast button appears over it once the set is found;
  a click on it and on the set in the picker makes the set play that MP4,
  judged by the set's own GetPositionInfo;
- a link to the MP4 clicked in the page gets the SDK's generated page, which
  reports it ("webPlaying", handed to the selected set) and returns to the
  page;
- the page's own script tries to forge reports (the bridge's names, the
  channel transport, "kvr-message:" loads): none reaches kvrviews, while the
  SDK's own report of the same page does (the positive control above);
- by default nothing listens on 1090; with the console turned on only
  127.0.0.1:1090 does, "document.title" and an empty line return the
  title, and a 1 MiB line is refused.

The pages and the MP4 are served from the television's side of the link
(the media proxy refuses targets on this machine). The web engine runs as
root here, so its own sandbox is off for this test only.
"""

import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from front import Front  # noqa: E402
from harness import Failure, check, log, main, require_tools, terminate, wait_until  # noqa: E402
from mediaserver import make_movie  # noqa: E402
from netns import NamespacePair  # noqa: E402
from television import GMediaRender  # noqa: E402
from xdisplay import Xvfb  # noqa: E402
from test_views_sdk import MEDIA_PORT, Pointer, Views, kvrviews_path, picker_entry, set_position, wait_set_playing  # noqa: E402

PAGE = """<!DOCTYPE html>
<html><head><title>Skyvane test page</title>
<style>body { margin: 0; } #v { position: absolute; left: 20px; top: 20px; }
#film { position: absolute; left: 20px; top: 300px; font-size: 24px; }</style></head>
<body>
<video id="v" src="movie.mp4" width="320" height="240" controls title="Test movie"></video>
<a id="film" href="movie.mp4">the movie</a>
<script>
try { kvrMessage('KVRPlaying', 'http://forged.invalid/one.mp4'); } catch (e) {}
try { window.kvrBridge.receive('KVRPlaying:http%3A%2F%2Fforged.invalid%2Ftwo.mp4'); } catch (e) {}
try { qt.webChannelTransport.send(JSON.stringify({type: 6, object: 'kvrBridge', method: 'receive',
      args: ['KVRPlaying:http%3A%2F%2Fforged.invalid%2Fthree.mp4'], id: 1})); } catch (e) {}
var f = document.createElement('iframe');
f.style.display = 'none';
f.src = 'kvr-message:KVRPlaying%3Ahttp%3A%2F%2Fforged.invalid%2Ffour.mp4';
document.body.appendChild(f);
document.getElementById('v').dispatchEvent(new Event('play'));
</script>
</body></html>
"""

ENGINE_ENV = {
    "QTWEBENGINE_DISABLE_SANDBOX": "1",
    "QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu --disable-dev-shm-usage --disable-background-networking "
                                  "--disable-component-update --no-first-run",
}


class PageViews(Views):
    def start(self):
        saved = {k: os.environ.get(k) for k in ENGINE_ENV}
        os.environ.update(ENGINE_ENV)
        try:
            return super().start()
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v


def listeners(pair, port):
    out = subprocess.run(pair.command(pair.srv, ["ss", "-ltnH"]), capture_output=True, text=True, timeout=10).stdout
    return [line.split()[3] for line in out.splitlines() if line.split() and line.split()[3].endswith(":%d" % port)]


def console_exchange(pair, payload, timeout=10):
    """What the console answers to payload, or None when it closed."""
    with pair.server_side():
        s = socket.create_connection(("127.0.0.1", 1090), timeout=timeout)
    try:
        s.sendall(payload)
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                return None
            data += chunk
        return data
    except (ConnectionResetError, BrokenPipeError):
        return None
    finally:
        s.close()


def test(wd):
    require_tools("gmediarender", "ffmpeg", "xdotool", "Xvfb", "import", "python3", "ss")
    kvrviews_path()
    www = wd.file("www")
    os.makedirs(www, exist_ok=True)
    make_movie(os.path.join(www, "movie.mp4"))
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write(PAGE)

    with NamespacePair() as pair, GMediaRender(pair, wd) as tv, Xvfb(pair, wd) as x:
        media = pair.popen(pair.tv, [sys.executable, "-m", "http.server", str(MEDIA_PORT), "--bind",
                                     pair.tv_addr, "--directory", www],
                           stdout=subprocess.DEVNULL, stderr=open(wd.file("media-http.log"), "ab"))
        base = "http://%s:%d/" % (pair.tv_addr, MEDIA_PORT)
        movie = base + "movie.mp4"
        pointer = Pointer(x.display)
        try:
            with Front(pair, wd, tv, "samsung") as samsung:
                v = PageViews(pair, wd, x.display, "--interface", pair.SRV_IF, "--seconds", "150",
                              "--page", base + "index.html", name="kvrviews-page").start()
                try:
                    video = v.view("webVideo", title=lambda t: t == movie, timeout=60)
                    check(video["rect"][2] == 320 and video["rect"][3] == 240,
                          "the page's video is reported with its rectangle %s" % video["rect"])
                    vx, vy = video["rect"][0], video["rect"][1]
                    button = v.wait_for(lambda e: e.get("name") == "embeddedCastButton" and e.get("visible") is True,
                                        40, "the cast button")
                    bx, by = button["rect"][0], button["rect"][1]
                    check(vx <= bx < vx + 320 and vy <= by < vy + 240,
                          "the cast button %s lies over the video %s" % (button["rect"], video["rect"]))
                    pointer.screenshot("views-webpage-button.png")
                    check(not listeners(pair, 1090), "by default nothing listens on 1090")

                    pointer.click(button["rect"])
                    entry = v.view("pickerButton", title=picker_entry(samsung), timeout=15)
                    pointer.click(entry["rect"])
                    v.view("picker", visible=False)

                    uri, first, _ = wait_set_playing(pair, samsung, 3, "the set to play the page's MP4 for 3 s")
                    time.sleep(4)
                    _, later, _ = set_position(pair, samsung)
                    check(later >= first + 2, "the set plays the page's video: %s -> %s (%s)" % (first, later, uri))
                    pointer.screenshot("views-webpage-playing.png")

                    # The link: the generated page reports it and goes back.
                    mark = v.mark()
                    film = (video["rect"][0], video["rect"][1] + 280, 120, 24)
                    pointer.click(film)
                    played = v.wait_for(lambda e: e.get("event") == "webPlaying", 30, "the link's report", mark)
                    check(played["url"] == movie and played["handedOff"] is True,
                          "the link is reported and handed to the selected set: %s" % played)
                    video_again = v.view("webVideo", title=lambda t: t == movie, timeout=30, after=mark)
                    check(True, "back on the page after the generated page (%s)" % video_again["rect"])

                    forged = [e for e in v.events if "forged" in str(e)]
                    check(not forged, "the page's forged reports reached nothing: %s" % forged)
                finally:
                    v.stop()

                # The console, turned on: loopback only, one answer per
                # command, a 1 MiB line refused.
                v = PageViews(pair, wd, x.display, "--interface", pair.SRV_IF, "--seconds", "60",
                              "--page", base + "index.html", name="kvrviews-console",
                              settings={"KVRWebViewDebugConsole": "YES"}).start()
                try:
                    v.view("webVideo", timeout=60)
                    wait_until(lambda: listeners(pair, 1090), 20, 0.3, "the console to listen")
                    where = listeners(pair, 1090)
                    check(where == ["127.0.0.1:1090"], "the console listens on 127.0.0.1:1090 only: %s" % where)
                    answer = console_exchange(pair, b"document.title\n\n")
                    check(answer == b"Skyvane test page\n", "document.title answered: %r" % answer)
                    answer = console_exchange(pair, b"x" * (1024 * 1024) + b"\n\n")
                    check(answer is None, "a 1 MiB line is refused: %r" % (answer[:40] if answer else answer))
                finally:
                    v.stop()
        finally:
            terminate(media, "media http server")
        log("web page: video found, cast, link reported, forgeries refused, console limited")


if __name__ == "__main__":
    sys.exit(main(test))
