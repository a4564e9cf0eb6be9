#pragma once

#include "KVRModel/MediaItems/KVRCodec.h"

#include <QString>
#include <QVariantMap>

#include <memory>

struct KVRDidlResource;
class KVRMediaItemResource;
using KVRMediaItemResourcePtr = std::shared_ptr<KVRMediaItemResource>;

// One alternative resource of a media item: a URI with its format
// description (protocolInfo fields, DLNA profile, codec triple).
class KVRMediaItemResource {
public:
    // Every string and the codec empty, every number 0, not an HLS relay.
    KVRMediaItemResource() = default;

    static KVRMediaItemResourcePtr create() { return std::make_shared<KVRMediaItemResource>(); }
    // Copy: every field but mimeType and formatID.
    static KVRMediaItemResourcePtr initWithMediaItemResource(const KVRMediaItemResource& other);
    // From a parsed DIDL-Lite resource; the URI is kept as it was read.
    static KVRMediaItemResourcePtr initWithDidlResource(const KVRDidlResource& resource);

    const QString& uri() const { return uri_; }
    // Stores the URI with every character that is not allowed in a URL
    // percent-escaped (UTF-8); escapes already present are kept.
    void setUri(const QString& uri) { uri_ = normalizedURI(uri); }
    // Stores the URI as it is.
    void setUriUnchanged(const QString& uri) { uri_ = uri; }
    static QString normalizedURI(const QString& uri);

    qint64 duration() const { return duration_; }
    void setDuration(qint64 v) { duration_ = v; }
    qint64 size() const { return size_; }
    qint64 resourceSize() const { return size_; }
    void setSize(qint64 v) { size_ = v; }
    const QString& protection() const { return protection_; }
    void setProtection(const QString& v) { protection_ = v; }
    qint64 bitrate() const { return bitrate_; }
    void setBitrate(qint64 v) { bitrate_ = v; }
    qint64 bitsPerSample() const { return bitsPerSample_; }
    void setBitsPerSample(qint64 v) { bitsPerSample_ = v; }
    qint64 sampleFrequency() const { return sampleFrequency_; }
    void setSampleFrequency(qint64 v) { sampleFrequency_ = v; }
    qint64 nbAudioChannels() const { return nbAudioChannels_; }
    void setNbAudioChannels(qint64 v) { nbAudioChannels_ = v; }
    const QString& resolution() const { return resolution_; }
    void setResolution(const QString& v) { resolution_ = v; }
    qint64 width() const { return width_; }
    void setWidth(qint64 v) { width_ = v; }
    qint64 height() const { return height_; }
    void setHeight(qint64 v) { height_ = v; }
    qint64 colorDepth() const { return colorDepth_; }
    void setColorDepth(qint64 v) { colorDepth_ = v; }
    const KVRCodec* codec() const { return codec_; }
    void setCodec(const KVRCodec* codec) { codec_ = codec; }
    // A server string becomes the interned codec (nullptr when invalid).
    void setCodec(const QString& serverString) { codec_ = KVRCodec::codecWithServerString(serverString); }
    const QString& mimeType() const { return mimeType_; }
    void setMimeType(const QString& v) { mimeType_ = v; }
    const QString& protocol() const { return protocol_; }
    void setProtocol(const QString& v) { protocol_ = v; }
    const QString& mask() const { return mask_; }
    void setMask(const QString& v) { mask_ = v; }
    const QString& contentType() const { return contentType_; }
    void setContentType(const QString& v) { contentType_ = v; }
    const QString& extra() const { return extra_; }
    void setExtra(const QString& v) { extra_ = v; }
    const QString& DLNA_PN() const { return dlnaPN_; }
    void setDLNA_PN(const QString& v) { dlnaPN_ = v; }
    quint64 formatID() const { return formatID_; }
    void setFormatID(quint64 v) { formatID_ = v; }
    bool isHLSProxy() const { return isHLSProxy_; }
    void setIsHLSProxy(bool v) { isHLSProxy_ = v; }

    // Keyed coding. Decoding goes through the setters (the URI is
    // normalised, the codec interned); formatID is not archived.
    QVariantMap encodeWithCoder() const;
    static KVRMediaItemResourcePtr initWithCoder(const QVariantMap& coder);

private:
    QString uri_;
    qint64 duration_ = 0;
    qint64 size_ = 0;
    QString protection_;
    qint64 bitrate_ = 0;
    qint64 bitsPerSample_ = 0;
    qint64 sampleFrequency_ = 0;
    qint64 nbAudioChannels_ = 0;
    QString resolution_;
    qint64 width_ = 0;
    qint64 height_ = 0;
    qint64 colorDepth_ = 0;
    const KVRCodec* codec_ = nullptr;
    QString mimeType_;
    QString protocol_;
    QString mask_;
    QString contentType_;
    QString extra_;
    QString dlnaPN_;
    quint64 formatID_ = 0;
    bool isHLSProxy_ = false;
};
