"""Judges a live "/mirror/<id>" URL from inside the server namespace with
real peers: curl for the HTTP head (exact header names and values), ffprobe
for the streams."""

import json
import os
import re

from harness import Failure, check, log, require_tools

CONTENT_TYPE = "video/vnd.dlna.mpeg-tts"
CONTENT_FEATURES = "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000"
CACHE_CONTROL = "no-store, no-cache, must-revalidate"


def expected_live_headers(edition="ostrel"):
    """Header name (exact spelling) -> value of a live screen response;
    a value of None means the header must be absent."""
    h = {
        "Content-type": CONTENT_TYPE,
        "contentFeatures.dlna.org": CONTENT_FEATURES,
        "Cache-Control": CACHE_CONTROL,
        "Accept-Ranges": "none",
        "transferMode.dlna.org": "Streaming",
        "Connection": "close",
    }
    if edition == "vantrel":
        h["Accept-Ranges"] = None
    return h


def parse_head(raw):
    """curl -D output -> (status, [(name, value)...]) of the last response."""
    blocks = [b for b in re.split(r"\r?\n\r?\n", raw) if b.strip()]
    if not blocks:
        return None, []
    lines = blocks[-1].splitlines()
    m = re.match(r"HTTP/\d(?:\.\d)? (\d{3})", lines[0])
    status = int(m.group(1)) if m else None
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            headers.append((name.strip(), value.strip()))
    return status, headers


def _curl(pair, args, timeout):
    return pair.run(pair.srv, ["curl", "-sS", "--noproxy", "*", *args], timeout=timeout,
                    capture_output=True)


def head_of(pair, url, method, wd, seconds=3):
    """Status and headers of `method` (GET or HEAD); GET keeps at most
    `seconds` of body in a file. Returns (status, headers, body_path)."""
    hdr = wd.file("curl-%s.head" % method.lower())
    body = wd.file("curl-%s.body" % method.lower())
    args = ["-D", hdr, "-o", body, "--max-time", str(seconds)]
    args += ["-I"] if method == "HEAD" else []
    r = _curl(pair, args + [url], timeout=seconds + 10)
    # 28: the time ran out, as it must on a live body that never ends
    if r.returncode not in (0, 28):
        raise Failure("curl %s %s failed (%d): %s" % (method, url, r.returncode,
                                                       r.stderr.decode(errors="replace").strip()))
    with open(hdr, errors="replace") as f:
        status, headers = parse_head(f.read())
    return status, headers, body


def check_headers(headers, edition, what):
    """The exact header names and values of a live response; `headers` is
    the list of (name, value) as sent."""
    lower = {n.lower(): (n, v) for n, v in headers}
    for name, value in expected_live_headers(edition).items():
        sent_name, got = lower.get(name.lower(), (None, None))
        if value is None:
            ok, msg = sent_name is None, "%s: no %s header" % (what, name)
        else:
            ok, msg = sent_name == name and got == value, "%s: %s: %s" % (what, name, value)
        check(ok, msg if ok else "%s (sent %s: %s)" % (msg, sent_name, got))
    check("content-length" not in lower, "%s: no Content-Length" % what)
    te = lower.get("transfer-encoding", ("", ""))[1]
    check("chunked" not in te.lower(), "%s: not chunked (the body ends when the connection closes)" % what)
    check("date" in lower, "%s: has a Date header" % what)


def probe_streams(pair, url, timeout=20):
    """ffprobe run against the URL inside the server namespace: the codec
    type -> codec name of each stream found."""
    argv = ["ffprobe", "-v", "error", "-rw_timeout", "10000000",
            "-analyzeduration", "3000000", "-probesize", "2000000",
            "-show_entries", "stream=index,codec_type,codec_name,width,height,sample_rate",
            "-of", "json", url]
    r = pair.run(pair.srv, argv, timeout=timeout, capture_output=True)
    if r.returncode != 0:
        raise Failure("ffprobe %s failed (%d): %s" % (url, r.returncode,
                                                       r.stderr.decode(errors="replace").strip()))
    streams = json.loads(r.stdout.decode("utf-8", "replace") or "{}").get("streams", [])
    return streams


TRAVERSALS = [
    "/../../../../../../etc/passwd",
    "/mirror/../../../../../etc/passwd",
    "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
    "/%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2Fetc%2Fpasswd",
    "/..%2f..%2f..%2f..%2fetc%2fpasswd",
    "/%252e%252e/%252e%252e/%252e%252e/etc/passwd",
]


def check_traversal_refused(pair, url, wd, paths=TRAVERSALS):
    """Requests that try to leave the document root, sent as-is (curl would
    otherwise squash the dots): each must be answered with a 4xx and must not
    carry the file."""
    m = re.match(r"^(http://[^/]+)", url)
    for path in paths:
        body = wd.file("traversal.body")
        r = _curl(pair, ["--path-as-is", "-o", body, "-w", "%{http_code}", "--max-time", "3",
                         "--max-filesize", "1000000", m.group(1) + path], timeout=15)
        status = r.stdout.decode(errors="replace").strip()
        with open(body, "rb") if os.path.exists(body) else open(os.devnull, "rb") as f:
            leaked = b"root:" in f.read(1000000)
        if os.path.exists(body):
            os.unlink(body)
        check(status.startswith("4") and not leaked,
              "%s is refused (HTTP %s%s)" % (path, status, ", file leaked!" if leaked else ""))


def check_live_stream(pair, url, wd, edition="ostrel", unknown_url=None):
    """All checks of a live mirror URL; raises Failure on the first miss and
    returns what was seen."""
    require_tools("curl", "ffprobe")
    seen = {}

    status, headers, _ = head_of(pair, url, "HEAD", wd)
    check(status == 200, "HEAD %s answers 200 (got %s)" % (url, status))
    check_headers(headers, edition, "HEAD")
    seen["head"] = headers

    status, headers, body = head_of(pair, url, "GET", wd)
    check(status == 200, "GET %s answers 200 (got %s)" % (url, status))
    check_headers(headers, edition, "GET")
    seen["get"] = headers
    size = os.path.getsize(body)
    with open(body, "rb") as f:
        data = f.read(188 * 8)
    check(size >= 188 * 8 and all(data[i] == 0x47 for i in range(0, len(data), 188)),
          "GET body is a transport stream (%d bytes in 3 s, sync bytes every 188)" % size)
    seen["body_bytes"] = size

    streams = probe_streams(pair, url)
    kinds = {s.get("codec_type"): s.get("codec_name") for s in streams}
    log("ffprobe found %s" % ", ".join("%s=%s" % kv for kv in sorted(kinds.items())))
    check("video" in kinds and "audio" in kinds, "ffprobe finds a video and an audio stream")
    seen["streams"] = streams

    if unknown_url:
        status, _, _ = head_of(pair, unknown_url, "GET", wd, seconds=2)
        check(status == 404, "an unknown /mirror id is 404 (got %s)" % status)
    return seen
