"""The television: gmediarender inside the TV namespace, playing into
fakesinks synchronised to the clock, so it plays in real time with no screen
or sound hardware. Its UPnP stack refuses the loopback interface, so it is
bound to the veth end."""

import re
import signal
import subprocess
import time

from harness import Failure, log, require_tools, Started, terminate, wait_until
import upnp

REGISTERED_RE = re.compile(r"Registered IP=(\d+\.\d+\.\d+\.\d+) port=(\d+)")


class GMediaRender(Started):
    UUID = "5c1e7a42-0d3b-4e8f-9a61-2b7c4d9e0e2e"
    NAME = "Skyvane E2E Television"

    def __init__(self, pair, workdir):
        self.pair = pair
        self.wd = workdir
        self.proc = None
        self.logfile = workdir.file("gmediarender.log")
        self.description_url = None

    def start(self, timeout=15.0):
        try:
            return self._start(timeout)
        except BaseException:
            self.stop()
            raise

    def _start(self, timeout):
        require_tools("gmediarender")
        argv = ["gmediarender",
                "--interface-name", self.pair.TV_IF,
                "--uuid", self.UUID,
                "--friendly-name", self.NAME,
                "--gstout-videopipe", "fakesink sync=true",
                "--gstout-audiopipe", "fakesink sync=true",
                "--logfile", self.logfile]
        log("starting gmediarender in %s" % self.pair.tv)
        self._out = open(self.wd.file("gmediarender.out.log"), "ab")
        self.proc = self.pair.popen(self.pair.tv, argv, stdout=self._out, stderr=subprocess.STDOUT)
        ip, port = wait_until(self._registered, timeout, what="gmediarender to register on %s"
                              % self.pair.TV_IF)
        if ip != self.pair.tv_addr:
            raise Failure("gmediarender registered on %s, not on %s" % (ip, self.pair.tv_addr))
        self.description_url = "http://%s:%s/description.xml" % (ip, port)

        def answers():
            with self.pair.server_side():
                try:
                    return upnp.http_request(self.description_url, timeout=1.0)[0] == 200
                except OSError:
                    return False
        wait_until(answers, timeout, what="the description URL to answer")
        log("gmediarender answers at %s" % self.description_url)
        return self

    def _registered(self):
        if self.proc.poll() is not None:
            raise Failure("gmediarender exited with %s" % self.proc.returncode)
        try:
            with open(self.logfile, errors="replace") as f:
                m = REGISTERED_RE.search(f.read())
        except FileNotFoundError:
            return None
        return (m.group(1), m.group(2)) if m else None

    def log_text(self):
        try:
            with open(self.logfile, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.proc is None:
            return
        terminate(self.proc, "gmediarender")
        self._out.close()
        self.proc = None

