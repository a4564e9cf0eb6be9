#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

// One node of a tree of element parsers over QXmlStreamReader. While a
// document is read, the parser of the innermost open element receives its
// events: a start tag asks it for the parser of the child (itself, another
// parser, or none to stop), text is collected by it, and its end tag hands
// the finished parser to its parent. Documents are read with namespaces on
// and element names compared by local name. A DTD is refused (no entity
// declarations, no external entities), so only the predefined entities exist.
class KVRElementParser {
public:
    using Attributes = QMap<QString, QString>;

    KVRElementParser() = default;
    virtual ~KVRElementParser() = default;
    KVRElementParser(const KVRElementParser&) = delete;
    KVRElementParser& operator=(const KVRElementParser&) = delete;

    static std::unique_ptr<KVRElementParser> parser();

    // Reads the document with this parser as the first receiver. Returns
    // false when the text is not a well-formed XML document (or holds a
    // DTD); a parse stopped by a hook still reads the rest to check it.
    bool parseXML(const QByteArray& data);
    // The reader's message when parseXML returned false.
    const QString& errorString() const { return errorString_; }

    const QString& elementName() const { return elementName_; }
    const Attributes& attributes() const { return attributes_; }
    KVRElementParser* parent() const { return parent_; }
    // The element's own text; nothing when it collected none.
    const std::optional<QString>& characters() const { return immutableCharacters_; }

    // Hooks.
    virtual KVRElementParser* parserForElementNameAttributes(const QString& name, const Attributes& attributes);
    virtual void newElement() {}
    virtual void didParseChildElement(KVRElementParser* child) {}
    virtual QVariant parsedObject();

    static bool boolFromString(const QString& text);  // exactly "true"
    // "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" read in UTC.
    static std::optional<QDateTime> dateFromString(const QString& text);
    // The short date form of the C locale, read in UTC.
    static std::optional<QDateTime> dateFromShortString(const QString& text);

private:
    friend class KVRElementParserDriver;
    void resetForElement(const QString& name, const Attributes& attributes, KVRElementParser* parent);
    void appendCharacters(QStringView text);
    void finishElement();

    QString elementName_;
    Attributes attributes_;
    KVRElementParser* parent_ = nullptr;
    std::unique_ptr<KVRElementParser> genericParser_;
    std::optional<QString> mutableCharacters_;
    std::optional<QString> immutableCharacters_;
    QString errorString_;
};
