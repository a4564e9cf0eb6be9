#include "KVRDLNA/renderer/upnp/KVRDescriptionFetchQueue.h"

#include <algorithm>
#include <tuple>
#include <utility>

KVRDescriptionFetchQueue::KVRDescriptionFetchQueue(Limits limits, Hooks hooks) : limits_(limits), hooks_(std::move(hooks))
{
    limits_.running = std::max(1, limits_.running);
    limits_.perHost = std::max(1, limits_.perHost);
    limits_.queued = std::max(1, limits_.queued);
    limits_.backlog = std::max(1, limits_.backlog);
}

bool KVRDescriptionFetchQueue::isRunning(Id id) const
{
    return std::any_of(running_.begin(), running_.end(), [&](const Job& j) { return j.id == id; });
}

void KVRDescriptionFetchQueue::push(std::vector<Job>& list, Job job)
{
    Host& h = hosts_[job.host];
    ++(&list == &running_ ? h.running : h.queued);
    list.push_back(std::move(job));
}

KVRDescriptionFetchQueue::Job KVRDescriptionFetchQueue::take(std::vector<Job>& list, std::vector<Job>::iterator it)
{
    Job job = std::move(*it);
    list.erase(it);
    Host& h = hosts_[job.host];
    --(&list == &running_ ? h.running : h.queued);
    return job;
}

int KVRDescriptionFetchQueue::wanted(const QString& host) const
{
    const auto it = hosts_.find(host);
    return it == hosts_.end() ? 0 : it->second.queued + it->second.running;
}

bool KVRDescriptionFetchQueue::flooding(const QString& host) const
{
    const auto it = hosts_.find(host);
    return it != hosts_.end() && it->second.inARow > limits_.backlog;
}

bool KVRDescriptionFetchQueue::mayStart(const Job& job) const
{
    const auto it = hosts_.find(job.host);
    if (it != hosts_.end() && it->second.running >= limits_.perHost) return false;
    return std::none_of(running_.begin(), running_.end(), [&](const Job& j) { return j.endpoint == job.endpoint; });
}

std::vector<KVRDescriptionFetchQueue::Job>::iterator KVRDescriptionFetchQueue::nextCandidate()
{
    // queued_ is in order of arrival: the first job seen of a host is its
    // oldest, and a strict comparison keeps the longest-waiting host among
    // equals.
    auto best = queued_.end();
    std::tuple<bool, bool, int> bestKey;
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
        if (!mayStart(*it)) continue;
        const std::tuple<bool, bool, int> key{flooding(it->host), it->kind == Kind::Guess, wanted(it->host)};
        if (best == queued_.end() || key < bestKey) {
            best = it;
            bestKey = key;
        }
    }
    return best;
}

void KVRDescriptionFetchQueue::settle(const QString& host, bool endedOnItsOwn)
{
    if (wanted(host) > 0) return;
    // A host whose jobs ended on their own starts afresh; one whose jobs
    // were given up stays flooding, unless too many hosts are kept.
    if (endedOnItsOwn || hosts_.size() > size_t(4 * limits_.queued)) hosts_.erase(host);
}

void KVRDescriptionFetchQueue::submit(Id id, const QString& host, const QString& endpoint, Kind kind)
{
    ++hosts_[host].inARow;
    push(queued_, Job{id, host, endpoint, kind, ++seq_});
    pump();
}

void KVRDescriptionFetchQueue::finished(Id id)
{
    const auto it = std::find_if(running_.begin(), running_.end(), [&](const Job& j) { return j.id == id; });
    if (it == running_.end()) return;
    const Job job = take(running_, it);
    settle(job.host, true);
    pump();
}

void KVRDescriptionFetchQueue::clear()
{
    std::vector<Job> waiting;
    waiting.swap(queued_);
    running_.clear();
    hosts_.clear();
    for (const auto& j : waiting)
        if (hooks_.drop) hooks_.drop(j.id);
}

void KVRDescriptionFetchQueue::pump()
{
    // A hook that calls back (a job that ends at once) only changes the
    // state; the outer loop looks again.
    if (pumping_) return;
    pumping_ = true;
    for (;;) {
        if (queued_.size() > size_t(limits_.queued)) {
            // The oldest job of the host with the most waiting goes (the
            // first such host to arrive among equals).
            int most = 0;
            QString greediest;
            for (const auto& j : queued_) {
                const int n = hosts_[j.host].queued;
                if (n > most) {
                    most = n;
                    greediest = j.host;
                }
            }
            const auto it =
                std::find_if(queued_.begin(), queued_.end(), [&](const Job& j) { return j.host == greediest; });
            const Job victim = take(queued_, it);
            settle(victim.host, false);
            if (hooks_.drop) hooks_.drop(victim.id);
            continue;
        }
        const auto candidate = nextCandidate();
        if (candidate == queued_.end()) break;
        if (running_.size() < size_t(limits_.running)) {
            Job job = take(queued_, candidate);
            job.seq = ++seq_;
            const Id id = job.id;
            push(running_, std::move(job));
            if (hooks_.start) hooks_.start(id);
            continue;
        }
        // No free slot: a sign of life of a host that is not flooding takes
        // one from the flooding host that wants the most (the longest-running
        // of its jobs among equals), else from the longest-running guess.
        if (flooding(candidate->host) || candidate->kind == Kind::Guess) break;
        auto taken = running_.end();
        int takenWanted = 0;
        for (auto r = running_.begin(); r != running_.end(); ++r) {
            if (!flooding(r->host)) continue;
            const int w = wanted(r->host);
            if (w > takenWanted) {
                taken = r;
                takenWanted = w;
            }
        }
        if (taken == running_.end())
            taken = std::find_if(running_.begin(), running_.end(), [](const Job& r) { return r.kind == Kind::Guess; });
        if (taken == running_.end()) break;
        const Job cancelled = take(running_, taken);
        settle(cancelled.host, false);
        if (hooks_.cancel) hooks_.cancel(cancelled.id);
    }
    pumping_ = false;
}
