/*
 * Tests PropertyList's binary writer, XML writer and parser. A map holding each supported value
 * type is written both ways and read back with its types intact. Empty, foreign, truncated and
 * unsupported input is refused with an empty optional. Documents whose strings or keys hold a NUL
 * are refused rather than crashing the process.
 */
#include "platform/plist/PropertyList.h"

#include <QDateTime>
#include <QPointF>

#include <gtest/gtest.h>

TEST(PropertyList, RoundTripsEveryTypeThroughBinaryAndXml)
{
    // Each value probes an edge: a non-ASCII string, a negative integer, one beyond 32 bits (2^40
    // = 1099511627776), a fractional real, both booleans, data holding a zero byte, a UTC date, a
    // nested list holding a map, and an empty map.
    QVariantMap doc{
        {"string", QString("héllo")},
        {"int", qlonglong(-5)},
        {"big", qlonglong(1) << 40},
        {"real", 2.5},
        {"yes", true},
        {"no", false},
        {"data", QByteArray("\x00\x01\x02", 3)},
        {"date", QDateTime(QDate(2020, 5, 17), QTime(10, 20, 30), Qt::UTC)},
        {"list", QVariantList{QString("a"), qlonglong(1), QVariantMap{{"k", QString("v")}}}},
        {"empty", QVariantMap{}},
    };
    for (bool binary : {true, false}) {
        auto bytes = binary ? PropertyList::toBinary(doc) : PropertyList::toXml(doc);
        ASSERT_TRUE(bytes.has_value());
        if (binary) {
            // Only the binary form has a fixed header to check; the XML form is checked through
            // the round trip alone.
            EXPECT_TRUE(bytes->startsWith("bplist00"));
        }
        auto back = PropertyList::parse(*bytes);
        ASSERT_TRUE(back.has_value());
        const QVariantMap m = back->toMap();
        EXPECT_EQ(m.value("string").toString(), QString("héllo"));
        EXPECT_EQ(m.value("int").toLongLong(), -5);
        EXPECT_EQ(m.value("big").toLongLong(), qlonglong(1) << 40);
        EXPECT_DOUBLE_EQ(m.value("real").toDouble(), 2.5);
        // The type check catches true coming back as the integer 1, which toBool would also read
        // as true.
        EXPECT_EQ(m.value("yes").typeId(), QMetaType::Bool);
        EXPECT_TRUE(m.value("yes").toBool());
        EXPECT_FALSE(m.value("no").toBool());
        EXPECT_EQ(m.value("data").toByteArray(), QByteArray("\x00\x01\x02", 3));
        // QDateTime equality compares the instant, so the date passes if it reads back as the same
        // moment.
        EXPECT_EQ(m.value("date").toDateTime(), doc.value("date").toDateTime());
        EXPECT_EQ(m.value("list").toList().size(), 3);
        EXPECT_EQ(m.value("list").toList().at(2).toMap().value("k").toString(), "v");
    }
}

TEST(PropertyList, RefusesWhatIsNotAPropertyList)
{
    // Empty input, plain text, XML that stops inside the dict, and a binary header with nothing
    // usable after it must all give no value.
    EXPECT_FALSE(PropertyList::parse(QByteArray()).has_value());
    EXPECT_FALSE(PropertyList::parse("not a plist").has_value());
    EXPECT_FALSE(PropertyList::parse("<?xml version=\"1.0\"?><plist><dict><key>a</key>").has_value());
    // The length 10 is passed explicitly: the eight-byte header plus the two 0xff bytes.
    EXPECT_FALSE(PropertyList::parse(QByteArray("bplist00\xff\xff", 10)).has_value());
    // Types a property list cannot hold are refused, not written half.
    EXPECT_FALSE(PropertyList::toBinary(QVariant::fromValue(QPointF(1, 2))).has_value());
    // An unsupported value nested inside a map fails the whole write, not just that entry.
    EXPECT_FALSE(PropertyList::toBinary(QVariantMap{{"p", QVariant::fromValue(QPointF(1, 2))}}).has_value());
}

// Found by fuzz_capabilities_plist (corpus/capabilities_plist/nul-*): text
// holding a NUL made libplist abort the whole process (an assertion in
// plist_get_string_val / plist_get_key_val) when the bridge read it. Such
// documents are refused instead; the same documents without the NUL read.
TEST(PropertyList, RefusesTextHoldingNulInsteadOfAborting)
{
    // {"Aliases": {"a": "x\u0000é"}} and {"Aliases": {"a\u0000é": "xy"}}:
    // UTF-16 string objects, as a binary writer makes them for non-ASCII text.
    const unsigned char utf16Value[] = {
        0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x57, 0x41, 0x6c, 0x69, 0x61, 0x73,
        0x65, 0x73, 0xd1, 0x03, 0x04, 0x51, 0x61, 0x63, 0x00, 0x78, 0x00, 0x00, 0x00, 0xe9, 0x08, 0x0b, 0x13,
        0x16, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1f};
    const unsigned char utf16Key[] = {
        0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x57, 0x41, 0x6c, 0x69, 0x61, 0x73,
        0x65, 0x73, 0xd1, 0x03, 0x04, 0x63, 0x00, 0x61, 0x00, 0x00, 0x00, 0xe9, 0x52, 0x78, 0x79, 0x08, 0x0b,
        0x13, 0x16, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x20};
    // The explicit size keeps the zero bytes in the arrays, where a C-string constructor would
    // stop at the first one.
    const QByteArray binaryValue(reinterpret_cast<const char*>(utf16Value), sizeof utf16Value);
    const QByteArray binaryKey(reinterpret_cast<const char*>(utf16Key), sizeof utf16Key);
    const QByteArray xmlHead("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Aliases</key><dict>");
    const QByteArray xmlTail("</dict></dict></plist>\n");
    // The fuzzer's input: raw NUL bytes inside a string and inside a key.
    const QByteArray xmlValue = xmlHead + QByteArray("<key>a</key><string>video/m\xa8\0\0\0peg</string>", 43) + xmlTail;
    // The lengths 43 and 42 are given explicitly so the embedded NULs stay in the documents
    // instead of ending the text.
    const QByteArray xmlKey = xmlHead + QByteArray("<key>\0\0o/x-msvideo</key><string>x</string>", 42) + xmlTail;

    // All four must be refused. A failure prints the document percent-encoded, since it holds
    // bytes that would not print.
    for (const QByteArray& document : {binaryValue, binaryKey, xmlValue, xmlKey})
        EXPECT_FALSE(PropertyList::parse(document).has_value()) << document.toPercentEncoding().toStdString();

    // Without the NUL (U+0000 made "y"), the same documents read.
    QByteArray fixed = binaryValue;
    // Only one byte differs from a refused document, so a successful parse here shows that the NUL
    // alone caused the refusal.
    fixed[28] = 'y';
    const auto value = PropertyList::parse(fixed);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->toMap().value("Aliases").toMap().value("a").toString(), QString::fromUtf8("xyé"));
    // The XML control is written fresh, without the NULs and the stray byte, instead of being
    // patched.
    const auto xml = PropertyList::parse(xmlHead + "<key>a</key><string>video/mpeg</string>" + xmlTail);
    ASSERT_TRUE(xml.has_value());
    EXPECT_EQ(xml->toMap().value("Aliases").toMap().value("a").toString(), QString("video/mpeg"));
}
