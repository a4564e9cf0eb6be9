#!/usr/bin/env python3
"""Start of playback from the device picker, through kvrviews.

gmediarender dressed as a Samsung set (tests/e2e front) and a 60 s MP4
served over HTTP on the television's side of the link (the SDK's media
proxy refuses this machine as a target), both in network namespaces of
their own; kvrviews --url shows the SDK's views on a private Xvfb, and the
driver clicks the standalone cast button and then the set's entry in the
picker with xdotool, as a person would. Each repetition starts a fresh
kvrviews against a stopped set and measures, from the click on the entry:

  uri_at_set  the SetAVTransportURI reaching the set (the front's log).
  first_get   the first GET of the MP4 at its HTTP server (millisecond
              stamps) after that: the set's request, through the SDK's
              proxy (the SDK's own look at the item comes before it).
  playing     the first GetPositionInfo/GetTransportInfo poll answering
              PLAYING.
  moving      the first poll showing the position past the first PLAYING
              one. The driver polls the set itself every 0.1 s
              (gmediarender reports whole seconds).
No goal is set for these figures; they are reported as they come.

Output: one line per run,
  run <i>: uri_at_set=<s> first_get=<s> playing=<s> moving=<s>
then per figure "median <s> s, max <s> s over <n> runs", with /proc/loadavg
before and after (the machine is shared).

  bench/views/pick_start.py [--build build] [--repeat 5]

Needs root (network namespaces), gmediarender, Xvfb and xdotool; without
them it prints "SKIPPED: <reason>" and exits 77. Exit 1 when a run fails.
"""

import argparse
import http.server
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "renderer"))

FIGURES = ("uri_at_set", "first_get", "playing", "moving")
MEDIA_PORT = 8000
MOVING_TIMEOUT = 30.0


def serve(directory, address, port, log_path):
    """The media server: files of `directory`, each GET's wall time (ms)
    and path appended to log_path."""
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=directory, **kw)

        def do_GET(self):
            with open(log_path, "a") as f:
                f.write("%.3f %s %s\n" % (time.time(), self.path, self.headers.get("User-Agent", "-")))
            super().do_GET()

        def log_message(self, *args):
            pass
    http.server.ThreadingHTTPServer((address, port), Handler).serve_forever()


def get_times(log_path, path):
    try:
        with open(log_path) as f:
            return [(float(line.split()[0]), line.split(None, 2)[2].strip() if len(line.split()) > 2 else "")
                    for line in f if line.split()[1:2] == [path]]
    except OSError:
        return []


def one_run(pair, wd, x, samsung, transport, url, get_log, index):
    from task_start import PositionPoller, stop_set
    from test_views_sdk import Pointer, Views, picker_entry
    from harness import Failure, log, wait_until

    stop_set(pair, transport)
    pointer = Pointer(x.display)
    v = Views(pair, wd, x.display, "--interface", pair.SRV_IF, "--seconds", "90", "--url", url,
              name="kvrviews-%d" % index).start()
    poller = None
    try:
        button = v.view("castButton", timeout=40)
        pointer.click(button["rect"])
        entry = v.view("pickerButton", title=picker_entry(samsung), timeout=15)
        x0, y0, w0, h0 = entry["rect"]
        pointer.xdotool("mousemove", x0 + w0 // 2, y0 + h0 // 2)
        time.sleep(0.3)
        poller = PositionPoller(pair, transport).start()
        clicked = time.time()
        pointer.xdotool("click", "1")

        def moving():
            playing = [s for s in list(poller.samples) if s[0] >= clicked and s[1] == "PLAYING"
                       and s[3] is not None]
            moved = [s for s in playing if s[3] > playing[0][3]] if playing else []
            return (playing[0][0], moved[0][0]) if moved else None
        try:
            playing_at, moving_at = wait_until(moving, MOVING_TIMEOUT, 0.05, "the set's position to move")
        except Failure:
            log("run %d polls (s, state, uri, position): %s" % (index, [
                (round(s[0] - clicked, 2), s[1], s[2], s[3]) for s in poller.samples if s[0] >= clicked][:40]))
            raise
        # The set is stopped here, so that kvrviews need not wait for it.
        poller.stop()
        stop_set(pair, transport)
    finally:
        if poller:
            poller.stop()
        v.stop()
    bad = [e for e in v.events if e.get("event") == "view" and e.get("name") == "alert" and e.get("visible")]
    if bad:
        raise Failure("run %d: an alert showed: %s" % (index, bad))
    # kvrviews' own player reads the MP4 too (GStreamer's user agent), and
    # the SDK looks at the item before the set is told about it; the set's
    # requests come through the SDK's proxy once the set has the URI.
    told = [r["wall"] for r in samsung.requests() if r.get("method") == "POST" and r.get("wall", 0) >= clicked
            and r.get("soapaction", "").strip('"').endswith("#SetAVTransportURI")]
    if not told:
        raise Failure("run %d: the set was never given the URI" % index)
    gets = [t for t, agent in get_times(get_log, "/movie.mp4")
            if t >= told[0] - 0.001 and "gstreamer" not in agent.lower()]
    if not gets:
        raise Failure("run %d: the set never fetched the MP4" % index)
    log("run %d GETs after the click (s, user agent): %s" % (index, [
        (round(t - clicked, 3), agent) for t, agent in get_times(get_log, "/movie.mp4") if t >= clicked - 0.001]))
    return {"uri_at_set": told[0] - clicked, "first_get": gets[0] - clicked, "playing": playing_at - clicked, "moving": moving_at - clicked}


def bench(args, wd):
    from front import Front
    from harness import require_tools, terminate
    from mediaserver import make_movie
    from netns import NamespacePair
    from task_start import loadavg
    from television import GMediaRender
    from test_views_sdk import kvrviews_path
    from xdisplay import Xvfb
    import upnp

    build = os.path.abspath(args.build)
    os.environ.setdefault("SKYVANE_E2E_KVRVIEWS", os.path.join(build, "bin", "kvrviews"))
    require_tools("gmediarender", "ffmpeg", "xdotool", "Xvfb")
    kvrviews_path()
    www = wd.file("www")
    os.makedirs(www, exist_ok=True)
    make_movie(os.path.join(www, "movie.mp4"), seconds=60)
    get_log = wd.file("media-gets.log")
    results = []
    load_before = loadavg()
    with NamespacePair() as pair, GMediaRender(pair, wd) as tv, Xvfb(pair, wd) as x, \
            Front(pair, wd, tv, "samsung") as samsung:
        media = pair.popen(pair.tv, [sys.executable, os.path.abspath(__file__), "--serve", www, pair.tv_addr,
                                     str(MEDIA_PORT), get_log],
                           stdout=subprocess.DEVNULL, stderr=open(wd.file("media-http.log"), "ab"))
        try:
            with pair.server_side():
                transport = upnp.AVTransport(upnp.Device.fetch(tv.description_url))
            url = "http://%s:%d/movie.mp4" % (pair.tv_addr, MEDIA_PORT)
            for i in range(1, args.repeat + 1):
                r = one_run(pair, wd, x, samsung, transport, url, get_log, i)
                results.append(r)
                print("run %d: %s" % (i, " ".join("%s=%.3f" % (f, r[f]) for f in FIGURES)), flush=True)
        finally:
            terminate(media, "media http server")
    print("from the click on the picker entry (kvrviews) to the set's first GET, PLAYING and moving position:")
    for fig in FIGURES:
        values = [r[fig] for r in results]
        print("%-9s median %.2f s, max %.2f s over %d runs; no goal set"
              % (fig, statistics.median(values), max(values), len(values)))
    print("loadavg before %s, after %s" % (load_before, loadavg()), flush=True)


def parse_args():
    ap = argparse.ArgumentParser(description="Click on the picker entry -> first GET and position moving, "
                                             "through kvrviews on gmediarender")
    ap.add_argument("--build", default="build", help="the build folder (its bin/kvrviews)")
    ap.add_argument("--repeat", type=int, default=5, help="runs")
    args = ap.parse_args()
    if args.repeat < 1:
        ap.error("--repeat must be at least 1")
    return args


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--serve":
        serve(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
        sys.exit(0)
    from harness import log, main
    ARGS = parse_args()
    log("pick start benchmark: %d run(s)" % ARGS.repeat)
    sys.exit(main(lambda wd: bench(ARGS, wd)))
