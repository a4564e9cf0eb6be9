#!/usr/bin/env python3
"""The HLS relay against real peers: ffmpeg makes HLS (VOD, a live sliding
window, a multivariant playlist with two bit rates, 2 s segments), lighttpd
serves it inside the server namespace, `kvrctl hls` relays it under
"/hls/<id>". curl judges the response head and the 192-byte packet framing,
ffmpeg decodes the relayed stream without continuity errors across segment
boundaries, a second GET (a television reconnecting) gets the stream again,
the multivariant source is relayed at the variant the setting picks, and
gmediarender in the television namespace plays the live relay with its
position following the clock."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import check, log, main, require_tools  # noqa: E402
from hlssource import (KvrctlHls, Lighttpd, LiveSource, make_multivariant, make_vod,  # noqa: E402
                       relay_errors)
from netns import NamespacePair  # noqa: E402
from scenario import play_on_television  # noqa: E402
from streamcheck import _curl, head_of, parse_head, probe_streams  # noqa: E402
from television import GMediaRender  # noqa: E402

EXPECTED_HEADERS = {
    "Content-type": "video/vnd.dlna.mpeg-tts",
    "contentFeatures.dlna.org": "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000",
    "Cache-Control": "no-store, no-cache, must-revalidate",
}
CONTINUITY = re.compile(r"continuity|discontinuity|Packet corrupt|PES packet size mismatch", re.I)


def check_head(headers, what):
    sent = {n: v for n, v in headers}
    lower = {n.lower() for n in sent}
    for name, value in EXPECTED_HEADERS.items():
        check(sent.get(name) == value, "%s: %s: %s (sent %r)" % (what, name, value, sent.get(name)))
    check("content-length" not in lower, "%s: no Content-Length" % what)
    check("accept-ranges" not in lower, "%s: no Accept-Ranges" % what)


def scan_packets(path, cut_tail=False):
    """Framing and continuity of a relayed body. Returns a dict: packets,
    nulls, audio PES starts, those whose first ADTS header has the ID bit
    set, and the continuity errors (PID, packet index, expected, got) of
    every PID but the null PID. `cut_tail` drops a last partial packet (a
    live body cut off by the client's time-out)."""
    with open(path, "rb") as f:
        data = f.read()
    if cut_tail:
        data = data[:len(data) - len(data) % 192]
    check(len(data) > 0 and len(data) % 192 == 0,
          "the body is whole 192-byte packets (%d bytes)" % len(data))
    result = {"packets": len(data) // 192, "nulls": 0, "audio": 0, "id_set": 0, "cc_errors": []}
    last_cc = {}
    for off in range(0, len(data), 192):
        p = data[off:off + 192]
        if p[:4] != b"\0\0\0\0" or p[4] != 0x47:
            check(False, "packet %d has the 00 00 00 00 prefix and the sync byte" % (off // 192))
        ts = p[4:]
        pid = (ts[1] & 0x1F) << 8 | ts[2]
        if pid == 0x1FFF:
            result["nulls"] += 1
            continue
        afc = (ts[3] >> 4) & 3
        cc = ts[3] & 0x0F
        if afc & 1:
            discontinuity = afc & 2 and ts[4] > 0 and ts[5] & 0x80
            if pid in last_cc and not discontinuity and cc != (last_cc[pid] + 1) % 16 and cc != last_cc[pid]:
                result["cc_errors"].append((pid, off // 192, (last_cc[pid] + 1) % 16, cc))
            last_cc[pid] = cc
        if not ts[1] & 0x40 or not afc & 1:
            continue
        pos = 4 + (1 + ts[4] if afc == 3 else 0)
        pes = ts[pos:]
        if len(pes) < 9 or pes[:3] != b"\0\0\1" or not 0xC0 <= pes[3] <= 0xDF:
            continue
        result["audio"] += 1
        adts = pes[9 + pes[8]:]
        if len(adts) >= 2 and adts[0] == 0xFF and (adts[1] & 0xF6) == 0xF0 and adts[1] & 0x08:
            result["id_set"] += 1
    return result


def check_relayed_body(pair, path, what, cut_tail=False):
    r = scan_packets(path, cut_tail)
    log("%s: %d packets, %d null, %d audio PES starts" % (what, r["packets"], r["nulls"], r["audio"]))
    check(r["audio"] > 0 and r["id_set"] == r["audio"],
          "%s: every audio PES's first ADTS header has its ID bit set (%d of %d)" % (what, r["id_set"], r["audio"]))
    check(not r["cc_errors"], "%s: continuity counters follow on across segment boundaries%s"
          % (what, "" if not r["cc_errors"] else " (pid, packet, expected, got: %s)" % r["cc_errors"][:5]))
    if cut_tail:
        with open(path, "rb") as f:
            data = f.read()
        path = path + ".whole-packets"
        with open(path, "wb") as f:
            f.write(data[:len(data) - len(data) % 192])
    text, code = relay_errors(pair, path, 60, 60)
    bad = [l for l in text.splitlines() if CONTINUITY.search(l) or "error" in l.lower()]
    check(code == 0 and not bad, "%s: ffmpeg decodes it without errors%s"
          % (what, "" if not bad else ": " + " | ".join(bad[:5])))


def check_vod(pair, wd, web):
    with KvrctlHls(pair, wd, web.url("vod/index.m3u8"), name="kvrctl-hls-vod") as relay:
        # A television's probe: HEAD, then the real GET.
        status, headers, _ = head_of(pair, relay.url, "HEAD", wd)
        check(status == 200, "VOD relay: HEAD answers 200 (%s)" % status)
        check_head(headers, "VOD relay HEAD")
        body = wd.file("vod-relay.ts")
        r = _curl(pair, ["-D", wd.file("vod.head"), "-o", body, "--max-time", "40", relay.url], timeout=60)
        check(r.returncode == 0, "VOD relay: the body ends once the ended playlist was sent (curl %d)"
              % r.returncode)
        with open(wd.file("vod.head"), errors="replace") as f:
            status, headers = parse_head(f.read())
        check(status == 200, "VOD relay: GET answers 200")
        check_head(headers, "VOD relay GET")
        check_relayed_body(pair, body, "VOD relay body")
        streams = probe_streams(pair, relay.url)
        kinds = sorted(s.get("codec_type") for s in streams)
        check(kinds == ["audio", "video"], "ffprobe finds video and audio in the relay (%s)" % kinds)
        # A television that reconnects gets the stream again from the kept window.
        again = wd.file("vod-again.ts")
        r = _curl(pair, ["-o", again, "--max-time", "40", relay.url], timeout=60)
        check(r.returncode == 0 and os.path.getsize(again) == os.path.getsize(body),
              "a second GET gets the whole relayed VOD again (%d of %d bytes)"
              % (os.path.getsize(again), os.path.getsize(body)))
        # A Range header changes nothing: 200 and the stream from the kept window.
        ranged = wd.file("vod-range.ts")
        r = _curl(pair, ["-o", ranged, "-w", "%{http_code}", "-H", "Range: bytes=1000-", "--max-time", "40",
                         relay.url], timeout=60)
        with open(ranged, "rb") as a, open(body, "rb") as b:
            same = a.read() == b.read()
        check(r.stdout.strip() == b"200" and same,
              "a GET with Range answers 200 with the whole stream (%s, same body: %s)" % (r.stdout.strip(), same))
        r = _curl(pair, ["-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                         relay.url.rsplit("/", 1)[0] + "/" + "0" * 40], timeout=15)
        check(r.stdout.strip() == b"404", "an unknown /hls/<id> is 404 (%s)" % r.stdout.strip())
        code = relay.stop()
        check(code == 0, "kvrctl hls ends on SIGTERM with status 0 (%s)" % code)


def check_multivariant(pair, wd, web):
    with KvrctlHls(pair, wd, web.url("mv/master.m3u8"), name="kvrctl-hls-mv") as relay:
        streams = probe_streams(pair, relay.url)
        widths = [s.get("width") for s in streams if s.get("codec_type") == "video"]
        # Two variants and no setting: the second-highest, the 320x180 one.
        check(widths == [320], "the multivariant relay carries the chosen variant (widths %s)" % widths)
        body = wd.file("mv-relay.ts")
        r = _curl(pair, ["-o", body, "--max-time", "40", relay.url], timeout=60)
        check(r.returncode == 0, "multivariant relay: the body ends after the variant's last segment")
        check_relayed_body(pair, body, "multivariant relay body")


def check_live(pair, wd, web, root):
    with LiveSource(root, wd) as live:
        path = live.start()
        with KvrctlHls(pair, wd, web.url(path), name="kvrctl-hls-live") as relay:
            body = wd.file("live-relay.ts")
            r = _curl(pair, ["-o", body, "--max-time", "8", relay.url], timeout=30)
            check(r.returncode == 28, "live relay: the body does not end (curl %d after 8 s)" % r.returncode)
            check_relayed_body(pair, body, "8 s of the live relay", cut_tail=True)
            with GMediaRender(pair, wd) as tv:
                play_on_television(pair, relay, tv, watch_seconds=15)


def test(wd):
    require_tools("ffmpeg", "ffprobe", "curl", "lighttpd", "gmediarender")
    root = wd.file("www")
    os.makedirs(root, exist_ok=True)
    make_vod(root)
    make_multivariant(root)
    with NamespacePair() as pair:
        with Lighttpd(pair, wd, root) as web:
            check_vod(pair, wd, web)
            check_multivariant(pair, wd, web)
            check_live(pair, wd, web, root)


if __name__ == "__main__":
    sys.exit(main(test))
