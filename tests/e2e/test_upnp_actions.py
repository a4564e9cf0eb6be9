#!/usr/bin/env python3
"""The fourteen actions of the media controller (`kvrctl upnp-action`)
against gmediarender dressed as a Samsung set, with a real stream to play:

- the renderer is reported with canMute/canControlVolume from its
  RenderingControl description;
- every action reaches the task as its result; what went over the wire is
  read from the front's request log (SetVolume 0.5 sends 50, Seek 3725.4 s
  sends REL_TIME 01:02:05, Play speed 1, channel Master);
- a Play answered with UPnP fault 701 reaches the task with 701 and the
  renderer's description;
- a set that stops answering (SIGSTOP) makes the action time out with the
  library time-out code -20014 (handleTimeout), not a result.
"""

import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import check, main  # noqa: E402
from front import Front  # noqa: E402
from kvrctl import Kvrctl, run  # noqa: E402
from netns import NamespacePair  # noqa: E402
from servers import StandInServer  # noqa: E402
from television import GMediaRender  # noqa: E402
import upnp  # noqa: E402


def by_action(events):
    out = {}
    for e in events:
        if "action" in e:
            out.setdefault(e["action"], []).append(e)
    return out


def test(wd):
    with NamespacePair() as pair, StandInServer(pair, wd) as server, GMediaRender(pair, wd) as tv:
        metadata = wd.file("metadata.xml")
        with open(metadata, "w") as f:
            f.write(upnp.didl_lite(server.url))
        with Front(pair, wd, tv, "samsung") as samsung:
            steps = ["SetAVTransportURI=%s|%s" % (server.url, metadata), "Play", "Wait=2",
                     "GetTransportInfo", "GetPositionInfo", "GetMediaInfo", "GetCurrentTransportActions",
                     "Pause", "Play", "Seek=3725.4", "SetVolume=0.5", "GetVolume", "SetMute=1", "GetMute",
                     "SetMute=0", "GetMute", "GetProtocolInfo", "Stop", "Wait=0.5", "GetTransportInfo"]
            code, events = run(pair, wd, "upnp-action", "--interface", pair.SRV_IF, "--location",
                               samsung.description_url, *steps, timeout=90)
            check(code == 0, "upnp-action ran every step")
            added = [e for e in events if e.get("event") == "added" and "canMute" in e][0]
            check(added["udn"] == "uuid:" + samsung.uuid and added["canMute"] is True
                  and added["canControlVolume"] is True,
                  "canMute and canControlVolume come from the RenderingControl description")
            acts = by_action(events)

            def result(action, i=0):
                e = acts[action][i]
                check(e["event"] == "result", "%s #%d reaches the task as a result: %s" % (action, i + 1, e))
                return e

            for a in ("SetAVTransportURI", "Play", "Pause", "SetVolume", "SetMute", "Stop",
                      "GetCurrentTransportActions"):
                result(a)
            result("Play", 1)
            playing = result("GetTransportInfo")
            check(playing["state"] == "PLAYING" and playing["status"] == "OK" and playing["speed"] == 1,
                  "GetTransportInfo: PLAYING, OK, speed 1")
            pos = result("GetPositionInfo")
            check(pos["trackURI"] == server.url and pos["position"] >= 0,
                  "GetPositionInfo: our URL as track URI, a position in seconds")
            media = result("GetMediaInfo")
            check(media["currentURI"] == server.url and "DIDL-Lite" in media["currentMetadata"],
                  "GetMediaInfo: our URL and our metadata back")
            check(abs(result("GetVolume")["volume"] - 0.5) < 1e-6, "GetVolume after SetVolume 0.5 reads 0.5")
            check(result("GetMute", 0)["mute"] is True and result("GetMute", 1)["mute"] is False,
                  "GetMute follows SetMute 1 and 0")
            descriptions = [e for e in events if e.get("event") == "description"
                            and e["udn"] == "uuid:" + samsung.uuid]
            check(len(descriptions) == 2 and descriptions[0]["formats"] > 100 and "GetProtocolInfo" not in acts,
                  "GetProtocolInfo (at discovery and asked by a task) answers the registry with the sink "
                  "list, never the task")
            check(result("GetTransportInfo", 1)["state"] == "STOPPED", "Stop stops the set")
            # The Seek on a live stream may be refused by the set; what matters is what we sent.
            check(acts["Seek"][0]["event"] in ("result", "error"), "Seek is answered")

            bodies = {a: samsung.soap_bodies(a) for a in ("SetVolume", "Seek", "Play", "GetVolume", "SetMute")}
            check(any("<DesiredVolume>50</DesiredVolume>" in b for b in bodies["SetVolume"]),
                  "SetVolume 0.5 sends 50 (range 0..100): %s" % bodies["SetVolume"])
            check(any("<Target>01:02:05</Target>" in b and "<Unit>REL_TIME</Unit>" in b for b in bodies["Seek"]),
                  "Seek 3725.4 s sends REL_TIME 01:02:05")
            check(all("<Speed>1</Speed>" in b and "<InstanceID>0</InstanceID>" in b for b in bodies["Play"]),
                  "Play sends instance 0, speed 1")
            check(all("<Channel>Master</Channel>" in b for b in bodies["GetVolume"] + bodies["SetMute"]),
                  "rendering control actions use the Master channel")

            # The removals: an unknown UUID changes nothing; removing all
            # renderers reports each one gone, and the next search tick
            # brings back those that still answer, once each.
            steps = ["RemoveByUUID=uuid:nobody", "RemoveAll", "Search", "Wait=3", "GetTransportInfo"]
            code, events = run(pair, wd, "upnp-action", "--interface", pair.SRV_IF, "--location",
                               samsung.description_url, *steps, timeout=40, name="kvrctl-removal")
            acts = by_action(events)
            check(acts["RemoveByUUID"][0]["code"] == -1 and acts["RemoveAll"][0]["code"] == 0,
                  "removeDeviceByUUID of an unknown UUID gives -1, removeAllMediaRenderers 0")
            # A set's "added" line and RemoveAll's own line come from
            # different threads: a set the control point already knew may be
            # printed as added just after RemoveAll's line, and then removed.
            # So a set counts as known before the removal when its "added"
            # line comes before RemoveAll's line or before its own removal;
            # found again when added after its removal.
            i_all = events.index(acts["RemoveAll"][0])
            removed_at = {e["udn"]: i for i, e in enumerate(events) if e.get("event") == "removed"}
            added = [(i, e["udn"]) for i, e in enumerate(events) if e.get("event") == "added"]
            before = {u for i, u in added if i < max(i_all, removed_at.get(u, -1))}
            removed = [e["udn"] for e in events if e.get("event") == "removed"]
            again = [u for i, u in added if u in removed_at and i > removed_at[u]]
            check(sorted(removed) == sorted(before) and "uuid:" + samsung.uuid in removed,
                  "every renderer known before removeAllMediaRenderers was reported removed (%s)" % removed)
            check(all(again.count(u) == 1 for u in removed) and len(again) == len(set(again)),
                  "the next search tick found each of them again, once (%s)" % again)
            check(acts["GetTransportInfo"][0]["event"] == "result", "actions work on the rediscovered renderer")

        with Front(pair, wd, tv, "lg", fault_play=701) as lg:
            code, events = run(pair, wd, "upnp-action", "--interface", pair.SRV_IF, "--location",
                               lg.description_url, "Play", timeout=30, name="kvrctl-fault")
            e = by_action(events)["Play"][0]
            check(e["event"] == "error" and e["code"] == 701 and e["description"] == "Transition not available",
                  "a UPnP fault 701 reaches the task with its code and description (%s)" % e)

        with Front(pair, wd, tv, "samsung") as samsung:
            with Kvrctl(pair, wd, "upnp-action", "--interface", pair.SRV_IF, "--location",
                        samsung.description_url, "--timeout", "3", "Wait=1", "GetTransportInfo",
                        name="kvrctl-timeout") as k:
                # gmediarender itself may be reported first (it answers the
                # search too); the stall must wait for the set under test.
                k.wait_for(lambda e: e.get("event") == "added" and e.get("udn") == "uuid:" + samsung.uuid, 10,
                           "the set")
                samsung.signal(signal.SIGSTOP)
                e = k.wait_for(lambda e: e.get("action") == "GetTransportInfo", 15, "the stalled action's end")
                check(e["event"] == "timeout" and e["code"] == -20014,
                      "a set that stops answering times the action out with -20014 (%s)" % e)
                samsung.signal(signal.SIGCONT)
                k.wait(10)


if __name__ == "__main__":
    sys.exit(main(test))
