#!/usr/bin/env python3
"""The cost of the SDK's views at rest, on a private X display with
gmediarender dressed as a Samsung set in namespaces of its own (root):

- button_cpu_per_s: CPU seconds per second of kvrviews while its cast
  button pulses (a set is listed), over WINDOW seconds once it shows;
- hidden_cpu_per_s: the same with no set (the button hidden, no pulse);
- kvrviews_rss_kb / kvrctl_rss_kb: resident memory of kvrviews idle with
  the pulsing button, and of `kvrctl sdk` (the same SDK without views),
  read after both have run SETTLE seconds;
- page_start_s: from the start of `kvrviews --page` to its report of the
  page's video (a page with one <video>, served on the set's side);
- page_rss_kb / page_engine_rss_kb: resident memory of kvrviews --page and
  of the web engine's own processes (its children), SETTLE seconds after
  the video was reported, against kvrviews_rss_kb without a page;
- ostrel_links_web_engine: 1 when build/bin/ostrel links Qt WebEngine (it
  must not).

Prints one JSON object (benchrun). Exit 77 when it cannot run here."""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import benchrun  # noqa: E402
from front import Front  # noqa: E402
from harness import Skip, require_tools  # noqa: E402
from kvrctl import Kvrctl  # noqa: E402
from netns import NamespacePair  # noqa: E402
from television import GMediaRender  # noqa: E402
from test_views_sdk import Views  # noqa: E402
from xdisplay import Xvfb  # noqa: E402

WINDOW = 5.0
SETTLE = 8.0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if ppid == pid:
            found.append(int(entry))
    return found


def tree_rss_kb(pid):
    total = 0
    for child in children(pid):
        total += rss_kb(child) + tree_rss_kb(child)
    return total


PAGE = b"<html><body><video src='movie.mp4' width='320' height='240' controls></video></body></html>"


def page_figures(pair, wd, x, out):
    from mediaserver import make_movie  # noqa: E402
    from test_views_sdk import MEDIA_PORT  # noqa: E402
    from test_views_webpage import PageViews  # noqa: E402
    www = wd.file("www")
    os.makedirs(www, exist_ok=True)
    make_movie(os.path.join(www, "movie.mp4"), seconds=5)
    with open(os.path.join(www, "index.html"), "wb") as f:
        f.write(PAGE)
    media = pair.popen(pair.tv, [sys.executable, "-m", "http.server", str(MEDIA_PORT), "--bind", pair.tv_addr,
                                 "--directory", www], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        v = PageViews(pair, wd, x.display, "--interface", pair.SRV_IF, "--seconds", "60", "--page",
                      "http://%s:%d/index.html" % (pair.tv_addr, MEDIA_PORT), name="views-page").start()
        try:
            video = v.view("webVideo", timeout=60)
            out["page_start_s"] = round(video["t"], 2)
            time.sleep(SETTLE)
            out["page_rss_kb"] = rss_kb(v.proc.pid)
            out["page_engine_rss_kb"] = tree_rss_kb(v.proc.pid)
        finally:
            v.stop()
    finally:
        media.terminate()
        media.wait(10)


def ostrel_links_web_engine():
    ostrel = os.path.join(os.path.dirname(os.environ["SKYVANE_E2E_KVRVIEWS"]), "ostrel")
    if not os.path.exists(ostrel):
        return None
    libs = subprocess.run(["ldd", ostrel], capture_output=True, text=True, timeout=30).stdout
    return 1 if "WebEngine" in libs else 0


def cpu_per_second(pid):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(WINDOW)
    return (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def measure(wd):
    require_tools("gmediarender", "Xvfb")
    if not os.environ.get("SKYVANE_E2E_KVRVIEWS") and os.environ.get("SKYVANE_E2E_KVRCTL"):
        # Built beside kvrctl.
        os.environ["SKYVANE_E2E_KVRVIEWS"] = os.path.join(os.path.dirname(os.environ["SKYVANE_E2E_KVRCTL"]),
                                                          "kvrviews")
    if not os.environ.get("SKYVANE_E2E_KVRVIEWS"):
        raise Skip("SKYVANE_E2E_KVRVIEWS not set")
    out = {}
    with NamespacePair() as pair, GMediaRender(pair, wd) as tv, Xvfb(pair, wd) as x:
        v = Views(pair, wd, x.display, "--interface", pair.SRV_IF, "--seconds", "60", name="views-hidden").start()
        try:
            v.wait_for(lambda e: e.get("event") == "status" and e.get("status") == 9, 20, "status 9")
            time.sleep(2)
            out["hidden_cpu_per_s"] = cpu_per_second(v.proc.pid)
        finally:
            v.stop()
        with Front(pair, wd, tv, "samsung"):
            v = Views(pair, wd, x.display, "--interface", pair.SRV_IF, "--seconds", "60", name="views-pulse").start()
            k = Kvrctl(pair, wd, "sdk", "--interface", pair.SRV_IF, "--seconds", "60", name="kvrctl-idle").start()
            try:
                v.view("castButton", timeout=30)
                time.sleep(1)
                out["button_cpu_per_s"] = cpu_per_second(v.proc.pid)
                time.sleep(max(0.0, SETTLE - WINDOW))
                out["kvrviews_rss_kb"] = rss_kb(v.proc.pid)
                out["kvrctl_rss_kb"] = rss_kb(k.proc.pid)
            finally:
                v.stop()
                k.stop()
        page_figures(pair, wd, x, out)
    out["ostrel_links_web_engine"] = ostrel_links_web_engine()
    return out


if __name__ == "__main__":
    sys.exit(benchrun.run(measure))
