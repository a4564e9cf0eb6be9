#!/usr/bin/env python3
"""A real television (gmediarender) in its own namespace finds, fetches and
plays the server's live URL: discovered by SSDP from the server namespace,
driven by plain SOAP, it reports PLAYING, its position follows the wall
clock, and Stop stops it."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import main  # noqa: E402
from netns import NamespacePair  # noqa: E402
from scenario import play_on_television  # noqa: E402
from servers import make_server  # noqa: E402
from television import GMediaRender  # noqa: E402


def test(wd):
    with NamespacePair() as pair:
        with make_server(pair, wd) as server, GMediaRender(pair, wd) as tv:
            play_on_television(pair, server, tv, watch_seconds=18)


if __name__ == "__main__":
    sys.exit(main(test))
