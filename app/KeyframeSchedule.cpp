/*
 * Keeps the joined readers and decides, picture by picture, whether a follow-up keyframe is due.
 * join and leave edit the deque under the mutex; keyframeDue stamps each new reader with its first
 * picture's time, walks each reader's follow-ups that fell due, and drops readers with none left;
 * clear resets everything.
 */
#include "app/KeyframeSchedule.h"

#include <algorithm>

void KeyframeSchedule::join(uint64_t readerID)
{
    std::lock_guard lock(mutex_);
    // A reader already listed is removed first, so a repeat join restarts its follow-ups; at
    // kMaxReaders the oldest is dropped.
    std::erase_if(readers_, [&](const Reader& r) { return r.id == readerID; });
    if (readers_.size() >= kMaxReaders) readers_.pop_front();
    readers_.push_back(Reader{readerID});
}

void KeyframeSchedule::leave(uint64_t readerID)
{
    std::lock_guard lock(mutex_);
    std::erase_if(readers_, [&](const Reader& r) { return r.id == readerID; });
}

bool KeyframeSchedule::keyframeDue(uint64_t now)
{
    std::lock_guard lock(mutex_);
    for (Reader& r : readers_) {
        if (r.started) continue;
        // This picture is the reader's IDR picture; it serves the follow-ups
        // of earlier readers too.
        r.started = true;
        r.firstPicture = now;
        lastKeyframe_ = now;
        anyKeyframe_ = true;
    }
    bool due = false;
    for (Reader& r : readers_) {
        // Example: a reader started at 0 s; at 0.6 s its first follow-up falls due, and since the
        // last keyframe was at 0, 0 + 0.15 s < 0.6 s makes this picture an IDR picture.
        while (r.next < kFollowUpsNs.size() && r.firstPicture + kFollowUpsNs[r.next] <= now) {
            const uint64_t dueAt = r.firstPicture + kFollowUpsNs[r.next];
            // Served by a keyframe at most kSharedWithinNs before it fell due,
            // or by one since.
            if (!anyKeyframe_ || lastKeyframe_ + kSharedWithinNs < dueAt) due = true;
            ++r.next;
        }
    }
    std::erase_if(readers_, [](const Reader& r) { return r.next >= kFollowUpsNs.size(); });
    if (due) {
        lastKeyframe_ = now;
        anyKeyframe_ = true;
    }
    return due;
}

void KeyframeSchedule::clear()
{
    std::lock_guard lock(mutex_);
    readers_.clear();
    lastKeyframe_ = 0;
    anyKeyframe_ = false;
}

size_t KeyframeSchedule::pendingReaders()
{
    std::lock_guard lock(mutex_);
    return readers_.size();
}
