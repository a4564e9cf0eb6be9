#pragma once

#include <QNetworkRequest>

// True exactly when the request's "proxied" field is "YES": the SDK's own
// probe and proxy requests, which the web-view interceptor lets through.
bool isProxied(const QNetworkRequest& request);
