// didltool: the media model's DIDL-Lite writer and reader on the command
// line, so the end-to-end tests can hand our metadata to real UPnP peers and
// feed what the peers send back to our reader. A developer tool.
//
//   didltool write-mirror --edition ostrel|vantrel --url URL
//                         [--title TITLE] [--duration SECONDS] [--workaround NAME]...
//       Prints the DIDL-Lite that the mirroring item (a video item with the
//       file name "dummy.mp4", the edition's title unless --title is given)
//       writes for URL, for a television with the named workarounds on
//       ("UnescapeURLInDidl", "FakeSizePanasonicTV",
//       "NoSemicolonInProtocolInfo"; none by default).
//
//   didltool write-item [--edition ostrel|vantrel] [--object-id ID] [--url URL]
//       Reads DIDL-Lite from standard input, makes an item of the object
//       with the given id (else the first one) and prints the DIDL-Lite our
//       writer sends a television for it: for URL, else for the item's URI.
//       Exit status 1 when the input does not parse or has no such object.
//
//   didltool read [--edition ostrel|vantrel] [--sink-protocols FILE]
//       Reads DIDL-Lite from standard input and prints, as JSON, what the
//       reader makes of it: "first" is the item of the metadata reader (the
//       first object), "objects" every object of the document as an item.
//       With --sink-protocols (one protocolInfo a line, a renderer's
//       GetProtocolInfo sink list), a renderer device offering them is
//       registered with media filtering and each object also names its best
//       resources ("bestForDevice", "bestRegistered", by index).
//
// Exit status: 0 done, 1 the input does not parse (read), 2 usage.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QStringList>

#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRModel/MediaItems/KVRDidlLite.h"
#include "KVRModel/MediaItems/KVRMediaFiltering.h"
#include "KVRModel/MediaItems/KVRMediaItem.h"
#include "platform/settings/Edition.h"

namespace {

// The input is text from a network peer; the reader caps it again.
constexpr qsizetype kMaxInput = KVRDidlLite::kMaxDocumentSize + 1;
constexpr qsizetype kMaxSinkFile = 1024 * 1024;

int usage(const char* message)
{
    if (message) std::fprintf(stderr, "didltool: %s\n", message);
    std::fprintf(stderr,
                 "usage: didltool write-mirror --edition ostrel|vantrel --url URL [--title T] [--duration S]\n"
                 "                            [--workaround NAME]...\n"
                 "       didltool write-item [--edition ostrel|vantrel] [--object-id ID] [--url URL] < didl.xml\n"
                 "       didltool read [--edition ostrel|vantrel] [--sink-protocols FILE] < didl.xml\n");
    return 2;
}

bool parseEdition(const QString& text, Edition& edition)
{
    if (text == u"ostrel") {
        edition = Edition::Ostrel;
        return true;
    }
    if (text == u"vantrel") {
        edition = Edition::Vantrel;
        return true;
    }
    return false;
}

// A television whose capabilities switch on the given workarounds.
class NamedWorkarounds : public KVRWorkaroundSource {
public:
    explicit NamedWorkarounds(QStringList names) : names_(std::move(names)) {}
    bool isWorkaroundEnabled(const QString& name) const override { return names_.contains(name); }

private:
    QStringList names_;
};


// "--name value" pairs in order; nothing when the last option has no value.
std::optional<QList<std::pair<QString, QString>>> optionPairs(const QStringList& args)
{
    if (args.size() % 2) return std::nullopt;
    QList<std::pair<QString, QString>> pairs;
    for (qsizetype i = 0; i < args.size(); i += 2) pairs.append({args.at(i), args.at(i + 1)});
    return pairs;
}

int writeMirror(const QStringList& args)
{
    std::optional<Edition> edition;
    QString url;
    std::optional<QString> title;
    qint64 duration = 0;
    QStringList workarounds;
    const auto options = optionPairs(args);
    if (!options) return usage("an option lacks its value");
    for (const auto& [a, v] : *options) {
        if (a == u"--edition") {
            Edition e;
            if (!parseEdition(v, e)) return usage("--edition is ostrel or vantrel");
            edition = e;
        } else if (a == u"--url") {
            url = v;
        } else if (a == u"--title") {
            title = v;
        } else if (a == u"--duration") {
            bool ok = false;
            duration = v.toLongLong(&ok);
            if (!ok || duration < 0) return usage("--duration takes whole seconds");
        } else if (a == u"--workaround") {
            workarounds.append(v);
        } else {
            return usage("unknown option");
        }
    }
    if (!edition || url.isEmpty()) return usage("write-mirror needs --edition and --url");
    Editions::setCurrent(*edition);

    // The mirroring session's playlist item: the URL, the edition's title,
    // the duration in whole seconds, a video, the URL as object id and the
    // file name "dummy.mp4".
    const QString itemTitle =
        title.value_or(*edition == Edition::Vantrel ? QStringLiteral("SkyvaneTV") : QStringLiteral("KelvoroTV"));
    KVRMediaItemPtr item = KVRMediaItem::initWithUriTitleDuration(url, itemTitle, duration);
    item->setMediaType(KVRMediaItem::MediaTypeVideo);
    item->setObjectID(url);
    item->setFilename(QStringLiteral("dummy.mp4"));

    KVRWorkaroundSourcePtr renderer;
    if (!workarounds.isEmpty()) renderer = std::make_shared<NamedWorkarounds>(workarounds);
    const QString didl = item->getDidlForURIMediaRenderer(url, renderer);
    const QByteArray bytes = didl.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    return 0;
}

QString readStandardInput()
{
    std::string input;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        input.append(buffer, n);
        if (qsizetype(input.size()) > kMaxInput) break;  // the reader refuses it
    }
    return QString::fromUtf8(input.data(), qsizetype(input.size()));
}

int writeItem(const QStringList& args)
{
    Edition edition = Edition::Ostrel;
    std::optional<QString> objectID;
    QString url;
    const auto options = optionPairs(args);
    if (!options) return usage("an option lacks its value");
    for (const auto& [a, v] : *options) {
        if (a == u"--edition") {
            if (!parseEdition(v, edition)) return usage("--edition is ostrel or vantrel");
        } else if (a == u"--object-id") {
            objectID = v;
        } else if (a == u"--url") {
            url = v;
        } else {
            return usage("unknown option");
        }
    }
    Editions::setCurrent(edition);
    const auto objects = KVRDidlLite::fromDidl(readStandardInput());
    if (!objects) {
        std::fprintf(stderr, "didltool: the input does not parse\n");
        return 1;
    }
    for (const KVRDidlObject& object : *objects) {
        if (objectID && object.objectID != *objectID) continue;
        KVRMediaItemPtr item = KVRMediaItem::initWithDidlObject(object, false);
        const QString didl = item->getDidlForURIMediaRenderer(url.isEmpty() ? item->uri() : url, nullptr);
        const QByteArray bytes = didl.toUtf8();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fputc('\n', stdout);
        return 0;
    }
    std::fprintf(stderr, "didltool: no such object\n");
    return 1;
}

QJsonValue orNull(const QString& s) { return s.isNull() ? QJsonValue() : QJsonValue(s); }

QJsonObject resourceJson(const KVRMediaItemResource& r)
{
    QJsonObject o;
    o["uri"] = r.uri();
    o["protocolInfo"] = r.protocol() + u':' + r.mask() + u':' + r.contentType() + u':' + r.extra();
    o["protocol"] = r.protocol();
    o["mask"] = r.mask();
    o["contentType"] = r.contentType();
    o["extra"] = r.extra();
    o["dlnaPN"] = r.DLNA_PN();
    o["duration"] = double(r.duration());
    o["size"] = double(r.size());
    o["bitrate"] = double(r.bitrate());
    o["bitsPerSample"] = double(r.bitsPerSample());
    o["sampleFrequency"] = double(r.sampleFrequency());
    o["nrAudioChannels"] = double(r.nbAudioChannels());
    o["resolution"] = r.resolution();
    o["colorDepth"] = double(r.colorDepth());
    o["width"] = double(r.width());
    o["height"] = double(r.height());
    o["protection"] = r.protection();
    o["codec"] = r.codec() ? QJsonValue(r.codec()->serverString()) : QJsonValue();
    return o;
}

qint64 indexOf(const KVRMediaItem& item, const KVRMediaItemResourcePtr& r)
{
    if (!r) return -1;
    const auto& list = item.resourceList();
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list.at(i) == r) return i;
    return -1;
}

QJsonObject itemJson(const KVRMediaItemPtr& item, const KVRPlayerDevicePtr& device)
{
    QJsonObject o;
    o["objectID"] = orNull(item->objectID());
    o["parentID"] = orNull(item->parentID());
    o["title"] = orNull(item->title());
    o["class"] = orNull(item->classType());
    o["mediaType"] = item->mediaType();
    o["appType"] = item->appType();
    o["isContainer"] = item->isContainer();
    o["restricted"] = item->restricted();
    o["creator"] = orNull(item->creator());
    o["artist"] = orNull(item->artist());
    o["album"] = orNull(item->album());
    o["genre"] = orNull(item->genre());
    o["iconUri"] = orNull(item->iconUri());
    o["date"] = item->date().isValid() ? QJsonValue(item->date().date().toString(Qt::ISODate)) : QJsonValue();
    QJsonArray resources;
    for (const auto& r : item->resourceList())
        resources.append(r ? resourceJson(*r) : QJsonValue());
    o["resources"] = resources;

    if (!item->resourceList().isEmpty()) {
        // The DLNA image-size lookups, as a photo item would be asked.
        QJsonObject cascade;
        QJsonObject exact;
        for (const QString& size : {QStringLiteral("LRG"), QStringLiteral("MED"), QStringLiteral("SM"),
                                   QStringLiteral("TN")}) {
            cascade[size] = double(KVRMediaFiltering::indexOfResourceExpectedDLNASize(item->resourceList(), size));
            exact[size] = double(KVRMediaFiltering::findResourceIndexWithDLNASize(item->resourceList(), size));
        }
        o["sizeCascade"] = cascade;
        o["sizeExact"] = exact;
    }
    if (device) {
        o["bestForDevice"] = double(indexOf(*item, item->bestResourceForPlayerDevice(device)));
        o["bestRegistered"] = double(indexOf(*item, item->bestResource()));
        o["canPlay"] = KVRMediaFiltering::canPlayMediaItemOnPlayerDevice(*item, *device);
    }
    return o;
}

std::optional<QStringList> readSinkProtocols(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray data = f.read(kMaxSinkFile + 1);
    if (data.size() > kMaxSinkFile) return std::nullopt;
    QStringList out;
    for (const QString& line : QString::fromUtf8(data).split(u'\n')) {
        const QString p = line.trimmed();
        if (!p.isEmpty()) out.append(p);
    }
    return out;
}

int read(const QStringList& args)
{
    Edition edition = Edition::Ostrel;
    QString sinkFile;
    const auto options = optionPairs(args);
    if (!options) return usage("an option lacks its value");
    for (const auto& [a, v] : *options) {
        if (a == u"--edition") {
            if (!parseEdition(v, edition)) return usage("--edition is ostrel or vantrel");
        } else if (a == u"--sink-protocols") {
            sinkFile = v;
        } else {
            return usage("unknown option");
        }
    }
    Editions::setCurrent(edition);

    const QString text = readStandardInput();

    KVRPlayerDevicePtr device;
    if (!sinkFile.isEmpty()) {
        const auto sink = readSinkProtocols(sinkFile);
        if (!sink) {
            std::fprintf(stderr, "didltool: cannot read %s\n", qPrintable(sinkFile));
            return 2;
        }
        // A renderer as the device registry makes it (the unknown codec),
        // offering the sink list as its protocols and the containers of the
        // sink list's MIME types.
        auto renderer = std::make_shared<KVRRendererDevice>();
        renderer->setFriendlyName(QStringLiteral("didltool renderer"));
        renderer->setUuid(QStringLiteral("uuid:didltool-renderer"));
        QStringList containers;
        for (const QString& p : *sink) {
            const QStringList fields = p.split(u':');
            if (fields.size() != 4) continue;
            const QString container = KVRMediaFiltering::ContainerForMimeType(fields.at(2)).toLower();
            if (!container.isEmpty() && !containers.contains(container)) containers.append(container);
        }
        renderer->setSupportedContainers(containers);
        renderer->setSupportedProtocols(*sink);
        device = renderer;
        KVRMediaFiltering::sharedKVRMediaFiltering().registerPlayerDevice(device);
    }

    const auto objects = KVRDidlLite::fromDidl(text);
    QJsonObject out;
    out["parsed"] = bool(objects);
    QJsonArray list;
    if (objects)
        for (const KVRDidlObject& object : *objects)
            list.append(itemJson(KVRMediaItem::initWithDidlObject(object, true), device));
    out["objects"] = list;
    // The metadata reader that the renderer controller uses on a
    // television's CurrentURIMetaData: the first object only.
    out["first"] = itemJson(KVRMediaItem::initWithMetadata(text), device);
    if (device) KVRMediaFiltering::sharedKVRMediaFiltering().unregisterPlayerDevice(device);

    const QByteArray json = QJsonDocument(out).toJson(QJsonDocument::Indented);
    std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
    return objects ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Registering a device writes the known-devices default: keep it in a
    // folder of our own, never in the user's settings.
    QTemporaryDir settings;
    if (!settings.isValid()) {
        std::fprintf(stderr, "didltool: no temporary folder for settings\n");
        return 2;
    }
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) return usage(nullptr);
    const QString command = args.takeFirst();
    if (command == u"write-mirror") return writeMirror(args);
    if (command == u"write-item") return writeItem(args);
    if (command == u"read") return read(args);
    return usage("unknown command");
}
