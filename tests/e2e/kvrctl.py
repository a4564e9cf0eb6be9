"""Runs this build's `kvrctl` (SKYVANE_E2E_KVRCTL) in the server namespace
and reads its JSON lines as they come.

    with Kvrctl(pair, wd, "discover", "--interface", pair.SRV_IF, "--seconds", "20") as k:
        added = k.wait_for(lambda e: e["event"] == "added" and e["udn"] == "uuid:...", 10)

Each run gets the HOME given (default: a folder of the scratch directory),
so settings such as the remembered renderers carry from one run to the next
when the same home is passed again.
"""

import json
import os
import queue
import subprocess
import threading
import time

from harness import Failure, log, Skip, Started, terminate


def kvrctl_path():
    path = os.environ.get("SKYVANE_E2E_KVRCTL")
    if not path or not os.access(path, os.X_OK):
        raise Skip("kvrctl is not built (SKYVANE_E2E_KVRCTL=%r)" % path)
    return path


class Kvrctl(Started):
    """`expect`: exit codes the test expects besides 0 (the harness fails a
    test whose program ends otherwise, see harness.Process)."""

    def __init__(self, pair, wd, *args, home=None, name="kvrctl", expect=()):
        self.pair, self.wd, self.args = pair, wd, list(args)
        self.expect = tuple(expect)
        self.home = home or wd.file("home")
        self.name = name
        self.proc = None
        self.events = []          # every JSON line so far, with "t" (seconds since start)
        self._queue = queue.Queue()
        self.started_at = None

    # What runs, and with which environment; programs of the same kind
    # (JSON lines on stdout) override these.
    def program(self):
        return kvrctl_path()

    def environment(self):
        return dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                    XDG_DATA_HOME=os.path.join(self.home, ".local/share"),
                    XDG_STATE_HOME=os.path.join(self.home, ".local/state"))

    def start(self):
        os.makedirs(self.home, exist_ok=True)
        env = self.environment()
        self._err = open(self.wd.file("%s.log" % self.name), "ab")
        self.started_at = time.monotonic()
        self.proc = self.pair.popen(self.pair.srv, [self.program(), *self.args], stdout=subprocess.PIPE,
                                    stderr=self._err, env=env, expect=self.expect)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").strip()
            if not line:
                continue
            try:
                event = json.loads(line)
            except ValueError:
                event = {"event": "unparsable", "line": line}
            event["t"] = time.monotonic() - self.started_at
            self.events.append(event)
            self._queue.put(event)
        self._queue.put(None)

    def wait_for(self, pred, timeout, what="a kvrctl line", after=0):
        """The first line (from line `after` on) that pred accepts."""
        for e in self.events[after:]:
            if pred(e):
                return e
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("timed out after %.1fs waiting for %s; lines so far: %s" % (timeout, what, self.events))
            try:
                e = self._queue.get(timeout=left)
            except queue.Empty:
                continue
            if e is None:
                raise Failure("%s ended (%s) before %s; lines: %s" % (self.name, self.proc.wait(), what, self.events))
            if pred(e) and self.events.index(e) >= after:
                return e

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("kvrctl %s did not end within %.0fs" % (self.args[0], timeout))

    def stop(self):
        if self.proc is not None:
            terminate(self.proc, "kvrctl")
            self.proc = None
            self._err.close()



def run(pair, wd, *args, timeout=60, home=None, name="kvrctl", expect=()):
    """Runs kvrctl to its end; returns (exit code, events). `expect`: exit
    codes the test expects besides 0."""
    k = Kvrctl(pair, wd, *args, home=home, name=name, expect=expect).start()
    try:
        code = k.wait(timeout)
        k._reader.join(5)
        return code, list(k.events)
    finally:
        k.stop()
