#pragma once

#include <QString>
#include <QUrl>

#include <functional>

class QObject;

// The facade's reach into the web-view library, which sits above it and is
// linked only by hosts that show web views. Installed once by that library
// (KVRWebViewSupport::install); without it the web-view steps do nothing.
struct KVRWebViewHooks {
    // Answers whether the protocol is registered.
    std::function<bool()> registerURLProtocol;
    // Binds a web view (the library's own view or page object) to the SDK.
    std::function<void(QObject* webView)> enableWebView;
    // The web view's extension: its answers to the view's load events.
    std::function<bool(QObject* webView, const QUrl& url)> shouldStartLoad;
    std::function<void(QObject* webView)> didStartLoad;
    std::function<void(QObject* webView)> didFinishLoad;
    std::function<void(QObject* webView, const QString& description, int code)> didFailLoad;
    // The page's video player: paused while the device picker is up over
    // it, and the last one paused resumed when the picking is cancelled.
    // Unset, nothing is paused or resumed.
    std::function<void(QObject* webView)> pauseActivePlayer;
    std::function<void(QObject* webView)> unpauseLastActivePlayer;

    static void install(KVRWebViewHooks hooks);
    // The facade's start-up step: registers the web-view URL protocol when
    // the hook is installed and answers whether it is registered (false
    // without the hook).
    static bool registerURLProtocolHandler();
    static bool installed();
    // The installed hooks (empty members when none are).
    static KVRWebViewHooks current();
};
