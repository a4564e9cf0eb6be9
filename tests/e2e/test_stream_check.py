#!/usr/bin/env python3
"""The server's live URL judged by curl and ffprobe from inside the server
namespace: 200, the live response's exact headers, no Content-Length, a
transport stream with video and audio, 404 for an unknown id, and paths
that try to leave the document root refused."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import check, main  # noqa: E402
from netns import NamespacePair  # noqa: E402
from servers import make_server  # noqa: E402
from streamcheck import check_live_stream, check_traversal_refused  # noqa: E402


def test(wd):
    with NamespacePair() as pair:
        with make_server(pair, wd) as server:
            unknown = re.sub(r"[0-9a-f]{40}$", "0" * 40, server.url)
            check_live_stream(pair, server.url, wd,
                              edition=os.environ.get("SKYVANE_E2E_EDITION", "ostrel"),
                              unknown_url=unknown)
            check_traversal_refused(pair, server.url, wd)
            requests = server.requests()
            if requests is not None:
                heads = [r for r in requests if r["method"] == "HEAD"]
                check(heads and all(r["sent"] == 0 for r in heads),
                      "the server sent no body for HEAD")
                check(all(r["client"] == pair.srv_addr for r in requests),
                      "every request came from inside the server namespace")
        code = server.proc.returncode
        check(code == 0, "the server ends cleanly on SIGTERM (exit %s)" % code)


if __name__ == "__main__":
    sys.exit(main(test))
