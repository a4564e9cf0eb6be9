#!/usr/bin/env python3
"""Vantrel on a private X display with a tray host, driven through its tray
icon and menu: with no LG television the devices section offers "Why is my
TV not detected?" and its help alert; the diagnostics window sends the
report to a loopback log server and closes, and stays open when the upload
is refused; Quit ends the program. Screenshots of the menu, the help alert
and the diagnostics window are kept in the build folder."""

import gzip
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from appshell import LogServer, ShellProgram, TrayDesktop  # noqa: E402
from front import Front  # noqa: E402
from harness import Failure, Skip, check, log, main, wait_until  # noqa: E402
from netns import NamespacePair  # noqa: E402
from television import GMediaRender  # noqa: E402

BINARY = os.environ.get("SKYVANE_E2E_VANTREL", os.path.join(os.getcwd(), "bin", "vantrel"))
DIAG_TITLE = "Vantrel - Diagnostics"


def diagnostics_windows(desktop):
    return desktop.windows("vantrel", 200, 100, name=DIAG_TITLE)


def open_diagnostics(desktop):
    desktop.open_menu("vantrel")
    # From the bottom of the menu: Quit, Support, Submit diagnostic information.
    desktop.keys("Up", "Up", "Up", "Return")
    window = wait_until(lambda: diagnostics_windows(desktop), 10, 0.1, "the diagnostics window")[0]
    desktop.focus(window)
    time.sleep(0.3)
    return window


def test(wd):
    if not os.path.exists(BINARY):
        raise Skip("no vantrel program at %s" % BINARY)
    with NamespacePair() as pair, TrayDesktop(wd, pair) as desktop:
        # The program runs in the server namespace; so does its log server,
        # on that namespace's loopback.
        with pair.inside(pair.srv):
            logs = LogServer()
        with logs:
            run(pair, desktop, logs, wd)


def devices_lines(program):
    return [l.split("devices: ", 1)[1] for l in program.output().splitlines() if "] devices: " in l]


def run(pair, desktop, logs, wd):
        settings = {"KVRLogCollectionURL": logs.url, "showLaunchWindow": "NO", "KVRLogUploadTimeout": "10",
                    "KVRNetworkInterface": pair.SRV_IF}
        with ShellProgram(desktop, BINARY, "Vantrel", wd, settings, pair=pair,
                          extra_env={"SKYVANE_TRACE_MENU": "1"}) as program:
            check(devices_lines(program)[-1:] == ["Why is my TV not detected?"],
                  "with no LG set the devices section holds only the help item: %s" % devices_lines(program)[-1:])
            menu = desktop.open_menu("vantrel")
            check(menu["h"] > 200, "the status menu opens from the tray icon (%dx%d)" % (menu["w"], menu["h"]))
            desktop.screenshot("vantrel-menu.png")

            # The first item the keyboard reaches is the help item.
            desktop.keys("Down", "Return")
            alert = wait_until(lambda: desktop.windows("vantrel", 150, 80, name="^Vantrel$"), 10, 0.1,
                               "the help alert")
            check(bool(alert), "\"Why is my TV not detected?\" opens the help alert")
            desktop.screenshot("vantrel-help-alert.png")
            desktop.focus(alert[0])
            desktop.keys("Escape")
            wait_until(lambda: not desktop.windows("vantrel", 150, 80, name="^Vantrel$"), 5, 0.1,
                       "the help alert to close")

            open_diagnostics(desktop)
            # No e-mail stored: typing starts in the e-mail field.
            desktop.type("viewer@example.org")
            desktop.keys("Tab")
            desktop.type("The picture stops after a minute")
            desktop.screenshot("vantrel-diagnostics.png")
            desktop.keys("shift+Tab", "Return")  # Return in the e-mail field presses Send
            wait_until(lambda: logs.uploads, 15, 0.1, "the report upload")
            up = logs.uploads[0]
            check(up["path"] == "/log.php", "the report is posted to the log address (%s)" % up["path"])
            check(any("viewer@example.org" in v for v in up["query"].get("email", [])),
                  "the upload carries the typed e-mail address")
            try:
                text = gzip.decompress(up["body"]).decode("utf-8", "replace")
            except OSError:
                raise Failure("the upload body is not a gzip stream")
            check("The picture stops after a minute" in text and "***** User description: *****" in text,
                  "the uploaded logs carry the report with the description")
            check("Operating system:  " in text, "the report names the operating system")
            wait_until(lambda: not diagnostics_windows(desktop), 10, 0.1, "the window to close after the upload")
            check(True, "the window closes once the upload is confirmed")

            # The server refuses: the window stays open with what was typed.
            logs.status = 500
            open_diagnostics(desktop)
            desktop.keys("Tab")  # e-mail stored now: typing starts in the description
            desktop.type("Second report")
            count = len(logs.uploads)
            desktop.keys("shift+Tab", "Return")
            wait_until(lambda: len(logs.uploads) > count, 15, 0.1, "the second upload")
            time.sleep(1.5)
            check(bool(diagnostics_windows(desktop)), "a refused upload leaves the diagnostics window open")
            desktop.screenshot("vantrel-diagnostics-refused.png")
            desktop.focus(diagnostics_windows(desktop)[0])
            desktop.keys("Escape")

            # An LG set appears on the network and takes the help item's place.
            with GMediaRender(pair, wd) as tv, Front(pair, wd, tv, "lg") as front:
                name = front.maker["name"]
                wait_until(lambda: devices_lines(program)[-1:] == ["Start mirroring at " + name], 30, 0.2,
                           "the LG set in the menu")
                check(True, "the LG-dressed set is listed, the plain one is not: %s" % devices_lines(program)[-1])
                desktop.open_menu("vantrel")
                desktop.screenshot("vantrel-menu-lg.png")
                desktop.keys("Escape")

            desktop.open_menu("vantrel")
            desktop.keys("Up", "Return")  # Quit
            rc = program.wait_exit(5)
            check(rc == 0, "Quit ends the program cleanly (exit %s)" % rc)
            log("program output:\n" + "\n".join(
                l for l in program.output().splitlines() if "skyvane.audio" not in l)[-2000:])


if __name__ == "__main__":
    sys.exit(main(test))
