"""Common plumbing of the end-to-end tests: skipping, logging, failing,
a scratch folder, and a main wrapper that always cleans up."""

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


def terminate(proc, name, timeout=5.0):
    """SIGTERM, then SIGKILL after `timeout` seconds; waits for the exit."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        log("%s ignored SIGTERM for %.0fs; killing it" % (name, timeout))
        proc.kill()
        proc.wait()


def check(cond, msg):
    if not cond:
        raise Failure(msg)
    log("ok: " + msg)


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
    (its start() returns it) and stops it on the way out, whatever happened."""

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
    0 passed, 1 failed, 77 skipped. Cleanup runs in every case.
    SKYVANE_E2E_SKIP=<reason> skips the test at once (to see a skip handled
    the way a runner without root would have it)."""
    signal.signal(signal.SIGTERM, _sigterm)
    signal.signal(signal.SIGINT, _sigterm)
    wd = Workdir()
    code = 1
    try:
        forced = os.environ.get("SKYVANE_E2E_SKIP")
        if forced:
            raise Skip("SKYVANE_E2E_SKIP: %s" % forced)
        test(wd)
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
        wd.remove()
    sys.stdout.flush()
    return code
