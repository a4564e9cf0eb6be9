#!/usr/bin/env python3
"""Ostrel as a user runs it: on a private X display with a tray host and a
private PulseAudio, inside the server namespace, with gmediarender as the
television (plain, and behind a front dressed as a Samsung set).

Through the real tray menu: only the Samsung set is listed; "Enable audio"
installs the virtual device and then turns audio on; clicking the set's
item mirrors the display, the set plays and the status line says
"Mirroring at ..." with a running clock, while the system output is
"SkyvaneTV"; a television stopped with SIGSTOP gets the session restarted
within the time-out plus a second; Quit during the session sends Stop within
a second and the system output is restored. Prints click -> first "/mirror"
GET and click -> "Mirroring" (information; the goals are 2.5 s and 4 s)."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from appshell import PulseServer, ShellProgram, TrayDesktop  # noqa: E402
from front import Front  # noqa: E402
from harness import Skip, check, log, main, wait_until  # noqa: E402
from netns import NamespacePair  # noqa: E402
from television import GMediaRender  # noqa: E402

BINARY = os.environ.get("SKYVANE_E2E_OSTREL", os.path.join(os.getcwd(), "bin", "ostrel"))
TIMEOUT = 5  # trackPositionUpdateTimeout for this run, seconds


def lines(program, prefix):
    return program.trace(prefix)


def soap(front, action, since=0.0):
    return front.soap_requests(action, since)


def test(wd):
    if not os.path.exists(BINARY):
        raise Skip("no ostrel program at %s" % BINARY)
    with NamespacePair() as pair, PulseServer(wd) as pulse, TrayDesktop(wd, pair) as desktop:
        settings = {"showLaunchWindow": "NO", "trackPositionUpdateTimeout": str(TIMEOUT),
                    "KVRNetworkInterface": pair.SRV_IF, "startTvPlaybackTimeout": "20"}
        env = pulse.env({"SKYVANE_TRACE_MENU": "1"})
        env = {k: env[k] for k in ("XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "SKYVANE_TRACE_MENU")}
        with ShellProgram(desktop, BINARY, "Ostrel", wd, settings, pair=pair, extra_env=env) as program:
            with GMediaRender(pair, wd) as tv, Front(pair, wd, tv, "samsung") as front:
                first_session(program, desktop, pulse, tv, front)
                # The television goes away (it says bye): the session ends and the choice is cleared.
                gone = time.time()
            wait_until(lambda: lines(program, "status")[-1:] == ["Currently idle"], 20, 0.1, "the session to end")
            check(lines(program, "devices")[-1:] == [""], "the set left the menu: %s" % lines(program, "devices")[-1:])
            log("television gone -> idle: %.2f s" % (time.time() - gone))
            check(pulse.default_sink() == "Speakers", "the system output is restored when the set goes")
            with GMediaRender(pair, wd) as tv, Front(pair, wd, tv, "samsung") as front:
                quit_during_session(program, desktop, pulse, front)


def click_set(program, desktop, front):
    samsung = front.maker["name"]
    wait_until(lambda: lines(program, "devices")[-1:] == ["Start mirroring at " + samsung], 30, 0.2,
               "the Samsung set in the menu")
    desktop.open_menu("ostrel")
    desktop.keys("Down")
    clicked = time.time()
    desktop.keys("Return")
    wait_until(lambda: soap(front, "Play", clicked), 15, 0.1, "Play on the Samsung set")
    check(True, "the set's item sends Play to the Samsung set")
    mirroring = wait_until(lambda: [l for l in lines(program, "status") if l.startswith("Mirroring at " + samsung)],
                           20, 0.1, "the status line to say Mirroring")
    log("click -> status Mirroring: %.2f s (goal 4 s)" % (time.time() - clicked))
    return mirroring


def first_session(program, desktop, pulse, tv, front):
    samsung = front.maker["name"]
    listed = wait_until(lambda: [l for l in lines(program, "devices") if samsung in l], 30, 0.2,
                        "the Samsung set in the menu")
    check(tv.NAME not in listed[-1] and listed[-1] == "Start mirroring at " + samsung,
          "only the Samsung set is listed: %r" % listed[-1])
    desktop.open_menu("ostrel")
    desktop.screenshot("ostrel-menu.png")
    desktop.keys("Escape")

    # Audio: the first click installs the virtual device, the second turns audio on.
    desktop.open_menu("ostrel")
    desktop.keys("Down", "Down", "Down", "Return")  # set, display, Enable audio
    alert = wait_until(lambda: desktop.windows("ostrel", 150, 80, name="^Ostrel$"), 10, 0.1,
                       "the audio driver alert")
    desktop.screenshot("ostrel-audio-driver-alert.png")
    desktop.focus(alert[0])
    desktop.keys("Return")
    wait_until(lambda: "SkyvaneTV" in pulse.sinks(), 10, 0.1, "the virtual device")
    check(True, "answering the alert installs the SkyvaneTV device")
    desktop.open_menu("ostrel")
    desktop.keys("Down", "Down", "Down", "Return")
    time.sleep(0.5)
    check(pulse.default_sink() == "Speakers", "the output stays as it was while idle")

    # Mirroring.
    mirroring = click_set(program, desktop, front)
    check(True, "status line: %s" % mirroring[0])
    time.sleep(3)
    clock = [l for l in lines(program, "status") if l.startswith("Mirroring at")]
    check(len(clock) >= 3, "the status clock runs: %s" % clock[-3:])
    check(pulse.default_sink() == "SkyvaneTV", "the system output is SkyvaneTV during the session")
    desktop.screenshot("ostrel-mirroring.png")

    # A television that stalls: restart within the time-out plus a second.
    stalled = time.time()
    os.kill(tv.proc.pid, signal.SIGSTOP)
    try:
        wait_until(lambda: "trackPosition updates timeout. Restart streaming!" in program.output(),
                   TIMEOUT + 1 + 3, 0.1, "the watchdog's restart")
        took = time.time() - stalled
        log("stall -> restart: %.2f s (time-out %d s)" % (took, TIMEOUT))
        check(took <= TIMEOUT + 1, "the session restarts within the time-out + 1 s of the stall: %.2f s" % took)
    finally:
        os.kill(tv.proc.pid, signal.SIGCONT)
    restarted = time.time()
    wait_until(lambda: soap(front, "Play", restarted), 30, 0.1, "Play again after the restart")
    wait_until(lambda: [l for l in lines(program, "status")[-3:] if l.startswith("Mirroring at")], 30,
               0.1, "mirroring again")
    check(True, "the resumed set plays again")


def quit_during_session(program, desktop, pulse, front):
    click_set(program, desktop, front)
    time.sleep(1)
    check(pulse.default_sink() == "SkyvaneTV", "the output is SkyvaneTV again in the new session")
    desktop.open_menu("ostrel")
    desktop.keys("Up")
    quit_at = time.time()
    desktop.keys("Return")
    rc = program.wait_exit(6)
    stops = soap(front, "Stop", quit_at)
    check(stops and stops[0]["time"] - quit_at <= 1.0,
          "Quit sends Stop to the set within 1 s (%s)" % ["%.2f" % (s["time"] - quit_at) for s in stops])
    check(rc == 0, "the program ends cleanly after Quit (exit %s)" % rc)
    check(pulse.default_sink() == "Speakers", "the system output is restored after the session")


if __name__ == "__main__":
    sys.exit(main(test))
