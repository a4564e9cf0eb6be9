#!/usr/bin/env python3
"""Runs a command (a test run) and fails it when it leaves a process behind.

    scripts/no_leftovers.py COMMAND [ARGS...]

The command runs with this script as its child subreaper
(PR_SET_CHILD_SUBREAPER): a process that outlives its parent anywhere below
it (a server a test started and never stopped, a daemon that detached, a
child of a test that crashed or was killed at its time-out) is re-parented
here instead of to init. Once the command ended, every such process still
running is listed (pid, name, command line), ended (SIGTERM, then SIGKILL)
and counted as a failure: exit status 3 when the command itself passed,
otherwise the command's own status. Processes that end within a short grace
(a child that is just receiving its parent-death signal) do not count.
"""

import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
GRACE_SECONDS = 5.0
LEFTOVER_STATUS = 3


def children():
    """The live processes whose parent is this one: pid -> (name, command line)."""
    me = os.getpid()
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            # pid (comm) state ppid ...: comm may hold spaces and parentheses.
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
            if int(ppid) != me or state == "Z":
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except (OSError, ValueError):
            continue
        found[int(entry)] = (name, cmdline)
    return found


def reap():
    """Collects the exit of every finished child (re-parented ones included)."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end(pids):
    for sig, wait in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 2.0)):
        live = [p for p in pids if p in children()]
        for p in live:
            try:
                os.kill(p, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline and any(p in children() for p in live):
            reap()
            time.sleep(0.05)
    reap()


def main(argv):
    if not argv:
        sys.stderr.write(__doc__)
        return 2
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.stderr.write("no_leftovers: cannot become a child subreaper (%s); running unchecked\n"
                         % os.strerror(ctypes.get_errno()))
        return subprocess.call(argv)
    # The command's own signals (CTest's Ctrl-C) reach it through the
    # terminal's process group; here they only must not end the check early.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    proc = subprocess.Popen(argv, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    status = proc.wait()
    if status < 0:
        status = 128 - status  # ended by a signal, as a shell reports it
    if status < 0:
        status = 128 - status  # ended by a signal, as a shell reports it
    deadline = time.monotonic() + GRACE_SECONDS
    left = children()
    while left and time.monotonic() < deadline:
        reap()
        time.sleep(0.1)
        left = children()
    reap()
    if not left:
        return status
    sys.stdout.write("\n%d process(es) left behind by the tests (ended now):\n" % len(left))
    for pid, (name, cmdline) in sorted(left.items()):
        sys.stdout.write("  %d %s: %s\n" % (pid, name, cmdline[:300]))
    sys.stdout.flush()
    end(list(left))
    return status if status != 0 else LEFTOVER_STATUS


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
