#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

// Where the live stream's keyframes go. The encoder makes no periodic IDR
// picture: over HTTP every reader starts with the IDR made for its join and
// loses nothing after it, so a periodic keyframe serves nobody in steady
// state and only blurs a still screen (within the one-picture VBV an IDR
// gets the bytes of any other picture). A joining reader gets its IDR at once
// (the capture engine asks the encoder for it) and a few follow-ups in its
// first one and a half seconds: a player that probes a live stream before it
// decodes (Kodi probes about 0.5 s) passes the first IDR by and starts on
// the next one.
//
// A keyframe serves every reader: a follow-up is left out when a keyframe
// for anyone came at most kSharedWithinNs before it was due, so readers that
// join close together (a probe GET then the real GET, a reconnect) share
// their follow-ups instead of adding theirs up, and follow-ups come at most
// once per kSharedWithinNs whatever the number of readers. A reader that
// leaves takes its follow-ups with it; one that stays gets them all and then
// no keyframe until the next join.
//
// Times are the engine's clock (nanoseconds), so tests run it on a fake one.
// Threads: join() and leave() run on the readers' HTTP connection threads,
// keyframeDue() on the video queue before each picture is encoded, clear()
// on the thread that stops the session; one mutex guards everything, held
// only for the bookkeeping.
class KeyframeSchedule {
public:
    // Follow-ups, in nanoseconds after the reader's first picture.
    // Kodi's probe ends 0.6 to 0.7 s after its GET on a busy machine; one
    // every 0.2 s from then on lets a longer probe wait at most 0.2 s more.
    static constexpr std::array<uint64_t, 5> kFollowUpsNs = {600'000'000, 800'000'000, 1'000'000'000,
                                                            1'200'000'000, 1'400'000'000};
    // Less than the gap between two follow-ups, less a picture period.
    static constexpr uint64_t kSharedWithinNs = 150'000'000;
    // Readers whose follow-ups are kept; the oldest go first.
    static constexpr size_t kMaxReaders = 16;

    // A reader joined: the next picture is its IDR picture (the caller asks
    // the encoder for it) and its follow-ups count from that picture. A
    // reader that joins again starts its follow-ups afresh.
    void join(uint64_t readerID);
    // The reader left: none of its follow-ups is forced any more.
    void leave(uint64_t readerID);
    // Called for every picture before it is encoded, with the time it is
    // captured at: whether it should be an IDR picture for a follow-up.
    // Follow-ups that fell due meanwhile (no picture was captured during an
    // acceleration window) are settled together by one IDR picture.
    bool keyframeDue(uint64_t now);
    // Forgets every reader (the session ended).
    void clear();

    // Readers with follow-ups still to come.
    size_t pendingReaders();

private:
    struct Reader {
        uint64_t id = 0;
        bool started = false;  // its first picture was captured
        uint64_t firstPicture = 0;
        size_t next = 0;  // index of its next follow-up
    };

    std::mutex mutex_;
    std::deque<Reader> readers_;
    uint64_t lastKeyframe_ = 0;
    bool anyKeyframe_ = false;
};
