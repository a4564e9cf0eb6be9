#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What a resource or a television plays: a triple of integer codes (video
// codec, audio codec, container) written as the "server string", three
// decimal integers joined by "/". Every distinct server string has exactly
// one codec for the life of the process, so codecs compare by identity and
// serve as keys; two strings with the same numbers written differently
// ("1/2/3", "01/2/3") are two codecs. "0/0/0" is the unknown codec.
//
// Codecs are never freed; hand them around as `const KVRCodec*`.
class KVRCodec {
public:
    // The interned codec for the string, or nullptr when it is not a valid
    // triple (the parse error is logged and nothing is interned).
    static const KVRCodec* codecWithServerString(const QString& serverString);
    // The codecs of the valid strings, in order; invalid strings are left out.
    static QList<const KVRCodec*> codecsArrayWithArray(const QStringList& serverStrings);
    static QStringList codecStringsArrayWithCodecArray(const QList<const KVRCodec*>& codecs);
    // The interned "0/0/0".
    static const KVRCodec* unknownCodec();

    quint64 hash() const { return hash_; }
    const QString& serverString() const { return serverString_; }
    qint64 videoCodec() const { return videoCodec_; }
    qint64 audioCodec() const { return audioCodec_; }
    qint64 container() const { return container_; }
    QString description() const { return serverString_; }

    // Against a string: compares the server string (and logs, since callers
    // should hold codecs, not strings). Against a codec: identity.
    bool isEqual(const QString& string) const;
    bool isEqual(const KVRCodec* other) const { return this == other; }

    // Keyed coding: a codec is stored as its server string; decoding answers
    // the interned codec for that string (never a second instance).
    QString encodeWithCoder() const { return serverString_; }
    static const KVRCodec* decodeWithCoder(const QString& stored) { return codecWithServerString(stored); }

    KVRCodec(const KVRCodec&) = delete;
    KVRCodec& operator=(const KVRCodec&) = delete;

private:
    KVRCodec(const QString& serverString, qint64 video, qint64 audio, qint64 container);

    quint64 hash_;
    QString serverString_;
    qint64 videoCodec_;
    qint64 audioCodec_;
    qint64 container_;
};
