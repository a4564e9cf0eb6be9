#!/usr/bin/env python3
"""The renderer task engine (`kvrctl task`) plays the live "/mirror/<id>" of
the real capture engine (mirrorserve under a private Xvfb) on gmediarender
dressed as a Samsung set and as an LG set: the initialization task and
polling run, the playback task sends the model's sequence, the set reports
PLAYING, the task finishes on its own set's PLAYING, and the polled position
keeps moving. Prints the time from the play request to the set's PLAYING and
to its position moving (information, not a goal)."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import check, log, main  # noqa: E402
from front import Front  # noqa: E402
from kvrctl import run  # noqa: E402
from netns import NamespacePair  # noqa: E402
from servers import make_server  # noqa: E402
from television import GMediaRender  # noqa: E402

EXPECTED_ALIAS = {"samsung": "SamsungTV", "lg": "LGDLNATV"}
# Samsung sets are Ostrel's, LG sets Vantrel's (its own capabilities document).
EDITION = {"samsung": "ostrel", "lg": "vantrel"}


LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3}) ")


def mirror_gets(wd):
    """Wall-clock times of the GETs of "/mirror/..." in mirrorserve's log."""
    out, stamp = [], None
    try:
        with open(wd.file("mirrorserve.log"), errors="replace") as f:
            for line in f:
                m = LOG_LINE.match(line)
                if m:
                    stamp = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")) + int(m.group(2)) / 1000
                elif line.startswith("GET /mirror/") and stamp is not None:
                    out.append(stamp)
    except FileNotFoundError:
        pass
    return out


def play_on(pair, wd, server, tv, maker):
    with Front(pair, wd, tv, maker) as front:
        code, events = run(pair, wd, "task", "--interface", pair.SRV_IF, "--location", front.description_url,
                           "--uri", server.url, "--play-after", "1", "--seconds", "14", "--edition", EDITION[maker], timeout=60,
                           name="kvrctl-task-%s" % maker)
        check(code == 0, "kvrctl task ran (%s)" % maker)
        added = [e for e in events if e.get("event") == "added"]
        check(added and added[0]["alias"] == EXPECTED_ALIAS[maker],
              "the %s front is recognised as %s: %s" % (maker, EXPECTED_ALIAS[maker], added))
        play = [e for e in events if e.get("event") == "play"][0]
        actions = [e for e in events if e.get("event") == "action" and e["taskType"] == "TaskTypePlayback"]
        names = [a["name"] for a in actions]
        log("%s playback actions: %s" % (maker, names))
        check("ActionSetAVTransportURI" in names and "ActionPlay" in names,
              "the playback task sent SetAVTransportURI and Play (%s)" % names)
        check(names.index("ActionSetAVTransportURI") < names.index("ActionPlay"), "SetAVTransportURI before Play")
        first = actions[0]["wall"] - play["wall"]
        check(0.7 <= first <= 2.5, "the first action goes out after the 0.8 s step (%.2f s)" % first)
        finished = [e for e in events if e.get("event") == "taskFinished"]
        check(any(f["taskType"] == "TaskTypeInit" for f in finished), "the initialization task finished")
        check(any(f["taskType"] == "TaskTypePlayback" and f["valid"] for f in finished),
              "the playback task finished on PLAYING: %s" % finished)
        # The set may still play an earlier run's stream: judge what comes after our Play.
        play_sent = [a for a in actions if a["name"] == "ActionPlay"][0]["wall"]
        states = [e for e in events if e.get("event") == "state" and e["wall"] >= play_sent]
        playing = [s for s in states if s["state"] == "PLAYING" and s["trackURI"] == server.url]
        check(len(playing) >= 3, "the set plays our URL in the polled state (%d lines)" % len(playing))
        moved = [s for s in playing if s["position"] >= playing[0]["position"] + 2.0]
        check(moved, "the polled position moves on: %s" % [(round(s["wall"] - play["wall"], 2), s["position"])
                                                            for s in playing])
        alerts = [e for e in events if e.get("event") in ("alert", "playbackFailed", "timeoutError")]
        check(not alerts, "no alert, failure or time-out: %s" % alerts)
        to_playing = playing[0]["wall"] - play["wall"]
        moving = [s for s in playing if s["position"] > playing[0]["position"]]
        to_moving = (moving[0]["wall"] - play["wall"]) if moving else float("nan")
        gets = [g for g in mirror_gets(wd) if g >= play["wall"] - 0.01]
        to_get = (gets[0] - play["wall"]) if gets else float("nan")
        log("%s: play request -> first GET of /mirror %.2f s, -> PLAYING polled %.2f s, -> position moving %.2f s"
            % (maker, to_get, to_playing, to_moving))


def test(wd):
    with NamespacePair() as pair:
        with make_server(pair, wd, "mirrorserve") as server, GMediaRender(pair, wd) as tv:
            for maker in ("samsung", "lg"):
                play_on(pair, wd, server, tv, maker)


if __name__ == "__main__":
    sys.exit(main(test))
