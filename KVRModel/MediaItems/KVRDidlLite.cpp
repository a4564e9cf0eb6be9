/*
 * Writes one DIDL-Lite object as a complete document and reads objects back out of untrusted text,
 * with helpers for escaping and timestamps. toDidl concatenates the header, the object's start
 * tag, the fields the mask selects, its resources and class, then the footer. fromDidl walks the
 * text with QXmlStreamReader, refusing DTDs, entity references and oversized input. It hands each
 * item or container to parseObject and keeps, for each valid one, its source text wrapped in the
 * root tag. Names are compared by local name only, since namespace processing is off.
 */
#include "KVRModel/MediaItems/KVRDidlLite.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

const QString KVRDidlLite::kHeader = QStringLiteral(
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\""
    " xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
    " xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\""
    " xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">");
const QString KVRDidlLite::kFooter = QStringLiteral("</DIDL-Lite>");
const QString KVRDidlLite::kFixedDuration = QStringLiteral("240:10:15.000");

// Each character maps independently, so escaping text that is already escaped escapes it again:
// "&amp;" becomes "&amp;amp;".
QString KVRDidlLite::xmlEscape(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '&': out += QLatin1String("&amp;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        case '\'': out += QLatin1String("&apos;"); break;
        default: out += c;
        }
    }
    return out;
}

// Scans left to right and tries entities only at an "&", so output is never rescanned: "&amp;lt;"
// becomes "&lt;", not "<". Other references such as "&#38;" are copied unchanged.
QString KVRDidlLite::xmlUnescape(const QString& text)
{
    static const struct {
        const char* entity;
        char c;
    } kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        bool matched = false;
        if (text.at(i) == u'&') {
            for (const auto& e : kEntities) {
                const QLatin1String entity(e.entity);
                if (QStringView(text).mid(i).startsWith(entity)) {
                    out += QLatin1Char(e.c);
                    i += entity.size();
                    matched = true;
                    break;
                }
            }
        }
        if (!matched)
            out += text.at(i++);
    }
    return out;
}

QString KVRDidlLite::escapeBareAmpersands(const QString& text)
{
    // \G together with AnchorAtOffsetMatchOption lets the pattern match only at offset i. Each "&"
    // is tested in place: "a&b" gives "a&amp;b", while "&amp;", "&#38;" and "&#x26;" are kept.
    static const QRegularExpression entity(
        QStringLiteral("\\G&(?:[A-Za-z_][A-Za-z0-9._-]*|#[0-9]+|#x[0-9A-Fa-f]+);"));
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == u'&' && !entity.match(text, i, QRegularExpression::NormalMatch,
                                                 QRegularExpression::AnchorAtOffsetMatchOption)
                                       .hasMatch()) {
            out += QLatin1String("&amp;");
        } else {
            out += text.at(i);
        }
    }
    return out;
}

QString KVRDidlLite::formatTimeStamp(qint64 seconds)
{
    // Negative input writes "0:00:00.000". For 3725 the hours are 1, the minutes 2 and the seconds
    // 5, giving "1:02:05.000". Hours never wrap, so 90000 gives "25:00:00.000".
    if (seconds < 0)
        seconds = 0;
    const qint64 hours = seconds / 3600;
    const qint64 minutes = (seconds / 60) % 60;
    const qint64 secs = seconds % 60;
    return QStringLiteral("%1:%2:%3.000")
        .arg(hours)
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(secs, 2, 10, QLatin1Char('0'));
}

qint64 KVRDidlLite::parseTimeStamp(const QString& text)
{
    // Allows a leading "+" and a fraction of digits and "/" that is matched but ignored, so
    // "1:02:05.5" gives 3725.
    static const QRegularExpression re(QStringLiteral("^\\s*\\+?(\\d+):(\\d{1,2}):(\\d{1,2})(?:\\.[0-9/]*)?\\s*$"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return -1;
    bool ok = false;
    const qint64 h = m.captured(1).toLongLong(&ok);
    // The hour cap keeps h * 3600 within qint64. Digit runs too long for qint64 fail toLongLong
    // and also give -1.
    if (!ok || h > 1'000'000'000)
        return -1;
    const qint64 mm = m.captured(2).toLongLong();
    const qint64 ss = m.captured(3).toLongLong();
    // Minutes and seconds hold at most two digits, so they always convert; only values above 59
    // are refused.
    if (mm > 59 || ss > 59)
        return -1;
    return h * 3600 + mm * 60 + ss;
}

namespace {

// Writes one element per person, with a role attribute only when the role is non-empty; an empty
// list writes nothing. A sole person with an empty name is still written, for example
// "<upnp:artist></upnp:artist>".
void appendPeople(QString& didl, const QList<KVRDidlPerson>& people, const QString& tag)
{
    QString tmp;
    for (const KVRDidlPerson& p : people) {
        // An empty name is written only while nothing else has been.
        if (p.name.isEmpty() && people.size() > 1 && !tmp.isEmpty())
            continue;
        tmp += QLatin1String("<upnp:") + tag;
        if (!p.role.isEmpty())
            tmp += QLatin1String(" role=\"") + KVRDidlLite::xmlEscape(p.role) + u'"';
        tmp += u'>';
        tmp += KVRDidlLite::xmlEscape(p.name);
        tmp += QLatin1String("</upnp:") + tag + u'>';
    }
    didl += tmp;
}

// Escaped mode escapes only "&", "<" and ">". Unescaped mode first resolves entities, so "a&amp;b"
// becomes "a&b" with a bare "&", and then escapes only the angle brackets again.
QString resourceText(const QString& uri, KVRDidlLite::ResourceText mode)
{
    if (mode == KVRDidlLite::ResourceText::Escaped) {
        QString out;
        out.reserve(uri.size());
        for (const QChar c : uri) {
            switch (c.unicode()) {
            case '&': out += QLatin1String("&amp;"); break;
            case '<': out += QLatin1String("&lt;"); break;
            case '>': out += QLatin1String("&gt;"); break;
            default: out += c;
            }
        }
        return out;
    }
    QString out = KVRDidlLite::xmlUnescape(uri);
    out.replace(u'<', QLatin1String("&lt;"));
    out.replace(u'>', QLatin1String("&gt;"));
    return out;
}

}  // namespace

QString KVRDidlLite::toDidl(const KVRDidlObject& o, const WriteOptions& options)
{
    // Title, id, parentID, restricted and class are always written, and the rest depend on the
    // mask. The default mask writes resources, authors and genres, but no creator, artists, album
    // or art.
    const quint32 mask = options.mask;
    QString didl = kHeader;
    didl += o.isContainer ? QLatin1String("<container") : QLatin1String("<item");
    didl += QLatin1String(" id=\"") + xmlEscape(o.objectID);
    didl += QLatin1String("\" parentID=\"") + xmlEscape(o.parentID);
    didl += QLatin1String("\" restricted=\"");
    didl += o.restricted ? QLatin1String("1\"") : QLatin1String("0\"");
    didl += u'>';

    didl += QLatin1String("<dc:title>") + xmlEscape(o.title) + QLatin1String("</dc:title>");
    if (mask & kMaskCreator) {
        // With the creator bit set, an empty creator is written as "Unknown"; an empty genre list
        // below likewise writes one "Unknown" genre.
        const QString creator = o.creator.isEmpty() ? QStringLiteral("Unknown") : o.creator;
        didl += QLatin1String("<dc:creator>") + xmlEscape(creator) + QLatin1String("</dc:creator>");
    }
    if (mask & kMaskArtist)
        appendPeople(didl, o.artists, QStringLiteral("artist"));
    if (mask & kMaskAuthor)
        appendPeople(didl, o.authors, QStringLiteral("author"));
    // An empty album writes no element even when its bit is set.
    if ((mask & kMaskAlbum) && !o.album.isEmpty())
        didl += QLatin1String("<upnp:album>") + xmlEscape(o.album) + QLatin1String("</upnp:album>");
    if (mask & kMaskGenre) {
        const QStringList genres = o.genres.isEmpty() ? QStringList{QStringLiteral("Unknown")} : o.genres;
        for (const QString& g : genres)
            didl += QLatin1String("<upnp:genre>") + xmlEscape(g) + QLatin1String("</upnp:genre>");
    }
    if (mask & kMaskAlbumArtURI) {
        for (const KVRDidlAlbumArt& art : o.albumArts) {
            didl += QLatin1String("<upnp:albumArtURI");
            if (!art.dlnaProfile.isEmpty())
                didl += QLatin1String(" dlna:profileID=\"") + xmlEscape(art.dlnaProfile) + u'"';
            didl += u'>' + xmlEscape(art.uri) + QLatin1String("</upnp:albumArtURI>");
        }
    }
    if (mask & kMaskRes) {
        for (const KVRDidlResource& r : o.resources) {
            didl += QLatin1String("<res");
            // fixedDuration takes precedence over the duration bit. A duration of 0 is written as
            // "0:00:00.000", and a negative duration is left out.
            if (options.fixedDuration)
                didl += QLatin1String(" duration=\"") + kFixedDuration + u'"';
            else if ((mask & kMaskResDuration) && r.duration >= 0)
                didl += QLatin1String(" duration=\"") + formatTimeStamp(r.duration) + u'"';
            if ((mask & kMaskResSize) && r.size >= 0)
                didl += QLatin1String(" size=\"") + QString::number(r.size) + u'"';
            // The stored protocolInfoText is written as is; the parsed protocolInfo is not
            // consulted.
            didl += QLatin1String(" protocolInfo=\"") + xmlEscape(r.protocolInfoText) + QLatin1String("\">");
            didl += resourceText(r.uri, options.resourceText);
            didl += QLatin1String("</res>");
        }
    }
    didl += QLatin1String("<upnp:class");
    if (!o.classFriendlyName.isEmpty())
        didl += QLatin1String(" name=\"") + xmlEscape(o.classFriendlyName) + u'"';
    didl += u'>' + xmlEscape(o.classType) + QLatin1String("</upnp:class>");
    didl += o.isContainer ? QLatin1String("</container>") : QLatin1String("</item>");
    didl += kFooter;
    return didl;
}

namespace {

QStringView localName(QStringView qualified)
{
    // Drops everything up to the first colon, so "dc:title", "x:title" and "title" all give
    // "title".
    const qsizetype colon = qualified.indexOf(u':');
    return colon >= 0 ? qualified.mid(colon + 1) : qualified;
}

// Returns the first attribute whose local name matches. A missing attribute gives an empty string
// just like an empty value, which is why hasAttribute exists.
QString attribute(const QXmlStreamAttributes& attrs, QStringView name)
{
    for (const QXmlStreamAttribute& a : attrs) {
        if (localName(a.qualifiedName()) == name)
            return a.value().toString();
    }
    return QString();
}

bool hasAttribute(const QXmlStreamAttributes& attrs, QStringView name)
{
    for (const QXmlStreamAttribute& a : attrs) {
        if (localName(a.qualifiedName()) == name)
            return true;
    }
    return false;
}

qint64 integerAttribute(const QXmlStreamAttributes& attrs, QStringView name, qint64 fallback)
{
    bool ok = false;
    // Surrounding spaces are trimmed, so " 12 " gives 12. A missing value, or one like "12kb",
    // gives the fallback.
    const qint64 v = attribute(attrs, name).trimmed().toLongLong(&ok);
    return ok ? v : fallback;
}

// Expects the reader on an item or container start tag, reads its children and leaves the reader
// on its end tag. The return value tells whether id, parentID, title and class were all present;
// the caller checks for XML errors separately.
bool parseObject(QXmlStreamReader& xml, KVRDidlObject& o)
{
    const QXmlStreamAttributes attrs = xml.attributes();
    o.isContainer = localName(xml.qualifiedName()) == u"container";
    const bool hasID = hasAttribute(attrs, u"id");
    const bool hasParent = hasAttribute(attrs, u"parentID");
    o.objectID = attribute(attrs, u"id");
    o.parentID = attribute(attrs, u"parentID");
    const QString restricted = attribute(attrs, u"restricted").trimmed();
    // Only "1", or "true" in any case, sets restricted. Anything else, including a missing
    // attribute, leaves it false.
    o.restricted = restricted == u"1" || restricted.compare(u"true", Qt::CaseInsensitive) == 0;
    bool hasTitle = false;
    bool hasClass = false;

    while (xml.readNextStartElement()) {
        const QString name = localName(xml.qualifiedName()).toString();
        const QXmlStreamAttributes a = xml.attributes();
        if (name == u"res") {
            KVRDidlResource r;
            // Duration stays -1 when the attribute is absent and also becomes -1 when it does not
            // parse.
            if (hasAttribute(a, u"duration"))
                r.duration = KVRDidlLite::parseTimeStamp(attribute(a, u"duration"));
            r.size = integerAttribute(a, u"size", -1);
            r.protection = attribute(a, u"protection");
            r.bitrate = integerAttribute(a, u"bitrate", 0);
            r.bitsPerSample = integerAttribute(a, u"bitsPerSample", 0);
            r.sampleFrequency = integerAttribute(a, u"sampleFrequency", 0);
            r.nbAudioChannels = integerAttribute(a, u"nrAudioChannels", 0);
            r.resolution = attribute(a, u"resolution");
            r.colorDepth = integerAttribute(a, u"colorDepth", 0);
            r.protocolInfoText = attribute(a, u"protocolInfo");
            r.protocolInfo = ProtocolInfo(r.protocolInfoText);
            // SkipChildElements keeps only the res element's own text and drops the text of nested
            // elements. Errors here are caught by the check after the loop and by the caller.
            r.uri = xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
            o.resources.append(r);
            continue;
        }
        const QString text = xml.readElementText(QXmlStreamReader::SkipChildElements);
        if (xml.hasError())
            return false;
        // Only the first title and the first class count, and later ones are read and ignored. For
        // the other single fields the last one read wins, while artists, authors, genres and art
        // accumulate.
        if (name == u"title") {
            if (!hasTitle)
                o.title = text;
            hasTitle = true;
        } else if (name == u"class") {
            if (!hasClass) {
                o.classType = text.trimmed();
                o.classFriendlyName = attribute(a, u"name");
            }
            hasClass = true;
        } else if (name == u"creator") {
            o.creator = text;
        } else if (name == u"date") {
            // A date fills both date and descriptionDate.
            o.date = text;
            o.descriptionDate = text;
        } else if (name == u"artist") {
            o.artists.append({text, attribute(a, u"role")});
        } else if (name == u"author") {
            o.authors.append({text, attribute(a, u"role")});
        } else if (name == u"album") {
            o.album = text;
        } else if (name == u"genre") {
            o.genres.append(text);
        } else if (name == u"albumArtURI") {
            o.albumArts.append({text.trimmed(), attribute(a, u"profileID")});
        } else if (name == u"description") {
            o.description = text;
        } else if (name == u"longDescription") {
            o.longDescription = text;
        } else if (name == u"icon") {
            o.iconUri = text.trimmed();
        } else if (name == u"region") {
            o.region = text;
        } else if (name == u"rating") {
            o.rating = text;
        } else if (name == u"rights") {
            o.rights = text;
        } else if (name == u"language") {
            o.language = text;
        }
    }
    if (xml.hasError())
        return false;
    // Unknown child names fall through every branch, so their text is read and dropped.
    return hasID && hasParent && hasTitle && hasClass;
}

}  // namespace

std::optional<QList<KVRDidlObject>> KVRDidlLite::fromDidl(const QString& text)
{
    // Empty text and text over kMaxDocumentSize characters are refused before any parsing.
    if (text.isEmpty() || text.size() > kMaxDocumentSize)
        return std::nullopt;
    QXmlStreamReader xml(text);
    xml.setNamespaceProcessing(false);
    QList<KVRDidlObject> objects;
    bool sawRoot = false;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        // A DTD or any entity reference that the reader leaves unresolved aborts the whole parse
        // instead of being skipped.
        if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference)
            return std::nullopt;
        if (token != QXmlStreamReader::StartElement)
            continue;
        // The first start element must be DIDL-Lite, under any prefix or none.
        if (localName(xml.qualifiedName()) != u"DIDL-Lite")
            return std::nullopt;
        sawRoot = true;
        // Each object keeps its own element as its DIDL-Lite, inside the
        // document's root start tag as written (which declares the prefixes
        // the element uses). A start tag holds no "<" but its first.
        const qsizetype rootEnd = xml.characterOffset();
        const qsizetype rootStart = text.lastIndexOf(u'<', rootEnd - 1);
        const QString rootOpen = text.mid(rootStart, rootEnd - rootStart);
        // The close reuses the root's qualified name, so a prefixed root "d:DIDL-Lite" closes with
        // "</d:DIDL-Lite>".
        const QString rootClose = QLatin1String("</") + xml.qualifiedName().toString() + u'>';
        while (xml.readNextStartElement()) {
            const QStringView name = localName(xml.qualifiedName());
            if (name == u"item" || name == u"container") {
                // The position of the object's "<" is taken before parseObject moves the reader
                // on.
                const qsizetype start = text.lastIndexOf(u'<', xml.characterOffset() - 1);
                KVRDidlObject o;
                const bool valid = parseObject(xml, o);
                if (xml.hasError())
                    return std::nullopt;
                if (valid) {
                    // After parseObject the offset lies just past the object's end tag, so the
                    // slice is the whole element as written. Invalid objects are dropped without
                    // error.
                    o.didl = rootOpen + text.mid(start, xml.characterOffset() - start) + rootClose;
                    objects.append(o);
                }
            } else {
                // Other children, such as desc, are skipped together with all their descendants.
                xml.skipCurrentElement();
            }
        }
    }
    // Text with no DIDL-Lite start element, or with an error met anywhere, gives nothing. A valid
    // root without valid objects gives an empty list.
    if (xml.hasError() || !sawRoot)
        return std::nullopt;
    return objects;
}
