#pragma once

#include <functional>

class QObject;

// Queues the block to run on the receiver's thread (Qt::QueuedConnection),
// handing it to DeferredCallTrace first as `entry`: the hops between threads
// that the layers above make themselves (onto and off the SDK network
// thread, back to a caller's thread) are traced like MainThread's.
void queueTracedCall(QObject* receiver, std::function<void()> block, const char* entry);
