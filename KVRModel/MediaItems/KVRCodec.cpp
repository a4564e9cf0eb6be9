/*
 * Interns codecs by server string in a process-wide table guarded by one mutex. A lookup returns
 * the stored codec; on a miss the string is split on "/", its parts are scanned into three
 * integers outside the lock, and a new codec is inserted unless another thread stored one first.
 * The list helpers map strings to codecs and back, dropping invalid strings and null codecs.
 */
#include "KVRModel/MediaItems/KVRCodec.h"

#include "KVRCommon/KVRLog.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <limits>

namespace {

struct InternTable {
    QMutex mutex;
    QHash<QString, const KVRCodec*> codecs;
};

InternTable& internTable()
{
    // Codecs live until the process ends, so the table is never destroyed.
    static InternTable* table = new InternTable;
    return *table;
}

// Reads an integer the way a scanner does: leading white space and a sign
// allowed, trailing characters ignored. Nothing when no digit follows.
std::optional<qint64> scanInteger(const QString& part)
{
    qsizetype i = 0;
    const qsizetype n = part.size();
    while (i < n && part.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < n && (part.at(i) == u'-' || part.at(i) == u'+')) {
        negative = part.at(i) == u'-';
        ++i;
    }
    if (i >= n || part.at(i) < u'0' || part.at(i) > u'9')
        return std::nullopt;
    // Out-of-range numbers stop at the largest value, as a scanner would.
    quint64 magnitude = 0;
    // A negative number may reach one past the qint64 maximum, because that is the magnitude of
    // the minimum; "-9223372036854775808" scans to exactly the minimum.
    const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1
                                   : quint64(std::numeric_limits<qint64>::max());
    for (; i < n && part.at(i) >= u'0' && part.at(i) <= u'9'; ++i) {
        const quint64 digit = quint64(part.at(i).unicode() - u'0');
        // This test runs before multiplying, so the unsigned magnitude never wraps. Once it is
        // clamped, every later digit keeps it at limit, because (limit - digit) / 10 is below
        // limit.
        if (magnitude > (limit - digit) / 10)
            magnitude = limit;
        else
            magnitude = magnitude * 10 + digit;
    }
    if (negative)
        return magnitude == limit ? std::numeric_limits<qint64>::min() : -qint64(magnitude);
    return qint64(magnitude);
}

}  // namespace

KVRCodec::KVRCodec(const QString& serverString, qint64 video, qint64 audio, qint64 container)
    : hash_(quint64(qHash(serverString, 0))),
      serverString_(serverString),
      videoCodec_(video),
      audioCodec_(audio),
      container_(container)
{
}

const KVRCodec* KVRCodec::codecWithServerString(const QString& serverString)
{
    InternTable& table = internTable();
    {
        QMutexLocker lock(&table.mutex);
        if (const KVRCodec* codec = table.codecs.value(serverString))
            return codec;
    }

    const QStringList parts = serverString.split(u'/');
    qint64 numbers[3] = {0, 0, 0};
    bool anyScanned = false;
    // Only exactly three parts are scanned. A part without a digit keeps 0, so "5/x/7" gives 5/0/7
    // and still counts as valid.
    if (parts.size() == 3) {
        for (int i = 0; i < 3; ++i) {
            if (const auto value = scanInteger(parts.at(i))) {
                numbers[i] = *value;
                anyScanned = true;
            }
        }
    }
    // This covers a wrong part count as well as three parts with no digits, such as "1/2" or
    // "a/b/c".
    if (!anyScanned) {
        KVRLogWithSender(KVRSender("KVRCodec"),
                         QStringLiteral("[Codec]: Error while parsing codec information from the server "
                                        "(invalid string: %1)")
                             .arg(serverString));
        return nullptr;
    }

    QMutexLocker lock(&table.mutex);
    // Another thread may have interned the same string meanwhile.
    if (const KVRCodec* codec = table.codecs.value(serverString))
        return codec;
    const KVRCodec* codec = new KVRCodec(serverString, numbers[0], numbers[1], numbers[2]);
    table.codecs.insert(serverString, codec);
    return codec;
}

QList<const KVRCodec*> KVRCodec::codecsArrayWithArray(const QStringList& serverStrings)
{
    QList<const KVRCodec*> codecs;
    // The reserve counts every string, although invalid ones are dropped.
    codecs.reserve(serverStrings.size());
    for (const QString& s : serverStrings) {
        if (const KVRCodec* codec = codecWithServerString(s))
            codecs.append(codec);
    }
    return codecs;
}

QStringList KVRCodec::codecStringsArrayWithCodecArray(const QList<const KVRCodec*>& codecs)
{
    QStringList strings;
    strings.reserve(codecs.size());
    for (const KVRCodec* codec : codecs) {
        // Null entries are skipped, so the result can be shorter than the input.
        if (codec)
            strings.append(codec->serverString());
    }
    return strings;
}

const KVRCodec* KVRCodec::unknownCodec()
{
    // This is initialised on the first call and goes through the same table, so it is the very
    // codec any other lookup of "0/0/0" returns.
    static const KVRCodec* unknown = codecWithServerString(QStringLiteral("0/0/0"));
    return unknown;
}

bool KVRCodec::isEqual(const QString& string) const
{
    KVRLogWithSender(KVRSender("KVRCodec", this), QStringLiteral("FIXME: CODEC AS STRING!!"));
    return serverString_ == string;
}
