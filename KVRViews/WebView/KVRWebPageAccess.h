#pragma once

#include <QString>

#include <functional>

// What the web-view bridge needs of one web view. The web-engine adapter
// implements it; tests put a recording page behind it.
class KVRWebPageAccess {
public:
    virtual ~KVRWebPageAccess() = default;
    // Evaluates a script in the SDK's own script world of the page and
    // answers with its result as text (empty for none), on the main thread.
    virtual void runJavaScript(const QString& script, std::function<void(const QString& result)> done) = 0;
    // Runs one of the SDK's own fixed scripts in the page's own world, where
    // the page's named elements are (no result).
    virtual void runJavaScriptInPageWorld(const QString& script) = 0;
    // Makes the web view's window the active one and shows it.
    virtual void showWindow() = 0;
};
