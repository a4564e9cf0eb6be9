"""A reader joining the live stream, judged from the pictures it decodes:
the screen shows the wall clock (bench/lag/clockpaint), so every decoded
picture tells when it was on the glass."""

import os
import socket
import subprocess
import threading
import time

from clockread import FrameReader
from harness import Failure, log, Process


def read_briefly(pair, url, seconds):
    """A reader that reads `seconds` of body and leaves (curl in the TV
    namespace). Returns the bytes it got."""
    r = pair.run(pair.tv, ["curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "-w", "%{size_download}",
                           "--max-time", str(seconds), url], timeout=seconds + 15, capture_output=True, text=True)
    return int(r.stdout.strip() or 0)


def _get_body(pair, url):
    """Opens a plain HTTP GET from the TV namespace; returns the socket after
    the response head, the head, and the moment the request went out."""
    host_port, path = url[len("http://"):].split("/", 1)
    host, port = host_port.split(":")
    with pair.inside(pair.tv):
        s = socket.create_connection((host, int(port)), timeout=10)
    request = "GET /%s HTTP/1.1\r\nHost: %s\r\nUser-Agent: skyvane-e2e\r\n\r\n" % (path, host_port)
    sent = time.time()
    s.sendall(request.encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise Failure("the server closed before the response head")
        head += chunk
    head, _, rest = head.partition(b"\r\n\r\n")
    return s, head.decode("latin-1"), rest, sent


def gstreamer_reader(pair, wd, url, width, height, seconds, name):
    """GStreamer's transport-stream demuxer and H.264 decoder, started before
    the GET so that its start-up is not counted; the GET is ours (from the
    TV namespace) and its body is fed to the pipeline as it arrives.
    Returns a dict: get (wall s of the request), pictures [(arrival ms,
    painted ms or None)], bytes."""
    pipeline = ["gst-launch-1.0", "-q", "fdsrc", "fd=0", "!", "tsdemux", "!", "h264parse", "!", "avdec_h264", "max-threads=1",
                "!", "videoconvert", "!", "video/x-raw,format=GRAY8,width=%d,height=%d" % (width, height),
                "!", "fdsink", "fd=1", "sync=false"]
    log_path = wd.file("gst-%s.log" % name)
    err = open(log_path, "ab")
    # Warnings of the demuxer, the parser and the decoder (discontinuities,
    # missing parameter sets, broken timestamps) go to the log.
    env = dict(os.environ, GST_DEBUG="tsdemux:2,mpegtsbase:2,mpegtspacketizer:2,h264parse:2,libav:2",
               GST_DEBUG_NO_COLOR="1")
    proc = Process(pipeline, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, env=env)
    pictures = []

    def collect():
        for arrived, painted in FrameReader(proc.stdout, width, height).frames():
            pictures.append((arrived, painted))
    collector = threading.Thread(target=collect, daemon=True)
    collector.start()
    time.sleep(1.0)  # the pipeline is up and waits for data
    sock, head, rest, sent = _get_body(pair, url)
    if " 200 " not in head.splitlines()[0] + " ":
        raise Failure("the live GET was answered %r" % head.splitlines()[0])
    total = len(rest)
    try:
        proc.stdin.write(rest)
        end = sent + seconds
        sock.settimeout(1.0)
        while time.time() < end:
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                break
            total += len(data)
            proc.stdin.write(data)
            proc.stdin.flush()
    finally:
        sock.close()
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    collector.join(5)
    err.close()
    with open(log_path, errors="replace") as f:
        warnings = [l.strip() for l in f if " WARN " in l or " ERROR " in l]
    return {"get": sent, "pictures": pictures, "bytes": total, "warnings": warnings}


def summarize(result, fps, seconds):
    """The figures of one reader: first picture after the GET (s), age of
    the first picture (arrival minus painted time, s), how old the first
    picture's content was relative to the GET (painted minus GET, s),
    pictures decoded, pictures expected, p50 age."""
    pics = result["pictures"]
    get_ms = result["get"] * 1000
    if not pics:
        return {"pictures": 0, "expected": int(fps * seconds)}
    first_arrival, first_painted = pics[0]
    ages = sorted(a - p for a, p in pics if p is not None)
    readable = [p for _, p in pics if p is not None]
    return {
        "first_after_get": (first_arrival - get_ms) / 1000.0,
        "first_age": (first_arrival - first_painted) / 1000.0 if first_painted else None,
        "first_painted_after_get": ((readable[0] - get_ms) / 1000.0) if readable else None,
        "pictures": len(pics),
        "expected": int(fps * seconds),
        "age_p50": ages[len(ages) // 2] / 1000.0 if ages else None,
        "readable": len(readable),
    }


def first_bytes(pair, url, want=256 * 1024, seconds=5.0):
    """A new reader's first bytes of the body (about `want`, at most
    `seconds` of reading), read from the TV namespace; then it leaves."""
    sock, head, rest, sent = _get_body(pair, url)
    if " 200 " not in head.splitlines()[0] + " ":
        sock.close()
        raise Failure("the live GET was answered %r" % head.splitlines()[0])
    data = bytearray(rest)
    sock.settimeout(1.0)
    try:
        while len(data) < want and time.time() < sent + seconds:
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                break
            data += chunk
    finally:
        sock.close()
    return bytes(data)


def stream_start(data):
    """How a transport stream begins: the PIDs of its first packets, the
    NAL unit types of its first video access unit (None when no whole one
    is there), and whether that unit's packet carries a PCR."""
    pids = []
    au = None
    collecting = None
    pcr = False
    for i in range(0, len(data) - 187, 188):
        p = data[i:i + 188]
        if p[0] != 0x47:
            raise Failure("packet %d of the new reader's stream has no sync byte" % (i // 188))
        pid = ((p[1] & 0x1F) << 8) | p[2]
        pids.append(pid)
        if pid != 0x100:
            continue
        start = bool(p[1] & 0x40)
        afc = (p[3] >> 4) & 3
        off = 4
        if afc & 2:
            if collecting is None and start and p[4] > 0 and p[5] & 0x10:
                pcr = True
            off += 1 + p[4]
        payload = p[off:] if afc & 1 else b""
        if start:
            if collecting is not None:
                au = collecting
                break
            collecting = bytearray(payload[9 + payload[8]:])  # after the PES header
        elif collecting is not None:
            collecting += payload
    nal_types = None
    if au is not None:
        nal_types = [au[k + 3] & 0x1F for k in range(len(au) - 3) if au[k] == 0 and au[k + 1] == 0 and au[k + 2] == 1]
    return {"pids": pids, "first_picture_nals": nal_types, "first_picture_pcr": pcr}
