#pragma once

#include <QByteArray>
#include <QVariant>

#include <optional>

// Property lists (XML and binary) bridged to QVariant:
// dict <-> QVariantMap, array <-> QVariantList, string <-> QString,
// integer <-> qlonglong, real <-> double, boolean <-> bool,
// date <-> QDateTime (UTC), data <-> QByteArray.
namespace PropertyList {

// Documents larger than this are refused unread.
constexpr qsizetype kMaxDocumentSize = 32 * 1024 * 1024;

// Parses a document in any property-list format; nothing when it does not
// parse or holds text with a NUL (which libplist cannot hand out safely).
std::optional<QVariant> parse(const QByteArray& data);

// Serialises; nothing when the value holds a type a property list cannot carry.
std::optional<QByteArray> toBinary(const QVariant& value);
std::optional<QByteArray> toXml(const QVariant& value);

}  // namespace PropertyList
