#!/usr/bin/env python3
"""The harness judges how each program of ours ended (harness.Process): a
test whose program died of a signal nobody sent, exited non-zero or had to
be killed fails, even when everything the test looked at passed; the end a
test expects, the SIGTERM the harness sends at the end and a signal the test
sends on purpose do not fail it, and programs that are not ours are not
judged.

A stand-in `kvrctl` (a small script in a program folder of its own) plays
the program; the tests run through the real `Kvrctl`, `KvrctlHls` and
`harness.main`, in the shapes of the end-to-end tests that use them (a
discovery run read line by line and stopped at the end; an HLS relay in a
`with` block), without namespaces."""

import contextlib
import io
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import harness  # noqa: E402
from harness import check, Skip  # noqa: E402
from hlssource import KvrctlHls  # noqa: E402
from kvrctl import Kvrctl, run  # noqa: E402

# The stand-in: prints a discovery line, or as "kvrctl hls URL" a relay URL,
# then behaves as its first argument (or the name of the URL's playlist) says.
STANDIN = r'''#!/usr/bin/env python3
import json, os, signal, sys, time
how = sys.argv[1]
if how == "hls":
    how = sys.argv[2].rsplit("/", 1)[1].split(".")[0]
    print("http://127.0.0.1:1/hls/" + "0" * 40, flush=True)
else:
    print(json.dumps({"event": "added", "udn": "uuid:x"}), flush=True)
if how == "abort":
    time.sleep(0.3)
    os.abort()
elif how.startswith("exit"):
    sys.exit(int(how[4:]))
elif how == "term-exits-0":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
elif how == "term-exits-1":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
elif how == "ignores-term":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
while True:
    time.sleep(0.1)
'''


class LocalPair:
    """The part of a NamespacePair the program classes use, on this
    machine's loopback (the stand-in opens no socket)."""
    srv = "local"
    srv_addr = "127.0.0.1"
    SRV_IF = "lo"

    def popen(self, ns, argv, **kw):
        return harness.Process(argv, **kw)

    def run(self, ns, argv, timeout, **kw):
        return harness.run(argv, timeout, **kw)


def added(e):
    return e.get("event") == "added"


# Test bodies, each as an end-to-end test would be written.
def discovery_read_then_stopped(how, **kw):
    """e2e_upnp_network_change's shape: a run read line by line, stopped in
    a finally block once the test saw what it wanted."""
    def test(wd):
        k = Kvrctl(LocalPair(), wd, how, **kw).start()
        try:
            check(k.wait_for(added, 5)["udn"] == "uuid:x", "the set was found")
            time.sleep(1.0)
        finally:
            k.stop()
    return test


def relay_in_with_block(how):
    """e2e_hls_hostile's shape: the relay lives for a `with` block."""
    def test(wd):
        with KvrctlHls(LocalPair(), wd, "http://127.0.0.1:1/%s.m3u8" % how, name="kvrctl-hls"):
            time.sleep(1.0)
    return test


def run_to_end(how, expect=()):
    def test(wd):
        code, events = run(LocalPair(), wd, how, timeout=10, expect=expect)
        check(code == int(how[4:]), "kvrctl exited %r" % code)
    return test


def left_running(wd):
    """A test that forgets to stop its program: the harness stops it."""
    LEFT.append(Kvrctl(LocalPair(), wd, "serve").start().proc)


def killed_on_purpose(wd):
    k = Kvrctl(LocalPair(), wd, "serve").start()
    k.wait_for(added, 5)
    k.proc.kill()
    check(k.proc.wait(5) == -signal.SIGKILL, "the test killed its program")
    k.stop()


def not_ours(wd):
    """A peer's crash is the test's business, not the harness's."""
    p = LocalPair().popen("local", ["sh", "-c", "kill -ABRT $$"])
    p.wait(5)


def skipped_after_an_abort(wd):
    k = Kvrctl(LocalPair(), wd, "abort").start()
    try:
        k.wait_for(added, 5)
        time.sleep(1.0)
    finally:
        k.stop()
    raise Skip("nothing more to see here")


def failed_with_an_abort(wd):
    k = Kvrctl(LocalPair(), wd, "abort").start()
    try:
        time.sleep(1.0)
        check(False, "the test's own check")
    finally:
        k.stop()


LEFT = []

CASES = [
    # (name, test, exit code of harness.main, words its log must hold)
    ("the discovery run aborts while the test reads it", discovery_read_then_stopped("abort"), 1,
     ["kvrctl", "died of SIGABRT"]),
    ("the relay aborts inside its with block", relay_in_with_block("abort"), 1, ["kvrctl", "died of SIGABRT"]),
    ("the relay ends by the harness's SIGTERM", relay_in_with_block("serve"), 0, []),
    ("the program ends by the harness's SIGTERM", discovery_read_then_stopped("serve"), 0, []),
    ("the program exits 0 on SIGTERM", discovery_read_then_stopped("term-exits-0"), 0, []),
    ("the program exits 1 on SIGTERM (a sanitizer's exit status)", discovery_read_then_stopped("term-exits-1"), 1,
     ["exited with status 1 after SIGTERM"]),
    ("the program ignores SIGTERM and is killed", discovery_read_then_stopped("ignores-term"), 1,
     ["did not end within 5 s of SIGTERM"]),
    ("the program exits 2 and the test did not say it expects that", run_to_end("exit2"), 1,
     ["exited with status 2"]),
    ("the program exits 2 and the test expects it", run_to_end("exit2", expect=(2,)), 0, []),
    ("the program exits 0 on its own", run_to_end("exit0"), 0, []),
    ("the test leaves its program running", left_running, 0, []),
    ("the test kills its program on purpose", killed_on_purpose, 0, []),
    ("a program that is not ours aborts", not_ours, 0, []),
    ("the test skips after its program aborted", skipped_after_an_abort, 1, ["died of SIGABRT"]),
    ("the test fails and its program aborted", failed_with_an_abort, 1,
     ["the test's own check", "died of SIGABRT"]),
]


class HarnessJudgesPrograms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="skyv-harness-")
        cls.bin = os.path.join(cls.dir, "bin")
        os.makedirs(cls.bin)
        cls.kvrctl = os.path.join(cls.bin, "kvrctl")
        with open(cls.kvrctl, "w") as f:
            f.write(STANDIN)
        os.chmod(cls.kvrctl, stat.S_IRWXU)
        cls.saved = {k: os.environ.get(k) for k in ("SKYVANE_E2E_BIN", "SKYVANE_E2E_KVRCTL", "SKYVANE_E2E_SANITIZED")}
        # The cases count on the usual five seconds of grace after SIGTERM.
        os.environ.pop("SKYVANE_E2E_SANITIZED", None)
        os.environ["SKYVANE_E2E_BIN"] = cls.bin
        os.environ["SKYVANE_E2E_KVRCTL"] = cls.kvrctl
        cls.sigterm = signal.getsignal(signal.SIGTERM)
        cls.sigint = signal.getsignal(signal.SIGINT)

    @classmethod
    def tearDownClass(cls):
        for k, v in cls.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        signal.signal(signal.SIGTERM, cls.sigterm)
        signal.signal(signal.SIGINT, cls.sigint)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_cases(self):
        for name, test, code, words in CASES:
            with self.subTest(name):
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    got = harness.main(test)
                text = out.getvalue()
                self.assertEqual(got, code, text)
                for w in words:
                    self.assertIn(w, text)
                # Whatever happened, no program is left running.
                for proc in harness._programs:
                    self.assertIsNotNone(proc.poll(), "%s left running\n%s" % (proc.args, text))

    def test_a_left_program_is_stopped_by_the_harness(self):
        del LEFT[:]
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(harness.main(left_running), 0)
        self.assertEqual(LEFT[0].returncode, -signal.SIGTERM)

    def test_a_program_of_ours_is_one_from_the_program_folder(self):
        self.assertTrue(harness.is_ours(self.kvrctl))
        self.assertFalse(harness.is_ours("sh"))
        self.assertFalse(harness.is_ours(sys.executable))
        # Through a link into the folder, or a relative path, it is still ours.
        link = os.path.join(self.dir, "kvrctl-link")
        os.symlink(self.kvrctl, link)
        self.assertTrue(harness.is_ours(link))
        self.assertTrue(harness.is_ours(os.path.relpath(self.kvrctl)))

    def test_under_the_sanitizers_figures_are_logged_and_programs_get_longer(self):
        try:
            with self.assertRaises(harness.Failure):
                harness.check_figure(False, "RSS under 5 MB")
            self.assertEqual(harness.slowdown(), 1.0)
            os.environ["SKYVANE_E2E_SANITIZED"] = "1"
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                harness.check_figure(False, "RSS under 5 MB")
            self.assertIn("not judged under the sanitizers: RSS under 5 MB (missed)", out.getvalue())
            with self.assertRaises(harness.Failure):
                harness.check(False, "the set was found")  # correctness is judged as ever
            self.assertEqual(harness.slowdown(), harness.SANITIZED_SLOWDOWN)
        finally:
            os.environ.pop("SKYVANE_E2E_SANITIZED", None)

    def test_run_kills_at_its_timeout_and_fails_the_program(self):
        p = None
        with self.assertRaises(subprocess.TimeoutExpired):
            harness.run([self.kvrctl, "serve"], 0.5, stdout=subprocess.DEVNULL)
        p = harness._programs[-1]
        self.assertEqual(p.returncode, -signal.SIGKILL)
        self.assertIn("did not end within its 0.5 s", p.verdict() or "")


if __name__ == "__main__":
    unittest.main()
