"""Common plumbing of the end-to-end tests: skipping, logging, failing,
a scratch folder, the processes a test starts, and a main wrapper that always
cleans up and fails a test whose program of ours ended badly."""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

SKIP_CODE = 77  # CTest maps it to "skipped" (SKIP_RETURN_CODE)
_t0 = time.monotonic()


class Skip(Exception):
    """The test cannot run here (no root, a tool missing...)."""


class Failure(AssertionError):
    pass


def log(msg):
    sys.stdout.write("[e2e %6.2fs] %s\n" % (time.monotonic() - _t0, msg))
    sys.stdout.flush()


SANITIZED_SLOWDOWN = 4.0


def sanitized():
    """Whether our programs run instrumented by the sanitizers
    (SKYVANE_E2E_SANITIZED=1, which scripts/sanitize.sh sets): several times
    slower and with more memory than they really need."""
    return os.environ.get("SKYVANE_E2E_SANITIZED") == "1"


def slowdown():
    """How many times slower than usual our programs may run: the time they
    get to obey SIGTERM is stretched by it."""
    return SANITIZED_SLOWDOWN if sanitized() else 1.0


def terminate(proc, name, timeout=5.0):
    """SIGTERM, then SIGKILL after `timeout` seconds (for a program of ours
    times `slowdown()`); waits for the exit. A program of ours that needs the
    SIGKILL has not ended as asked (see `Process.verdict`)."""
    if proc is None or proc.poll() is not None:
        return
    if isinstance(proc, Process) and proc.ours:
        timeout *= slowdown()
    sent = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout)
        took = time.monotonic() - sent
        if took > 2.0:
            log("%s took %.1f s to end after SIGTERM" % (name, took))
    except subprocess.TimeoutExpired:
        log("%s ignored SIGTERM for %.0fs; killing it" % (name, timeout))
        if isinstance(proc, Process):
            proc.forced = "did not end within %.0f s of SIGTERM and was killed" % timeout
        proc.kill()
        proc.wait()


# -- the processes a test starts ---------------------------------------------

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    """preexec_fn: the child gets SIGKILL when the harness dies, so a killed
    test run (CTest timeout) leaves no renderer or server behind."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def program_folder():
    """This build's program folder (SKYVANE_E2E_BIN, which CTest sets; else
    the folder of the first program named by SKYVANE_E2E_KVRCTL,
    SKYVANE_E2E_OSTREL, ...; else bin/ of the working folder): what runs from
    there is a program of ours."""
    folder = os.environ.get("SKYVANE_E2E_BIN")
    for name in ("KVRCTL", "OSTREL", "VANTREL", "MIRRORSERVE", "KVRVIEWS", "DIDLTOOL"):
        if not folder and os.environ.get("SKYVANE_E2E_" + name):
            folder = os.path.dirname(os.environ["SKYVANE_E2E_" + name])
    return os.path.realpath(folder or os.path.join(os.getcwd(), "bin"))


def is_ours(program):
    path = shutil.which(program) if os.sep not in program else program
    return bool(path) and os.path.dirname(os.path.realpath(path)) == program_folder()


_programs = []  # every Process of ours this run started, in order


class Process(subprocess.Popen):
    """Every process the harness starts: it gets SIGKILL when the harness
    dies, and one of our programs (see `program_folder`) is watched. When the
    test ends, `main` stops what still runs and fails the test if a program
    of ours ended otherwise than the test allowed (`verdict`): it must exit
    0, or end by a signal the harness or the test sent it (SIGTERM at the end,
    SIGINT, a deliberate SIGKILL), or end as the test said it expects
    (`expect`). A signal nobody sent (an abort, a segmentation fault), a
    sanitizer's or any other non-zero exit, or a SIGTERM it did not obey in
    time fails the test, even when everything the test looked at passed.

    `argv` is the program's own command line; `prefix` what runs it (for
    example "ip netns exec <ns>"), which execs it in place."""

    def __init__(self, argv, *, prefix=(), expect=(), **kw):
        kw.setdefault("preexec_fn", die_with_parent)
        self.name = os.path.basename(argv[0])
        self.ours = is_ours(argv[0])
        self.expected = {0}
        self.sent = set()     # signals sent to it while it ran
        self.forced = None    # why the harness had to kill it
        self.expect(*expect)
        super().__init__([*prefix, *argv], **kw)
        if self.ours:
            _programs.append(self)

    def expect(self, *ends):
        """Ends the test expects besides exit 0: exit codes, or negative
        signal numbers (-signal.SIGKILL) for a death it causes itself."""
        self.expected.update(ends)
        return self

    def send_signal(self, sig):
        if self.poll() is None:
            self.sent.add(sig)
        super().send_signal(sig)

    def verdict(self):
        """None when it ended as allowed, else what went wrong."""
        code = self.returncode
        who = "%s (pid %d)" % (self.name, self.pid)
        if code is None:
            return "%s is still running" % who
        if self.forced:
            return "%s %s" % (who, self.forced)
        if code in self.expected:
            return None
        if code < 0:
            if -code in self.sent:
                return None
            return "%s died of %s, a signal neither the test nor the harness sent" % (who, _signal_name(-code))
        after = " after %s" % "+".join(sorted(_signal_name(s) for s in self.sent)) if self.sent else ""
        return "%s exited with status %d%s" % (who, code, after)


def _signal_name(sig):
    try:
        return signal.Signals(sig).name
    except ValueError:
        return "signal %d" % sig


def run(argv, timeout, *, prefix=(), expect=(), input=None, capture_output=False, check=False, **kw):
    """subprocess.run for the harness: a `Process` run to its end (killed at
    `timeout`, raising subprocess.TimeoutExpired) whose end is checked like
    any other."""
    if capture_output:
        kw["stdout"] = kw["stderr"] = subprocess.PIPE
    if input is not None:
        kw["stdin"] = subprocess.PIPE
    with Process(argv, prefix=prefix, expect=expect, **kw) as proc:
        try:
            out, err = proc.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.forced = "did not end within its %g s and was killed" % timeout
            proc.kill()
            proc.wait()
            raise
    done = subprocess.CompletedProcess(proc.args, proc.returncode, out, err)
    if check:
        done.check_returncode()
    return done


def stop_programs(timeout=5.0):
    """Stops every program of ours that still runs (SIGTERM, as at the end
    of a test), before anything kills what is left in its namespace."""
    for proc in _programs:
        if proc.poll() is None:
            terminate(proc, proc.name, timeout)


def end_programs():
    """Stops the programs of ours that still run and returns what went wrong
    with any of them."""
    stop_programs()
    problems = []
    for proc in _programs:
        v = proc.verdict()
        if v:
            problems.append(v)
    return problems


def check(cond, msg):
    if not cond:
        raise Failure(msg)
    log("ok: " + msg)


def check_figure(cond, msg):
    """check() for a speed or memory figure of a program of ours: under the
    sanitizers (`sanitized`) the figure says nothing about the program, so it
    is logged and not judged."""
    if sanitized():
        log("not judged under the sanitizers: %s (%s)" % (msg, "met" if cond else "missed"))
        return
    check(cond, msg)


def require_tools(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        raise Skip("missing tool(s): %s" % ", ".join(missing))


def wait_until(pred, timeout, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure("timed out after %.1fs waiting for %s" % (timeout, what))
        time.sleep(interval)


def read_text(path):
    """A file's text ("" when it is not there yet); bad bytes are replaced."""
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def read_json_lines(path):
    """The objects of a JSON-lines log (one object per line; none while the
    file is not there yet)."""
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


class Started:
    """For a peer or program the test starts: `with X(...) as x:` starts it
    (its start() returns it) and stops it on the way out, whatever happened.
    Its processes are `Process`es, so how a program of ours ended is judged
    when the test ends."""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


class Workdir:
    """A scratch folder for logs and media; its logs are printed when the test
    fails, and it is removed afterwards unless SKYVANE_E2E_KEEP is set."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="skyv-e2e-")

    def file(self, name):
        return os.path.join(self.path, name)

    def dump_logs(self, max_bytes=6000):
        for name in sorted(os.listdir(self.path)):
            if not name.endswith(".log"):
                continue
            p = self.file(name)
            with open(p, "rb") as f:
                f.seek(0, os.SEEK_END)
                size = f.tell()
                f.seek(max(0, size - max_bytes))
                tail = f.read().decode("utf-8", "replace")
            sys.stdout.write("----- %s (last %d of %d bytes) -----\n%s\n" %
                             (name, min(size, max_bytes), size, tail))

    def remove(self):
        if os.environ.get("SKYVANE_E2E_KEEP"):
            log("keeping %s" % self.path)
        else:
            shutil.rmtree(self.path, ignore_errors=True)


def _sigterm(signum, frame):
    raise SystemExit(128 + signum)


def main(test):
    """Runs test(workdir) and turns its outcome into an exit code:
    0 passed, 1 failed, 77 skipped. Cleanup runs in every case. A program of
    ours that ended badly (`Process.verdict`) fails the test, also one that
    skipped. SKYVANE_E2E_SKIP=<reason> skips the test at once (to see a skip
    handled the way a runner without root would have it)."""
    signal.signal(signal.SIGTERM, _sigterm)
    signal.signal(signal.SIGINT, _sigterm)
    del _programs[:]
    wd = Workdir()
    code = 1
    judged = False
    try:
        forced = os.environ.get("SKYVANE_E2E_SKIP")
        if forced:
            raise Skip("SKYVANE_E2E_SKIP: %s" % forced)
        try:
            test(wd)
        except Skip:
            judged = True
            _fail_on_programs()
            raise
        judged = True
        _fail_on_programs()
        log("PASSED")
        code = 0
    except Skip as e:
        print("SKIPPED: %s" % e)
        code = SKIP_CODE
    except Failure as e:
        log("FAILED: %s" % e)
        wd.dump_logs()
    except SystemExit as e:
        log("interrupted (%s)" % e.code)
        code = e.code if isinstance(e.code, int) else 1
    except BaseException:
        traceback.print_exc()
        log("FAILED with an error")
        wd.dump_logs()
    finally:
        if not judged:
            # The test failed already; still stop its programs and say how
            # they ended, which often tells why.
            try:
                for p in end_programs():
                    log("program ended badly: " + p)
            except BaseException:
                traceback.print_exc()
        wd.remove()
    sys.stdout.flush()
    return code


def _fail_on_programs():
    problems = end_programs()
    if problems:
        raise Failure("a program of ours ended badly: " + "; ".join(problems))
