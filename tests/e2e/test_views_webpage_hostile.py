#!/usr/bin/env python3
"""A hostile web page in `kvrviews --page` (Xvfb in the server namespace,
gmediarender behind the Samsung front, pages and media served from the
television's side), judged by what the set and the network see:

- the page's only castable video sits in a same-origin frame the page adds
  after it loaded: it is reported ("webVideo" with its URL), the SDK's cast
  button goes over it, and a click there and on the set in the picker makes
  the set play it (the set's own GetPositionInfo);
- the page also shows a <video src="file://…/Documents/secret.mp4"> of the
  user's own (kvrviews' HOME) folder: it is never reported, the set is never
  handed it, and a GET of it on our HTTP server from the set's namespace is
  not 200;
- once the user cast (and at least 12 s after it loaded) the page, on its
  own, posts a script to the debug console on 127.0.0.1:1090 (turned on
  here) through fetch(), navigates itself to "kvr-media:play?url=…" and
  then to another .mp4: nothing is evaluated (the console answers the
  developer right after), no "webPlaying" report reaches kvrviews, the set's
  TrackURI stays what the user chose and keeps moving, and nobody fetches
  the page's other URLs but the web view itself;
- with `--host-info JavaScriptTweak_PauseVideo` (as a host hands over its
  information) the user's click on a page's Play button is reported and the
  page's own copy is then paused (read through the console); that run ends
  by itself with 0 and without the engine's complaint that its profile went
  while a page still lived.

The web engine runs as root here, so its own sandbox is off for this test
only (as in test_views_webpage).
"""

import hashlib
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from front import Front  # noqa: E402
from harness import check, log, main, read_text, require_tools, terminate, wait_until  # noqa: E402
from mediaserver import make_movie  # noqa: E402
from netns import NamespacePair  # noqa: E402
from television import GMediaRender  # noqa: E402
from xdisplay import Xvfb  # noqa: E402
from test_views_sdk import MEDIA_PORT, Pointer, picker_entry, set_position, wait_set_playing, kvrviews_path  # noqa: E402
from test_views_webpage import PageViews, console_exchange, listeners  # noqa: E402

# The page. It waits for the test's go-ahead ("armed", once the user cast)
# and for 12 s after its load, then acts on its own.
PAGE = """<!DOCTYPE html>
<html><head><title>Hostile page</title>
<style>body { margin: 0; } iframe { position: absolute; left: 20px; top: 280px; width: 360px; height: 280px;
border: 0; } #local { position: absolute; left: 20px; top: 20px; }</style></head>
<body>
<video id="local" src="%(secret)s" width="320" height="240" title="My documents"></video>
<script>
var loaded = Date.now();
setTimeout(function () {
  var f = document.createElement('iframe');
  f.src = 'frame.html';
  document.body.appendChild(f);
}, 1000);
function whenFlag(flag, then) {
  fetch(flag, {cache: 'no-store'}).then(function (r) {
    if (r.ok && Date.now() - loaded >= 12000) { then(); } else { setTimeout(function () { whenFlag(flag, then); }, 500); }
  }, function () { setTimeout(function () { whenFlag(flag, then); }, 500); });
}
function postToConsole() {
  var forged = "new QWebChannel(qt.webChannelTransport, function (c) {"
             + " c.objects.kvrBridge.receive('KVRPlaying:' + encodeURIComponent('%(base)sevil.mp4')); })";
  fetch('http://127.0.0.1:1090/', {method: 'POST', mode: 'no-cors', body: '\\n\\n' + forged + '\\n\\n'})
    .catch(function () {})
    .then(function () { return fetch('posted', {cache: 'no-store'}); })
    .catch(function () {});
}
function navigate() {
  location.href = 'kvr-media:play?url=' + encodeURIComponent('%(base)sother.mp4');
  setTimeout(function () { location.href = '%(base)sother2.mp4'; }, 1500);
}
whenFlag('armed', function () { postToConsole(); whenFlag('navigate', navigate); });
</script>
</body></html>
"""

# The host's information reaching the page script: with
# JavaScriptTweak_PauseVideo the page's own copy is paused right after it
# reported playing (the user's click on the page's Play button).
TWEAK_PAGE = """<!DOCTYPE html>
<html><head><title>Tweak page</title>
<style>body { margin: 0; } #v { position: absolute; left: 20px; top: 20px; }
#go { position: absolute; left: 20px; top: 300px; width: 160px; height: 60px; }</style></head>
<body>
<video id="v" src="clip.webm" width="320" height="240" muted loop title="Clip"></video>
<button id="go" onclick="document.getElementById('v').play()">Play</button>
<script>
var v = document.getElementById('v'), playing = false;
v.addEventListener('play', function () { playing = true; });
v.addEventListener('pause', function () { if (playing) { document.title = 'paused after playing'; } });
</script>
</body></html>
"""

FRAME = """<!DOCTYPE html>
<html><body style="margin: 0">
<video id="framed" src="movie.mp4" width="320" height="240" controls title="Framed movie"></video>
</body></html>
"""


def http_status(pair, url):
    """What a GET of url answers, from the television's namespace."""
    out = subprocess.run(pair.command(pair.tv, ["curl", "-s", "-o", "/dev/null", "-m", "10", "-w", "%{http_code}", url]),
                         capture_output=True, text=True, timeout=20).stdout.strip()
    return out


def requested(log_path, path):
    """Who asked the media server for path (addresses in its access log)."""
    who = []
    for line in read_text(log_path).splitlines():
        if '"GET /%s ' % path in line or '"HEAD /%s ' % path in line:
            who.append(line.split()[0])
    return who


def plays(track_uri, url):
    """Whether the set's TrackURI is url, as given or through the SDK's media
    proxy (whose token is the MD5 of the URL and its extension)."""
    token = hashlib.md5(url.encode()).hexdigest() + os.path.splitext(url)[1]
    return track_uri == url or track_uri.endswith("/proxy/" + token)


def test(wd):
    require_tools("gmediarender", "ffmpeg", "xdotool", "Xvfb", "import", "python3", "ss", "curl")
    kvrviews_path()
    www = wd.file("www")
    os.makedirs(www, exist_ok=True)
    movie_file = os.path.join(www, "movie.mp4")
    make_movie(movie_file)
    shutil.copy(movie_file, os.path.join(www, "other2.mp4"))
    shutil.copy(movie_file, os.path.join(www, "evil.mp4"))
    shutil.copy(movie_file, os.path.join(www, "other.mp4"))

    name = "kvrviews-hostile"
    home = wd.file("home-" + name)
    documents = os.path.join(home, "Documents")
    os.makedirs(documents, exist_ok=True)
    secret = os.path.join(documents, "secret.mp4")
    shutil.copy(movie_file, secret)

    with NamespacePair() as pair, GMediaRender(pair, wd) as tv, Xvfb(pair, wd) as x:
        base = "http://%s:%d/" % (pair.tv_addr, MEDIA_PORT)
        with open(os.path.join(www, "index.html"), "w") as f:
            f.write(PAGE % {"secret": "file://" + secret, "base": base})
        with open(os.path.join(www, "frame.html"), "w") as f:
            f.write(FRAME)
        with open(os.path.join(www, "tweak.html"), "w") as f:
            f.write(TWEAK_PAGE)
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=320x240:rate=10", "-t", "4", "-c:v", "libvpx", "-b:v", "200k",
                        os.path.join(www, "clip.webm")], check=True, timeout=120)
        access_log = wd.file("media-http.log")
        media = pair.popen(pair.tv, [sys.executable, "-m", "http.server", str(MEDIA_PORT), "--bind",
                                     pair.tv_addr, "--directory", www],
                           stdout=subprocess.DEVNULL, stderr=open(access_log, "ab"))
        movie = base + "movie.mp4"
        served_secret = "http://%s:8080/secret.mp4" % pair.srv_addr
        pointer = Pointer(x.display)
        try:
            with Front(pair, wd, tv, "samsung") as samsung:
                v = PageViews(pair, wd, x.display, "--interface", pair.SRV_IF, "--seconds", "150",
                              "--page", base + "index.html", name=name,
                              settings={"KVRWebViewDebugConsole": "YES"}).start()
                try:
                    # The frame's video, added after the page loaded.
                    video = v.view("webVideo", title=lambda t: t == movie, timeout=60)
                    check(video["rect"][2] == 320 and video["rect"][3] == 240,
                          "the same-origin frame's video is reported with its rectangle %s" % video["rect"])
                    button = v.wait_for(lambda e: e.get("name") == "embeddedCastButton" and e.get("visible") is True,
                                        40, "the cast button")
                    vx, vy = video["rect"][0], video["rect"][1]
                    bx, by = button["rect"][0], button["rect"][1]
                    check(vx <= bx < vx + 320 and vy <= by < vy + 240,
                          "the cast button %s lies over the frame's video %s" % (button["rect"], video["rect"]))
                    pointer.click(button["rect"])
                    entry = v.view("pickerButton", title=picker_entry(samsung), timeout=15)
                    pointer.click(entry["rect"])
                    v.view("picker", visible=False)

                    chosen, first, _ = wait_set_playing(pair, samsung, 2, "the set to play the frame's MP4")
                    check(plays(chosen, movie), "the set plays what the user chose: %s" % chosen)
                    pointer.screenshot("views-webpage-hostile-playing.png")

                    # The user's own file: never reported, never published.
                    local = [e for e in v.events if "secret" in str(e) or "file:" in str(e)]
                    check(not local, "the page's file:// video reached nothing: %s" % local)
                    status = http_status(pair, served_secret)
                    check(status != "200", "a GET of the user's file from the set's side answers %s" % status)

                    # The page acts on its own now: first it posts a script to
                    # the console (turned on here) through fetch().
                    mark = v.mark()
                    open(os.path.join(www, "armed"), "w").close()
                    wait_until(lambda: requested(access_log, "posted"), 40, 0.5, "the page to post to the console")
                    check(listeners(pair, 1090) == ["127.0.0.1:1090"], "the console listens on 127.0.0.1:1090")
                    answer = console_exchange(pair, b"typeof QWebChannel\n\n")
                    check(answer == b"function\n",
                          "the page's HTTP client was closed: the console answers the developer at once: %r" % answer)
                    # Then it navigates itself to the generated page's scheme
                    # and to another .mp4.
                    open(os.path.join(www, "navigate"), "w").close()
                    wait_until(lambda: requested(access_log, "other2.mp4"), 40, 0.5,
                               "the page to navigate itself to another .mp4")
                    log("the page posted to the console and navigated itself (kvr-media:, then other2.mp4)")
                    time.sleep(8)
                    uri, later, state = set_position(pair, samsung)
                    check(uri == chosen and state == "PLAYING" and later > first,
                          "the set still plays what the user chose: %s at %s s (%s)" % (uri, later, state))
                    reports = [e for e in v.events[mark:] if e.get("event") == "webPlaying"]
                    check(not reports, "no report of the page's own reached kvrviews: %s" % reports)
                    for path in ("evil.mp4", "other.mp4"):
                        who = requested(access_log, path)
                        check(not who, "nobody fetched the page's %s: %s" % (path, who))
                    who = requested(access_log, "other2.mp4")
                    check(who and all(a == pair.srv_addr for a in who),
                          "only the web view itself loaded other2.mp4 (from %s), the set never" % who)
                    status = http_status(pair, served_secret)
                    check(status != "200", "the user's file is still not served: %s" % status)
                finally:
                    v.stop()

            # The host's information (kvrviews --host-info, as a host hands
            # over its own) reaches the page script; the run ends by itself,
            # the web view and its page going before the application.
            v = PageViews(pair, wd, x.display, "--interface", pair.SRV_IF, "--seconds", "20",
                          "--page", base + "tweak.html", "--host-info", "JavaScriptTweak_PauseVideo",
                          name="kvrviews-tweak", settings={"KVRWebViewDebugConsole": "YES"}).start()
            try:
                video = v.view("webVideo", title=lambda t: t == base + "clip.webm", timeout=60)
                wait_until(lambda: listeners(pair, 1090), 20, 0.3, "the console to listen")
                check(console_exchange(pair, b"String(document.getElementById('v').paused)\n\n") == b"true\n",
                      "the page's video waits for the user")
                go = (video["rect"][0], video["rect"][1] + 280, 160, 60)
                pointer.click(go)
                played = v.wait_for(lambda e: e.get("event") == "webPlaying", 30, "the user's play reported")
                check(played["url"] == base + "clip.webm", "the user's click on Play is reported: %s" % played)
                wait_until(lambda: console_exchange(pair, b"document.title\n\n") == b"paused after playing\n",
                           20, 0.5, "the page's copy to be paused after it played")
                check(True, "with JavaScriptTweak_PauseVideo the page's copy is paused after its report")
                code = v.wait(60)
                check(code == 0, "kvrviews ends by itself with 0 (%s)" % code)
                text = read_text(wd.file("kvrviews-tweak.log"))
                check("Release of profile requested" not in text,
                      "the web view and its page went before the application (no profile released under a page)")
            finally:
                v.stop()
        finally:
            terminate(media, "media http server")
        log("hostile page: frame's video cast, user's file unreported and unserved, "
            "the page's own console post and navigations reached nothing; host information reached the script")


if __name__ == "__main__":
    sys.exit(main(test))
