#pragma once

#include "KVRModel/MediaItems/ProtocolInfo.h"

#include <QList>
#include <QString>
#include <QStringList>

// The media object of a DIDL-Lite document as the writer fills it and the
// reader produces it: one item (or container) with its resources.

struct KVRDidlPerson {
    QString name;
    QString role;
};

struct KVRDidlAlbumArt {
    QString uri;
    QString dlnaProfile;
};

struct KVRDidlResource {
    QString uri;
    qint64 duration = -1;  // seconds; negative = not set
    qint64 size = -1;      // bytes; negative = not set
    QString protection;
    qint64 bitrate = 0;
    qint64 bitsPerSample = 0;
    qint64 sampleFrequency = 0;
    qint64 nbAudioChannels = 0;
    QString resolution;
    qint64 colorDepth = 0;
    // The protocolInfo attribute as it is written or was read.
    QString protocolInfoText;
    ProtocolInfo protocolInfo;
};

struct KVRDidlObject {
    bool isContainer = false;
    QString objectID;
    QString parentID;
    bool restricted = false;
    QString title;
    QString creator;
    QString date;
    QList<KVRDidlPerson> artists;
    QList<KVRDidlPerson> authors;
    QString album;
    QStringList genres;
    QList<KVRDidlAlbumArt> albumArts;
    QString classType;
    QString classFriendlyName;
    // description fields
    QString description;
    QString longDescription;
    QString iconUri;
    QString region;
    QString rating;
    QString rights;
    QString descriptionDate;
    QString language;
    QList<KVRDidlResource> resources;
    // The object's own element, as read, inside the root start tag of the
    // document it came from: a DIDL-Lite document of this object alone.
    QString didl;
};
