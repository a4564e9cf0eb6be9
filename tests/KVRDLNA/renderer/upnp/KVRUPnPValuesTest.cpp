/*
 * Pins down the conversions between renderer text and numbers: seek targets, volume scaling both
 * ways, lenient parsing of durations, integers and booleans, XML unescaping, and the extraction
 * and checking of a device UDN. Most cases pair an ordinary input with degenerate ones (negative,
 * NaN, empty, overflowing, malformed) to fix what each function falls back to.
 */
#include "KVRDLNA/renderer/upnp/KVRUPnPValues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(KVRUPnPValues, SeekTargetDropsFractionsAndNeverWrapsHours)
{
    // Fractions are dropped, not rounded: 5.9 s gives 05, and 59.999 gives 00:00:59. Hours grow
    // past two digits, and a negative, NaN or minus-infinite time gives zero.
    const struct {
        double seconds;
        const char* target;
    } cases[] = {
        {3600 + 120 + 5.9, "01:02:05"},
        {3725.4, "01:02:05"},
        {25 * 3600 + 60 + 1, "25:01:01"},  // a 24 h wrap would seek to 01:01:01
        {100 * 3600, "100:00:00"},
        {59.999, "00:00:59"},
        {0, "00:00:00"},
        {-5, "00:00:00"},
        {kNaN, "00:00:00"},
        {-std::numeric_limits<double>::infinity(), "00:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(KVRUPnPValues::seekTarget(c.seconds), QString::fromLatin1(c.target)) << c.seconds;
}

TEST(KVRUPnPValues, VolumeScalesByTheRangeWithSafeDefaults)
{
    // The sent value is the fraction times the maximum, clamped to 0..max: 0.5 of 60 sends 30, and
    // 1.7 of 100 sends 100. With zeroFails a result of 0 becomes 1, so 0.001 of 100 sends 1
    // instead of 0. A missing, zero or NaN maximum counts as 100, and a NaN volume sends 0.
    const struct {
        double volume;
        std::optional<double> max;
        bool zeroFails;
        int sent;
    } cases[] = {
        {0.5, 100.0, false, 50},   {1.7, 100.0, false, 100}, {-0.3, 100.0, false, 0},
        {0.001, 100.0, true, 1},   {0.001, 100.0, false, 0}, {0.0, 100.0, true, 1},
        {0.5, 60.0, false, 30},    {0.5, std::nullopt, false, 50},  // no range declared: 0..100
        {0.5, 0.0, false, 50},     {0.5, kNaN, false, 50},   {kNaN, 100.0, false, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KVRUPnPValues::volumeValue(c.volume, c.max, c.zeroFails), c.sent)
            << c.volume << " max " << c.max.value_or(-1) << " zeroFails " << c.zeroFails;
    // volumeFraction is the inverse: the read value over the maximum, 100 when none is declared,
    // and 0 for text that is not a number.
    EXPECT_FLOAT_EQ(KVRUPnPValues::volumeFraction("50", 100.0), 0.5f);
    EXPECT_FLOAT_EQ(KVRUPnPValues::volumeFraction("30", 60.0), 0.5f);
    EXPECT_FLOAT_EQ(KVRUPnPValues::volumeFraction("25", std::nullopt), 0.25f);
    EXPECT_FLOAT_EQ(KVRUPnPValues::volumeFraction("loud", 100.0), 0.0f);
}

TEST(KVRUPnPValues, RendererTextsAreReadLeniently)
{
    // Durations are H:MM:SS with an optional fraction, as decimals or as a ratio, so .1/2 adds
    // half a second; hours are unbounded. Any other shape, such as a bare number, two fields or a
    // minus sign, reads as 0.
    const struct {
        const char* text;
        double seconds;
    } durations[] = {
        {"1:02:05", 3725},     {"01:02:05.500", 3725.5}, {"0:00:01.1/2", 1.5}, {"100:00:00", 360000},
        {"NOT_IMPLEMENTED", 0}, {"", 0},                  {"12", 0},            {"1:02", 0},
        {"-1:00:00", 0},
    };
    for (const auto& d : durations)
        EXPECT_DOUBLE_EQ(KVRUPnPValues::durationSeconds(QString::fromLatin1(d.text)), d.seconds) << d.text;

    // relaxedInteger skips leading space, stops at the first non-digit, gives 0 when no digits
    // start the text, and clamps to the qint32 range.
    EXPECT_EQ(KVRUPnPValues::relaxedInteger("1"), 1);
    EXPECT_EQ(KVRUPnPValues::relaxedInteger(" 12abc"), 12);
    EXPECT_EQ(KVRUPnPValues::relaxedInteger("-1"), -1);
    EXPECT_EQ(KVRUPnPValues::relaxedInteger("fast"), 0);
    EXPECT_EQ(KVRUPnPValues::relaxedInteger("99999999999999"), std::numeric_limits<qint32>::max());
    EXPECT_EQ(KVRUPnPValues::relaxedInteger("-99999999999999"), std::numeric_limits<qint32>::min());
    // Found by fuzz_upnp_values' check that a whole number reads the same
    // relaxed and strict (corpus/upnp_values/volume-leading-zeros.xml): the
    // length cut ran before the zeros were gone, so this volume read as 0.
    EXPECT_EQ(KVRUPnPValues::relaxedInteger("0000000000050"), 50);
    EXPECT_EQ(KVRUPnPValues::relaxedInteger("-00000000000000007 dB"), -7);
    EXPECT_EQ(KVRUPnPValues::relaxedInteger("+000000000000"), 0);
    EXPECT_EQ(KVRUPnPValues::strictInteger("2147483647"), 2147483647);
    EXPECT_FALSE(KVRUPnPValues::strictInteger("NOT_IMPLEMENTED"));
    EXPECT_FALSE(KVRUPnPValues::strictInteger(""));
    EXPECT_TRUE(KVRUPnPValues::booleanValue("1"));
    EXPECT_TRUE(KVRUPnPValues::booleanValue("True"));
    EXPECT_FALSE(KVRUPnPValues::booleanValue("0"));
    EXPECT_FALSE(KVRUPnPValues::booleanValue(""));

    // Named entities and decimal or hex references are resolved; an unknown entity, a bare
    // ampersand and the zero reference are left as written.
    EXPECT_EQ(KVRUPnPValues::xmlUnescape("a&amp;b&lt;c&gt;&quot;&apos;&#65;&#x42;"), "a&b<c>\"'AB");
    EXPECT_EQ(KVRUPnPValues::xmlUnescape("http://h/x?a=1&b=2"), "http://h/x?a=1&b=2");
    EXPECT_EQ(KVRUPnPValues::xmlUnescape("&unknown; & &#0;"), "&unknown; & &#0;");
}

TEST(KVRUPnPValues, UdnOfADescription)
{
    // udnFromDescription takes the first UDN element, trims it and strips a uuid: prefix. It
    // returns nothing when no complete element exists or nothing is left after the prefix.
    EXPECT_EQ(KVRUPnPValues::udnFromDescription("<root><device><UDN>uuid:abc-123</UDN></device></root>"), "abc-123");
    EXPECT_EQ(KVRUPnPValues::udnFromDescription("<UDN> uuid:first </UDN><UDN>uuid:second</UDN>"), "first");
    EXPECT_EQ(KVRUPnPValues::udnFromDescription("<UDN>bare-id</UDN>"), "bare-id");
    EXPECT_FALSE(KVRUPnPValues::udnFromDescription("<root/>"));
    EXPECT_FALSE(KVRUPnPValues::udnFromDescription("</UDN>x<UDN>"));
    EXPECT_FALSE(KVRUPnPValues::udnFromDescription("<UDN>uuid:</UDN>"));
    EXPECT_FALSE(KVRUPnPValues::udnFromDescription("<UDN>uuid:abc"));

    // Letters, digits, dashes, dots, underscores and colons pass; path separators, whitespace,
    // markup, percent escapes and a 129-character string are refused.
    for (const char* ok : {"5c1e7a42-0d3b-4e8f-9a61-2b7c4d9e0e2e", "RINCON_000E58.1400", "a:b"})
        EXPECT_TRUE(KVRUPnPValues::isValidUuid(QString::fromLatin1(ok))) << ok;
    for (const char* bad : {"", "../../etc", "a/b", "a b", "a\nb", "<x>", "a%2Fb"})
        EXPECT_FALSE(KVRUPnPValues::isValidUuid(QString::fromLatin1(bad))) << bad;
    EXPECT_FALSE(KVRUPnPValues::isValidUuid(QString(129, QLatin1Char('a'))));
}

}  // namespace
