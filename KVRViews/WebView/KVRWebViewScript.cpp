/*
 * Assembles the page script as one self-running closure, spliced from fixed text and three option
 * switches. In the top frame only, and once per document, the script scans the page and its
 * reachable frames for video and embed elements and links to media files. It reports these,
 * together with playback events the engine raised, to the SDK through a web-channel bridge object,
 * and queues messages until the bridge connects. While casting, it can keep the page's own video
 * quiet. On a generated media page it only reports that URL and then goes back.
 */
#include "KVRViews/WebView/KVRWebViewScript.h"

#include "KVRViews/WebView/KVRWebViewProxyProtocol.h"

const QString KVRWebViewScript::kBridgeObjectName = QStringLiteral("kvrBridge");

// Only the presence of a tweak key counts; its value is ignored, so a key mapped to false still
// turns the tweak on.
KVRWebViewScript::Options KVRWebViewScript::optionsFrom(bool iosPlaybackDevice, const QVariantMap& hostInformation)
{
    Options o;
    o.iosPlaybackDevice = iosPlaybackDevice;
    o.pauseVideoTweak = hostInformation.contains(QStringLiteral("JavaScriptTweak_PauseVideo"));
    o.scheduleVideoScanTweak = hostInformation.contains(QStringLiteral("JavaScriptTweak_ScheduleVideoScan"));
    return o;
}

QString KVRWebViewScript::kKVRJavaScriptFunctions(const Options& o)
{
    QString s;
    // State lives in this closure (and under a symbol of this script world
    // for the once-per-document guard): nothing a page names, not even an
    // element's id, can stand in for it.
    s += QStringLiteral(R"JS((function () {
'use strict';
var kvrInstalledKey = Symbol.for('kvrInstalled');
if (window.top !== window || Object.prototype.hasOwnProperty.call(window, kvrInstalledKey)) { return; }
Object.defineProperty(window, kvrInstalledKey, { value: true });
var kvrBridgeObject = null;
var kvrPending = [];
var kvrCasting = false;
var kvrQuietsPage = )JS");
    // Only a non-iOS device quiets the page: with iOS, kvrSetCasting records the state and
    // returns, and the quieting listeners are never added.
    s += o.iosPlaybackDevice ? QStringLiteral("false") : QStringLiteral("true");
    // kvrMessage joins the encoded event and message with ':', the form KVRWebViewMessage::parse
    // splits. Before the bridge connects, up to 256 messages are queued and later ones are
    // dropped. A play report needs active user activation and is repeated for the same source only
    // after new input the engine raised, counted per document.
    s += QStringLiteral(R"JS(;
var kvrGoBackWhenSent = false;
var kvrInputCount = 0;
var kvrLastPlayed = '';
var kvrLastPlayedInput = -1;
var scheduledVideoScanning = false;
var identifiedURLs = [];
var originalOnLoad = window.onload;

function kvrMessage(event, message) {
  var text = encodeURIComponent(String(event)) + ':' + encodeURIComponent(String(message));
  if (kvrBridgeObject) { kvrBridgeObject.receive(text); }
  else if (kvrPending.length < 256) { kvrPending.push(text); }
}
function kvrLog(message) { kvrMessage('KVRLog', message); }
function kvrForEach(array, callback) { for (var i = 0; i < array.length; i++) { callback(array[i]); } }
function kvrFrameDocument(frame) {
  var doc = null;
  try { doc = frame.contentDocument; } catch (e) { doc = null; }
  return doc && doc.documentElement ? doc : null;
}
function kvrForEachFrame(callback) {
  var seen = [];
  function visit(doc) {
    if (seen.indexOf(doc) >= 0) { return; }
    seen.push(doc);
    callback(doc);
    kvrForEach(doc.querySelectorAll('iframe, frame'), function (frame) {
      var inner = kvrFrameDocument(frame);
      if (inner) { visit(inner); }
    });
  }
  visit(document);
}
function kvrForEachElementWithTag(doc, tag, callback) { kvrForEach(doc.getElementsByTagName(tag), callback); }
function qualifyURL(url, doc) { var a = (doc || document).createElement('a'); a.href = url; return a.href; }
function kvrWebURL(url) { return /^https?:\/\/[^\/]/i.test(url) ? url : ''; }
function kvrVideoSource(video) {
  var src = video.currentSrc || (video.getAttribute ? video.getAttribute('src') : null);
  if (!src) {
    var source = video.querySelector ? video.querySelector('source[src]') : null;
    src = source ? source.getAttribute('src') : '';
  }
  return src ? kvrWebURL(qualifyURL(src, video.ownerDocument)) : '';
}
function kvrVideoInfo(video) {
  var title = (video.getAttribute && video.getAttribute('title')) || '';
  var poster = (video.getAttribute && video.getAttribute('poster')) || '';
  return kvrVideoSource(video) + 'kvrVideotiTle:' + title + 'kvrVideoposTer:' +
         (poster ? kvrWebURL(qualifyURL(poster, video.ownerDocument)) : '');
}
function kvrUserActive(element) {
  try {
    var view = element.ownerDocument.defaultView;
    return !!(view && view.navigator.userActivation && view.navigator.userActivation.isActive);
  } catch (e) { return false; }
}
function kvrWatchInput(doc) {
  kvrForEach(['pointerdown', 'mousedown', 'keydown', 'touchstart'], function (name) {
    doc.addEventListener(name, function (e) { if (e.isTrusted) { kvrInputCount++; } }, true);
  });
}
function kvrPauseVideo() {
  kvrForEachFrame(function (doc) {
    kvrForEachElementWithTag(doc, 'embed', function (e) { if (e.Stop) { e.Stop(); } e.kvrPaused = true; });
  });
}
function kvrStopVideo() {
  kvrForEachFrame(function (doc) {
    kvrForEachElementWithTag(doc, 'video', function (v) { if (!v.ended) { v.pause(); } });
    kvrForEachElementWithTag(doc, 'embed', function (e) { if (e.Stop) { e.Stop(); } });
  });
}
function kvrUnpauseVideo() {
  kvrForEachFrame(function (doc) {
    kvrForEach(['video', 'embed'], function (tag) {
      kvrForEachElementWithTag(doc, tag, function (e) {
        if (e.kvrPaused) { e.kvrPaused = false; if (e.play) { e.play(); } else if (e.Play) { e.Play(); } }
      });
    });
  });
}
function canSentPlayMessage(video) { return !/\/blank-video\.mp4(\?|$)/.test(kvrVideoSource(video)); }
function kvrPlaybackStartedHandler(video) {
  if (!canSentPlayMessage(video)) {
    video.pause();
    setTimeout(function () { video.play(); }, 500);
    return;
  }
  var source = kvrVideoSource(video);
  if (!source || !kvrUserActive(video)) { return; }
  if (source === kvrLastPlayed && kvrInputCount === kvrLastPlayedInput) { return; }
  kvrLastPlayed = source;
  kvrLastPlayedInput = kvrInputCount;
  kvrMessage('KVRPlaying', kvrVideoInfo(video));
)JS");
    // Appended after the report inside the play handler, so the pause tweak pauses only playbacks
    // that were actually reported, not ones skipped by the early returns.
    if (!o.iosPlaybackDevice && o.pauseVideoTweak) s += QStringLiteral("  video.pause();\n");
    // identifiedURLs belongs to this closure, so each URL is reported once per top document,
    // across all its frames and rescans.
    s += QStringLiteral(R"JS(}
// While a set plays the page's video, the page's own copy is kept quiet:
// muted (the sound it had is given back when the set stops), moved to its
// last second once it has played a little, and a live stream paused.
function kvrQuiet(video) {
  if ('muted' in video && !video.muted) { video.muted = true; video.kvrMutedBySDK = true; }
}
function kvrSetCasting(on) {
  if (on === kvrCasting) { return; }
  kvrCasting = on;
  if (!kvrQuietsPage) { return; }
  kvrForEachFrame(function (doc) {
    kvrForEachElementWithTag(doc, 'video', function (v) {
      if (!v.kvrListeners) { return; }
      v.hasStarted = 0;
      if (on) { kvrQuiet(v); }
      else if (v.kvrMutedBySDK) { v.kvrMutedBySDK = false; v.muted = false; }
    });
  });
}
function kvrDurationChangedHandler(video) {
  if (!kvrCasting) { return; }
  setTimeout(function () { if (kvrCasting) { kvrQuiet(video); } }, 500);
  if (!isFinite(video.duration)) { setTimeout(function () { if (kvrCasting) { video.pause(); } }, 500); }
  else { video.hasStarted = 0; }
}
function kvrPlayHandler(video) {
  if (!kvrCasting) { return; }
  kvrQuiet(video);
  if (!video.hasStarted && video.currentTime > 0.7) {
    video.hasStarted = 1;
    setTimeout(function () {
      if (!kvrCasting) { return; }
      kvrQuiet(video);
      if (isFinite(video.duration) && video.duration > 1) { video.currentTime = video.duration - 1; }
    }, 500);
  }
}
function kvrSourceMessage(event, video) {
  var source = kvrVideoSource(video);
  if (source) { kvrMessage(event, source); }
  return source;
}
function kvrPauseHandler(video) { kvrSourceMessage('KVRPaused', video); }
function kvrBeginFullscreenHandler(video) { kvrSourceMessage('KVRBeginFullscreen', video); }
function kvrEndFullscreenHandler(video) {
  var source = kvrSourceMessage('KVREndFullscreen', video);
  if (source && source === document.location.href) { history.back(); }
}
function kvrIsMediaPath(path) {
  var p = String(path).toLowerCase();
  return /\.(mp4|mov|m4v|m4a|m3g|3gp)$/.test(p);
}
function kvrReportOnce(url, info) {
  if (identifiedURLs.indexOf(url) >= 0) { return; }
  identifiedURLs.push(url);
  kvrMessage('KVRMediaURL', info);
}
function kvrDetectLinksToVideoSource(doc) {
  kvrForEachElementWithTag(doc, 'a', function (a) {
    if (!a.href || (a.protocol !== 'http:' && a.protocol !== 'https:')) { return; }
    if (!kvrIsMediaPath(a.pathname)) { return; }
    var url = kvrWebURL(qualifyURL(a.href, doc));
    if (!url) { return; }
    kvrReportOnce(url, url + 'kvrVideotiTle:' + (a.textContent || '').trim() + 'kvrVideoposTer:');
  });
}
function kvrRegisterVideoListeners(doc) {
  var found = [];
  kvrForEach(['video', 'embed'], function (tag) {
    kvrForEachElementWithTag(doc, tag, function (vid) {
      if (vid.kvrListeners) { return; }
)JS");
    // Only events the engine raised count: a page's own synthetic events
    // cannot make it report.
    s += QStringLiteral(R"JS(      vid.setAttribute('postdomevents', 'true');
      vid.setAttribute('enablejavascript', 'true');
      kvrForEach(['qt_begin', 'qt_play', 'play'], function (name) {
        vid.addEventListener(name, function (e) { if (e.isTrusted) { kvrPlaybackStartedHandler(vid); } }, false);
      });
      kvrForEach(['qt_pause', 'pause'], function (name) {
        vid.addEventListener(name, function (e) { if (e.isTrusted) { kvrPauseHandler(vid); } }, false);
      });
      vid.addEventListener('webkitbeginfullscreen', function (e) { if (e.isTrusted) { kvrBeginFullscreenHandler(vid); } }, false);
      vid.addEventListener('webkitendfullscreen', function (e) { if (e.isTrusted) { kvrEndFullscreenHandler(vid); } }, false);
)JS");
    // Duration and time listeners exist only where the page is quieted, and a video found while
    // casting is quieted at once.
    if (!o.iosPlaybackDevice) {
        s += QStringLiteral(R"JS(      vid.addEventListener('durationchange', function () { kvrDurationChangedHandler(vid); }, false);
      vid.addEventListener('timeupdate', function () { kvrPlayHandler(vid); }, false);
      if (kvrCasting) { kvrQuiet(vid); }
)JS");
    }
    // kvrListeners marks a video so that rescans after DOM changes never add listeners twice; only
    // videos with an http(s) source are reported.
    s += QStringLiteral(R"JS(      vid.kvrListeners = true;
      if (kvrVideoSource(vid)) { found.push(vid); }
    });
  });
  kvrForEach(found, function (vid) { kvrReportOnce(kvrVideoSource(vid), kvrVideoInfo(vid)); });
}
function kvrScanDocumentForVideos(doc) {
  if (scheduledVideoScanning) { return; }
  scheduledVideoScanning = true;
  setTimeout(function () { scheduledVideoScanning = false; kvrRegisterVideoListeners(doc); }, 1000);
}
function kvrRegisterDOMEventListener(doc) {
  if (!window.MutationObserver || !doc.documentElement) { return; }
  var observer = new MutationObserver(function (mutations) {
    var inserted = false;
    kvrForEach(mutations, function (m) { if (m.addedNodes && m.addedNodes.length) { inserted = true; } });
    if (!inserted) { return; }
)JS");
    // With the scan tweak, a burst of insertions causes one listener pass a second later instead
    // of one per mutation batch, while link detection and frame watching still run on every batch.
    s += o.scheduleVideoScanTweak ? QStringLiteral("    kvrScanDocumentForVideos(doc);\n")
                                  : QStringLiteral("    kvrRegisterVideoListeners(doc);\n");
    s += QStringLiteral(R"JS(    kvrDetectLinksToVideoSource(doc);
    kvrWatchFrames(doc);
  });
  observer.observe(doc.documentElement, { childList: true, subtree: true });
}
function kvrScanDocument(doc) {
  if (doc.kvrScanned) { return; }
  doc.kvrScanned = true;
  kvrWatchInput(doc);
  kvrDetectLinksToVideoSource(doc);
  kvrRegisterVideoListeners(doc);
  kvrRegisterDOMEventListener(doc);
  kvrWatchFrames(doc);
}
// A frame starts with an empty document that its own page replaces when it
// loads; each document it loads is scanned then.
function kvrWatchFrame(frame) {
  if (!frame.kvrWatched) {
    frame.kvrWatched = true;
    frame.addEventListener('load', function () {
      var doc = kvrFrameDocument(frame);
      if (doc) { kvrScanDocument(doc); }
    }, false);
  }
  var current = kvrFrameDocument(frame);
  if (current && current.readyState !== 'loading') { kvrScanDocument(current); }
}
function kvrWatchFrames(doc) { kvrForEach(doc.querySelectorAll('iframe, frame'), kvrWatchFrame); }
function kvrMediaPageURL() {
  if (document.location.protocol !== ')JS");
    // location.protocol includes the trailing ':', so it is compared with the scheme followed by
    // ':'.
    s += KVRWebViewProxyProtocol::kMediaPageScheme;
    // The data attribute must hold an http(s) URL; otherwise even the generated page is scanned
    // like any other.
    s += QStringLiteral(R"JS(:' || !document.body) { return ''; }
  return kvrWebURL(document.body.getAttribute('data-kvr-media') || '');
}
function kvrInitialize() {
  kvrForEachElementWithTag(document, 'video', function (v) { v.hasStarted = 0; });
  var media = kvrMediaPageURL();
  if (media) {
    kvrMessage('KVRPlaying', media + 'kvrVideotiTle:kvrVideoposTer:');
    kvrGoBackWhenSent = true;
    return;
  }
  kvrScanDocument(document);
}
function kvrOnLoad() { kvrInitialize(); }
function kvrConnect() {
  if (typeof qt === 'undefined' || !qt.webChannelTransport || typeof QWebChannel === 'undefined') { return; }
  new QWebChannel(qt.webChannelTransport, function (channel) {
    var bridge = channel.objects.)JS");
    // The channel object is looked up under kBridgeObjectName; if no object has that name,
    // messages stay queued.
    s += kBridgeObjectName;
    // On connecting, the script applies the current casting state and replays queued messages in
    // order. Only then, on the generated page, does it go back. kvrOnLoad runs right away, not on
    // the window's load event.
    s += QStringLiteral(R"JS(;
    if (!bridge) { return; }
    kvrSetCasting(!!bridge.casting);
    if (bridge.castingChanged) { bridge.castingChanged.connect(function (on) { kvrSetCasting(!!on); }); }
    kvrBridgeObject = bridge;
    var waiting = kvrPending;
    kvrPending = [];
    kvrForEach(waiting, function (text) { bridge.receive(text); });
    if (kvrGoBackWhenSent) { setTimeout(function () { history.back(); }, 0); }
  });
}
window.kvrPauseVideo = kvrPauseVideo;
window.kvrStopVideo = kvrStopVideo;
window.kvrUnpauseVideo = kvrUnpauseVideo;
window.kvrLog = kvrLog;
kvrConnect();
kvrOnLoad();
})();
)JS");
    return s;
}
