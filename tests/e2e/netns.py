"""Two private network namespaces joined by a veth pair.

One side is "the television", the other "the server". Both ends of the veth
pair are created directly inside the namespaces, so this machine's own network
never sees them; every process the harness starts runs inside one of the two
namespaces, and the harness's own sockets are opened there too (see
`NamespacePair.inside`). Multicast (239.0.0.0/8) is routed over the veth on
both sides so SSDP crosses.
"""

import atexit
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
from contextlib import contextmanager

import harness
from harness import Skip, log

CLONE_NEWNET = 0x40000000
NETNS_DIR = "/run/netns"
NAME_RE = re.compile(r"^skyv-(?:tv|srv)-(\d+)$")

_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "setns: " + os.strerror(err))


def _ip(*args, check=True):
    r = subprocess.run(["ip", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("ip %s failed (%d): %s" % (" ".join(args), r.returncode, r.stderr.strip()))
    return r


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _kill_namespace_processes(ns):
    """Ends the processes still running in one of our namespaces (only this
    harness ever starts processes there), politely first."""
    r = _ip("netns", "pids", ns, check=False)
    pids = [int(p) for p in r.stdout.split() if p.isdigit()]
    for sig, wait in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 2.0)):
        live = [p for p in pids if _pid_alive(p)]
        if not live:
            return
        for p in live:
            try:
                os.kill(p, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline and any(_pid_alive(p) for p in live):
            time.sleep(0.05)


def _delete_namespace(ns):
    _kill_namespace_processes(ns)
    _ip("netns", "del", ns, check=False)


def remove_stale_namespaces():
    """Namespaces of an earlier run that was killed before it could clean up
    (its pid is gone) are removed; a live run's namespaces are left alone."""
    if not os.path.isdir(NETNS_DIR):
        return
    for name in os.listdir(NETNS_DIR):
        m = NAME_RE.match(name)
        if m and not _pid_alive(int(m.group(1))):
            log("removing stale namespace %s" % name)
            _delete_namespace(name)


def check_prerequisites():
    if os.geteuid() != 0:
        raise Skip("network namespaces need root (running as uid %d)" % os.geteuid())
    if shutil.which("ip") is None:
        raise Skip("iproute2 ('ip') is not installed")
    if not os.path.exists("/proc/thread-self/ns/net"):
        raise Skip("this kernel has no network namespaces")


class NamespacePair:
    """tv: 10.231.<n>.1 on `tv0`; server: 10.231.<n>.2 on `srv0`."""

    TV_IF = "tv0"
    SRV_IF = "srv0"

    def __init__(self):
        pid = os.getpid()
        self.tv = "skyv-tv-%d" % pid
        self.srv = "skyv-srv-%d" % pid
        n = pid % 250 + 1
        self.tv_addr = "10.231.%d.1" % n
        self.srv_addr = "10.231.%d.2" % n
        self._created = []
        self._up = False

    # -- life cycle ---------------------------------------------------------
    def up(self):
        check_prerequisites()
        remove_stale_namespaces()
        atexit.register(self.down)
        for ns in (self.tv, self.srv):
            r = _ip("netns", "add", ns, check=False)
            if r.returncode != 0:
                self.down()
                raise Skip("cannot create a network namespace: %s" % r.stderr.strip())
            self._created.append(ns)
        try:
            _ip("-n", self.tv, "link", "add", self.TV_IF, "type", "veth",
                "peer", "name", self.SRV_IF, "netns", self.srv)
            for ns, ifname, addr in ((self.tv, self.TV_IF, self.tv_addr),
                                     (self.srv, self.SRV_IF, self.srv_addr)):
                _ip("-n", ns, "link", "set", "lo", "up")
                _ip("-n", ns, "addr", "add", addr + "/24", "dev", ifname)
                _ip("-n", ns, "link", "set", ifname, "up")
                _ip("-n", ns, "route", "add", "239.0.0.0/8", "dev", ifname)
        except RuntimeError as e:
            self.down()
            if "veth" in str(e) or "Operation not supported" in str(e):
                raise Skip("cannot create a veth pair: %s" % e)
            raise
        self._up = True
        log("namespaces %s (%s on %s) and %s (%s on %s) are up"
            % (self.tv, self.tv_addr, self.TV_IF, self.srv, self.srv_addr, self.SRV_IF))
        return self

    def down(self):
        # Our programs first, with the SIGTERM the harness sends at the end
        # of a test, so that how they end can be judged.
        if self._created:
            harness.stop_programs()
        while self._created:
            ns = self._created.pop()
            _delete_namespace(ns)
            log("namespace %s removed" % ns)
        self._up = False

    def __enter__(self):
        return self.up()

    def __exit__(self, *exc):
        self.down()
        return False

    # -- running things inside ----------------------------------------------
    @staticmethod
    def command(ns, argv):
        return ["ip", "netns", "exec", ns, *argv]

    def popen(self, ns, argv, **kw):
        """A process inside namespace `ns` (a `harness.Process`: it dies with
        the harness, and the end of a program of ours is checked)."""
        kw.setdefault("stdin", subprocess.DEVNULL)
        return harness.Process(argv, prefix=self.command(ns, []), **kw)

    def run(self, ns, argv, timeout, **kw):
        """`harness.run` inside namespace `ns`."""
        kw.setdefault("stdin", subprocess.DEVNULL)
        return harness.run(argv, timeout, prefix=self.command(ns, []), **kw)

    @contextmanager
    def inside(self, ns):
        """Runs the block with the calling thread inside namespace `ns`: every
        socket it opens belongs there, so nothing it sends can leave the pair."""
        if ns not in (self.tv, self.srv) or not self._up:
            raise RuntimeError("namespace %s is not one of ours" % ns)
        orig = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        target = os.open(os.path.join(NETNS_DIR, ns), os.O_RDONLY | os.O_CLOEXEC)
        try:
            _setns(target)
            try:
                yield
            finally:
                _setns(orig)
        finally:
            os.close(target)
            os.close(orig)

    def server_side(self):
        return self.inside(self.srv)


class Listener:
    """Accepts and records connections on 0.0.0.0:<port> inside one of the
    pair's namespaces (so on its loopback and on its own address alike): a
    local service that the code under test must never reach. With `reply`
    it answers each request with those bytes (an HTTP response), so that a
    leak would also show what the service said."""

    def __init__(self, pair, ns, port, reply=None):
        with pair.inside(ns):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind(("0.0.0.0", port))
            self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.reply = reply
        self.seen = []
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                continue
            conn.settimeout(1.0)
            data = b""
            try:
                data = conn.recv(4096)
                if self.reply:
                    conn.sendall(self.reply)
            except OSError:
                pass
            self.seen.append((peer, data[:200]))
            log("listener: connection from %s: %r" % (peer, data[:200]))
            conn.close()

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.sock.close()
