#include "KVRDLNA/renderer/upnp/KVRInspectionQueue.h"

#include <algorithm>
#include <tuple>
#include <utility>

KVRInspectionQueue::KVRInspectionQueue(Limits limits, Hooks hooks) : limits_(limits), hooks_(std::move(hooks))
{
    limits_.running = std::max(1, limits_.running);
    limits_.perHost = std::max(1, limits_.perHost);
    limits_.queued = std::max(1, limits_.queued);
    limits_.backlog = std::max(1, limits_.backlog);
}

bool KVRInspectionQueue::isRunning(Id id) const
{
    return std::any_of(running_.begin(), running_.end(), [&](const Job& j) { return j.id == id; });
}

int KVRInspectionQueue::runningFor(const QString& host) const
{
    return int(std::count_if(running_.begin(), running_.end(), [&](const Job& j) { return j.host == host; }));
}

bool KVRInspectionQueue::mayStart(const Job& job) const
{
    if (runningFor(job.host) >= limits_.perHost) return false;
    return std::none_of(running_.begin(), running_.end(), [&](const Job& j) { return j.endpoint == job.endpoint; });
}

int KVRInspectionQueue::wanted(const QString& host) const
{
    int n = runningFor(host);
    for (const auto& j : queued_)
        if (j.host == host) ++n;
    return n;
}

bool KVRInspectionQueue::flooding(const QString& host) const
{
    const auto it = inARow_.find(host);
    return it != inARow_.end() && it->second > limits_.backlog;
}

const KVRInspectionQueue::Job* KVRInspectionQueue::nextCandidate() const
{
    // queued_ is in order of arrival: the first job seen of a host is its
    // oldest, and a strict comparison keeps the longest-waiting host among
    // equals.
    const Job* best = nullptr;
    std::tuple<bool, bool, int> bestKey;
    for (const auto& j : queued_) {
        if (!mayStart(j)) continue;
        const std::tuple<bool, bool, int> key{flooding(j.host), j.kind == Kind::Guess, wanted(j.host)};
        if (!best || key < bestKey) {
            best = &j;
            bestKey = key;
        }
    }
    return best;
}

void KVRInspectionQueue::settle(const QString& host, bool endedOnItsOwn)
{
    if (wanted(host) > 0) return;
    // A host whose jobs ended on their own starts afresh; one whose jobs
    // were given up stays flooding, unless too many hosts are kept.
    if (endedOnItsOwn || inARow_.size() > size_t(4 * limits_.queued)) inARow_.erase(host);
}

void KVRInspectionQueue::submit(Id id, const QString& host, const QString& endpoint, Kind kind)
{
    ++inARow_[host];
    queued_.push_back(Job{id, host, endpoint, kind, ++seq_});
    pump();
}

void KVRInspectionQueue::finished(Id id)
{
    const auto it = std::find_if(running_.begin(), running_.end(), [&](const Job& j) { return j.id == id; });
    if (it == running_.end()) return;
    const QString host = it->host;
    running_.erase(it);
    settle(host, true);
    pump();
}

void KVRInspectionQueue::clear()
{
    std::vector<Job> waiting;
    waiting.swap(queued_);
    running_.clear();
    inARow_.clear();
    for (const auto& j : waiting)
        if (hooks_.drop) hooks_.drop(j.id);
}

void KVRInspectionQueue::pump()
{
    // A hook that calls back (a job that ends at once) only changes the
    // state; the outer loop looks again.
    if (pumping_) return;
    pumping_ = true;
    for (;;) {
        if (queued_.size() > size_t(limits_.queued)) {
            // The oldest job of the host with the most waiting goes.
            std::map<QString, int> waiting;
            for (const auto& j : queued_) ++waiting[j.host];
            QString greediest;
            int most = 0;
            for (const auto& j : queued_) {
                if (waiting[j.host] > most) {
                    most = waiting[j.host];
                    greediest = j.host;
                }
            }
            const auto it = std::find_if(queued_.begin(), queued_.end(), [&](const Job& j) { return j.host == greediest; });
            const Id victim = it->id;
            queued_.erase(it);
            settle(greediest, false);
            if (hooks_.drop) hooks_.drop(victim);
            continue;
        }
        const Job* candidate = nextCandidate();
        if (!candidate) break;
        if (running_.size() < size_t(limits_.running)) {
            Job job = *candidate;
            queued_.erase(queued_.begin() + (candidate - queued_.data()));
            job.seq = ++seq_;
            running_.push_back(job);
            if (hooks_.start) hooks_.start(job.id);
            continue;
        }
        // No free slot: a sign of life of a host that is not flooding takes
        // one from the flooding host that wants the most (the longest-running
        // of its jobs among equals), else from the longest-running guess.
        if (flooding(candidate->host) || candidate->kind == Kind::Guess) break;
        const Job* taken = nullptr;
        int takenWanted = 0;
        for (const auto& r : running_) {
            if (!flooding(r.host)) continue;
            const int w = wanted(r.host);
            if (w > takenWanted) {
                taken = &r;
                takenWanted = w;
            }
        }
        if (!taken) {
            const auto guess =
                std::find_if(running_.begin(), running_.end(), [](const Job& r) { return r.kind == Kind::Guess; });
            if (guess != running_.end()) taken = &*guess;
        }
        if (!taken) break;
        const Job cancelled = *taken;
        running_.erase(running_.begin() + (taken - running_.data()));
        settle(cancelled.host, false);
        if (hooks_.cancel) hooks_.cancel(cancelled.id);
    }
    pumping_ = false;
}
