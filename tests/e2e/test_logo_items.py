#!/usr/bin/env python3
"""The device registry's logo items against a real set: `kvrctl sdk` runs
the SDK (its HTTP media server on port 8080 of the server namespace) and
`kvrctl logo-items` makes the two items for that server's URL, with the
DIDL-Lite the SDK writes for them. Then:

- from the television's namespace, curl fetches both URLs: 200, the
  picture as image/jpeg and the clip as video/mp4, byte for byte the files
  the program carries; ffprobe reads a 640x360 JPEG and a 60 s H.264 clip;
- gmediarender, handed the movie logo (its URL and our DIDL-Lite), plays
  it: PLAYING, a track duration of 0:01:00 and a position that follows the
  wall clock;
- handed the picture the same way, it fetches and decodes it to its end
  (its log says "play: End-of-stream", it stops and clears its track),
  while a bundle name we do not carry leaves it claiming PLAYING with
  "Not Found" in its log (the control of that check).
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import check, log, main, require_tools, wait_until  # noqa: E402
from kvrctl import Kvrctl, run  # noqa: E402
from netns import NamespacePair  # noqa: E402
from scenario import discover  # noqa: E402
from television import GMediaRender  # noqa: E402
import upnp  # noqa: E402

RESOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources")
WATCH_SECONDS = 8.0


def carried(name):
    with open(os.path.join(RESOURCES, name), "rb") as f:
        return f.read()


def fetch_from_tv(pair, wd, url, name):
    """curl in the television's namespace: (status, content type, body)."""
    body_path = wd.file(name)
    r = pair.run(pair.tv, ["curl", "-sS", "--max-time", "20", "-o", body_path, "-w",
                           "%{http_code} %{content_type}", url], timeout=30, capture_output=True, text=True)
    status, _, ctype = r.stdout.partition(" ")
    with open(body_path, "rb") as f:
        return int(status or 0), ctype, f.read(), body_path


def probe(pair, path):
    r = pair.run(pair.tv, ["ffprobe", "-v", "error", "-show_entries",
                           "stream=codec_name,width,height:format=duration", "-of", "json", path],
                 timeout=30, capture_output=True, text=True)
    return json.loads(r.stdout or "{}")


def test(wd):
    require_tools("curl", "ffprobe")
    with NamespacePair() as pair, GMediaRender(pair, wd) as tv:
        server = "http://%s:8080" % pair.srv_addr
        with Kvrctl(pair, wd, "sdk", "--interface", pair.SRV_IF, "--seconds", "90",
                    home=wd.file("home-sdk"), name="kvrctl-sdk") as sdk:
            started = sdk.wait_for(lambda e: e.get("event") == "started", 20, "the SDK to start")
            check(started.get("status") == 9 and started.get("servicesError") is None,
                  "the SDK's services run: %s" % started)

            code, items = run(pair, wd, "logo-items", "--server-url", server, name="kvrctl-logo")
            check(code == 0 and len(items) == 2, "kvrctl logo-items gives two items (exit %r)" % code)
            logo, movie = items
            check(logo["uri"] == server + "/bundle/KelvoroTV.jpg" and logo["mediaType"] == 4,
                  "the logo item points at our server's bundle picture: %s" % logo["uri"])
            check(movie["uri"] == server + "/bundle/KelvoroTV.mp4" and movie["mediaType"] == 1,
                  "the movie logo item points at our server's bundle clip: %s" % movie["uri"])

            # What any HTTP client of the television's network gets.
            status, ctype, body, jpg_path = fetch_from_tv(pair, wd, logo["uri"], "fetched.jpg")
            check(status == 200 and ctype == "image/jpeg" and body == carried("KelvoroTV.jpg"),
                  "the picture: %d %s, %d bytes, the carried file" % (status, ctype, len(body)))
            status, ctype, body, mp4_path = fetch_from_tv(pair, wd, movie["uri"], "fetched.mp4")
            check(status == 200 and ctype == "video/mp4" and body == carried("KelvoroTV.mp4"),
                  "the clip: %d %s, %d bytes, the carried file" % (status, ctype, len(body)))
            picture = probe(pair, jpg_path)
            clip = probe(pair, mp4_path)
            check([(s.get("codec_name"), s.get("width"), s.get("height")) for s in picture.get("streams", [])]
                  == [("mjpeg", 640, 360)], "ffprobe reads a 640x360 JPEG: %s" % picture)
            check([(s.get("codec_name"), s.get("width"), s.get("height")) for s in clip.get("streams", [])]
                  == [("h264", 640, 360)] and abs(float(clip["format"]["duration"]) - 60) < 0.2,
                  "ffprobe reads a 60 s 640x360 H.264 clip: %s" % clip)

            device, av = discover(pair, tv)
            with pair.server_side():
                # The movie logo, as the SDK would hand it to a set.
                av.set_uri(movie["uri"], movie["didl"])
                av.play()
                t_play = time.monotonic()
                wait_until(lambda: av.transport_info().get("CurrentTransportState") == "PLAYING", 10, 0.2,
                           "the set to report PLAYING")

                def sample():
                    info = av.position_info()
                    rel = upnp.hms_seconds(info.get("RelTime"))
                    return (time.monotonic(), rel, info) if rel else None
                first = wait_until(sample, 10, 0.2, "the set's position to move off zero")
                log("first position %s, track duration %s, %.1fs after Play"
                    % (first[2].get("RelTime"), first[2].get("TrackDuration"), first[0] - t_play))
                time.sleep(WATCH_SECONDS)
                last = sample()
                check(last is not None, "the set still reports a position")
                moved, wall = last[1] - first[1], last[0] - first[0]
                check(abs(moved / wall - 1.0) < 0.3,
                      "the set's position follows the clock: %.1fs in %.1fs" % (moved, wall))
                check(upnp.hms_seconds(last[2].get("TrackDuration")) == 60,
                      "the set reads the clip's 60 s: %s" % last[2].get("TrackDuration"))
                check(av.transport_info().get("CurrentTransportState") == "PLAYING", "the set still plays")
                av.stop()

                # The picture: the set fetches and decodes it, reaches its end
                # ("play: End-of-stream" in its log), stops and clears its
                # track. Control: a bundle name we do not carry leaves it
                # claiming PLAYING with the fetch failing in its log.
                for uri, carried_file in ((server + "/bundle/NoSuchLogo.jpg", False), (logo["uri"], True)):
                    mark = len(tv.log_text())
                    av.set_uri(uri, logo["didl"].replace(logo["uri"], uri))
                    av.play()

                    def shown():
                        return (av.transport_info().get("CurrentTransportState") == "STOPPED"
                                and av.media_info().get("NrTracks") == "0"
                                and "play: End-of-stream" in tv.log_text()[mark:])
                    if carried_file:
                        wait_until(shown, 10, 0.2, "the set to show the picture to its end")
                        seen = tv.log_text()[mark:]
                        check("source: Error" not in seen, "the set fetched the picture without an error")
                    else:
                        time.sleep(3)
                        seen = tv.log_text()[mark:]
                        check(not shown() and "source: Error: Not Found" in seen,
                              "control: the set cannot show a picture we do not serve (%s)"
                              % av.transport_info().get("CurrentTransportState"))
                    av.stop()
            sdk.stop()


if __name__ == "__main__":
    main(test)
