"""Entry point shared by the Python benchmark harness scripts: runs one
measurement in a fresh work directory, prints its figures as one JSON object
on the last stdout line and maps the harness outcome to the exit code (0 done,
1 failed, 77 cannot run here). The caller puts tests/e2e on sys.path."""

import json
import sys

from harness import Failure, Skip, Workdir


def run(measure):
    """Calls measure(workdir) once and returns the process exit code."""
    wd = Workdir()
    try:
        print(json.dumps(measure(wd)))
        return 0
    except Skip as e:
        print("SKIPPED: %s" % e, file=sys.stderr)
        return 77
    except Failure as e:
        print("FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        wd.remove()
