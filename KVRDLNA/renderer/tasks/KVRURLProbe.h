#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

// What the playback task learns by probing a media URL before it hands it
// to a television: the URL after redirections, the server's content type and
// its DLNA content features.
struct KVRURLProbeResult {
    QUrl destinationURL;
    QString contentType;                         // empty when unknown
    std::optional<QString> dlnaContentFeatures;  // the server's contentFeatures.dlna.org
    bool probed = true;                          // false: nothing was asked, the URL is used as given
};

// Why a probe failed: the error's text, and whether it was refused because
// a URL of it (the first or a redirection) points at this machine, which
// the SDK never fetches from.
struct KVRURLProbeFailure {
    KVRURLProbeFailure(const QString& text = QString(), bool thisMachine = false)
        : text(text), thisMachine(thisMachine)
    {
    }
    QString text;
    bool thisMachine = false;
};

// One probe of one URL. The URL prober installs its factory; without one
// every URL answers "not probed" at once and is played as given.
class KVRURLProbe {
public:
    using Found = std::function<void(const KVRURLProbeResult& result)>;
    using Failed = std::function<void(const KVRURLProbeFailure& failure)>;
    using Factory = std::function<std::shared_ptr<KVRURLProbe>(const QUrl& url)>;

    virtual ~KVRURLProbe() = default;

    // Starts the probe. Exactly one of the two is called afterwards, on any
    // thread (possibly before resolve returns).
    virtual void resolve(Found found, Failed failed) = 0;
    // The caller no longer wants an answer.
    virtual void cancel() {}

    static void setFactory(Factory factory);
    static std::shared_ptr<KVRURLProbe> create(const QUrl& url);
};
