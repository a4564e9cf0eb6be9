#!/usr/bin/env python3
"""The renderer task engine (`kvrctl task`, Vantrel's capabilities) on
gmediarender behind the LG front: a playback task is replaced by a Stop
request while the set is frozen (SIGSTOP) and the task's first action gets
no answer (the library gives up after 4 s, the LG response timer after 5 s).
Once the set is resumed the Stop request still reaches it: the Stop task
sends its Stop, the front receives it after the resume, the task finishes,
and the set itself reports STOPPED. No alert and no "cannot be played" code
for the item the user replaced.

The set starts stopped, so the replaced task's sequence is SetURI, Play (the
model leaves out the first Stop on a stopped set): every Stop the front sees
comes from the Stop task.

Second row: the set holds Play, the sequence's last action, without an
answer (the connection stays open), and leaves meanwhile: the engine is
taken down as the renderer controller does it when its set leaves, and the
set, gone, answers nothing more (SIGSTOP). The replaced task ends at the
LG skip 5 s after its Play, with nothing left to send and no poll to wait
for, so the engine lets the set go ("finished") long before the library's
own time-out (30 s) - again without an alert or a failure code."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import upnp  # noqa: E402
from harness import check, log, main  # noqa: E402
from front import Front  # noqa: E402
from kvrctl import Kvrctl  # noqa: E402
from netns import NamespacePair  # noqa: E402
from servers import StandInServer  # noqa: E402
from television import GMediaRender  # noqa: E402

# The polling cycle the play request starts ends within this; the task's
# first action follows 0.8 s after its start.
FREEZE_AFTER = 0.35
# Past the replaced action's library time-out (0.8 + 4 s) and LG response
# timer (0.8 + 5 s), before the time-out of what is sent next.
RESUME_AFTER = 7.0


def is_stop(request):
    return request.get("method") == "POST" and request.get("soapaction", "").strip('"').endswith("#Stop")


# The set leaves this long after the play request: after the replaced task's
# Play went out (about 2 s in) and before its 5 s LG skip.
LEAVE_AFTER = 4.0
# The engine lets the set go within this after it left (the skip comes at
# most 5 s after the Play, well before the library's 30 s time-out).
LET_GO_WITHIN = 10.0


def stop_the_set(pair, tv):
    with pair.server_side():
        av = upnp.AVTransport(upnp.Device.fetch(tv.description_url))
        try:
            av.stop()  # a set left playing by an earlier run
        except Exception:  # noqa: BLE001 - a set without media refuses Stop
            pass
    return av


def test(wd):
    with NamespacePair() as pair, StandInServer(pair, wd) as server, GMediaRender(pair, wd) as tv:
        replaced_by_a_stop(pair, wd, server, tv)
        replaced_as_the_set_leaves(pair, wd, server, tv)


def replaced_as_the_set_leaves(pair, wd, server, tv):
    stop_the_set(pair, tv)
    with Front(pair, wd, tv, "lg", hold_play=True) as lg:
        with Kvrctl(pair, wd, "task", "--interface", pair.SRV_IF, "--location", lg.description_url,
                    "--uri", server.url, "--play-after", "3", "--leave-after", str(LEAVE_AFTER),
                    "--seconds", "30", "--edition", "vantrel", name="kvrctl-lg-leaving") as k:
            added = k.wait_for(lambda e: e.get("event") == "added", 15, "the LG set")
            check(added["alias"] == "LGDLNATV", "the front is an LG set: %s" % added)
            played = k.wait_for(lambda e: e.get("event") == "action" and e["taskType"] == "TaskTypePlayback"
                                and e["name"] == "ActionPlay", 15, "the playback task's Play")
            leave = k.wait_for(lambda e: e.get("event") == "leave", 10, "the set leaving")
            lg.signal(signal.SIGSTOP)  # gone: nothing is answered any more
            try:
                check(played["wall"] < leave["wall"] < played["wall"] + 4.5,
                      "the set left while the Play, the task's last action, waited for its answer "
                      "(Play %.2f s, leave %.2f s)" % (played["t"], leave["t"]))
                finished = k.wait_for(lambda e: e.get("event") == "finished", LET_GO_WITHIN,
                                      "the engine letting the set go")
            finally:
                lg.signal(signal.SIGCONT)
            log("leave -> engine let go %.2f s (Play -> %.2f s)"
                % (finished["t"] - leave["t"], finished["t"] - played["t"]))
            ended = k.wait_for(lambda e: e.get("event") == "taskFinished" and e["taskType"] == "TaskTypePlayback",
                               5, "the replaced task in the dead list")
            check(not ended["valid"], "the replaced playback task ended as replaced: %s" % ended)
            sent_after = [e for e in k.events if e.get("event") == "action" and e["t"] > leave["t"]]
            check(not sent_after, "nothing is sent to a set that left: %s" % sent_after)
            complaints = [e for e in k.events if e.get("event") in ("alert", "playbackFailed", "timeoutError")]
            check(not complaints, "no alert, failure or time-out for the replaced item: %s" % complaints)


def replaced_by_a_stop(pair, wd, server, tv):
    av = stop_the_set(pair, tv)
    with Front(pair, wd, tv, "lg") as lg:
        with Kvrctl(pair, wd, "task", "--interface", pair.SRV_IF, "--location", lg.description_url,
                    "--uri", server.url, "--timeout", "4", "--play-after", "3", "--stop-after", "2",
                    "--seconds", "30", "--edition", "vantrel", name="kvrctl-lg-replaced") as k:
            added = k.wait_for(lambda e: e.get("event") == "added", 15, "the LG set")
            check(added["alias"] == "LGDLNATV", "the front is an LG set: %s" % added)
            play = k.wait_for(lambda e: e.get("event") == "play", 10, "the play request")
            time.sleep(max(0.0, play["wall"] + FREEZE_AFTER - time.time()))
            lg.signal(signal.SIGSTOP)
            log("LG front frozen %.2f s after the play request" % (time.time() - play["wall"]))
            stop = k.wait_for(lambda e: e.get("event") == "stop", 5, "the stop request")
            time.sleep(max(0.0, play["wall"] + RESUME_AFTER - time.time()))
            lg.signal(signal.SIGCONT)
            resumed = time.time()
            log("LG front resumed %.2f s after the play request" % (resumed - play["wall"]))

            sent = k.wait_for(lambda e: e.get("event") == "action" and e["taskType"] == "TaskTypeStop"
                              and e["name"] == "ActionStop", 20, "the Stop task's Stop")
            finished = k.wait_for(lambda e: e.get("event") == "taskFinished" and e["taskType"] == "TaskTypeStop",
                                  15, "the Stop task's end")
            log("stop request -> Stop sent %.2f s, -> Stop task finished %.2f s"
                % (sent["wall"] - stop["wall"], finished["wall"] - stop["wall"]))
            replaced_actions = [e for e in k.events if e.get("event") == "action"
                                and e["taskType"] == "TaskTypePlayback"]
            log("replaced playback task's actions: %s" % [e["name"] for e in replaced_actions])
            check(replaced_actions and replaced_actions[0]["wall"] > play["wall"] + FREEZE_AFTER,
                  "the replaced task's first action went out while the set was frozen: %s" % replaced_actions)
            stops = [r for r in lg.requests() if is_stop(r)]
            check(any(r.get("wall", 0) >= resumed - 0.05 for r in stops),
                  "the set received the Stop after the resume: %s" % [r.get("wall") for r in stops])
            with pair.server_side():
                state = av.transport_info().get("CurrentTransportState")
            check(state == "STOPPED", "the set reports STOPPED (%s)" % state)
            ended = [e for e in k.events if e.get("event") == "taskFinished" and e["taskType"] == "TaskTypePlayback"]
            check(ended and not ended[0]["valid"], "the replaced playback task ended as replaced: %s" % ended)
            complaints = [e for e in k.events if e.get("event") in ("alert", "playbackFailed", "timeoutError")]
            check(not complaints, "no alert, failure or time-out for the replaced item: %s" % complaints)


if __name__ == "__main__":
    sys.exit(main(test))
