#pragma once

#include "KVRCommon/KelvoroTVDelegate.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <optional>

// The SDK's public entry: class-level operations that forward to the single
// KelvoroTVPrivate. The host starts the SDK once with its delegate, then
// reads the status (0 not started, 7 network lost, 8 started, 9 services
// running) or follows "KelvoroTVStatusChangedNotification".
class KelvoroTV {
public:
    static void startWithDelegate(std::shared_ptr<const KelvoroTVDelegate> delegate);
    static void startWithDelegateAndAppName(std::shared_ptr<const KelvoroTVDelegate> delegate, const QString& appName);
    static int32_t status();
    static std::shared_ptr<const KelvoroTVDelegate> delegate();
    static void playNextURL(const QString& url);
    static QString SDKVersion();
    // Why the local services are not all running after the start (the HTTP
    // media server could not listen on its port), or none. The failure is
    // also shown or handed to the delegate as an SDK alert of type 1.
    static std::optional<QString> servicesError();

    // Web views (a host that links the web-view library; the view is its
    // web view or page object). Binding registers the SDK's URL protocol,
    // marks the view ("kKelvoroTVEnabled") and binds it to the observer.
    static void enableForWebView(QObject* webView);
    // The same, and the observer's cast button at (0, 0): the host places it.
    static QObject* kelvoroTVButtonForWebView(QObject* webView);
    // The web view's delegate events, handed to its extension; an unmarked
    // view is bound first. A "kvr-message:" URL is answered "do not load"
    // and handled no further.
    static bool webViewShouldStartLoadWithRequestNavigationType(QObject* webView, const QUrl& url, int navigationType);
    static void webViewDidStartLoad(QObject* webView);
    static void webViewDidFinishLoad(QObject* webView);
    static void webViewDidFailLoadWithError(QObject* webView, const QString& description, int code);

    KelvoroTV() = delete;
};
