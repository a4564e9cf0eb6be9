/*
 * Converts property-list documents, XML or binary, to QVariant trees and back through libplist.
 * parse checks the size, screens the bytes with holdsNulText, lets libplist build a node tree held
 * by a PlistPtr, then walks that tree with toVariant. toBinary and toXml build a node tree with
 * fromVariant and pass it to libplist's writers. Both walks stop past nesting depth 256 and fail
 * as a whole when any node has no counterpart, so callers get either a complete value or nothing.
 * Dates on both sides are offsets from referenceDate.
 */
#include "platform/plist/PropertyList.h"

#include <QDateTime>

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

namespace {

// Property-list dates count seconds from 2001-01-01 00:00:00 UTC.
const QDateTime& referenceDate()
{
    // A function-local static, built on first use in a thread-safe way, so its initialisation does
    // not depend on the order of other statics.
    static const QDateTime ref(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return ref;
}

// Lets std::unique_ptr own a libplist node; plist_free on the root frees its whole subtree, and a
// null pointer is skipped.
struct PlistDeleter {
    void operator()(void* p) const
    {
        if (p) plist_free(static_cast<plist_t>(p));
    }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Copies a node and its children recursively; nullopt for a null node, an unhandled node type or
// nesting past 256, and one failing child fails every parent above it. The node stays owned by the
// caller.
std::optional<QVariant> toVariant(plist_t node, int depth)
{
    if (!node || depth > 256) return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(bool(b));
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // Negative integers are stored in two's complement.
        return QVariant(qlonglong(int64_t(v)));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return QVariant(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        // libplist hands out a heap copy of the text, released here with free after conversion; a
        // null result becomes an empty QString.
        char* s = nullptr;
        if (plist_get_node_type(node) == PLIST_STRING)
            plist_get_string_val(node, &s);
        else
            plist_get_key_val(node, &s);
        QString str = s ? QString::fromUtf8(s) : QString();
        free(s);
        return QVariant(str);
    }
    case PLIST_DATA: {
        char* d = nullptr;
        uint64_t len = 0;
        plist_get_data_val(node, &d, &len);
        // The size comes from len, so zero bytes inside the data are kept.
        QByteArray bytes(d, qsizetype(len));
        free(d);
        return QVariant(bytes);
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // Microseconds are cut to milliseconds, the finest step QDateTime holds: 5 s and 2500 µs
        // after the reference give 5002 ms.
        return QVariant(referenceDate().addMSecs(qint64(sec) * 1000 + usec / 1000));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) {
            auto v = toVariant(plist_array_get_item(node, i), depth + 1);
            if (!v) return std::nullopt;
            list.append(*v);
        }
        return QVariant(list);
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        // With no iterator nothing can be walked, so the dict reads as an empty map.
        if (!it) return QVariant(map);
        for (;;) {
            char* key = nullptr;
            plist_t val = nullptr;
            plist_dict_next_item(node, it, &key, &val);
            // A null value marks the end of the dict; the key is freed on this path as on every
            // other.
            if (!val) {
                free(key);
                break;
            }
            auto v = toVariant(val, depth + 1);
            QString k = key ? QString::fromUtf8(key) : QString();
            free(key);
            // The iterator is freed on this early return as well as after the loop.
            if (!v) {
                free(it);
                return std::nullopt;
            }
            // insert replaces an earlier entry under the same key, so a repeated key keeps the
            // last value read.
            map.insert(k, *v);
        }
        free(it);
        return QVariant(map);
    }
    // Any other node type fails the whole conversion.
    default:
        return std::nullopt;
    }
}

// libplist aborts the process (an assertion) when asked for a string or a
// dictionary key that holds a NUL, and its parsers let such text in: raw NUL
// bytes in an XML document, U+0000 in a binary one's UTF-16 strings. A NUL
// is no property-list text, so a document holding one is refused before
// libplist reads it. XML never allows a NUL byte; in the binary format each
// string object (ASCII or UTF-16) is found through the offset table.
bool holdsNulText(const QByteArray& data, bool binary)
{
    // XML text: one zero byte anywhere refuses the document.
    if (!binary) return data.contains('\0');
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData());
    const uint64_t size = uint64_t(data.size());
    constexpr uint64_t kTrailer = 32;
    if (size < 8 + kTrailer) return false;  // libplist refuses it
    // Reads n bytes (1 to 8) at position at as a big-endian number; false when they would run past
    // the end, so no read leaves the buffer.
    const auto readBigEndian = [&](uint64_t at, uint64_t n, uint64_t& out) {
        if (n == 0 || n > 8 || at > size || size - at < n) return false;
        out = 0;
        for (uint64_t i = 0; i < n; ++i) out = (out << 8) | p[at + i];
        return true;
    };
    // The trailer fills the last 32 bytes: one byte gives the width of each offset-table entry,
    // and two 8-byte fields give the object count and where the table starts.
    const uint64_t offsetSize = p[size - kTrailer + 6];
    uint64_t count = 0, table = 0;
    if (!readBigEndian(size - kTrailer + 8, 8, count) || !readBigEndian(size - kTrailer + 24, 8, table)) return false;
    if (offsetSize == 0 || offsetSize > 8 || table >= size) return false;
    // The count is capped by the entries that fit between the table start and the end: with size
    // 1000, table 900 and width 2, at most 50 are read.
    count = std::min(count, (size - table) / offsetSize);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t offset = 0;
        // Entries that cannot be read or that point past the end are skipped; whether the document
        // is valid is left to plist_from_bin afterwards.
        if (!readBigEndian(table + i * offsetSize, offsetSize, offset) || offset >= size) continue;
        const unsigned kind = p[offset] >> 4;  // 5: ASCII string, 6: UTF-16 string
        if (kind != 0x5 && kind != 0x6) continue;
        uint64_t length = p[offset] & 0xF;
        uint64_t at = offset + 1;
        if (length == 0xF) {  // the length follows as an integer object
            // The follow-on integer must have marker 1 and a size exponent of 0 to 3, giving 1, 2,
            // 4 or 8 bytes: a byte 0x12 means a 4-byte length.
            if (at >= size || (p[at] >> 4) != 0x1 || (p[at] & 0xF) > 3) continue;
            const uint64_t n = uint64_t(1) << (p[at] & 0xF);
            if (!readBigEndian(at + 1, n, length)) continue;
            at += 1 + n;
        }
        // The length counts characters, so a UTF-16 string spans twice as many bytes.
        const uint64_t unit = kind == 0x5 ? 1 : 2;
        // Dividing instead of multiplying keeps length * unit from overflowing; a length too long
        // for the remaining bytes skips the object.
        if (at > size || length > (size - at) / unit) continue;
        for (uint64_t k = 0; k < length; ++k) {
            const unsigned char* c = p + at + k * unit;
            // A UTF-16 NUL needs both bytes zero; a single zero byte inside a UTF-16 character is
            // ordinary.
            if (c[0] == 0 && (unit == 1 || c[1] == 0)) return true;
        }
    }
    return false;
}

// Builds a libplist node tree owned by the returned pointer; null for an unhandled type, depth
// past 256 or any failing child, and then the part already built is freed by its PlistPtr.
PlistPtr fromVariant(const QVariant& v, int depth)
{
    if (depth > 256) return nullptr;
    switch (v.typeId()) {
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        PlistPtr dict(plist_new_dict());
        const QVariantMap map = v.toMap();
        // A QVariantHash arrives here converted to a QVariantMap, so its keys come out in sorted
        // order.
        for (auto it = map.begin(); it != map.end(); ++it) {
            PlistPtr child = fromVariant(it.value(), depth + 1);
            if (!child) return nullptr;
            // release hands the child over to the dict, which then owns it.
            plist_dict_set_item(dict.get(), it.key().toUtf8().constData(), child.release());
        }
        return dict;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        PlistPtr array(plist_new_array());
        for (const QVariant& e : v.toList()) {
            PlistPtr child = fromVariant(e, depth + 1);
            if (!child) return nullptr;
            plist_array_append_item(array.get(), child.release());
        }
        return array;
    }
    case QMetaType::QString:
        return PlistPtr(plist_new_string(v.toString().toUtf8().constData()));
    case QMetaType::Bool:
        return PlistPtr(plist_new_bool(v.toBool() ? 1 : 0));
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Long:
        // Signed values are stored as their 64-bit two's complement, the form toVariant reads
        // back: -1 is stored as 0xFFFFFFFFFFFFFFFF and reads as -1 again.
        return PlistPtr(plist_new_uint(uint64_t(v.toLongLong())));
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::ULong:
        return PlistPtr(plist_new_uint(v.toULongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
        return PlistPtr(plist_new_real(v.toDouble()));
    case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        return PlistPtr(plist_new_data(b.constData(), uint64_t(b.size())));
    }
    case QMetaType::QDateTime: {
        const qint64 ms = referenceDate().msecsTo(v.toDateTime());
        // Seconds are floored, not truncated, so the microsecond part is never negative: ms =
        // -1500 gives sec = -2 and usec = 500000.
        int32_t sec = int32_t(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
        int32_t usec = int32_t((ms - qint64(sec) * 1000) * 1000);
        return PlistPtr(plist_new_date(sec, usec));
    }
    default:
        return nullptr;
    }
}

}  // namespace

namespace PropertyList {

std::optional<QVariant> parse(const QByteArray& data)
{
    // Empty or oversized input is refused before libplist sees it; the size bound also keeps the
    // uint32_t casts below from wrapping.
    if (data.isEmpty() || data.size() > kMaxDocumentSize) return std::nullopt;
    plist_t root = nullptr;
    const bool binary = plist_is_binary(data.constData(), uint32_t(data.size()));
    // The screen runs before libplist builds any node, so toVariant never reads a string that
    // holds a NUL.
    if (holdsNulText(data, binary)) return std::nullopt;
    if (binary)
        plist_from_bin(data.constData(), uint32_t(data.size()), &root);
    else
        plist_from_xml(data.constData(), uint32_t(data.size()), &root);
    // The guard frees the tree on every return, including after toVariant has copied it.
    PlistPtr guard(root);
    if (!root) return std::nullopt;
    return toVariant(root, 0);
}

std::optional<QByteArray> toBinary(const QVariant& value)
{
    // An unsupported value anywhere in the tree gives nothing rather than a partial document;
    // libplist's buffer is copied into a QByteArray and released with its matching free function.
    PlistPtr root = fromVariant(value, 0);
    if (!root) return std::nullopt;
    char* out = nullptr;
    uint32_t len = 0;
    plist_to_bin(root.get(), &out, &len);
    if (!out) return std::nullopt;
    QByteArray bytes(out, qsizetype(len));
    plist_to_bin_free(out);
    return bytes;
}

std::optional<QByteArray> toXml(const QVariant& value)
{
    // Follows the same steps as toBinary, with the XML writer and its free function.
    PlistPtr root = fromVariant(value, 0);
    if (!root) return std::nullopt;
    char* out = nullptr;
    uint32_t len = 0;
    plist_to_xml(root.get(), &out, &len);
    if (!out) return std::nullopt;
    QByteArray bytes(out, qsizetype(len));
    plist_to_xml_free(out);
    return bytes;
}

}  // namespace PropertyList
