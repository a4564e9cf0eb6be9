"""The bridge to our media model: runs build/bin/didltool (our DIDL-Lite
writer and reader) and xmllint on the text it writes."""

import json
import os
import subprocess
import tempfile

import harness
from harness import Failure, Skip, require_tools


def didltool_path():
    path = os.environ.get("SKYVANE_E2E_DIDLTOOL") or os.path.join(os.getcwd(), "bin", "didltool")
    if not os.access(path, os.X_OK):
        raise Skip("didltool is not built (%s)" % path)
    return path


def _env(workdir):
    # Our settings code reads HOME and the XDG folders: keep them in the
    # scratch folder.
    env = dict(os.environ)
    home = workdir.file("didltool-home")
    os.makedirs(home, exist_ok=True)
    env["HOME"] = home
    env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
    env["XDG_DATA_HOME"] = os.path.join(home, "data")
    env["XDG_CACHE_HOME"] = os.path.join(home, "cache")
    return env


def write_mirror(workdir, edition, url, duration=None, title=None, workarounds=()):
    argv = [didltool_path(), "write-mirror", "--edition", edition, "--url", url]
    for name in workarounds:
        argv += ["--workaround", name]
    if duration is not None:
        argv += ["--duration", str(duration)]
    if title is not None:
        argv += ["--title", title]
    r = harness.run(argv, 30, stdin=subprocess.DEVNULL, capture_output=True, env=_env(workdir))
    if r.returncode != 0:
        raise Failure("didltool write-mirror failed (%d): %s" % (r.returncode, r.stderr.decode(errors="replace")))
    return r.stdout.decode("utf-8").rstrip("\n")


def write_item(workdir, text, object_id, url=None, edition="ostrel"):
    """The DIDL-Lite our writer sends a television for one object of a
    DIDL-Lite document (read by our reader first)."""
    argv = [didltool_path(), "write-item", "--edition", edition, "--object-id", object_id]
    if url is not None:
        argv += ["--url", url]
    r = harness.run(argv, 30, input=text.encode("utf-8"), capture_output=True, env=_env(workdir))
    if r.returncode != 0:
        raise Failure("didltool write-item failed (%d): %s" % (r.returncode, r.stderr.decode(errors="replace")))
    return r.stdout.decode("utf-8").rstrip("\n")


def read(workdir, text, sink_protocols=None, edition="ostrel"):
    """Our reader's view of a DIDL-Lite text (see tools/didltool.cpp)."""
    argv = [didltool_path(), "read", "--edition", edition]
    sink_file = None
    if sink_protocols is not None:
        fd, sink_file = tempfile.mkstemp(prefix="sink-", suffix=".txt", dir=workdir.path)
        with os.fdopen(fd, "w") as f:
            f.write("\n".join(sink_protocols) + "\n")
        argv += ["--sink-protocols", sink_file]
    # Exit 1: the text was refused (its JSON says why).
    r = harness.run(argv, 30, input=text.encode("utf-8"), capture_output=True, env=_env(workdir), expect=(1,))
    with open(workdir.file("didltool.log"), "ab") as log:
        log.write(r.stderr)
    if r.returncode not in (0, 1):
        raise Failure("didltool read failed (%d): %s" % (r.returncode, r.stderr.decode(errors="replace")[-2000:]))
    return json.loads(r.stdout.decode("utf-8"))


def xmllint_ok(workdir, text, name):
    """xmllint --noout on the text (no network, no entity loading)."""
    require_tools("xmllint")
    path = workdir.file(name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    r = subprocess.run(["xmllint", "--noout", "--nonet", path], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=30)
    return r.returncode == 0, r.stderr.strip()
