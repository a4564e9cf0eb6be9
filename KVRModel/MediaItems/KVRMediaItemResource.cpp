/*
 * Holds the description of one resource of a media item and converts it. normalizedURI
 * percent-escapes a URI byte by byte over its UTF-8 form. Two factories build a resource from
 * another one or from a parsed DIDL-Lite resource. encodeWithCoder and initWithCoder round-trip
 * the fields through a QVariantMap; decoding goes through the setters, so a decoded URI is
 * normalised even if the archived one was not.
 */
#include "KVRModel/MediaItems/KVRMediaItemResource.h"

#include "KVRModel/MediaItems/KVRDidlObject.h"
#include "platform/settings/Defaults.h"

namespace {

bool isHex(char c)
{
    // Both letter cases count, so "%2f" and "%2F" are both kept as escapes.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters that may stand in a URL as they are: unreserved and reserved
// characters of RFC 3986.
bool isAllowedInURL(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // '%' is not listed, so a '%' that does not start a valid escape becomes "%25".
    switch (c) {
    case '-': case '.': case '_': case '~':
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}

QString stringOrNull(const QVariantMap& coder, const char* key)
{
    // An absent key gives a null QString, distinct from an archived empty string, so decoding
    // mirrors putString.
    const auto it = coder.constFind(QLatin1String(key));
    return it == coder.constEnd() ? QString() : it.value().toString();
}

qint64 integer(const QVariantMap& coder, const char* key)
{
    // A missing key or a value that does not convert reads as 0.
    return coder.value(QLatin1String(key)).toLongLong();
}

void putString(QVariantMap& coder, const char* key, const QString& value)
{
    // An absent string is not archived.
    if (!value.isNull())
        coder.insert(QLatin1String(key), value);
}

}  // namespace

QString KVRMediaItemResource::normalizedURI(const QString& uri)
{
    // A null input stays null rather than becoming empty.
    if (uri.isNull())
        return QString();
    // Works on UTF-8 bytes, so one non-ASCII character becomes several escapes: "é" (bytes C3 A9)
    // becomes "%C3%A9".
    const QByteArray in = uri.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    static const char kHex[] = "0123456789ABCDEF";
    for (qsizetype i = 0; i < in.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(in.at(i));
        // Both hex digits must lie inside the string: "a b%20" becomes "a%20b%20", while "x%2"
        // becomes "x%252".
        if (c == '%' && i + 2 < in.size() && isHex(in.at(i + 1)) && isHex(in.at(i + 2))) {
            // A valid escape keeps its meaning ("%26" stays data, not a separator).
            out.append(in.mid(i, 3));
            // Skips the two digits; the loop's increment passes the last one.
            i += 2;
        } else if (isAllowedInURL(c)) {
            out.append(char(c));
        } else {
            out.append('%');
            out.append(kHex[c >> 4]);
            out.append(kHex[c & 0xF]);
        }
    }
    // The output is plain ASCII, so reading it as Latin-1 is exact.
    return QString::fromLatin1(out);
}

KVRMediaItemResourcePtr KVRMediaItemResource::initWithMediaItemResource(const KVRMediaItemResource& other)
{
    auto r = create();
    // The URI is copied as stored, without normalising it again.
    r->uri_ = other.uri_;
    r->duration_ = other.duration_;
    r->size_ = other.size_;
    r->protection_ = other.protection_;
    r->bitrate_ = other.bitrate_;
    r->bitsPerSample_ = other.bitsPerSample_;
    r->sampleFrequency_ = other.sampleFrequency_;
    r->nbAudioChannels_ = other.nbAudioChannels_;
    r->resolution_ = other.resolution_;
    r->width_ = other.width_;
    r->height_ = other.height_;
    r->colorDepth_ = other.colorDepth_;
    r->isHLSProxy_ = other.isHLSProxy_;
    r->setCodec(other.codec_);
    r->protocol_ = other.protocol_;
    r->mask_ = other.mask_;
    r->contentType_ = other.contentType_;
    r->extra_ = other.extra_;
    r->dlnaPN_ = other.dlnaPN_;
    return r;
}

KVRMediaItemResourcePtr KVRMediaItemResource::initWithDidlResource(const KVRDidlResource& resource)
{
    auto r = create();
    r->uri_ = resource.uri;
    r->duration_ = qMax<qint64>(resource.duration, 0);  // unknown reads as 0
    // A negative size is clamped to 0 as well.
    r->size_ = qMax<qint64>(resource.size, 0);
    r->protection_ = resource.protection;
    r->bitrate_ = resource.bitrate;
    r->bitsPerSample_ = resource.bitsPerSample;
    r->sampleFrequency_ = resource.sampleFrequency;
    r->nbAudioChannels_ = resource.nbAudioChannels;
    r->resolution_ = resource.resolution;
    // Width and height are not read here and stay 0; mimeType stays empty.
    r->colorDepth_ = resource.colorDepth;
    r->protocol_ = resource.protocolInfo.protocol();
    r->mask_ = resource.protocolInfo.mask();
    r->contentType_ = resource.protocolInfo.contentType();
    r->extra_ = resource.protocolInfo.extra();
    r->dlnaPN_ = resource.protocolInfo.dlnaPN();
    // A resource built from DIDL gets the unknown codec, not a null one.
    r->codec_ = KVRCodec::unknownCodec();
    return r;
}

QVariantMap KVRMediaItemResource::encodeWithCoder() const
{
    QVariantMap c;
    // Numbers are always archived, strings only when not null, the codec only when set. Key
    // spellings must match initWithCoder exactly; changing one loses that field in existing
    // archives.
    putString(c, "uriKey", uri_);
    c.insert("durationKey", duration_);
    c.insert("sizeKey", size_);
    putString(c, "protectionKey", protection_);
    c.insert("bitrateKey", bitrate_);
    c.insert("_bitsPerSampleKey", bitsPerSample_);
    c.insert("sampleFrequencyKey", sampleFrequency_);
    c.insert("nbAudioChannelsKey", nbAudioChannels_);
    putString(c, "resolutionKey", resolution_);
    c.insert("widthKey", width_);
    c.insert("heightKey", height_);
    c.insert("colorDepthKey", colorDepth_);
    c.insert("isHLSProxyKey", isHLSProxy_);
    if (codec_)
        c.insert("codecKey", codec_->encodeWithCoder());
    putString(c, "mimeTypeKey", mimeType_);
    putString(c, "protocolKey", protocol_);
    putString(c, "maskKey", mask_);
    putString(c, "contentTypehKey", contentType_);
    putString(c, "extraKey", extra_);
    putString(c, "DLNA_PNKey", dlnaPN_);
    return c;
}

KVRMediaItemResourcePtr KVRMediaItemResource::initWithCoder(const QVariantMap& c)
{
    auto r = create();
    // setUri normalises the archived URI, so a resource whose URI was stored unchanged can decode
    // to a different URI.
    r->setUri(stringOrNull(c, "uriKey"));
    r->setDuration(integer(c, "durationKey"));
    r->setSize(integer(c, "sizeKey"));
    r->setProtection(stringOrNull(c, "protectionKey"));
    r->setBitrate(integer(c, "bitrateKey"));
    r->setBitsPerSample(integer(c, "_bitsPerSampleKey"));
    r->setSampleFrequency(integer(c, "sampleFrequencyKey"));
    r->setNbAudioChannels(integer(c, "nbAudioChannelsKey"));
    r->setResolution(stringOrNull(c, "resolutionKey"));
    r->setWidth(integer(c, "widthKey"));
    r->setHeight(integer(c, "heightKey"));
    r->setColorDepth(integer(c, "colorDepthKey"));
    r->setIsHLSProxy(Defaults::toBool(c.value("isHLSProxyKey")));
    // Without the key the codec stays null rather than becoming the unknown codec.
    if (c.contains("codecKey"))
        r->setCodec(KVRCodec::decodeWithCoder(c.value("codecKey").toString()));
    r->setMimeType(stringOrNull(c, "mimeTypeKey"));
    r->setProtocol(stringOrNull(c, "protocolKey"));
    r->setMask(stringOrNull(c, "maskKey"));
    r->setContentType(stringOrNull(c, "contentTypehKey"));
    r->setExtra(stringOrNull(c, "extraKey"));
    r->setDLNA_PN(stringOrNull(c, "DLNA_PNKey"));
    return r;
}
