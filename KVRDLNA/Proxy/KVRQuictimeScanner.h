#pragma once

#include "KVRDLNA/Proxy/KVRRedirectFollower.h"

// Looks at a QuickTime reply: a reference movie ("rmra" atom with a "url "
// data reference) points to the real media, which is then probed in turn;
// anything else is reported as the destination itself.
class KVRQuictimeScanner : public KVRRedirectFollower {
public:
    // Bytes of a reference URL read at most.
    static constexpr quint32 kMaxReferenceLength = 4096;

    using KVRRedirectFollower::KVRRedirectFollower;
    static std::shared_ptr<KVRQuictimeScanner> initWithURL(const QUrl& url);

    // The URL a reference movie's first bytes point to; none when they are
    // not one (or too short to hold one).
    static std::optional<QString> referenceURLInData(const QByteArray& data, bool* needMoreData = nullptr,
                                                     bool logSteps = false);

    std::shared_ptr<KVRRedirectFollower> follower() const { return follower_; }

protected:
    void handleResponse() override;
    void handleData(const QByteArray& data) override;
    void handleFinished() override;

private:
    void examine(bool complete);

    QByteArray firstBytes_;
    bool examined_ = false;
    std::shared_ptr<KVRRedirectFollower> follower_;
};
