#pragma once

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

// The one live reader a client context serves. Two readers of the same live
// source would split its data between two televisions' buffers, so a new
// reader takes the slot over and the one before it ends. Only one request to
// the source is out at a time. Data belongs to the reader whose request
// brought it: the source continues that reader's stream (the host tells
// readers apart), so a block that arrives for a reader that was replaced
// meanwhile, or waits untaken when it is replaced, is dropped, and the new
// reader's own first request starts its stream afresh.
class KVRLiveReaderSlot {
public:
    using Waker = std::function<void()>;

    // Makes the caller the current reader; the previous one is woken so that
    // it sees it was replaced. Returns the new reader's ticket, or 0 once the
    // slot was closed (nobody reads a closed context any more).
    uint64_t takeOver(Waker waker);
    bool isCurrent(uint64_t ticket) const;
    // Ends the current reader, if any, and closes the slot (its context
    // closed): later take-overs are refused.
    void endReader();
    bool isClosed() const;
    // Leaves the slot when the reader is still the current one.
    void leave(uint64_t ticket);

    enum class Take { Data, Wait, StartRead, Replaced };
    // For the reader with the ticket: a delivered block (Data, in `block`),
    // nothing yet with a request out (Wait), nothing and no request out: the
    // caller is to start one now (StartRead, the request counts as out), or
    // the reader was replaced.
    Take take(uint64_t ticket, std::optional<QByteArray>& block);
    // For the reader with the ticket, ahead of its next take: true when no
    // request is out and no block waits, and the caller is to start one now
    // (it then counts as out). A waiting block stays for the next take.
    bool startReadIfIdle(uint64_t ticket);
    // The source answered the request that is out; wakes the current reader.
    // The block is kept for the reader that made the request, or dropped
    // when that reader is no longer the current one.
    void deliver(const QByteArray& block);
    // The request could not be made (no source): none is out any more.
    void cancelRead();

private:
    mutable std::mutex mutex_;
    uint64_t current_ = 0;
    bool occupied_ = false;
    bool closed_ = false;
    bool readOut_ = false;
    uint64_t readOwner_ = 0;  // ticket of the reader whose request is out
    std::optional<QByteArray> pending_;
    Waker waker_;
};
