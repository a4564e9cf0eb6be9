"""The television scenario, reusable with any server under test."""

import time

from harness import Failure, check, log, wait_until
import upnp


class PositionNotFollowingClock(Failure):
    """The television's position did not keep pace with the wall clock."""


def discover(pair, tv, timeout=10.0):
    """M-SEARCH from the server namespace; the television's answer, its
    description and its AVTransport."""
    uuid = "uuid:" + tv.UUID
    with pair.server_side():
        answers = upnp.msearch(pair.srv_addr, upnp.MEDIA_RENDERER, timeout=timeout,
                               want=lambda a: a.get("usn", "").startswith(uuid))
        ours = [a for a in answers if a.get("usn", "").startswith(uuid)]
        check(ours, "SSDP M-SEARCH for %s from %s finds the television (%d answers)"
              % (upnp.MEDIA_RENDERER, pair.srv, len(answers)))
        answer = ours[0]
        check(answer["from"] == pair.tv_addr and answer.get("st") == upnp.MEDIA_RENDERER,
              "the answer comes from %s with ST %s" % (pair.tv_addr, upnp.MEDIA_RENDERER))
        location = answer.get("location", "")
        device = upnp.Device.fetch(location)
    check(device.udn == uuid and device.friendly_name == tv.NAME
          and device.device_type == upnp.MEDIA_RENDERER,
          "description at %s names %r, %s" % (location, device.friendly_name, device.udn))
    av = upnp.AVTransport(device)
    log("AVTransport control URL: %s" % av.url)
    return device, av


def tv_connections(pair, port):
    """Established TCP connections to the server's port, seen from inside the
    server namespace: the peers' addresses."""
    r = pair.run(pair.srv, ["ss", "-Htn", "state", "established", "( sport = :%d )" % port],
                 timeout=5, capture_output=True, text=True)
    peers = []
    for line in r.stdout.splitlines():
        cols = line.split()
        if len(cols) >= 4:
            peers.append(cols[-1].rsplit(":", 1)[0])
    return peers


def television_fetched(pair, server):
    """True once the television has asked the server for the URL: from the
    server's own request record when it keeps one, else from an established
    connection from the television's address."""
    reqs = server.requests()
    if reqs is not None:
        return any(r["method"] == "GET" and r["path"] == server.path and r["client"] == pair.tv_addr
                   for r in reqs)
    return pair.tv_addr in tv_connections(pair, server.port)


def play_on_television(pair, server, tv, watch_seconds=18.0, tolerance=0.30):
    device, av = discover(pair, tv)
    url = server.url
    with pair.server_side():
        before = av.transport_info()
        log("transport before: %s" % before)
        av.set_uri(url, upnp.didl_lite(url))
        log("media info: %s" % {k: v for k, v in av.media_info().items() if k != "CurrentURIMetaData"})
        av.play()
        t_play = time.monotonic()

        def state():
            return av.transport_info().get("CurrentTransportState")
        wait_until(lambda: state() == "PLAYING", 10, 0.2, "the television to report PLAYING")
        log("PLAYING %.2fs after Play" % (time.monotonic() - t_play))
    wait_until(lambda: television_fetched(pair, server), 10, 0.2,
               "the television to fetch %s" % server.path)
    check(True, "the television (%s) fetched %s from the server namespace" % (pair.tv_addr, server.path))

    with pair.server_side():
        def position():
            info = av.position_info()
            return time.monotonic(), upnp.hms_seconds(info.get("RelTime")), info
        def moving():
            sample = position()
            return sample if sample[1] else None
        # The position starts once the first frames are out.
        first = wait_until(moving, 10, 0.2, "the position to move off zero")
        log("first position %s (track duration %r, AbsTime %r) %.2fs after Play"
            % (first[2].get("RelTime"), first[2].get("TrackDuration"), first[2].get("AbsTime"),
               first[0] - t_play))
        samples = [first]
        end = first[0] + watch_seconds
        while time.monotonic() < end:
            time.sleep(1.0)
            samples.append(position())
            st = state()
            if st != "PLAYING":
                raise Failure("state became %s after %.1fs of playing" % (st, samples[-1][0] - first[0]))
        log("positions (wall s -> RelTime s): " + ", ".join(
            "%.1f->%.1f" % (w - first[0], p if p is not None else -1) for w, p, _ in samples))
        rel = [p for _, p, _ in samples]
        check(all(p is not None for p in rel), "every RelTime parses")
        check(all(b >= a for a, b in zip(rel, rel[1:])), "RelTime never goes back")
        wall = samples[-1][0] - first[0]
        moved = rel[-1] - rel[0]
        ratio = moved / wall
        what = ("RelTime advanced %.2fs in %.2fs of wall clock (ratio %.2f, allowed 1 +- %.2f)"
                % (moved, wall, ratio, tolerance))
        if abs(ratio - 1.0) > tolerance:
            raise PositionNotFollowingClock(what)
        check(True, what)

        av.stop()
        wait_until(lambda: state() == "STOPPED", 5, 0.2, "the television to report STOPPED")
        check(True, "Stop: the television reports STOPPED")
    wait_until(lambda: pair.tv_addr not in tv_connections(pair, server.port), 5, 0.2,
               "the television to close its connection after Stop")
    check(True, "the television closed its connection to the server after Stop")
