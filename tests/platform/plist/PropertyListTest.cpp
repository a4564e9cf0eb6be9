#include "platform/plist/PropertyList.h"

#include <QDateTime>
#include <QPointF>

#include <gtest/gtest.h>

TEST(PropertyList, RoundTripsEveryTypeThroughBinaryAndXml)
{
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
            EXPECT_TRUE(bytes->startsWith("bplist00"));
        }
        auto back = PropertyList::parse(*bytes);
        ASSERT_TRUE(back.has_value());
        const QVariantMap m = back->toMap();
        EXPECT_EQ(m.value("string").toString(), QString("héllo"));
        EXPECT_EQ(m.value("int").toLongLong(), -5);
        EXPECT_EQ(m.value("big").toLongLong(), qlonglong(1) << 40);
        EXPECT_DOUBLE_EQ(m.value("real").toDouble(), 2.5);
        EXPECT_EQ(m.value("yes").typeId(), QMetaType::Bool);
        EXPECT_TRUE(m.value("yes").toBool());
        EXPECT_FALSE(m.value("no").toBool());
        EXPECT_EQ(m.value("data").toByteArray(), QByteArray("\x00\x01\x02", 3));
        EXPECT_EQ(m.value("date").toDateTime(), doc.value("date").toDateTime());
        EXPECT_EQ(m.value("list").toList().size(), 3);
        EXPECT_EQ(m.value("list").toList().at(2).toMap().value("k").toString(), "v");
    }
}

TEST(PropertyList, RefusesWhatIsNotAPropertyList)
{
    EXPECT_FALSE(PropertyList::parse(QByteArray()).has_value());
    EXPECT_FALSE(PropertyList::parse("not a plist").has_value());
    EXPECT_FALSE(PropertyList::parse("<?xml version=\"1.0\"?><plist><dict><key>a</key>").has_value());
    EXPECT_FALSE(PropertyList::parse(QByteArray("bplist00\xff\xff", 10)).has_value());
    // Types a property list cannot hold are refused, not written half.
    EXPECT_FALSE(PropertyList::toBinary(QVariant::fromValue(QPointF(1, 2))).has_value());
    EXPECT_FALSE(PropertyList::toBinary(QVariantMap{{"p", QVariant::fromValue(QPointF(1, 2))}}).has_value());
}
