#pragma once

#include "KVRDLNA/renderer/upnp/KVRRendererURLPolicy.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

typedef struct _GCancellable GCancellable;
typedef struct _SoupSession SoupSession;

// The one path of requests to sets, private to this folder: every URL is
// judged by the renderer-URL policy first, redirects are never followed,
// only 2xx bodies (and 500 for SOAP faults) are read, up to the cap of the
// request, and the whole request, headers to last byte, ends at the
// deadline. The deadline starts when the request goes out on a connection
// (or begins to make one), never while it waits for a connection behind
// other requests of the session.
//
// Each session has its own connections (libsoup): the control point keeps
// one for the inspections of sets not listed yet and one for the requests
// to listed sets, so that no number of sets announcing themselves can take
// the connections the listed sets are driven on.
//
// Made, used and released on the UPnP library thread (its thread-default
// GLib main context is the one requests run on).
class KVRRendererHTTPSession {
public:
    struct Limits {
        int maxConnections = 10;
        int maxConnectionsPerHost = 2;
    };
    struct Request {
        QByteArray method = "GET";
        QString url;
        qsizetype cap = 0;
        QByteArray body;
        QByteArray contentType;
        QList<QPair<QByteArray, QByteArray>> headers;
        bool readFaults = false;  // read a 500's body too (SOAP faults)
    };
    struct Reply {
        unsigned status = 0;
        QByteArray body;
        QString error;  // empty when the body was read whole
        bool timedOut = false;
        bool tooLarge = false;
        bool ok() const { return error.isEmpty() && status == 200; }
        bool redirected() const { return status >= 300 && status < 400; }
    };
    // A request on its way; cancel() ends it (its completion still runs,
    // with an error), and does nothing once it has ended.
    class Pending {
    public:
        explicit Pending(GCancellable* cancellable);
        ~Pending();
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
        void cancel();

    private:
        GCancellable* cancellable_;
    };

    KVRRendererHTTPSession(Limits limits, KVRRendererURLPolicy policy, int timeoutSeconds, const char* userAgent);
    ~KVRRendererHTTPSession();  // cancels what is in flight (completions run as cancelled)
    KVRRendererHTTPSession(const KVRRendererHTTPSession&) = delete;
    KVRRendererHTTPSession& operator=(const KVRRendererHTTPSession&) = delete;

    void setTimeoutSeconds(int seconds);
    const KVRRendererURLPolicy& policy() const { return policy_; }

    // The completion runs exactly once, on this thread: at once when the URL
    // is refused, else when the answer is read, fails, or times out.
    std::shared_ptr<Pending> send(Request request, std::function<void(Reply)> done);
    // Ends every request in flight (each completion runs, as cancelled).
    void cancelAll();

private:
    struct Transfer;

    SoupSession* session_ = nullptr;
    GCancellable* cancellable_ = nullptr;  // cancelled by cancelAll; then replaced
    KVRRendererURLPolicy policy_;
    int timeoutSeconds_;
};
