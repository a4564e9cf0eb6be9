#pragma once

#include "KVRDLNA/renderer/tasks/KVRURLProbe.h"

#include <memory>
#include <mutex>

class KVRRedirectFollower;

// The playback task's URL probe over the proxy library's redirect follower
// (redirections hop by hop, content type, DLNA content features, QuickTime
// reference movies). The service manager installs it as the probe factory.
class KVRRedirectURLProbe final : public KVRURLProbe {
public:
    explicit KVRRedirectURLProbe(const QUrl& url);
    ~KVRRedirectURLProbe() override;

    void resolve(Found found, Failed failed) override;
    void cancel() override;

    static std::shared_ptr<KVRURLProbe> create(const QUrl& url);

private:
    struct Receiver;

    QUrl url_;
    std::mutex mutex_;
    std::shared_ptr<Receiver> receiver_;
    std::shared_ptr<KVRRedirectFollower> follower_;
};
