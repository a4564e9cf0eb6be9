#!/usr/bin/env python3
"""Writes the two built-in renderer capabilities documents into resources/.

resources/RendererCapabilities.plist  the older list, stored on first use
resources/StandardCapabilities.plist  the fuller list that Vantrel loads at start

Both are XML property lists; keys come out sorted, which is also the order in
which the capabilities manager visits alias patterns. Run it again after
changing a table below and commit the two files it writes.
"""
import os
import plistlib

FROM_KEYS = ["PlayingVideo", "PausedVideo", "PlayingAudio", "PausedAudio", "PlayingImage"]
TO_KINDS = ["Video", "Audio", "Image"]


def cells(default, exceptions=None):
    """All fifteen transition cells set to `default`, with (from, to) -> name exceptions."""
    exceptions = exceptions or {}
    out = {}
    for f in FROM_KEYS:
        out[f] = {t: exceptions.get((f, t), default) for t in TO_KINDS}
    return out


def sequences(default, reset=None, transitions=None):
    d = {"Default": default}
    if reset is not None:
        d["Reset"] = reset
    if transitions:
        d.update(transitions)
    return d


def caps(video, audio=None, audio_stream="VOLUME,MUTE", max_volume=None, extra=None):
    d = {"Video": video, "Audio": video if audio is None else audio, "AudioStream": audio_stream, "Photo": ""}
    if max_volume is not None:
        d["MaxVolume"] = max_volume
    if extra:
        d.update(extra)
    return d


# ---------------------------------------------------------------------------
# Transition tables shared by both documents.

POPCORN = cells("Standard", {
    ("PlayingVideo", "Image"): "Stop", ("PausedVideo", "Image"): "Stop",
    ("PlayingAudio", "Video"): "Stop", ("PausedAudio", "Video"): "Stop",
    ("PlayingAudio", "Image"): "Stop", ("PausedAudio", "Image"): "Stop",
    ("PlayingImage", "Video"): "Stop",
})

XBMC = cells("Standard", {
    ("PlayingVideo", "Audio"): "Stop", ("PausedVideo", "Audio"): "Stop",
    ("PlayingAudio", "Audio"): "Stop", ("PausedAudio", "Audio"): "Stop",
    ("PlayingAudio", "Image"): "Stop", ("PausedAudio", "Image"): "Stop",
    ("PlayingImage", "Image"): "Reset",
})

# ---------------------------------------------------------------------------
# The fuller document (Vantrel).

def standard_document():
    aliases = {}

    def add(alias, *patterns):
        for p in patterns:
            assert p not in aliases, p
            aliases[p] = alias

    add("LGDLNATV", "LG Android TV", "LG Google TV", "LG PLAYER", "LG TV", "^MediaRenderer$")
    add("PanasonicTV", "NFLC SDK v1.5", "Panasonic VIErA", "Panasonic.*")
    add("PhilipsTV", "NMR", "Philips TV DMR", "^BDP[0-9]{4}$", "^TV[0-9]{4}HE$")
    add("PopcornHour", "NMT", "POPBOX_V8")
    add("Proximus", "^Proximus Media Player$")
    add("Rygel", "Rygel")
    add("SamsungTV", "Samsung DTV DMR",
        "^[A-Z][A-Z][0-9][0-9][A-Z]{1,2}[0-9][0-9][0-9]{1,2}?$",
        "^[A-Z][A-Z][0-9][0-9][A-Z]{1,2}[0-9][0-9][0-9]{1,2}?[A-Z]{0,6}$",
        "^[A-Z]{1,2}[0-9]{2,4}[A-Z]{0,1}$")
    add("SharpTV", "Intel DLNA DMR", "MStarDMR", "^AQUOS L.*")
    add("SonyTV", "BDV.*", "BRAVIA", "Blu-ray Disc Player", "Internet TV NSX-GT[0-9]", "KD-.*", "KDL-.*",
        "KLV-.*", "NSZ-GS.*", "XBR-.*", "^Media Player")
    add("WDTV", "WD TV", "WD TV HD Live", "WD TV Live", "WD TV Live Hub", "WD TV Live Plus", "WD TV Play")
    add("WMP", "VihomeMediaRenderer", "Windows Media Player")
    add("XBMC", "Rockchip Media Renderer", "WiTV Application", "WiTV Dune Application", "WiTV Pro Application",
        "WiTV Samsung Application", "XBMC", "XBMC Media Center")
    add("Xbox360", "Xbox 360", "Xbox One")
    assert len(aliases) == 50, len(aliases)

    toshiba = {"TOSHIBA": "ToshibaTV"}
    by_manufacturer = {
        "Blu-ray Disc Player": {"Panasonic": "PanasonicTV", "Sony": "SonyTV", "Sony Corporation": "SonyTV"},
        "^DTV_[A-Z][0-9]{4}$": dict(toshiba),
        "^[0-9]{2}[A-Z][0-9][A-Z]?$": dict(toshiba),
        "^[0-9]{2}[A-Z]{2}[0-9]{3}[A-Z]?$": dict(toshiba),
    }

    descriptions = {
        "Reset": ["Stop", "Reset", "SetURI"],
        "Standard": ["SetURI"],
        "StandardPlusPlay": ["SetURI", "Play"],
        "Stop": ["Stop", "SetURI"],
    }

    seqs = {"LGDLNATV": sequences("Stop", "Stop", cells("Stop"))}
    for k in ["SamsungTV", "PanasonicTV", "SharpTV", "SonyTV", "ToshibaTV", "WMP", "Xbox360"]:
        seqs[k] = sequences("Stop", None, cells("Stop"))
    for k in ["PLAYON", "PhilipsTV"]:
        seqs[k] = sequences("Standard", None, cells("Stop"))
    seqs["Proximus"] = sequences("StandardPlusPlay", None, cells("StandardPlusPlay"))
    seqs["Rygel"] = sequences("Stop")
    seqs["PopcornHour"] = sequences("Stop", None, POPCORN)
    seqs["WDTV"] = sequences("Stop", None, cells("Stop", {
        ("PlayingVideo", "Image"): "Standard", ("PlayingAudio", "Audio"): "Standard",
        ("PausedAudio", "Audio"): "Standard", ("PlayingImage", "Image"): "Standard",
    }))
    seqs["XBMC"] = sequences("Reset", None, XBMC)

    full = "VOLUME,MUTE,PAUSE,SEEK,SHOW_POSITION"
    cap = {
        "SamsungTV": caps("VOLUME,MUTE,PAUSE,SEEK_PLAYING,SHOW_POSITION", max_volume="40"),
        "LGDLNATV": caps("VOLUME,MUTE,PAUSE,SHOW_POSITION,SEEK_PLAYING", "VOLUME,MUTE,PAUSE,SHOW_POSITION",
                         max_volume="40"),
        "PanasonicTV": caps(full, "VOLUME,MUTE,PAUSE,SHOW_POSITION", max_volume="40"),
        "PopcornHour": caps("VOLUME,MUTE,PAUSE", max_volume="40"),
        "Proximus": caps(full, "VOLUME,MUTE,PAUSE,SHOW_POSITION,SEEK", max_volume="100",
                         extra={"PiP_pref": "**", "locale": "**"}),
        "SharpTV": caps("VOLUME,MUTE,SHOW_POSITION", max_volume="40"),
        "WD TV Live Hub": caps("SEEK,PAUSE,SHOW_POSITION,VOLUME,MUTE", max_volume="40"),
        "WDTV": caps("VOLUME,SEEK,PAUSE,SHOW_POSITION,MUTE", audio_stream="VOLUME", max_volume="40"),
        "XBMC": caps(full, "VOLUME,MUTE,PAUSE,SHOW_POSITION,SEEK", max_volume="40"),
    }
    for k in ["PLAYON", "PhilipsTV", "ToshibaTV"]:
        cap[k] = caps("VOLUME,MUTE,PAUSE,SHOW_POSITION", max_volume="40")
    for k in ["Rygel", "SonyTV", "Xbox360"]:
        cap[k] = caps(full, max_volume="40")
    assert len(cap) == 15, len(cap)

    wd = ["NoHTTPS", "HasSambaServer", "CurrentlyInUse", "VolumeZeroFail", "UnescapeURLInDidl"]
    workarounds = {
        "SamsungTV": ["NoPNGSupport", "CheckHTTPServerDLNASupport", "AlternateContentFeaturesForMP4"],
        "LGDLNATV": ["DontStopWhenAlreadyStopped", "ShoutcastNoDirect", "DelayAfterStoppingImage"],
        "PLAYON": ["MuteNotOffSonyTV", "InitWithMp4"],
        "PanasonicTV": ["JPEGSubsampling", "NoHTTPS", "FakeSizePanasonicTV", "NoSemicolonInProtocolInfo",
                        "AlwaysProxyShoutCast"],
        "PhilipsTV": ["LimitedPhilipsTV", "XBMCPictureDisplayBug", "NoID3TagPhilipsTV", "MuteNotOffSonyTV",
                      "BrokenRelCountPhilipsTV", "DontStopWhenAlreadyStopped", "NoHTTPS", "ShortenURL",
                      "JPEGSubsampling"],
        "PopcornHour": ["BrokenGetPositionInfo", "AlwaysProxyYouTube"],
        "SharpTV": ["NoHTTPS", "AlternateContentFeaturesForMP4", "DontStopWhenAlreadyStopped"],
        "SonyTV": ["CheckHTTPServerDLNASupport", "MuteNotOffSonyTV", "JPEGSubsampling", "NoPNGSupport",
                   "DontStopWhenAlreadyStopped"],
        "ToshibaTV": ["NoHTTPS", "ToshibaSpecificContentFeatures"],
        "WD TV Live Hub": list(wd),
        "WDTV": list(wd),
        "XBMC": ["XBMCPictureDisplayBug", "ShoutcastNoDirect", "UseGetMediaInfoMetadata"],
        "Xbox360": ["NoHTTPS", "DisableShoutcast", "ShortenURL", "RestartProxyOnTransitioning"],
    }

    timeouts = {
        "LGDLNATV": {"ActionPlay": 30, "ActionSeek": 60, "ActionSetAVTransportURI": 60},
        "PLAYON": {"ActionPlay": 30, "ActionSetAVTransportURI": 30},
        "PanasonicTV": {"ActionPlay": 15},
        "PhilipsTV": {"ActionPlay": 60, "ActionSetAVTransportURI": 60},
        "XBMC": {"ActionPlay": 30},
    }

    extensions = {
        "SamsungTV": {"m4a": "mp4", "m4v": "mp4", "mov": "mp4", "png": "jpg"},
        "SonyTV": {"mp4": "avi", "png": "jpg"},
    }

    content_types = {
        "SamsungTV": {
            "video/dvd": "video/mpeg", "video/h264": "video/avi", "video/mkv": "video/x-matroska",
            "video/mp2p": "video/mpeg", "video/mp4v": "video/mp4", "video/mpeg2": "video/mpeg",
            "video/quicktime": "video/mp4", "video/x-divx": "video/avi", "video/x-m4v": "video/mp4",
            "video/x-ms-asf": "video/x-ms-wmv", "video/x-msvideo": "video/avi",
        },
        "SharpTV": {
            "audio/mp4a-latm": "audio/mp4", "video/quicktime": "video/mp4", "video/x-m4v": "video/mp4",
            "video/x-msvideo": "video/avi",
        },
        "ToshibaTV": {"audio/mp4a-latm": "audio/mp4", "video/x-m4v": "video/mp4"},
    }

    settings = {"LGDLNATV": {"DelayAfterStoppingImage": 3}, "PanasonicTV": {"UseProxy": 0}}

    return {
        "Aliases": aliases,
        "AliasesByManufacturer": by_manufacturer,
        "SequenceDescriptions": descriptions,
        "RendererSequences": seqs,
        "RendererCapabilities": cap,
        "RendererWorkarounds": workarounds,
        "ActionResponseTimeouts": timeouts,
        "ExtensionMappings": extensions,
        "ContentTypeMappings": content_types,
        "KeyValueSettings": settings,
    }


# ---------------------------------------------------------------------------
# The older list, carried by both editions for the first start.

def legacy_document():
    aliases = {}

    def add(alias, *patterns):
        for p in patterns:
            assert p not in aliases, p
            aliases[p] = alias

    add("LGDLNATV", "MediaRenderer")
    add("Onkyo", "DHC-.*", "DTM-.*", "DTR-.*", "GX-.*", "PR-.*", "T-.*", "TX-.*")
    add("PhilipsTV", "NMR")
    add("PopcornHour", "NMT")
    add("Rygel", "Rygel")
    add("SamsungTV", "Samsung DTV DMR", "^[A-Z][A-Z][0-9][0-9][A-Z][0-9][0-9][0-9][0-9]?$",
        "^[A-Z]{1,2}[0-9]{2,4}[A-Z]{0,1}$")
    add("SonyTV", "KDL-.*", "KLV-.*", "XBR-.*")
    add("WDTV", "WD TV HD Live", "WD TV Live", "WD TV Live Hub", "WD TV Live Plus")
    add("WMP", "Windows Media Player")
    add("XBMC", "XBMC")
    add("Xbox360", "Xbox 360")
    assert len(aliases) == 24, len(aliases)

    descriptions = {
        "Reset": ["Stop", "Reset", "SetURI"],
        "Standard": ["SetURI"],
        "Stop": ["Stop", "SetURI"],
    }

    seqs = {
        "LGDLNATV": sequences("Standard", "Stop", cells("Standard", {
            ("PlayingVideo", "Video"): "Stop", ("PlayingVideo", "Audio"): "Stop",
            ("PausedVideo", "Video"): "Stop", ("PausedVideo", "Audio"): "Stop",
        })),
        "PhilipsTV": sequences("Standard", None, cells("Stop", {
            ("PlayingImage", "Video"): "Standard", ("PlayingImage", "Image"): "Standard",
        })),
        "Generic": sequences("Standard", None, cells("Stop")),
        "WMP": sequences("Standard", None, cells("Stop")),
        "SamsungTV": sequences("Stop", None, cells("Stop")),
        "SonyTV": sequences("Stop", None, cells("Stop")),
        "Xbox360": sequences("Stop", None, cells("Stop")),
        "Onkyo": sequences("Standard", None, {
            "PlayingAudio": {"Audio": "Standard"}, "PausedAudio": {"Audio": "Standard"},
        }),
        "PopcornHour": sequences("Stop", None, POPCORN),
        "XBMC": sequences("Reset", None, XBMC),
        "WDTV": sequences("Reset", None, cells("Reset", {
            ("PlayingVideo", "Video"): "Stop", ("PausedVideo", "Video"): "Stop",
            ("PausedVideo", "Image"): "Stop",
            ("PlayingImage", "Video"): "Stop", ("PlayingImage", "Audio"): "Stop",
            ("PlayingVideo", "Image"): "Standard",
            ("PlayingAudio", "Audio"): "Standard", ("PausedAudio", "Audio"): "Standard",
            ("PlayingImage", "Image"): "Standard",
        })),
        "Rygel": sequences("Stop"),
    }

    full = "VOLUME,MUTE,PAUSE,SEEK,SHOW_POSITION"
    cap = {
        "Generic": caps(full), "Rygel": caps(full), "SonyTV": caps(full), "WMP": caps(full),
        "LGDLNATV": caps("VOLUME,MUTE,PAUSE,SHOW_POSITION,SEEK", "VOLUME,MUTE,PAUSE,SHOW_POSITION"),
        "Onkyo": caps("", full),
        "Xbox360": caps("MUTE,PAUSE,SEEK,SHOW_POSITION", audio_stream="MUTE"),
        "WD TV Live Hub": caps("SEEK,PAUSE,SHOW_POSITION,VOLUME,MUTE", audio_stream=""),
        "SamsungTV": caps("VOLUME,MUTE,PAUSE,SEEK_PLAYING,SHOW_POSITION"),
        "PopcornHour": caps("VOLUME,MUTE,PAUSE"),
        "WDTV": caps("VOLUME,SEEK,PAUSE,SHOW_POSITION,MUTE", audio_stream="VOLUME"),
        "XBMC": caps(full, "VOLUME,MUTE,PAUSE,SHOW_POSITION,SEEK"),
        "PhilipsTV": caps("VOLUME,MUTE,PAUSE,SHOW_POSITION"),
    }
    assert len(cap) == 13, len(cap)

    wd = ["HasSambaServer", "CurrentlyInUse", "VolumeZeroFail", "UnescapeURLInDidl"]
    workarounds = {
        "LGDLNATV": ["ShoutcastNoDirect"],
        "PopcornHour": ["BrokenGetPositionInfo", "AlwaysProxyYouTube"],
        "SamsungTV": ["NoPNGSupport"],
        "SonyTV": ["MuteNotOffSonyTV", "JPEGSubsampling", "NoPNGSupport", "DontStopWhenAlreadyStopped"],
        "WD TV Live Hub": wd + ["AlwaysProxyShoutCast"],
        "WDTV": list(wd),
        "XBMC": ["XBMCPictureDisplayBug", "ShoutcastNoDirect", "UseGetMediaInfoMetadata"],
        "Xbox360": ["RestartProxyOnTransitioning"],
    }

    timeouts = {
        "LGDLNATV": {"ActionSeek": 60, "ActionSetAVTransportURI": 60},
        "XBMC": {"ActionPlay": 30},
    }

    extensions = {
        "SamsungTV": {"m4a": "mp4", "mov": "mp4", "png": "jpg"},
        "SonyTV": {"mp4": "avi", "png": "jpg"},
    }

    return {
        "Aliases": aliases,
        "SequenceDescriptions": descriptions,
        "RendererSequences": seqs,
        "RendererCapabilities": cap,
        "RendererWorkarounds": workarounds,
        "ActionResponseTimeouts": timeouts,
        "ExtensionMappings": extensions,
    }


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")
    for name, doc in (("RendererCapabilities.plist", legacy_document()),
                      ("StandardCapabilities.plist", standard_document())):
        with open(os.path.join(root, name), "wb") as f:
            plistlib.dump(doc, f, fmt=plistlib.FMT_XML, sort_keys=True)


if __name__ == "__main__":
    main()
