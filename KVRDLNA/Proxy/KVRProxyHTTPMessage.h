#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

// An HTTP/1.x message head as the proxy reads and writes it: the request
// line or status, and the header fields in order. Field names are compared
// ignoring case.
class KVRProxyHTTPMessage {
public:
    using Field = std::pair<QByteArray, QByteArray>;

    // The largest request head a connection reads.
    static constexpr qsizetype kMaxHeadSize = 16 * 1024;

    // A request head up to and including its blank line; none when the
    // request line or a field does not parse, or a line holds a NUL or a
    // bare CR.
    static std::optional<KVRProxyHTTPMessage> requestWithHead(const QByteArray& head);
    static KVRProxyHTTPMessage responseWithStatus(int status, const QByteArray& reasonPhrase = QByteArray());

    const QByteArray& method() const { return method_; }
    const QByteArray& target() const { return target_; }
    int status() const { return status_; }

    const QList<Field>& fields() const { return fields_; }
    void setFields(const QList<Field>& fields) { fields_ = fields; }
    std::optional<QByteArray> value(const QByteArray& name) const;
    bool has(const QByteArray& name) const { return value(name).has_value(); }
    // Removes every field of that name, then appends the field.
    void set(const QByteArray& name, const QByteArray& value);
    void remove(const QByteArray& name);
    void append(const QByteArray& name, const QByteArray& value) { fields_.append({name, value}); }

    // "HTTP/1.1 <status> <reason>", the fields, a blank line.
    QByteArray serializedResponse() const;
    // The head as text for the log, with credentials and cookies masked.
    static QString loggableHead(const QByteArray& head);

    static QByteArray reasonPhraseForStatus(int status);
    // Hop-by-hop fields (RFC 9110 7.6.1) and proxy credentials.
    static bool isHopByHopField(const QByteArray& name);

private:
    QByteArray method_;
    QByteArray target_;
    int status_ = 0;
    QByteArray reason_;
    QList<Field> fields_;
};
