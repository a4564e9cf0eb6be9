#include "KVRDLNA/HLSClient/KVRLiveReaderSlot.h"

uint64_t KVRLiveReaderSlot::takeOver(Waker waker)
{
    Waker previous;
    uint64_t ticket;
    {
        std::lock_guard l(mutex_);
        if (closed_) return 0;
        previous = std::move(waker_);
        waker_ = std::move(waker);
        ticket = ++current_;
        occupied_ = true;
        // What the reader before took out of the source and did not take
        // from here is the middle of its stream, not the start of this one.
        pending_.reset();
    }
    if (previous) previous();
    return ticket;
}

bool KVRLiveReaderSlot::isCurrent(uint64_t ticket) const
{
    std::lock_guard l(mutex_);
    return occupied_ && current_ == ticket;
}

void KVRLiveReaderSlot::leave(uint64_t ticket)
{
    std::lock_guard l(mutex_);
    if (current_ != ticket) return;
    occupied_ = false;
    waker_ = nullptr;
}

KVRLiveReaderSlot::Take KVRLiveReaderSlot::take(uint64_t ticket, std::optional<QByteArray>& block)
{
    std::lock_guard l(mutex_);
    if (!occupied_ || current_ != ticket) return Take::Replaced;
    if (pending_) {
        block = std::move(pending_);
        pending_.reset();
        return Take::Data;
    }
    if (readOut_) return Take::Wait;
    readOut_ = true;
    readOwner_ = ticket;
    return Take::StartRead;
}

bool KVRLiveReaderSlot::startReadIfIdle(uint64_t ticket)
{
    std::lock_guard l(mutex_);
    if (!occupied_ || current_ != ticket || pending_ || readOut_) return false;
    readOut_ = true;
    readOwner_ = ticket;
    return true;
}

void KVRLiveReaderSlot::deliver(const QByteArray& block)
{
    Waker waker;
    {
        std::lock_guard l(mutex_);
        readOut_ = false;
        if (occupied_ && readOwner_ == current_) {
            // A block not yet taken is never overwritten: only one request
            // is out at a time, so a second block cannot arrive before the
            // first was taken. Append all the same rather than lose data.
            if (pending_) pending_->append(block);
            else pending_ = block;
        }
        // Otherwise the reader that asked was replaced: its data is dropped
        // and the current reader, woken, makes its own request.
        waker = waker_;
    }
    if (waker) waker();
}

void KVRLiveReaderSlot::cancelRead()
{
    std::lock_guard l(mutex_);
    readOut_ = false;
}

void KVRLiveReaderSlot::endReader()
{
    Waker waker;
    {
        std::lock_guard l(mutex_);
        ++current_;
        occupied_ = false;
        closed_ = true;
        waker = std::move(waker_);
        waker_ = nullptr;
    }
    if (waker) waker();
}

bool KVRLiveReaderSlot::isClosed() const
{
    std::lock_guard l(mutex_);
    return closed_;
}
