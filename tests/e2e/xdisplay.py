"""A private Xvfb display, started inside the server namespace (the server
under test's screen) or another namespace of the pair (a television's). X clients reach it through the socket file
/tmp/.X11-unix/X<n>, which is visible from any network namespace (the
abstract socket of the same name is per namespace, so a client in another
namespace falls back to the file)."""

import os
import signal
import subprocess

from harness import terminate, Failure, log, require_tools, wait_until

SOCKET_DIR = "/tmp/.X11-unix"


def free_display(first=90, last=199):
    for n in range(first, last + 1):
        if not os.path.exists("/tmp/.X%d-lock" % n) and \
                not os.path.exists(os.path.join(SOCKET_DIR, "X%d" % n)):
            return n
    raise Failure("no free X display number in :%d-:%d" % (first, last))


class Xvfb:
    def __init__(self, pair, workdir, size="1280x720x24", ns=None):
        self.pair = pair
        self.wd = workdir
        self.size = size
        self.ns = ns or pair.srv
        self.proc = None
        self.display = None

    def start(self, timeout=10.0):
        require_tools("Xvfb")
        n = free_display()
        self.display = ":%d" % n
        self._log = open(self.wd.file("xvfb.log" if self.ns == self.pair.srv else "xvfb-%s.log" % self.ns), "ab")
        self.proc = self.pair.popen(self.ns,
                                    ["Xvfb", self.display, "-screen", "0", self.size,
                                     "-nolisten", "tcp", "-noreset"],
                                    stdout=self._log, stderr=subprocess.STDOUT)
        sock = os.path.join(SOCKET_DIR, "X%d" % n)

        def ready():
            if self.proc.poll() is not None:
                raise Failure("Xvfb %s exited with %s" % (self.display, self.proc.returncode))
            return os.path.exists(sock)
        try:
            wait_until(ready, timeout, 0.05, "Xvfb %s to listen" % self.display)
        except BaseException:
            self.stop()
            raise
        log("Xvfb %s (%s) runs in %s" % (self.display, self.size, self.ns or "this namespace"))
        return self.display

    def stop(self):
        if self.proc is None:
            return
        terminate(self.proc, "Xvfb")
        self._log.close()
        self.proc = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
