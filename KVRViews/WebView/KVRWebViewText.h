#pragma once

#include <QString>
#include <QUrl>

// Text that leaves the program for a web page or a log: page URLs and page
// text are outside input, so each goes through the escape of the context it
// lands in.
namespace KVRWebViewText {

// For a double- or single-quoted HTML attribute value (and element text).
QString htmlAttribute(const QString& text);

// For the inside of a quoted JavaScript string literal that may sit inside an
// inline <script> element: quotes, backslashes, line breaks (also U+2028 and
// U+2029), control characters and "<", ">" and "&" (so "</script>" and
// "<!--" cannot end or confuse the element) are written as escapes.
QString javaScriptString(const QString& text);

// What the logs may show of a page URL: scheme, host, port and path. Query,
// fragment and user information carry tokens and are left out.
QString loggableURL(const QUrl& url);

} // namespace KVRWebViewText
