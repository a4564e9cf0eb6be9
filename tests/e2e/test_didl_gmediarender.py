#!/usr/bin/env python3
"""Our DIDL-Lite metadata through a real television and back: the
mirroring item's metadata as each edition writes it (didltool write-mirror)
is well-formed (xmllint), gmediarender takes it with SetAVTransportURI, and
the CurrentURIMetaData it answers to GetMediaInfo, read by our own reader
(didltool read), gives back the title, class, URI, protocolInfo and
duration we wrote; also with the writer's television workarounds on."""

import os
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import didl  # noqa: E402
from harness import check, log, main  # noqa: E402
from netns import NamespacePair  # noqa: E402
from scenario import discover  # noqa: E402
from television import GMediaRender  # noqa: E402

# The Vantrel writer's fixed duration attribute, 240:10:15.000, in seconds.
VANTREL_FIXED_SECONDS = 240 * 3600 + 10 * 60 + 15
# The size the FakeSizePanasonicTV workaround writes for a resource of size 0.
FAKE_SIZE = 64286530


def canonical(text):
    """The text's XML infoset in one canonical form (attribute order,
    namespace prefixes and escaping no longer matter)."""
    return ET.canonicalize(text)


def cases(pair):
    mirror = "http://%s:8080/mirror/%s" % (pair.srv_addr, "0123456789abcdef0123456789abcdef01234567")
    # A file with a real duration and a query that needs escaping.
    media = "http://%s:8080/media/clip.mp4?a=1&b=%%2F2" % pair.srv_addr
    return [
        # (edition, URL, duration, workarounds, expected duration read back)
        ("ostrel", mirror, None, [], 0),
        ("vantrel", mirror, None, [], VANTREL_FIXED_SECONDS),
        ("ostrel", media, 5025, [], 5025),
        ("vantrel", media, 5025, [], VANTREL_FIXED_SECONDS),
        ("ostrel", media, 5025, ["FakeSizePanasonicTV", "NoSemicolonInProtocolInfo"], 5025),
    ]


def round_trip(wd, pair, av, n, edition, url, duration, workarounds, expected_duration):
    title = "SkyvaneTV" if edition == "vantrel" else "KelvoroTV"
    ours = didl.write_mirror(wd, edition, url, duration=duration, workarounds=workarounds)
    log("case %d (%s, %s, duration %s, workarounds %s): we write %s"
        % (n, edition, url, duration, workarounds or "none", ours))
    ok, err = didl.xmllint_ok(wd, ours, "ours-%d.xml" % n)
    check(ok, "case %d: xmllint finds our DIDL-Lite well-formed %s" % (n, err))
    res = ET.fromstring(ours).find(".//{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}res")
    durations = [k for k in res.attrib if k == "duration"]
    check(len(durations) <= 1, "case %d: one duration attribute at most on res" % n)

    with pair.server_side():
        av.set_uri(url, ours)
        info = av.media_info()
    theirs = info.get("CurrentURIMetaData", "")
    check(info.get("CurrentURI") == url, "case %d: GetMediaInfo answers our CurrentURI %s" % (n, url))
    verbatim = theirs == ours
    same_infoset = canonical(theirs) == canonical(ours) if theirs else False
    log("case %d: gmediarender answers the metadata %s" % (
        n, "verbatim" if verbatim else
        ("re-serialised, same XML infoset" if same_infoset else "CHANGED: %r" % theirs)))
    check(same_infoset, "case %d: the metadata read back is the same XML as ours" % n)

    mine = didl.read(wd, ours, edition=edition)
    back = didl.read(wd, theirs, edition=edition)
    check(back["parsed"] and len(back["objects"]) == 1, "case %d: our reader parses the metadata read back" % n)
    item = back["first"]
    check(item == mine["first"], "case %d: our reader gives the same item from ours and from the television's" % n)
    check(item["title"] == title and item["class"] == "object.item.videoItem" and item["mediaType"] == 1,
          "case %d: title %r, class %r, media type %d" % (n, item["title"], item["class"], item["mediaType"]))
    check(item["objectID"] == url, "case %d: the object id (the URL) comes back: %r" % (n, item["objectID"]))
    check(len(item["resources"]) == 1, "case %d: one resource" % n)
    r = item["resources"][0]
    check(r["uri"] == url, "case %d: resource URI %r" % (n, r["uri"]))
    check(r["protocolInfo"] == res.get("protocolInfo"),
          "case %d: protocolInfo %r as written" % (n, r["protocolInfo"]))
    # A duration that was not written reads as 0.
    check(r["duration"] == expected_duration, "case %d: duration %s s" % (n, r["duration"]))
    expected_size = FAKE_SIZE if "FakeSizePanasonicTV" in workarounds else 0
    check(r["size"] == expected_size, "case %d: size %d" % (n, r["size"]))
    return verbatim


def bare_ampersand(wd, pair, av, n):
    """The workaround for televisions that want the URL's "&" bare writes
    text that is not well-formed XML: gmediarender still takes it and keeps
    it; our reader refuses it (a plain item), as it refuses any text that
    does not parse."""
    url = "http://%s:8080/media/clip.mp4?a=1&b=2" % pair.srv_addr
    ours = didl.write_mirror(wd, "ostrel", url, workarounds=["UnescapeURLInDidl"])
    log("case %d (UnescapeURLInDidl): we write %s" % (n, ours))
    check(">%s</res>" % url in ours, "case %d: the resource URL is written with its bare '&'" % n)
    ok, err = didl.xmllint_ok(wd, ours, "ours-%d.xml" % n)
    check(not ok, "case %d: xmllint refuses it (%s)" % (n, err.splitlines()[0] if err else ""))
    with pair.server_side():
        av.set_uri(url, ours)
        info = av.media_info()
    check(info.get("CurrentURIMetaData") == ours, "case %d: gmediarender takes it and answers it verbatim" % n)
    back = didl.read(wd, info.get("CurrentURIMetaData", ""))
    check(not back["parsed"] and back["first"]["title"] is None and back["first"]["resources"] == [],
          "case %d: our reader refuses it and gives a plain item" % n)


def test(wd):
    didl.didltool_path()  # skip early when it is not built
    with NamespacePair() as pair:
        with GMediaRender(pair, wd) as tv:
            _, av = discover(pair, tv)
            verbatim = [round_trip(wd, pair, av, n, *c) for n, c in enumerate(cases(pair))]
            log("gmediarender kept the metadata text verbatim in %d of %d cases" % (sum(verbatim), len(verbatim)))
            bare_ampersand(wd, pair, av, len(verbatim))
            with pair.server_side():
                av.stop()


if __name__ == "__main__":
    sys.exit(main(test))
