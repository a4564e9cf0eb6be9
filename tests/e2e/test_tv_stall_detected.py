#!/usr/bin/env python3
"""Control of the television check itself: when the server stops sending
(connection kept open), gmediarender still says PLAYING, but its position
stops; the scenario must catch that rather than pass."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Failure, check, main  # noqa: E402
from netns import NamespacePair  # noqa: E402
from scenario import PositionNotFollowingClock, play_on_television  # noqa: E402
from servers import StandInServer  # noqa: E402
from television import GMediaRender  # noqa: E402


def test(wd):
    with NamespacePair() as pair:
        with StandInServer(pair, wd, stall_after=3) as server, GMediaRender(pair, wd) as tv:
            try:
                play_on_television(pair, server, tv, watch_seconds=8)
            except PositionNotFollowingClock as e:
                check(True, "a server that stalls after 3 s is caught: %s" % e)
            else:
                raise Failure("the playback check passed although the server stopped sending after 3 s")


if __name__ == "__main__":
    sys.exit(main(test))
