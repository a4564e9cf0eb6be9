#pragma once

#include <QList>
#include <QString>

// The fixed media tables of the DLNA module, written from the DLNA media
// format profiles:
//  - file extension -> MIME type (anything unknown is "application/octet-stream"),
//  - MIME type -> fourth protocolInfo field (DLNA profile and flags; "*" when
//    the format has no DLNA profile),
//  - MIME type -> UPnP class.
// MIME types compare case-insensitively.
class KVRMimeTable {
public:
    struct ExtensionEntry {
        const char* extension;
        const char* mimeType;
    };
    struct ProfileEntry {
        const char* mimeType;
        const char* dlnaExtension;
    };

    static const QString kOctetStream;

    // MIME type of a file name or path by its extension.
    static QString mimeTypeForFilename(const QString& filename);
    static QString mimeTypeForExtension(const QString& extension);
    // Fourth protocolInfo field for a MIME type; "*" when unknown.
    static QString dlnaExtensionForMimeType(const QString& mimeType);
    // "object.item.audioItem.musicTrack", "object.item.videoItem",
    // "object.item.imageItem.photo" or "object.item".
    static QString upnpClassForMimeType(const QString& mimeType);
    static QString upnpClassForFilename(const QString& filename);


    static QList<ExtensionEntry> extensionTable();
    static QList<ProfileEntry> profileTable();

    // The extension of a file name: the text after the last "." of its last
    // path component, when that "." is not the component's first character.
    static QString pathExtension(const QString& path);
};
