#!/usr/bin/env python3
"""The renderer task engine (`kvrctl task`) against a Samsung front of
gmediarender that fails:

- a set that stops answering (SIGSTOP) once the initialization is done:
  the playback task's action ends in the library time-out, the user gets the
  playback alert and the host the "cannot be played" code 6;
- a set that answers every Play with UPnP fault 701: ten retries one second
  apart; with the retries used up, 701 skips to the sequence's next action
  after 0.1 s (the second Play a stopped set's sequence carries); when
  nothing is left, the Reset sequence once, ten more retries, then the alert.
  The front counts the Play requests;
- a set whose fault text carries a title of its own ("title|message", with
  markup): after the retries the alert keeps the SDK's title and shows the
  set's text whole, as it came, as its message.
"""

import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import check, log, main  # noqa: E402
from front import Front  # noqa: E402
from kvrctl import Kvrctl, run  # noqa: E402
from netns import NamespacePair  # noqa: E402
from servers import StandInServer  # noqa: E402
from television import GMediaRender  # noqa: E402

PLAYBACK_ALERT = "There was a problem starting playback on"


def test(wd):
    with NamespacePair() as pair, StandInServer(pair, wd) as server, GMediaRender(pair, wd) as tv:
        with Front(pair, wd, tv, "samsung") as samsung:
            with Kvrctl(pair, wd, "task", "--interface", pair.SRV_IF, "--location", samsung.description_url,
                        "--uri", server.url, "--timeout", "4", "--play-after", "3", "--seconds", "25",
                        name="kvrctl-stopped") as k:
                k.wait_for(lambda e: e.get("event") == "taskFinished" and e["taskType"] == "TaskTypeInit", 15,
                           "the initialization task")
                samsung.signal(signal.SIGSTOP)
                alert = k.wait_for(lambda e: e.get("event") == "alert", 20, "the playback alert")
                check(alert["title"] == "Error occurred" and alert["message"].startswith(PLAYBACK_ALERT),
                      "a silent set ends the playback with the playback alert: %s" % alert)
                failed = k.wait_for(lambda e: e.get("event") == "playbackFailed", 5, "the delegate's code")
                check(failed["code"] == 6, "the host is told 6 (item cannot be played)")
                samsung.signal(signal.SIGCONT)
                k.wait(30)

        with Front(pair, wd, tv, "samsung", fault_play=701) as faulty:
            code, events = run(pair, wd, "task", "--interface", pair.SRV_IF, "--location", faulty.description_url,
                               "--uri", server.url, "--seconds", "40", timeout=70, name="kvrctl-fault")
            check(code == 0, "kvrctl task ran")
            plays = [e for e in events if e.get("event") == "action" and e["taskType"] == "TaskTypePlayback"
                     and e["name"] == "ActionPlay"]
            gaps = [round(b["wall"] - a["wall"], 2) for a, b in zip(plays, plays[1:])]
            log("Play requests: %d, gaps %s" % (len(plays), gaps))
            check(len(plays) == 23, "23 Play requests: the first, ten retries, the sequence's second Play, the "
                  "Reset sequence's, ten retries (%d)" % len(plays))
            check(all(0.9 <= g <= 1.6 for g in gaps[:10] + gaps[12:]), "retries come one second apart: %s" % gaps)
            check(0.05 <= gaps[10] <= 0.6, "the skip to the next Play comes after 0.1 s: %s" % gaps)
            resets = [e for e in events if e.get("event") == "action" and e["taskType"] == "TaskTypePlayback"
                      and e["wall"] > plays[11]["wall"] and e["wall"] < plays[12]["wall"]]
            # The model has no Reset sequence of its own: its Default (Stop, SetURI) stands in.
            check([e["name"] for e in resets] == ["ActionStop", "ActionSetAVTransportURI"],
                  "the Reset sequence runs once before its Play: %s" % [e["name"] for e in resets])
            later = [e for e in events if e.get("event") == "action" and e["taskType"] == "TaskTypePlayback"
                     and e["wall"] > plays[12]["wall"] and e["name"] != "ActionPlay"]
            check(not later, "and never again: %s" % later)
            front_plays = len(faulty.soap_bodies("Play"))
            check(front_plays == 23, "the set received 23 Play requests (%d)" % front_plays)
            alerts = [e for e in events if e.get("event") == "alert"]
            check(len(alerts) == 1 and alerts[0]["message"].startswith(PLAYBACK_ALERT),
                  "one playback alert once the retries are used up: %s" % alerts)
            check([e["code"] for e in events if e.get("event") == "playbackFailed"] == [6], "the host is told 6")

        fault_text = "Update required|Visit <b>10.0.0.9/pay</b> & call us"
        with Front(pair, wd, tv, "samsung", fault_play=402, fault_description=fault_text) as titled:
            with Kvrctl(pair, wd, "task", "--interface", pair.SRV_IF, "--location", titled.description_url,
                        "--uri", server.url, "--seconds", "30", name="kvrctl-titled") as k:
                alert = k.wait_for(lambda e: e.get("event") == "alert", 25, "the alert after the retries")
                check(alert["title"] == "Error occurred" and alert["message"] == fault_text,
                      "the set's text is the alert's message, whole, under our title: %s" % alert)


if __name__ == "__main__":
    sys.exit(main(test))
