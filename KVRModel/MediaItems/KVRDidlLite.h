#pragma once

#include "KVRModel/MediaItems/KVRDidlObject.h"

#include <QList>
#include <QString>

#include <optional>

// DIDL-Lite text: the writer of one item element wrapped in the DIDL-Lite
// document, and a reader that accepts untrusted text (no DTD, no entities
// beyond the predefined ones, a size cap).
class KVRDidlLite {
public:
    // Filter mask bits of the writer.
    static constexpr quint32 kMaskCreator = 0x1;
    static constexpr quint32 kMaskArtist = 0x2;
    static constexpr quint32 kMaskAlbum = 0x4;
    static constexpr quint32 kMaskGenre = 0x8;
    static constexpr quint32 kMaskAlbumArtURI = 0x10;
    static constexpr quint32 kMaskAuthor = 0x400;
    static constexpr quint32 kMaskRes = 0x10000;
    static constexpr quint32 kMaskResDuration = 0x20000;
    static constexpr quint32 kMaskResSize = 0x40000;

    // Documents longer than this are refused unread.
    static constexpr qsizetype kMaxDocumentSize = 1024 * 1024;

    static const QString kHeader;
    static const QString kFooter;
    // Fixed duration attribute value written by the Vantrel edition.
    static const QString kFixedDuration;

    enum class ResourceText {
        Escaped,   // "&", "<" and ">" escaped: well-formed
        Unescaped  // entities resolved, "&" left bare (a television workaround)
    };

    struct WriteOptions {
        quint32 mask = kMaskRes | kMaskAuthor | kMaskGenre;
        // Every res element starts with duration="240:10:15.000" (and then
        // carries no second duration attribute).
        bool fixedDuration = false;
        ResourceText resourceText = ResourceText::Escaped;
    };

    // The whole document: header, the item element, footer.
    static QString toDidl(const KVRDidlObject& object, const WriteOptions& options);

    // The objects (items and containers) of a document, in order; objects
    // without id, parentID, title or class are left out. Nothing when the
    // text is not well-formed, too large, holds a DTD or is not DIDL-Lite.
    static std::optional<QList<KVRDidlObject>> fromDidl(const QString& text);

    // Escapes < > & " ' for attributes and element text.
    static QString xmlEscape(const QString& text);
    // Resolves the five predefined entities.
    static QString xmlUnescape(const QString& text);
    // Escapes every "&" that does not already start an entity reference.
    static QString escapeBareAmpersands(const QString& text);

    // "H:MM:SS.000", hours without leading zeros.
    static QString formatTimeStamp(qint64 seconds);
    // "H+:MM:SS[.fraction]" in whole seconds; -1 when it does not parse.
    static qint64 parseTimeStamp(const QString& text);
};
