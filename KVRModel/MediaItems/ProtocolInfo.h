#pragma once

#include <QString>

// One DLNA protocolInfo value, "protocol:mask:contentType:extra". The text
// is kept as given: toString() answers the four fields joined again, so a
// fourth field stored by a caller reaches the television unchanged.
class ProtocolInfo {
public:
    ProtocolInfo() = default;
    // A text that does not have exactly four fields gives an invalid, empty info.
    explicit ProtocolInfo(const QString& text);

    // "http-get:*:" + the MIME type of the name + ":" + its DLNA extension
    // (or "*" without one).
    static ProtocolInfo getProtocolInfo(const QString& filename, bool withDlnaExtension = true);
    static ProtocolInfo getProtocolInfoFromMimeType(const QString& mimeType, bool withDlnaExtension = true);

    bool isValid() const { return valid_; }
    const QString& protocol() const { return protocol_; }
    const QString& mask() const { return mask_; }
    const QString& contentType() const { return contentType_; }
    const QString& extra() const { return extra_; }
    // The value of the DLNA.ORG_PN parameter of the fourth field, or "".
    const QString& dlnaPN() const { return dlnaPN_; }

    QString toString() const;

private:
    bool valid_ = false;
    QString protocol_;
    QString mask_;
    QString contentType_;
    QString extra_;
    QString dlnaPN_;
};
