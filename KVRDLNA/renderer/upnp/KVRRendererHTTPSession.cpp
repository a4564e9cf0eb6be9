// GLib's headers first: Qt's keyword macros (signals, slots) break them.
#include <libsoup/soup.h>

#include "KVRDLNA/renderer/upnp/KVRRendererHTTPSession.h"

// The Pending takes its own reference, so cancel() still has a live object after the transfer has
// finished and dropped its reference.
KVRRendererHTTPSession::Pending::Pending(GCancellable* cancellable)
    : cancellable_(G_CANCELLABLE(g_object_ref(cancellable)))
{
}

KVRRendererHTTPSession::Pending::~Pending() { g_object_unref(cancellable_); }

void KVRRendererHTTPSession::Pending::cancel() { g_cancellable_cancel(cancellable_); }

// One request in flight. It owns itself: finish() completes and deletes it.
struct KVRRendererHTTPSession::Transfer {
    SoupMessage* message = nullptr;
    GInputStream* stream = nullptr;
    GCancellable* own = nullptr;     // this request alone
    GCancellable* parent = nullptr;  // the session's: cancelled by cancelAll
    gulong parentHandler = 0;
    GSource* deadline = nullptr;
    GMainContext* context = nullptr;
    int timeoutSeconds = 0;
    qsizetype cap = 0;
    bool readFaults = false;
    bool timedOut = false;
    Reply reply;
    std::function<void(Reply)> done;

    // The deadline runs from the moment the request leaves the session's
    // queue: its connection is being made, or an open one takes it.
    static void onGoingOut(SoupMessage*, gpointer data) { static_cast<Transfer*>(data)->armDeadline(); }
    // A network event means a connection is being made for this request, which also starts its
    // deadline.
    static void onNetworkEvent(SoupMessage*, GSocketClientEvent, GIOStream*, gpointer data)
    {
        static_cast<Transfer*>(data)->armDeadline();
    }

    void armDeadline()
    {
        // Both signals can fire for one request, but only the first starts the timer.
        if (deadline) return;
        deadline = g_timeout_source_new(static_cast<guint>(timeoutSeconds) * 1000);
        g_source_set_callback(
            deadline,
            [](gpointer data) -> gboolean {
                auto* t = static_cast<Transfer*>(data);
                // Cancelling makes the pending send or read fail; timedOut then makes finish
                // report the time-out in place of the cancellation message.
                t->timedOut = true;
                g_cancellable_cancel(t->own);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(deadline, context);
    }

    void finish(QString error)
    {
        // The timer is destroyed before delete this, so it can never fire on a freed Transfer.
        if (deadline) {
            g_source_destroy(deadline);
            g_source_unref(deadline);
            deadline = nullptr;
        }
        // Disconnecting the parent handler also drops that handler's reference to own through its
        // destroy notify.
        g_signal_handlers_disconnect_by_data(message, this);
        if (parent && parentHandler) g_cancellable_disconnect(parent, parentHandler);
        // A request that failed half-way is closed at once: the close of a
        // cancelled stream drops the connection instead of reading on.
        if (!error.isEmpty()) g_cancellable_cancel(own);
        if (stream) g_input_stream_close_async(stream, G_PRIORITY_DEFAULT, own, nullptr, nullptr);
        // A time-out overrides whatever error the cancellation produced, and any failure discards
        // the partial body.
        reply.error = timedOut ? QStringLiteral("no complete answer within the time-out") : std::move(error);
        reply.timedOut = timedOut;
        if (!reply.error.isEmpty()) reply.body.clear();
        // The completion and reply are moved out before delete this, so the callback runs with the
        // Transfer already gone and may safely send new requests on the session.
        auto cb = std::move(done);
        Reply r = std::move(reply);
        g_clear_object(&stream);
        g_clear_object(&message);
        g_clear_object(&own);
        g_clear_object(&parent);
        delete this;
        if (cb) cb(std::move(r));
    }

    void tooLarge()
    {
        reply.tooLarge = true;
        finish(QStringLiteral("the answer is larger than %1 bytes").arg(cap));
    }

    static void onSent(GObject* source, GAsyncResult* res, gpointer data)
    {
        auto* t = static_cast<Transfer*>(data);
        GError* error = nullptr;
        t->stream = soup_session_send_finish(SOUP_SESSION(source), res, &error);
        if (!t->stream) {
            // libsoup's own timeout property, set from the same seconds, can also end the request;
            // that case is reported as a time-out too.
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) t->timedOut = true;
            const QString why = QString::fromUtf8(error ? error->message : "failed");
            g_clear_error(&error);
            t->finish(why);
            return;
        }
        t->reply.status = soup_message_get_status(t->message);
        // Only status 200 is read, plus 500 when the request asked for faults. A redirect gets its
        // own message because SOUP_MESSAGE_NO_REDIRECT hands it back unfollowed.
        const bool readable = t->reply.status == SOUP_STATUS_OK ||
                              (t->readFaults && t->reply.status == SOUP_STATUS_INTERNAL_SERVER_ERROR);
        if (!readable) {
            t->finish(SOUP_STATUS_IS_REDIRECTION(t->reply.status)
                          ? QStringLiteral("HTTP %1 (redirects are not followed)").arg(t->reply.status)
                          : QStringLiteral("HTTP %1").arg(t->reply.status));
            return;
        }
        SoupMessageHeaders* headers = soup_message_get_response_headers(t->message);
        // A declared Content-Length over the cap is refused before any body is read; chunked or
        // close-delimited bodies are checked chunk by chunk in onRead.
        if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
            soup_message_headers_get_content_length(headers) > goffset(t->cap)) {
            t->tooLarge();
            return;
        }
        t->readMore();
    }

    void readMore()
    {
        // The body is read in chunks of at most 16 KiB, each chained from the previous onRead.
        g_input_stream_read_bytes_async(stream, 16 * 1024, G_PRIORITY_DEFAULT, own, &Transfer::onRead, this);
    }

    static void onRead(GObject* source, GAsyncResult* res, gpointer data)
    {
        auto* t = static_cast<Transfer*>(data);
        GError* error = nullptr;
        GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), res, &error);
        if (!bytes) {
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) t->timedOut = true;
            const QString why = QString::fromUtf8(error ? error->message : "read failed");
            g_clear_error(&error);
            t->finish(why);
            return;
        }
        gsize size = 0;
        const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // An empty read is end of stream: finish with an empty error reports success.
        if (size == 0) {
            g_bytes_unref(bytes);
            t->finish({});
            return;
        }
        // Checked before appending, so the body never exceeds the cap. Example: with a cap of
        // 100000, a body of 98304 bytes followed by a 16384-byte chunk is refused.
        if (t->reply.body.size() + qsizetype(size) > t->cap) {
            g_bytes_unref(bytes);
            t->tooLarge();
            return;
        }
        t->reply.body.append(p, static_cast<qsizetype>(size));
        g_bytes_unref(bytes);
        t->readMore();
    }
};

KVRRendererHTTPSession::KVRRendererHTTPSession(Limits limits, KVRRendererURLPolicy policy, int timeoutSeconds,
                                               const char* userAgent)
    : policy_(std::move(policy)), timeoutSeconds_(timeoutSeconds > 0 ? timeoutSeconds : 30)
{
    session_ = soup_session_new_with_options("max-conns", limits.maxConnections, "max-conns-per-host",
                                             limits.maxConnectionsPerHost, "timeout", guint(timeoutSeconds_),
                                             "user-agent", userAgent, nullptr);
    // Sets are on the local network: never through a proxy from the
    // environment or the desktop settings.
    soup_session_set_proxy_resolver(session_, nullptr);
    cancellable_ = g_cancellable_new();
}

KVRRendererHTTPSession::~KVRRendererHTTPSession()
{
    // Cancelling the parent first cancels every transfer's own cancellable through its handler, so
    // each completion runs as cancelled.
    g_cancellable_cancel(cancellable_);
    g_clear_object(&cancellable_);
    soup_session_abort(session_);
    g_clear_object(&session_);
}

void KVRRendererHTTPSession::setTimeoutSeconds(int seconds)
{
    if (seconds <= 0) return;
    // Transfers copy the deadline at send, so only later requests get the new deadline; the
    // libsoup session timeout changes at once.
    timeoutSeconds_ = seconds;
    soup_session_set_timeout(session_, guint(seconds));
}

void KVRRendererHTTPSession::cancelAll()
{
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    // A fresh cancellable keeps later requests from starting out cancelled. Transfers in flight
    // hold their own reference to the old one.
    cancellable_ = g_cancellable_new();
}

std::shared_ptr<KVRRendererHTTPSession::Pending> KVRRendererHTTPSession::send(Request r, std::function<void(Reply)> done)
{
    GCancellable* own = g_cancellable_new();
    auto pending = std::make_shared<Pending>(own);
    Reply refused;
    if (auto why = policy_.refusalFor(r.url)) refused.error = *why;
    SoupMessage* msg = refused.error.isEmpty() ? soup_message_new(r.method.constData(), r.url.toUtf8().constData())
                                               : nullptr;
    // soup_message_new returns null for a URL it cannot parse. A refused or unparsable URL
    // completes synchronously, before send returns, and the Pending then has nothing to cancel.
    if (!msg) {
        g_object_unref(own);
        if (refused.error.isEmpty()) refused.error = QStringLiteral("bad URL");
        done(std::move(refused));
        return pending;
    }
    soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* headers = soup_message_get_request_headers(msg);
    // A header given twice keeps the last value.
    for (const auto& [name, value] : r.headers) soup_message_headers_replace(headers, name.constData(), value.constData());
    // Only a null body is omitted; an empty, non-null body is still sent as a request body.
    if (!r.body.isNull()) {
        GBytes* bytes = g_bytes_new(r.body.constData(), static_cast<gsize>(r.body.size()));
        soup_message_set_request_body_from_bytes(msg, r.contentType.constData(), bytes);
        g_bytes_unref(bytes);
    }
    auto* t = new Transfer;
    t->message = msg;
    t->cap = r.cap;
    t->readFaults = r.readFaults;
    t->done = std::move(done);
    t->own = own;
    t->context = g_main_context_ref_thread_default();
    g_main_context_unref(t->context);  // the thread's own context outlives every request on it
    t->timeoutSeconds = timeoutSeconds_;
    t->parent = G_CANCELLABLE(g_object_ref(cancellable_));
    // Cancelling the session's cancellable cancels this request's own. The handler keeps its own
    // reference to own until it is disconnected. GLib runs the callback at once if the parent is
    // already cancelled.
    t->parentHandler = g_cancellable_connect(
        t->parent, G_CALLBACK(+[](GCancellable*, gpointer o) { g_cancellable_cancel(G_CANCELLABLE(o)); }),
        g_object_ref(t->own), g_object_unref);
    g_signal_connect(msg, "starting", G_CALLBACK(&Transfer::onGoingOut), t);
    g_signal_connect(msg, "network-event", G_CALLBACK(&Transfer::onNetworkEvent), t);
    // The request's own cancellable governs the send and every later read, so deadline, cancel()
    // and cancelAll all end it the same way.
    soup_session_send_async(session_, msg, G_PRIORITY_DEFAULT, t->own, &Transfer::onSent, t);
    return pending;
}
