"""A real media server: Rygel inside the TV namespace, exporting only a
scratch folder of small media files that ffmpeg makes at test time, and a
plain-SOAP ContentDirectory browser and ConnectionManager client.

Rygel gets a private home (HOME and every XDG folder in the scratch folder,
no D-Bus session), so it reads none of this machine's user configuration and
writes its database and its generated UUID only there. Only the media-export
plugin is enabled, bound to the TV end of the veth pair. Transcoding stays
on so that every video and audio item carries several resources (the file
and the transcoded alternatives Rygel offers); a transcoder only runs when
one of those alternative URLs is fetched.
"""

import os
import signal
import subprocess

from harness import Failure, log, require_tools, Skip, Started, terminate, wait_until
import upnp

MEDIA_SERVER = "urn:schemas-upnp-org:device:MediaServer:1"
CONTENT_DIRECTORY = "urn:schemas-upnp-org:service:ContentDirectory:1"
CONNECTION_MANAGER = "urn:schemas-upnp-org:service:ConnectionManager:1"
DIDL_NS = "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}"

RYGEL_CONF = """[general]
ipv6=false
enable-transcoding=true
media-engine=librygel-media-engine-gst.so
interface={interface}
port=0
allow-upload=false
allow-deletion=false
acl-fallback-policy=true

[GstMediaEngine]
transcoders=mp3;lpcm;mp2ts;aac;avc

[MediaExport]
enabled=true
title={title}
uris={media}
extract-metadata=true
monitor-changes=false
virtual-folders=false

[Tracker3]
enabled=false

[Tracker]
enabled=false

[LMS]
enabled=false

[Playbin]
enabled=false

[MPRIS]
enabled=false

[External]
enabled=false

[GstLaunch]
enabled=false

[Test]
enabled=false
"""

# The MP3's tags: text that needs escaping in XML, and non-ASCII.
TONE_TAGS = {"title": "Tone & <Test>", "artist": "Skyvane Artist", "album": "Album \u00e9t\u00e9",
             "genre": "Test Genre"}

# name -> (ffmpeg arguments after -y, what the file is)
MEDIA = {
    "clip.mp4": (["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                  "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                  "-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                  "-c:a", "aac", "-b:a", "64k", "-shortest"], "H.264 + AAC video, 320x240, 3 s"),
    "tone.mp3": (["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "3",
                  "-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "3",
                  "-metadata", "title=" + TONE_TAGS["title"], "-metadata", "artist=" + TONE_TAGS["artist"],
                  "-metadata", "album=" + TONE_TAGS["album"], "-metadata", "genre=" + TONE_TAGS["genre"]],
                 "MP3 audio with ID3 tags, 3 s"),
    "picture.jpg": (["-f", "lavfi", "-i", "testsrc=size=640x480", "-frames:v", "1"],
                    "JPEG image, 640x480"),
}


def make_media(folder):
    """Writes the small media files; returns {name: size in bytes}."""
    require_tools("ffmpeg")
    os.makedirs(folder, exist_ok=True)
    sizes = {}
    for name, (args, what) in MEDIA.items():
        path = os.path.join(folder, name)
        r = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args, path],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise Failure("ffmpeg could not make %s: %s" % (name, r.stderr.strip()))
        sizes[name] = os.path.getsize(path)
        log("made %s (%s, %d bytes)" % (name, what, sizes[name]))
    return sizes


def make_movie(path, seconds=40):
    """A test pattern with a 440 Hz tone: H.264 and AAC in an MP4 whose index
    comes first, as a set can play it while it downloads."""
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                    "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart", path],
                   check=True, timeout=60)


class Rygel(Started):
    TITLE = "Skyvane E2E Media"

    def __init__(self, pair, workdir, media_folder):
        self.pair = pair
        self.wd = workdir
        self.media = media_folder
        self.proc = None
        self._out = None

    def start(self):
        try:
            return self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        if not os.path.exists("/usr/bin/rygel"):
            raise Skip("rygel is not installed")
        home = self.wd.file("rygel-home")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_")) and k not in ("HOME", "DISPLAY")}
        env["HOME"] = home
        for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                         ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"),
                         ("XDG_RUNTIME_DIR", "runtime")):
            env[var] = os.path.join(home, sub)
            os.makedirs(env[var], mode=0o700, exist_ok=True)
        with open(os.path.join(env["XDG_CONFIG_HOME"], "rygel.conf"), "w") as f:
            f.write(RYGEL_CONF.format(interface=self.pair.TV_IF, title=self.TITLE, media=self.media))
        # The command line repeats what matters, in case a system-wide
        # configuration would say otherwise: the interface, no upload or
        # deletion, and the plugins that could reach beyond the scratch
        # folder off.
        argv = ["rygel", "--network-interface", self.pair.TV_IF,
                "--disallow-upload", "--disallow-deletion",
                "--disable-plugin", "Tracker3", "--disable-plugin", "Tracker",
                "--disable-plugin", "MPRIS", "--disable-plugin", "External",
                "--disable-plugin", "Playbin", "--disable-plugin", "LMS",
                "--log-level", "*:4"]
        log("starting rygel in %s on %s exporting %s" % (self.pair.tv, self.pair.TV_IF, self.media))
        self._out = open(self.wd.file("rygel.log"), "ab")
        self.proc = self.pair.popen(self.pair.tv, argv, env=env, stdout=self._out,
                                    stderr=subprocess.STDOUT)
        return self

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.proc is None:
            return
        terminate(self.proc, "rygel")
        if self._out:
            self._out.close()
        self.proc = None



def discover_media_server(pair, server, timeout=15.0):
    """M-SEARCH for a MediaServer from the server namespace; Rygel's answer
    and its description (the title is the one we configured)."""
    def found():
        if not server.alive():
            raise Failure("rygel exited with %s" % server.proc.returncode)
        with pair.server_side():
            answers = upnp.msearch(pair.srv_addr, MEDIA_SERVER, timeout=1.5,
                                   want=lambda a: a.get("st") == MEDIA_SERVER)
        ours = [a for a in answers if a.get("st") == MEDIA_SERVER and a["from"] == pair.tv_addr]
        return ours[0] if ours else None
    answer = wait_until(found, timeout, 0.1, "rygel to answer M-SEARCH for %s" % MEDIA_SERVER)
    with pair.server_side():
        device = upnp.Device.fetch(answer["location"])
    if device.device_type.rsplit(":", 1)[0] != MEDIA_SERVER.rsplit(":", 1)[0]:
        raise Failure("%s describes a %s" % (answer["location"], device.device_type))
    return answer, device


def browse_children(control_url, service_type, object_id):
    """One BrowseDirectChildren of all children; returns the Result text
    (DIDL-Lite) and the counts the server reports."""
    out = upnp.soap_call(control_url, service_type, "Browse",
                         (("ObjectID", object_id), ("BrowseFlag", "BrowseDirectChildren"),
                          ("Filter", "*"), ("StartingIndex", 0), ("RequestedCount", 0),
                          ("SortCriteria", "")))
    return out.get("Result", ""), int(out.get("NumberReturned", "0")), int(out.get("TotalMatches", "0"))


def walk(control_url, service_type, max_depth=3):
    """Browses from the root ("0"), recursing into containers up to
    max_depth levels. Returns a list of (object id browsed, DIDL text, the
    item elements, the container elements) per Browse."""
    pages = []
    todo = [("0", 0)]
    while todo:
        object_id, depth = todo.pop(0)
        didl, returned, total = browse_children(control_url, service_type, object_id)
        root = upnp.parse_xml(didl.encode("utf-8")) if didl.strip() else None
        items = root.findall(DIDL_NS + "item") if root is not None else []
        containers = root.findall(DIDL_NS + "container") if root is not None else []
        if returned != len(items) + len(containers):
            raise Failure("Browse of %r says NumberReturned %d but holds %d objects"
                          % (object_id, returned, len(items) + len(containers)))
        pages.append((object_id, didl, items, containers))
        if depth + 1 < max_depth:
            todo.extend((c.get("id"), depth + 1) for c in containers)
    return pages


def sink_protocol_info(device):
    """The renderer's sink protocolInfo list from ConnectionManager
    GetProtocolInfo."""
    url, st = device.control_url(CONNECTION_MANAGER)
    out = upnp.soap_call(url, st, "GetProtocolInfo")
    return [p.strip() for p in out.get("Sink", "").split(",") if p.strip()]
