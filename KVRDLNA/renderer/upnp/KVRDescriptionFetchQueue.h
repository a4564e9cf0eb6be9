#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

// Decides which inspections of sets (description and service fetches of a
// set not listed yet, and the port scanner's description fetches) run and
// when, so that whatever the network announces, discovery stays bounded and
// a set that announces itself is reached at once:
//
// - at most `running` jobs at once, never two for one endpoint (host and
//   port) and at most `perHost` for one host (so that a port that never
//   answers does not hold up the other sets of its host);
// - the jobs waiting are bounded (`queued` in all); when one more comes, the
//   oldest job of the host with the most waiting is dropped;
// - a host is flooding once more than `backlog` of its jobs came in a row,
//   without a moment with none of its jobs left after one ended on its own
//   (a television announces one root device, or a few; a flood hundreds);
// - a job is a guess (a set remembered from earlier, which may be off) or
//   follows a sign of life (an SSDP answer or announcement, an open port);
// - a free slot goes to a host that is not flooding before one that is,
//   then to a sign of life before a guess, then to the host that wants the
//   fewest jobs (waiting and running), the longest-waiting first among
//   equals;
// - when a sign of life of a host that is not flooding waits and no slot is
//   free, a running job is cancelled (it is forgotten; a set that is really
//   there answers the next search) and the slot goes to the one waiting:
//   the job of the flooding host that wants the most, else the
//   longest-running guess. Flooding hosts never take slots from each other,
//   nor do guesses.
//
// Pure bookkeeping: the owner runs the jobs and says when each ends. Hooks
// are called from inside submit() and finished() (after the state changed)
// and may call finished() again; all calls come from one thread.
class KVRDescriptionFetchQueue {
public:
    using Id = uint64_t;

    struct Limits {
        int running = 4;
        int perHost = 2;
        int queued = 64;
        int backlog = 4;
    };
    struct Hooks {
        std::function<void(Id)> start;   // run the job now
        std::function<void(Id)> cancel;  // stop a running job: its slot is taken, the job forgotten
        std::function<void(Id)> drop;    // a waiting job forgotten without having run
    };

    KVRDescriptionFetchQueue(Limits limits, Hooks hooks);

    enum class Kind { SignOfLife, Guess };

    // Queues a job for the endpoint ("host:port") of the host (the id is the
    // owner's, unique); it may start at once.
    void submit(Id id, const QString& host, const QString& endpoint, Kind kind = Kind::SignOfLife);
    // A started job ended; an id that is not running is ignored.
    void finished(Id id);
    // Forgets every job: those waiting are dropped (drop hook), those running
    // are forgotten without a hook (the owner stops them itself).
    void clear();

    size_t runningCount() const { return running_.size(); }
    size_t queuedCount() const { return queued_.size(); }
    bool isRunning(Id id) const;
    const Limits& limits() const { return limits_; }

private:
    struct Job {
        Id id = 0;
        QString host;
        QString endpoint;
        Kind kind = Kind::SignOfLife;
        uint64_t seq = 0;  // order of arrival (running: of start)
    };

    // What the queue knows of one host, kept as jobs come and go.
    struct Host {
        int queued = 0;
        int running = 0;
        int inARow = 0;  // jobs in a row (see flooding)
    };

    void pump();
    void push(std::vector<Job>& list, Job job);
    Job take(std::vector<Job>& list, std::vector<Job>::iterator it);
    void settle(const QString& host, bool endedOnItsOwn);
    int wanted(const QString& host) const;
    bool flooding(const QString& host) const;
    bool mayStart(const Job& job) const;
    // The waiting job that would run next; queued_.end() when none may.
    std::vector<Job>::iterator nextCandidate();

    Limits limits_;
    Hooks hooks_;
    std::vector<Job> queued_;   // in order of arrival
    std::vector<Job> running_;  // in order of start
    std::map<QString, Host> hosts_;
    uint64_t seq_ = 0;
    bool pumping_ = false;
};
