/*
 * Checks whether a QuickTime reply is a reference movie. Data is gathered until referenceURLInData
 * can decide; then the scanner either reports its own destination or starts a plain follower on
 * the referenced URL, resolved against the movie's URL. Only a reply whose content type starts
 * with video/quicktime is read, and any other reply is reported at the response. examined_ makes
 * the bytes be judged once, and the follower's result comes back through the delegate methods this
 * class inherits.
 */
#include "KVRDLNA/Proxy/KVRQuictimeScanner.h"

#include "KVRCommon/KVRLog.h"


std::shared_ptr<KVRQuictimeScanner> KVRQuictimeScanner::initWithURL(const QUrl& url)
{
    return std::make_shared<KVRQuictimeScanner>(url, defaultUserAgent());
}

// Reads fixed offsets: the atom type at 12, a three-byte "url" tag at 36, a big-endian 32-bit
// length at 40, and the text from 44. Example: bytes 40 to 43 of 00 00 00 1A give a length of 26,
// so up to 26 bytes from offset 44 are read. needMoreData is set only when the bytes end before an
// answer can be given.
std::optional<QString> KVRQuictimeScanner::referenceURLInData(const QByteArray& data, bool* needMoreData,
                                                              bool logSteps)
{
    auto say = [logSteps](const QString& text) {
        if (logSteps) KVRLogWithSender(KVRSender("KVRQuictimeScanner"), text);
    };
    auto have = [&](qsizetype n) {
        if (data.size() >= n) return true;
        if (needMoreData) *needMoreData = true;
        return false;
    };
    if (needMoreData) *needMoreData = false;
    if (!have(16)) return std::nullopt;
    if (data.mid(12, 4) != "rmra") {
        say(QStringLiteral("Strings not equal"));
        return std::nullopt;
    }
    say(QStringLiteral("Strings are equal"));
    if (!have(44)) return std::nullopt;
    say(QStringLiteral("36 - 39 : %1").arg(QString::fromLatin1(data.mid(36, 4))));
    if (data.mid(36, 3) != "url") {
        say(QStringLiteral("Not a url"));
        return std::nullopt;
    }
    say(QStringLiteral("is a url"));
    const auto* p = reinterpret_cast<const uchar*>(data.constData()) + 40;
    const quint32 length = (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
    say(QStringLiteral("URL Length : %1").arg(length));
    // The cap bounds how much a scanner ever waits for: 44 + 4096 = 4140 bytes in all.
    const qsizetype wanted = qsizetype(qMin(length, kMaxReferenceLength));
    QByteArray text = data.mid(44, wanted);
    // The text ends at a zero byte (C string) or before a byte of value 1.
    const qsizetype zero = text.indexOf('\0');
    const qsizetype one = text.indexOf('\x01');
    qsizetype end = text.size();
    if (zero >= 0) end = qMin(end, zero);
    if (one >= 0) end = qMin(end, one);
    // When no end byte was found and fewer bytes than the length are present, the text may still
    // continue, so more data is requested rather than a partial URL returned.
    if (end == text.size() && text.size() < wanted && !have(44 + wanted)) return std::nullopt;
    text.truncate(end);
    if (text.isEmpty()) return std::nullopt;
    return QString::fromLatin1(text);
}

// Reads the content type without logging. A QuickTime type keeps the connection open for examine;
// anything else is reported as the destination at once.
void KVRQuictimeScanner::handleResponse()
{
    takeResponse(false);
    if (contentType_.value_or(QString()).startsWith(QLatin1String("video/quicktime"))) return;  // wait for data
    closeConnection();
    reportFound(*destinationURL_);
}

void KVRQuictimeScanner::handleData(const QByteArray& data)
{
    // Once examine has decided, later chunks are ignored.
    if (examined_) return;
    firstBytes_ += data;
    examine(false);
}

void KVRQuictimeScanner::handleFinished()
{
    if (!examined_) examine(true);
    closeConnection();
}

// The first, silent pass only asks whether more bytes are needed. The scanner keeps waiting while
// data may still arrive and fewer than 4140 bytes are held; at the end of the body, or at that
// size, it decides with what it has and logs the steps. A reply that is no reference movie reports
// the movie's own URL.
void KVRQuictimeScanner::examine(bool complete)
{
    bool needMore = false;
    referenceURLInData(firstBytes_, &needMore, false);
    if (needMore && !complete && firstBytes_.size() < 44 + qsizetype(kMaxReferenceLength)) return;
    examined_ = true;
    const auto reference = referenceURLInData(firstBytes_, nullptr, true);
    closeConnection();
    if (!reference) {
        reportFound(*destinationURL_);
        return;
    }
    KVRLogWithSender(KVRSender("KVRQuictimeScanner", this), *reference);
    // A relative reference is relative to the movie that holds it. The
    // reference is probed like any URL: through the target policy.
    const QUrl target = destinationURL_->resolved(QUrl(*reference));
    // A plain follower (quicktimeScanner false) probes the reference with this scanner as its
    // delegate, and redirectFollowerFoundDestinationURL takes its findings over as the scanner's
    // own.
    follower_ = followerFor(target, false);
    follower_->resolveWithDelegateUserData(std::static_pointer_cast<RedirectFollowerDelegate>(shared_from_this()),
                                           std::any());
}
