#!/usr/bin/env python3
"""Real multi-resource DIDL-Lite from a real media server for our reader.

Rygel (media-export only, over a scratch folder of an MP4 video, an MP3
audio file and a JPEG image that ffmpeg makes) runs in the TV namespace next
to gmediarender. From the server namespace: Rygel is found by SSDP, its
ContentDirectory is browsed (BrowseDirectChildren from the root, recursing
into containers), and every Browse result goes through our reader (didltool
read). Checked against Python's own parse of the same text: every object
parses, with its resources (count, URI, protocolInfo, size, duration,
resolution, bit rate, audio fields) as Rygel reports them; the DLNA image
size cascade; and the best-resource choice of media filtering for a
renderer device offering gmediarender's GetProtocolInfo sink list picks a
resource that gmediarender takes: one its sink list names, or one it is
then seen playing.
"""

import os
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import didl  # noqa: E402
import mediaserver  # noqa: E402
import upnp  # noqa: E402
from harness import Failure, check, log, main, require_tools, wait_until  # noqa: E402
from netns import NamespacePair  # noqa: E402
from television import GMediaRender  # noqa: E402

D = mediaserver.DIDL_NS
DC = "{http://purl.org/dc/elements/1.1/}"
UPNP = "{urn:schemas-upnp-org:metadata-1-0/upnp/}"
TONE = mediaserver.TONE_TAGS["title"]
EXPECTED = {"clip": ("clip.mp4", "object.item.videoItem", 1),
            TONE: ("tone.mp3", "object.item.audioItem", 2),
            "picture": ("picture.jpg", "object.item.imageItem", 4)}
SIZES = ["LRG", "MED", "SM", "TN"]


def media_type_of(upnp_class):
    for prefix, code in (("object.item.videoItem", 1), ("object.item.imageItem", 4),
                         ("object.item.audioItem", 2), ("object.container", 8)):
        if upnp_class.startswith(prefix):
            return code
    return 0


def int_attr(res, name):
    v = res.get(name)
    return int(v) if v not in (None, "") else 0


def expected_object(el):
    """What our reader should make of one DIDL-Lite object, from Python's
    parse of it."""
    cls = (el.findtext(UPNP + "class") or "").strip()

    def first(tag):
        found = el.find(tag)
        return found.text if found is not None else None
    date = first(DC + "date")
    creator = first(DC + "creator") or first(UPNP + "album")
    resources = []
    for res in el.findall(D + "res"):
        duration = upnp.hms_seconds(res.get("duration")) if res.get("duration") else None
        resources.append({
            "uri": (res.text or "").strip(),
            "protocolInfo": res.get("protocolInfo"),
            "size": int_attr(res, "size"),
            "duration": int(duration) if duration is not None else 0,
            "bitrate": int_attr(res, "bitrate"),
            "sampleFrequency": int_attr(res, "sampleFrequency"),
            "nrAudioChannels": int_attr(res, "nrAudioChannels"),
            "bitsPerSample": int_attr(res, "bitsPerSample"),
            "colorDepth": int_attr(res, "colorDepth"),
            "resolution": res.get("resolution") or "",
        })
    return {
        "objectID": el.get("id"),
        "parentID": el.get("parentID"),
        "title": (el.findtext(DC + "title") or ""),
        "class": cls,
        "isContainer": el.tag == D + "container",
        "restricted": el.get("restricted") in ("1", "true"),
        "mediaType": media_type_of(cls),
        "artist": first(UPNP + "artist"),
        "genre": first(UPNP + "genre"),
        "album": first(UPNP + "album"),
        # The metadata reader's rule: the creator, else the album.
        "creator": creator,
        "date": date[:10] if date else None,
        "resources": resources,
    }


def compare_object(page, ours, want):
    what = "%s %r" % ("container" if want["isContainer"] else "item", want["title"])
    for key in ("objectID", "parentID", "title", "class", "isContainer", "restricted", "mediaType",
                "artist", "genre", "album", "creator", "date"):
        if ours[key] != want[key]:
            raise Failure("Browse %s: %s: our %s is %r, Rygel says %r" % (page, what, key, ours[key], want[key]))
    if len(ours["resources"]) != len(want["resources"]):
        raise Failure("Browse %s: %s: we read %d resources, Rygel sent %d"
                      % (page, what, len(ours["resources"]), len(want["resources"])))
    for i, (r, w) in enumerate(zip(ours["resources"], want["resources"])):
        for key, value in w.items():
            if r[key] != value:
                raise Failure("Browse %s: %s resource %d: our %s is %r, Rygel says %r"
                              % (page, what, i, key, r[key], value))


# -- the media model's rules, restated from their documentation ---------------
def exact_size_index(resources, size):
    for i, r in enumerate(resources):
        parts = r["dlnaPN"].split("_") if r["dlnaPN"] else []
        if len(parts) == 2 and parts[1] == size:
            return i
    return -1


def cascade_index(resources, size):
    for s in SIZES[SIZES.index(size):]:
        i = exact_size_index(resources, s)
        if i >= 0:
            return i
    untagged = [(r["size"], i) for i, r in enumerate(resources) if r["size"] > 0 and not r["dlnaPN"]]
    return min(untagged)[1] if untagged else 0


def sorted_first_index(resources):
    """The first resource in the best-resource order: wider, then taller,
    then a lower bit rate first; equal ones keep their order. (Every codec a
    DIDL-Lite resource gets is the unknown one, so the codec steps tie.)"""
    return min(range(len(resources)),
               key=lambda i: (-resources[i]["width"], -resources[i]["height"], resources[i]["bitrate"], i))


def mime_of(protocol_info):
    parts = protocol_info.split(":")
    return parts[2] if len(parts) == 4 else ""


def in_sink_list(mime, sink):
    mime = mime.lower()
    for p in sink:
        s = mime_of(p).lower()
        if s == mime or s == "*" or (s.endswith("/*") and mime.split("/")[0] == s[:-2]):
            return True
    return False


def plays_on_television(pair, av, url, metadata, timeout=12):
    """gmediarender takes the URL with the metadata and plays it: its track
    is that URL and its position moves off zero (fetched from Rygel, in the
    same namespace, and decoded). Returns the position, the track duration
    and the metadata it answers to GetMediaInfo."""
    with pair.server_side():
        av.set_uri(url, metadata)
        echoed = av.media_info().get("CurrentURIMetaData")
        av.play()
        try:
            def moving():
                info = av.position_info()
                rel = upnp.hms_seconds(info.get("RelTime")) or 0
                return (rel, info) if info.get("TrackURI") == url and rel >= 1 else None
            rel, info = wait_until(moving, timeout, 0.2, "gmediarender to play %s" % url)
            return rel, upnp.hms_seconds(info.get("TrackDuration")) or 0, echoed
        finally:
            av.stop()


def cast_with_our_metadata(wd, pair, av, title, page_text, ours):
    """Our writer's metadata for the item and its chosen resource goes with
    SetAVTransportURI: well-formed, kept by gmediarender, read back by our
    reader as the item we read from Rygel; then gmediarender plays it."""
    chosen = ours["resources"][ours["bestForDevice"]]
    metadata = didl.write_item(wd, page_text, ours["objectID"], chosen["uri"])
    log("%s: our metadata for the chosen resource: %s" % (title, metadata))
    ok, err = didl.xmllint_ok(wd, metadata, "cast-%s.xml" % ours["objectID"])
    check(ok, "%s: xmllint finds our metadata well-formed %s" % (title, err))
    rel, dur, echoed = plays_on_television(pair, av, chosen["uri"], metadata)
    check(echoed == metadata, "%s: gmediarender answers our metadata verbatim" % title)
    back = didl.read(wd, echoed)["first"]
    same = {k: back[k] for k in ("title", "class", "mediaType", "artist", "album", "genre", "creator")}
    want = {k: ours[k] for k in same}
    want["genre"] = want["genre"] or "Unknown"  # the writer's stand-in for no genre
    check(same == want and back["objectID"] == ours["objectID"]
          and back["resources"][0]["uri"] == chosen["uri"],
          "%s: read back: %s" % (title, same))
    check(True, "%s: gmediarender plays the chosen resource from Rygel (position %.0f s, track duration %.0f s)"
          % (title, rel, dur))


def test(wd):
    didl.didltool_path()
    require_tools("rygel", "ffmpeg")
    media = wd.file("media")
    sizes = mediaserver.make_media(media)
    with NamespacePair() as pair:
        with GMediaRender(pair, wd) as tv, mediaserver.Rygel(pair, wd, media) as rygel:
            t0 = time.monotonic()
            _, server = mediaserver.discover_media_server(pair, rygel)
            check(True, "Rygel %r (%s) found by M-SEARCH from %s after %.1fs"
                  % (server.friendly_name, server.device_type, pair.srv, time.monotonic() - t0))
            with pair.server_side():
                cd_url, cd_type = server.control_url(mediaserver.CONTENT_DIRECTORY)
                television = upnp.Device.fetch(tv.description_url)
                sink = mediaserver.sink_protocol_info(television)
            check(len(sink) > 0, "gmediarender's GetProtocolInfo lists %d sink protocols" % len(sink))

            def harvested():
                with pair.server_side():
                    pages = mediaserver.walk(cd_url, cd_type, max_depth=4)
                titles = {(el.findtext(DC + "title") or "") for _, _, items, _ in pages for el in items}
                # Transcoded alternatives appear once the file is analysed.
                return pages if set(EXPECTED) <= titles and all(
                    len(el.findall(D + "res")) > 1 for _, _, items, _ in pages for el in items
                    if el.findtext(DC + "title") in ("clip", TONE)) else None
            pages = wait_until(harvested, 30, 0.5, "Rygel to export clip, tone and picture")
            log("Rygel's tree: %s" % ", ".join("%s: %d items, %d containers" % (oid, len(i), len(c))
                                               for oid, _, i, c in pages))

            items = {}
            for n, (oid, text, _, _) in enumerate(pages):
                with open(wd.file("browse-%d.xml" % n), "w") as f:
                    f.write(text)
                got = didl.read(wd, text, sink_protocols=sink)
                want = [expected_object(el) for el in ET.fromstring(text) if el.tag in (D + "item", D + "container")]
                check(got["parsed"] and len(got["objects"]) == len(want),
                      "Browse %s: our reader parses all %d objects" % (oid, len(want)))
                for ours, w in zip(got["objects"], want):
                    compare_object(oid, ours, w)
                    if not w["isContainer"]:
                        items[w["title"]] = (ours, text)
                check(got["first"] == got["objects"][0],
                      "Browse %s: the metadata reader gives the first object the same way" % oid)
                check(True, "Browse %s: ids, classes, media types and every resource (URI, protocolInfo, size, "
                      "duration, resolution, bit rate, audio fields) read as Rygel sent them" % oid)

            # What Rygel reports for our files.
            for title, (filename, cls, media_type) in EXPECTED.items():
                ours, _ = items[title]
                first = ours["resources"][0]
                log("%s: %d resources: %s" % (title, len(ours["resources"]), "; ".join(
                    "%s %s bitrate=%d res=%s dur=%d size=%d" % (
                        r["contentType"], r["dlnaPN"] or "-", r["bitrate"], r["resolution"] or "-",
                        r["duration"], r["size"]) for r in ours["resources"])))
                check(ours["class"].startswith(cls) and ours["mediaType"] == media_type,
                      "%s: class %s, media type %d" % (title, ours["class"], media_type))
                check(first["size"] == sizes[filename],
                      "%s: the first resource is the file, size %d bytes" % (title, first["size"]))
            check(items["clip"][0]["resources"][0]["duration"] == 3 and items[TONE][0]["resources"][0]["duration"] == 3,
                  "clip and tone: duration 3 s")
            tone = items[TONE][0]
            tags = mediaserver.TONE_TAGS
            check(tone["artist"] == tags["artist"] and tone["album"] == tags["album"]
                  and tone["genre"] == tags["genre"] and tone["creator"] == tags["album"],
                  "tone: title %r, artist %r, album %r, genre %r from its ID3 tags; creator = album (no dc:creator)"
                  % (tone["title"], tone["artist"], tone["album"], tone["genre"]))
            check(items["clip"][0]["resources"][0]["resolution"] == "320x240"
                  and items["picture"][0]["resources"][0]["resolution"] == "640x480",
                  "resolutions 320x240 (clip) and 640x480 (picture)")
            check(len(items["clip"][0]["resources"]) > 1 and len(items[TONE][0]["resources"]) > 1,
                  "clip and tone come with transcoded alternatives (%d and %d resources)"
                  % (len(items["clip"][0]["resources"]), len(items[TONE][0]["resources"])))

            # The photo: its icon and the DLNA size cascade.
            picture = items["picture"][0]
            check(picture["iconUri"] == picture["resources"][0]["uri"],
                  "picture: a photo with one resource takes it as its icon")
            for title, (ours, _) in items.items():
                res = ours["resources"]
                for s in SIZES:
                    if ours["sizeExact"][s] != exact_size_index(res, s) or \
                            ours["sizeCascade"][s] != cascade_index(res, s):
                        raise Failure("%s: DLNA size %s: we answer exact %d, cascade %d; expected %d, %d" % (
                            title, s, ours["sizeExact"][s], ours["sizeCascade"][s],
                            exact_size_index(res, s), cascade_index(res, s)))
            check(True, "DLNA size lookups (exact and cascading LRG > MED > SM > TN) on every item: %s" % (
                ", ".join("%s %s" % (t, items[t][0]["sizeCascade"]) for t in sorted(items))))

            # The best resource for a renderer offering gmediarender's sink list.
            av = upnp.AVTransport(television)
            for title in ("clip", TONE, "picture"):
                ours = items[title][0]
                res = ours["resources"]
                best = ours["bestForDevice"]
                check(best == sorted_first_index(res) and ours["bestRegistered"] == best and ours["canPlay"],
                      "%s: media filtering picks resource %d of %d (%s, bit rate %d) for the device and for "
                      "the registry" % (title, best, len(res), res[best]["contentType"], res[best]["bitrate"]))
                chosen = res[best]
                if in_sink_list(chosen["contentType"], sink):
                    check(True, "%s: gmediarender's sink list offers %s" % (title, chosen["contentType"]))
                    if ours["mediaType"] == 4:
                        continue
                else:
                    log("%s: %s is NOT in gmediarender's sink list (the choice does not look at the device's "
                        "protocolInfo); asking gmediarender to play it" % (title, chosen["contentType"]))
                cast_with_our_metadata(wd, pair, av, title, items[title][1], ours)

            # Control of the play check itself: a URL Rygel does not serve.
            missing = items["clip"][0]["resources"][0]["uri"].rsplit("/", 1)[0] + "/no-such-resource.mp4"
            try:
                plays_on_television(pair, av, missing, upnp.didl_lite(missing, mime="video/mp4"), timeout=5)
            except Failure as e:
                check(True, "control: a resource Rygel does not serve is not seen playing (%s)" % e)
            else:
                raise Failure("the play check passed for %s, which Rygel does not serve" % missing)


if __name__ == "__main__":
    sys.exit(main(test))
