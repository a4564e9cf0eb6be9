#!/usr/bin/env python3
"""Vantrel's tray icon and start-up on a private X display:

- the icon on a dark and on a light panel (screenshots kept for a person to
  judge legibility; the test checks that the icon stands out from both);
- a second start of the same edition for the same user says the program is
  running and ends with exit code 0, leaving the first copy alone (one icon,
  its menu still opens);
- on a desktop with no tray host the launch window says so and its Quit
  button ends the program."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from appshell import ShellProgram, TrayDesktop  # noqa: E402
import harness  # noqa: E402
from harness import Failure, Skip, check, log, main, wait_until  # noqa: E402

BINARY = os.environ.get("SKYVANE_E2E_VANTREL", os.path.join(os.getcwd(), "bin", "vantrel"))


def icon_contrast(path):
    """The spread of grey levels in a screenshot of the icon's window (the
    icon over the panel's colour): an icon lost in its panel has little."""
    r = subprocess.run(["convert", path, "-colorspace", "Gray", "-format", "%[fx:minima.r] %[fx:maxima.r]", "info:"],
                       capture_output=True, text=True, timeout=20)
    lo, hi = (float(v) for v in r.stdout.split())
    return hi - lo


def fresh(program):
    """The runs share one home; each reads only its own output."""
    open(program.log_path, "w").close()
    return program


def tray_on(wd, tint, name):
    with TrayDesktop(wd, panel=tint) as desktop:
        with fresh(ShellProgram(desktop, BINARY, "Vantrel", wd, {"showLaunchWindow": "NO"})) as program:
            icon = desktop.tray_icon("vantrel")
            time.sleep(0.5)  # let the tray paint it
            path = desktop.screenshot(name, (icon["x"], icon["y"], icon["w"], icon["h"]))
            desktop.screenshot(name.replace(".png", "-panel.png"), (icon["x"] - 60, 0, icon["w"] + 60, 26))
            spread = icon_contrast(path)
            check(spread > 0.5, "the icon stands out on the %s panel (grey spread %.2f)" % (tint, spread))
            if tint == "0x202020":
                second_copy(desktop, program)


def second_copy(desktop, first):
    env = first.environment()
    r = harness.run([BINARY], 30, env=env, capture_output=True, text=True)
    out = r.stdout + r.stderr
    check(r.returncode == 0, "a second copy ends with exit code 0 (%s)" % r.returncode)
    check("already running" in out, "the second copy says the program is running: %r" % out.strip()[-200:])
    check("Vantrel started" not in out, "the second copy starts nothing")
    check(first.proc.poll() is None, "the first copy goes on running")
    icons = [w for w in desktop.windows("vantrel", 8, 8, 64, 64) if w["y"] < 30]
    check(len(icons) == 1, "one tray icon (%d)" % len(icons))
    menu = desktop.open_menu("vantrel")
    check(menu["h"] > 200, "the first copy's menu still opens")
    desktop.keys("Escape")


def no_tray(wd):
    with TrayDesktop(wd, tray=False) as desktop:
        program = fresh(ShellProgram(desktop, BINARY, "Vantrel", wd, {"showLaunchWindow": "YES"}))
        with program:
            window = wait_until(lambda: desktop.windows("vantrel", 150, 50, name="^Vantrel$"), 10, 0.1,
                                "the launch window")[0]
            time.sleep(0.5)
            desktop.screenshot("vantrel-no-tray-launch-window.png")
            check("No system tray is available" in program.output(), "the missing tray is logged")
            # Its only button, Quit, is the default one.
            desktop.focus(window)
            desktop.keys("Return")
            rc = program.wait_exit(10)
            check(rc == 0, "Quit in the launch window ends the program (exit %s)" % rc)


def test(wd):
    if not os.path.exists(BINARY):
        raise Skip("no vantrel program at %s" % BINARY)
    tray_on(wd, "0x202020", "vantrel-tray-dark.png")
    tray_on(wd, "0xdddddd", "vantrel-tray-light.png")
    no_tray(wd)


if __name__ == "__main__":
    sys.exit(main(test))
