/*
 * Wraps the block for DeferredCallTrace under `entry`, then queues it onto the receiver's thread
 * through Qt's queued invocation.
 */
#include "platform/dispatch/QueuedCall.h"

#include "platform/dispatch/DeferredCallTrace.h"

#include <QMetaObject>
#include <QObject>

// The trace must be applied before invokeMethod takes the block, so that the queued block is the
// wrapped one.
void queueTracedCall(QObject* receiver, std::function<void()> block, const char* entry)
{
    DeferredCallTrace::apply(block, entry, receiver);
    QMetaObject::invokeMethod(receiver, std::move(block), Qt::QueuedConnection);
}
