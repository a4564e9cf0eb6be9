/*
 * Parses M3U8 text into a KVRHLSPlaylist. parseData splits the bytes into lines and feeds each one
 * to parseLine. parseLine gathers the attributes of #EXTINF and #EXT-X-STREAM-INF tags into a map
 * until the next URI line turns them into a KVRHLSPlaylistItem. Playlist-wide tags set the
 * version, target duration, media sequence, type and end marker, and a discontinuity drops the
 * items read so far. After the last line the media sequence is moved past the dropped items,
 * variants are sorted by bandwidth, and a finished media playlist gets its total duration; the
 * lookups then map sequence numbers onto item indexes.
 */
#include "KVRDLNA/HLSClient/KVRHLSPlaylist.h"

#include "KVRCommon/KVRLog.h"

#include <QElapsedTimer>
#include <QStringView>

#include <algorithm>
#include <limits>

namespace {

KVRLogSender sender(const KVRHLSPlaylist* p)
{
    return KVRSender("KVRHLSPlaylist", p);
}

// A decimal number at the start of the text (after blanks), as the scanner
// reads it; nothing when none is there.
std::optional<double> scanDouble(QStringView text)
{
    text = text.trimmed();
    qsizetype end = 0;
    while (end < text.size() && (text[end].isDigit() || text[end] == u'.' || text[end] == u'-' || text[end] == u'+' ||
                                 text[end] == u'e' || text[end] == u'E'))
        ++end;
    bool ok = false;
    double value = text.left(end).toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

std::optional<int64_t> scanInteger(QStringView text)
{
    text = text.trimmed();
    qsizetype end = 0;
    // An optional sign and then decimal digits are taken, and what follows is ignored, so "6000000
    // extra" gives 6000000. A value beyond the qlonglong range makes toLongLong fail, which gives
    // nothing.
    if (end < text.size() && (text[end] == u'-' || text[end] == u'+')) ++end;
    while (end < text.size() && text[end].isDigit()) ++end;
    bool ok = false;
    qlonglong value = text.left(end).toLongLong(&ok);
    return ok ? std::optional<int64_t>(value) : std::nullopt;
}

// NAME=value pairs separated by ","; a quoted value may hold commas.
template <class F>
void enumerateAttributes(QStringView list, F&& block)
{
    qsizetype i = 0;
    while (i < list.size()) {
        while (i < list.size() && (list[i] == u' ' || list[i] == u',')) ++i;
        qsizetype nameStart = i;
        while (i < list.size() && list[i] != u'=' && list[i] != u',') ++i;
        QStringView name = list.mid(nameStart, i - nameStart).trimmed();
        if (i >= list.size() || list[i] == u',') continue;  // a name without value
        ++i;  // '='
        qsizetype valueStart = i;
        // A quoted value is skipped to its closing quote so that commas inside it don't end it.
        // The value handed on keeps its quotes and runs to the next comma: for
        // BANDWIDTH=1280000,CODECS="a,b" the block gets ("BANDWIDTH", "1280000") and then
        // ("CODECS", "\"a,b\"").
        if (i < list.size() && list[i] == u'"') {
            ++i;
            while (i < list.size() && list[i] != u'"') ++i;
            if (i < list.size()) ++i;
        }
        while (i < list.size() && list[i] != u',') ++i;
        block(name, list.mid(valueStart, i - valueStart));
    }
}

}  // namespace

KVRHLSPlaylist::KVRHLSPlaylist(const std::optional<QUrl>& url, const QByteArray& data)
    : KVRHLSPlaylist(url, nullptr, data)
{
}

KVRHLSPlaylist::KVRHLSPlaylist(const std::optional<QUrl>& url, KVRHLSPlaylistItemPtr playlistItem,
                               const QByteArray& data)
    : url_(url), playlistItem_(std::move(playlistItem))
{
    QElapsedTimer timer;
    timer.start();
    parseData(data);
    KVRLogWithSender(sender(this),
                     QStringLiteral("DEBUG: Parsing time: %1").arg(double(timer.nsecsElapsed()) / 1e9, 0, 'f', 2));
}

void KVRHLSPlaylist::parseData(const QByteArray& data)
{
    // Invalid UTF-8 sequences become replacement characters instead of failing the parse.
    const QString text = QString::fromUtf8(data);
    KVRLogWithSender(sender(this), QStringLiteral("DEBUG: parsing playlist: %1\n%2")
                                       .arg(url_ ? url_->toString() : QStringLiteral("(null)"), text));
    QVariantMap attributes;
    double runningTotal = 0;
    const QStringView all(text);
    qsizetype start = 0;
    // The loop runs while start <= size so that a last line without a newline is still read. A
    // text ending in "\n" yields one extra empty line, which parseLine ignores.
    while (start <= all.size()) {
        qsizetype end = all.indexOf(u'\n', start);
        if (end < 0) end = all.size();
        QStringView line = all.mid(start, end - start);
        if (line.endsWith(u'\r')) line.chop(1);
        parseLine(line.toString(), attributes, runningTotal);
        start = end + 1;
        // valid_ starts false and only #EXTM3U sets it, so parsing ends after the first line
        // unless that line is the header. Later, a tag with an empty name ends it too.
        if (!valid_) break;
        // At most kMaxItems items are gathered; no line is read after the one that reaches the
        // limit.
        if (qsizetype(items_.size()) >= kMaxItems) break;
    }
    // Items dropped at a discontinuity still took their sequence numbers:
    // the items kept are numbered on from there.
    if (__builtin_add_overflow(mediaSequence_, droppedBeforeDiscontinuity_, &mediaSequence_))
        mediaSequence_ = std::numeric_limits<int64_t>::max();
    // A first item that is not a segment marks a multivariant playlist, sorted stably so that
    // equal bandwidths keep file order and index 0 is the lowest. Only a media playlist with
    // #EXT-X-ENDLIST gets a total, which is the sum of every EXTINF duration read, including items
    // later dropped at a discontinuity.
    if (!items_.empty() && items_.front()->itemType() != KVRHLSPlaylistItem::MediaSegment) {
        std::stable_sort(items_.begin(), items_.end(),
                         [](const auto& a, const auto& b) { return a->bandwidth() < b->bandwidth(); });
    } else if (endlist_) {
        totalDuration_ = runningTotal;
    }
}

void KVRHLSPlaylist::parseLine(const QString& rawLine, QVariantMap& attributes, double& runningTotal)
{
    QStringView line(rawLine);
    while (!line.isEmpty() && line.front().isSpace()) line = line.mid(1);
    // Any line not starting with '#' is a URI. A relative URI is resolved against the playlist
    // URL, or left relative when there is none. The attributes gathered since the last URI go into
    // the item and are then cleared, so each tag applies only to the next URI.
    if (!line.startsWith(u'#')) {
        const QString uri = line.trimmed().toString();
        if (uri.isEmpty()) return;
        QUrl itemURL(uri);
        if (url_ && itemURL.isRelative()) itemURL = url_->resolved(itemURL);
        auto item = std::make_shared<KVRHLSPlaylistItem>(itemURL, attributes);
        runningTotal += item->duration();
        items_.push_back(std::move(item));
        attributes.clear();
        return;
    }
    if (!line.startsWith(u"#EXT")) return;  // a comment
    // The four characters "#EXT" are dropped before comparing names: "#EXTINF:9.5,title" gives the
    // name "INF" and the value "9.5,title".
    QStringView rest = line.mid(4);
    const qsizetype colon = rest.indexOf(u':');
    const QStringView name = colon < 0 ? rest : rest.left(colon);
    // An empty name, as in "#EXT" or "#EXT:x", marks the whole playlist invalid, which stops
    // parseData.
    if (name.isEmpty()) {
        valid_ = false;
        KVRLogWithSender(sender(this), QStringLiteral("DEBUG: parsing error!"));
        return;
    }
    // Of the tags without a colon, only the header, the end marker and the discontinuity are acted
    // on; the others are ignored.
    if (colon < 0) {
        if (name == u"M3U") {
            valid_ = true;
        } else if (name == u"-X-ENDLIST") {
            endlist_ = true;
        } else if (name == u"-X-DISCONTINUITY") {
            // This count shifts the media sequence once parsing ends.
            droppedBeforeDiscontinuity_ += int64_t(items_.size());
            items_.clear();
        }
        return;
    }
    const QStringView value = rest.mid(colon + 1);
    if (name == u"INF") {
        const qsizetype comma = value.indexOf(u',');
        // The duration is the text before the comma. A duration that doesn't scan is left out, and
        // the item gets 0. It is stored as a float.
        if (auto d = scanDouble(comma < 0 ? value : value.left(comma))) attributes[QStringLiteral("duration")] = float(*d);
    } else if (name == u"-X-STREAM-INF") {
        // This tag marks the next URI as a variant. Only BANDWIDTH is read from it, so a variant
        // without a bandwidth that scans gets 0 and sorts first.
        attributes[QStringLiteral("itemType")] = quint64(KVRHLSPlaylistItem::VariantPlaylist);
        enumerateAttributes(value, [&](QStringView attribute, QStringView attributeValue) {
            if (attribute == u"BANDWIDTH") {
                if (auto b = scanInteger(attributeValue)) attributes[QStringLiteral("bandwidth")] = qlonglong(*b);
            }
        });
    } else if (name == u"-X-TARGETDURATION") {
        // A value that doesn't scan keeps the earlier one, and a repeated tag overrides it.
        if (auto v = scanInteger(value)) targetDuration_ = *v;
    } else if (name == u"-X-MEDIA-SEQUENCE") {
        if (auto v = scanInteger(value)) mediaSequence_ = *v;
    } else if (name == u"-X-VERSION") {
        if (auto v = scanInteger(value)) protocolVersion_ = *v;
    } else if (name == u"-X-PLAYLIST-TYPE") {
        // Playlist types other than EVENT and VOD leave the type unchanged.
        const QStringView t = value.trimmed();
        if (t == u"EVENT") type_ = Event;
        else if (t == u"VOD") type_ = VOD;
    }
}

bool KVRHLSPlaylist::isStreamPlaylist() const
{
    // Only the first item decides; an empty playlist is not a stream playlist.
    return !items_.empty() && items_.front()->itemType() == KVRHLSPlaylistItem::MediaSegment;
}

bool KVRHLSPlaylist::isEqualToPlaylist(const KVRHLSPlaylist& other) const
{
    auto text = [](const std::optional<QUrl>& u) { return u ? u->toString() : QString(); };
    return mediaSequence_ == other.mediaSequence_ && items_.size() == other.items_.size() &&
           text(url_) == text(other.url_);
}

// With media sequence 100 and 3 items, 100 through 102 are contained; 103 is not, since 103 - 100
// = 3 is not below 3.
bool KVRHLSPlaylist::containsSequenceNumber(int64_t sequence) const
{
    // The difference taken unsigned: it cannot overflow for any pair.
    return sequence >= mediaSequence_ && uint64_t(sequence) - uint64_t(mediaSequence_) < uint64_t(items_.size());
}

KVRHLSPlaylistItemPtr KVRHLSPlaylist::mediaSegmentWithSequenceNumber(int64_t sequence) const
{
    // Out-of-window numbers give null. Otherwise the index is the offset from mediaSequence_, so
    // 101 in the example above gives items_[1].
    if (!containsSequenceNumber(sequence)) return nullptr;
    return items_[size_t(uint64_t(sequence) - uint64_t(mediaSequence_))];
}

QString KVRHLSPlaylist::description() const
{
    return QStringLiteral("%1 {URL=%2, version=%3, targetDuration=%4, mediaSequence=%5%6}")
        .arg(QStringLiteral("KVRHLSPlaylist"), url_ ? url_->toString() : QStringLiteral("(null)"))
        .arg(protocolVersion_)
        .arg(targetDuration_)
        .arg(mediaSequence_)
        .arg(endlist_ ? QStringLiteral(", endlist") : QString());
}
