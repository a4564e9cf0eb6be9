// Reads arbitrary text as DIDL-Lite the way the program reads a peer's
// metadata (a television's CurrentURIMetaData or TrackMetaData, a media
// server's Browse result): the document reader, the metadata reader that
// keeps the first object, and items made of every object. Checks what the
// reader promises: each object's own DIDL-Lite reads back as that object
// alone, the metadata we would send a television for an item read from a
// peer is well-formed and keeps its title, and the time stamps and entity
// helpers invert each other.
#include "KVRModel/MediaItems/KVRDidlLite.h"
#include "KVRModel/MediaItems/KVRMediaItem.h"
#include "KVRCommon/KVRLogger.h"
#include "platform/settings/Edition.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char* what, const QString& text)
{
    std::fprintf(stderr, "invariant broken: %s\n--- text ---\n%s\n", what, text.toUtf8().constData());
    std::abort();
}

bool sameResources(const QList<KVRDidlResource>& a, const QList<KVRDidlResource>& b)
{
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const KVRDidlResource& x = a.at(i);
        const KVRDidlResource& y = b.at(i);
        if (x.uri != y.uri || x.duration != y.duration || x.size != y.size || x.protocolInfoText != y.protocolInfoText ||
            x.bitrate != y.bitrate || x.resolution != y.resolution || x.protection != y.protection)
            return false;
    }
    return true;
}

bool sameObject(const KVRDidlObject& a, const KVRDidlObject& b)
{
    return a.isContainer == b.isContainer && a.objectID == b.objectID && a.parentID == b.parentID &&
           a.restricted == b.restricted && a.title == b.title && a.creator == b.creator && a.date == b.date &&
           a.album == b.album && a.genres == b.genres && a.classType == b.classType &&
           a.classFriendlyName == b.classFriendlyName && a.description == b.description && a.iconUri == b.iconUri &&
           a.artists.size() == b.artists.size() && a.authors.size() == b.authors.size() &&
           a.albumArts.size() == b.albumArts.size() && sameResources(a.resources, b.resources);
}

// Element text as an XML reader returns it after a writer put it out: line
// ends normalised.
QString normalisedLines(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

void checkObject(const KVRDidlObject& object)
{
    // The object's own document holds it alone, unchanged.
    const auto again = KVRDidlLite::fromDidl(object.didl);
    if (!again || again->size() != 1) fail("an object's own DIDL-Lite reads back as one object", object.didl);
    if (!sameObject(again->first(), object)) fail("an object's own DIDL-Lite reads back unchanged", object.didl);

    for (const KVRDidlResource& r : object.resources) {
        if (r.duration >= 0 && KVRDidlLite::parseTimeStamp(KVRDidlLite::formatTimeStamp(r.duration)) != r.duration)
            fail("parseTimeStamp(formatTimeStamp(d)) == d", object.didl);
        if (r.protocolInfo.isValid() && r.protocolInfo.toString() != r.protocolInfoText)
            fail("a valid protocolInfo keeps its text", r.protocolInfoText);
    }
    for (const QString& text : {object.title, object.creator, object.objectID}) {
        if (KVRDidlLite::xmlUnescape(KVRDidlLite::xmlEscape(text)) != text) fail("xmlUnescape(xmlEscape(t)) == t", text);
        const QString once = KVRDidlLite::escapeBareAmpersands(text);
        if (KVRDidlLite::escapeBareAmpersands(once) != once) fail("escapeBareAmpersands is idempotent", text);
    }

    // An item made of it, and the metadata we would send a television for
    // it: well-formed, one object, the same title.
    KVRMediaItemPtr item = KVRMediaItem::initWithDidlObject(object, false);
    (void)item->mediaType();
    (void)item->guessedContentType();
    for (const auto& r : item->resourceList())
        if (r) (void)KVRMediaItem::containerForResource(*r);
    const QString sent = item->getDidlForURIMediaRenderer(item->uri(), nullptr);
    const auto written = KVRDidlLite::fromDidl(sent);
    if (!written || written->size() != 1) fail("the metadata we write for a peer's item is well-formed", sent);
    if (written->first().title != normalisedLines(object.title)) fail("the metadata we write keeps the title", sent);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    // The readers log what they refuse; the fuzzer keeps quiet.
    KVRLogger::instance().setStderrLoggingEnabled(false);
    Editions::setCurrent(Edition::Ostrel);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto objects = KVRDidlLite::fromDidl(text);
    if (objects)
        for (const KVRDidlObject& object : *objects) checkObject(object);
    // The metadata reader: the first object, or a plain item.
    KVRMediaItemPtr first = KVRMediaItem::initWithMetadata(text);
    (void)first->uri();
    (void)first->title();
    return 0;
}
