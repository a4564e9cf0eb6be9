#!/usr/bin/env python3
"""The device registry and the renderer controller against gmediarender,
plain and dressed as a Samsung set, through `kvrctl`:

- the registry lists the dressed set as supported and the plain one as
  unsupported, unless "KVRShowAllDevices" is set;
- `kvrctl play ... mirror` makes the dressed set fetch "/mirror" from our
  HTTP server and play the live screen; its position follows the clock for
  the whole run, and the set is stopped at the end (exit 0);
- the plain set is refused as unsupported and an unknown set as not found
  (exit 1 with the reason);
- the set selected in one run is selected again by the registry at the next
  start with the same settings ("LastSelectedDeviceUUID"); SIGTERM stops a
  set that plays before kvrctl ends;
- a set that says goodbye while it plays leaves the registry: the run ends
  with exit 1 and the reason;
- a set that stops answering (SIGSTOP) once handed the stream: the task's response
  time-out makes the registry tell the user, remove the set from the control
  point and inspect its description again; the host gets code 6.
"""

import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Failure, check, main, read_text, wait_until  # noqa: E402
from front import Front  # noqa: E402
from kvrctl import Kvrctl, run  # noqa: E402
from netns import NamespacePair  # noqa: E402
from television import GMediaRender  # noqa: E402
from xdisplay import Xvfb  # noqa: E402

PLAY_SECONDS = 20


def supported_flags(pair, wd, tv, samsung, home, name, show_all=False):
    if show_all:
        os.environ["KVRShowAllDevices"] = "1"
    try:
        with Kvrctl(pair, wd, "discover", "--interface", pair.SRV_IF, "--seconds", "6", home=home, name=name) as k:
            dressed = k.wait_for(lambda e: e.get("udn") == "uuid:" + samsung.uuid, 5, "the Samsung set")
            plain = k.wait_for(lambda e: e.get("udn") == "uuid:" + tv.UUID, 5, "the plain set")
    finally:
        os.environ.pop("KVRShowAllDevices", None)
    return dressed.get("supported"), plain.get("supported")


def test(wd):
    with NamespacePair() as pair, GMediaRender(pair, wd) as tv, Xvfb(pair, wd) as x:
        with Front(pair, wd, tv, "samsung") as samsung:
            home = wd.file("home")

            flags = supported_flags(pair, wd, tv, samsung, wd.file("home-discover"), "kvrctl-discover")
            check(flags == (True, False), "the dressed set is supported and the plain one is not: %r" % (flags,))
            flags = supported_flags(pair, wd, tv, samsung, wd.file("home-discover"), "kvrctl-discover-all",
                                    show_all=True)
            check(flags == (True, True), "with KVRShowAllDevices both sets are supported: %r" % (flags,))

            code, _ = run(pair, wd, "play", "--interface", pair.SRV_IF, "--device", "uuid:" + tv.UUID,
                          "--seconds", "2", "http://192.0.2.1/x.mp4", home=wd.file("home-plain"),
                          name="kvrctl-plain", timeout=40, expect=(1,))
            check(code == 1, "the plain set is refused (exit %r)" % code)
            check("is not supported" in read_text(wd.file("kvrctl-plain.log")), "the reason names the refusal")
            code, _ = run(pair, wd, "play", "--interface", pair.SRV_IF, "--device", "No Such Set",
                          "--seconds", "2", "http://192.0.2.1/x.mp4", home=wd.file("home-none"),
                          name="kvrctl-none", timeout=40, expect=(1,))
            check(code == 1 and "no set No Such Set found" in read_text(wd.file("kvrctl-none.log")),
                  "an unknown set is not found (exit %r)" % code)

            k = Kvrctl(pair, wd, "play", "--interface", pair.SRV_IF, "--device", samsung.maker["name"],
                       "--seconds", str(PLAY_SECONDS), "mirror", "--display", x.display, "--preset", "0",
                       home=home, name="kvrctl-play").start()
            try:
                code = k.wait(PLAY_SECONDS + 45)
            finally:
                k.stop()
            events = [e for e in k.events if "state" in e]
            check(code == 0, "kvrctl play exits 0 (%r); lines: %s" % (code, events[-10:]))
            playing = [e for e in events if e["state"] == "PLAYING"]
            check(len(playing) >= PLAY_SECONDS // 2, "the set reports PLAYING with moving positions: %s" % events)
            first, last = playing[0], playing[-1]
            wall = last["t"] - first["t"]
            moved = last["position"] - first["position"]
            check(wall >= PLAY_SECONDS - 3, "the set played for about %d s (%.1f s)" % (PLAY_SECONDS, wall))
            check(abs(moved - wall) <= 3.0,
                  "the position follows the clock: %d s of position over %.1f s" % (moved, wall))
            check(events[-1]["state"] in ("STOPPED", "NO_MEDIA_PRESENT"),
                  "the set is stopped at the end: %s" % events[-1])
            served = read_text(wd.file("kvrctl-play.log"))
            check("GET /mirror/" in served and "bytes sent" in served,
                  "the set fetched the live stream from /mirror on our server")

            # The next start with the same settings selects the set again by
            # itself; it plays on it as before, and SIGTERM stops the set
            # before the run ends.
            k = Kvrctl(pair, wd, "play", "--interface", pair.SRV_IF, "--device", "uuid:" + samsung.uuid,
                       "--seconds", "60", "mirror", "--display", x.display, home=home, name="kvrctl-again").start()
            try:
                k.wait_for(lambda e: e.get("state") == "PLAYING" and e.get("position", 0) >= 1, 20, "playing again")
                k.proc.send_signal(signal.SIGTERM)
                code = k.wait(15)
            finally:
                k.stop()
            check(code == 0, "a second run plays again and ends on SIGTERM with 0 (%r)" % code)
            # The SDK's property lines may follow the last state line.
            states = [e for e in k.events if "state" in e]
            check(states and states[-1]["state"] in ("STOPPED", "NO_MEDIA_PRESENT"),
                  "SIGTERM stops the set first: %s" % (states[-1:] or k.events[-3:]))
            check("was selected by the registry" in read_text(wd.file("kvrctl-again.log")),
                  "the registry selected the remembered set by itself")

        # A set that leaves (ssdp:byebye) while it plays. The live screen:
        # a URL that cannot be fetched fails at the SDK's URL probe first.
        with Front(pair, wd, tv, "samsung") as samsung:
            k = Kvrctl(pair, wd, "play", "--interface", pair.SRV_IF, "--device", "uuid:" + samsung.uuid,
                       "--seconds", "60", "mirror", "--display", x.display, home=wd.file("home-bye"),
                       name="kvrctl-bye", expect=(1,)).start()
            try:
                k.wait_for(lambda e: e.get("state") == "PLAYING", 20, "the set playing")
                samsung.stop()  # announces ssdp:byebye
                code = k.wait(15)
            finally:
                k.stop()
            check(code == 1 and "the set went away" in read_text(wd.file("kvrctl-bye.log")),
                  "the run ends when the set says goodbye (%r)" % code)

        # A set that stops answering once it has been handed the stream: it
        # is frozen as soon as it has seen SetAVTransportURI, so the playback
        # task's next action is the one left unanswered (frozen earlier, the
        # initialisation task's GetVolume would be, and that is no playback
        # failure).
        with Front(pair, wd, tv, "samsung") as samsung:
            handed_before = len(samsung.soap_bodies("SetAVTransportURI"))  # the fronts share one request log
            k = Kvrctl(pair, wd, "play", "--interface", pair.SRV_IF, "--device", "uuid:" + samsung.uuid,
                       "--seconds", "5", "mirror", "--display", x.display, home=wd.file("home-silent"),
                       name="kvrctl-silent", expect=(1,)).start()
            try:
                wait_until(lambda: len(samsung.soap_bodies("SetAVTransportURI")) > handed_before, 20,
                           what="the set handed the stream")
                samsung.signal(signal.SIGSTOP)
                try:
                    code = k.wait(75)
                finally:
                    samsung.signal(signal.SIGCONT)
            finally:
                k.stop()
            out = read_text(wd.file("kvrctl-silent.log"))
            check(code == 1 and "playback failed (error 6)" in out, "the run fails with code 6 (%r)" % code)
            check("handleActionResponseTimeout" in out and
                  "We didn't get a response from your play-out device." in out,
                  "the registry tells the user that the set did not answer")
            check("INSPECTING DEVICE WITH UUID %s on %s" % (samsung.uuid, samsung.description_url) in out,
                  "the registry has the set inspected again at its description URL")


if __name__ == "__main__":
    sys.exit(main(test))
