/*
 * Checks the common helpers against outside references. Digests, base64 and gzip output are
 * compared with the system's command-line tools through runTool, HTTP dates with the date tool,
 * and the remaining helpers with fixed expected values. Several tests replace process-wide hooks,
 * such as the renderer name provider, the alert presenter, the delegate and the locale table, and
 * put them back before ending so later tests see the defaults. The tests that read the environment
 * or the machine assume a POSIX system with those tools on the path.
 */
#include "KVRCommon/KVRBase64.h"
#include "KVRCommon/KVRCommon.h"
#include "KVRCommon/KVRGzipUtility.h"
#include "KVRCommon/KVRLocale.h"
#include "KVRCommon/KVRSecurityUtils.h"
#include "KVRCommon/KVRVersionInfo.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "tests/KVRCommon/LoopbackHttpServer.h"
#include "tests/support/TestSupport.h"

#include <QDateTime>
#include <QImage>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Runs a hashing tool on the bytes and keeps the first space-separated field of its output, which
// is the hex digest. If the tool could not be run, it returns an empty QString, so the failure
// shows up as a mismatch instead of a crash.
QString toolHash(const QString& tool, const QByteArray& input)
{
    auto out = runTool(tool, {}, input);
    if (!out) return QString();
    return QString::fromLatin1(out->split(' ').value(0));
}

}  // namespace

TEST(KVRSecurityUtils, DigestsMatchCoreutilsOnUtf8Bytes)
{
    // The list mixes empty, ASCII and multi-byte UTF-8 text. A helper that hashed the UTF-16 or
    // Latin-1 form instead of UTF-8 would match the tool on the ASCII entries and differ on the
    // last one.
    const QStringList texts = {QString(), QStringLiteral("abc"), QStringLiteral("http://a/b.mp4"),
                               QStringLiteral("Grüße, 東京 ✓")};
    for (const QString& t : texts) {
        const QByteArray utf8 = t.toUtf8();
        EXPECT_EQ(KVRSecurityUtils::stringToMD5(t), toolHash("md5sum", utf8)) << t.toStdString();
        EXPECT_EQ(KVRSecurityUtils::stringToSha1(t), toolHash("sha1sum", utf8)) << t.toStdString();
    }
    // These are lowercase hex lengths: a 16-byte MD5 digest gives 32 characters and a 20-byte
    // SHA-1 digest gives 40.
    EXPECT_EQ(KVRSecurityUtils::stringToMD5("abc").size(), 32);
    EXPECT_EQ(KVRSecurityUtils::stringToSha1("abc").size(), 40);
}

TEST(KVRBase64, EncodeMatchesCoreutilsAndRoundTrips)
{
    QByteArray data;
    // Lengths 0 to 5 hit every remainder modulo 3, so each padding form (none, "=", "==") is
    // tested. 57 is an exact multiple of 3 (19 groups), and 1000 leaves a remainder of 1.
    for (int len : {0, 1, 2, 3, 4, 5, 57, 1000}) {
        // The same buffer is reused across iterations, so every byte is refilled to make each
        // length's content random.
        data.resize(len);
        for (int i = 0; i < len; ++i) data[i] = char(QRandomGenerator::global()->bounded(256));
        // -w0 turns off the tool's line wrapping, so a long encoding can be compared as one
        // string.
        auto expected = runTool("base64", {"-w0"}, data);
        ASSERT_TRUE(expected);
        EXPECT_EQ(KVRBase64::encode(data), QString::fromLatin1(*expected)) << len;
        // Decoding the helper's own encoding must return the exact bytes, including the
        // zero-length case.
        auto back = KVRBase64::decode(KVRBase64::encode(data));
        ASSERT_TRUE(back) << len;
        EXPECT_EQ(*back, data);
    }
}

TEST(KVRBase64, DecodingIsStrict)
{
    // A nullopt expectation means decode must reject the text.
    struct Case {
        const char* text;
        std::optional<QByteArray> expected;
    };
    // The valid cases cover each padding count. The invalid ones require nullopt rather than
    // skipped or zero-filled input, and that includes a trailing newline.
    const Case cases[] = {
        {"QQ==", QByteArray("A")},
        {"QUI=", QByteArray("AB")},
        {"QUJD", QByteArray("ABC")},
        {"", QByteArray()},
        {"QUJDR", std::nullopt},     // length not a multiple of 4
        {"QU*D", std::nullopt},      // character outside the alphabet (was read as 0)
        {"QU D", std::nullopt},      // blank
        {"Q===", std::nullopt},      // three pads
        {"====", std::nullopt},
        {"QQ=A", std::nullopt},      // pad in the middle
        {"QUJD\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = KVRBase64::decode(QString::fromLatin1(c.text));
        // Presence is compared first and contents only when both sides have a value. A wrongly
        // accepted or rejected case then reports one failure and never dereferences an empty
        // optional.
        EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (got && c.expected) {
            EXPECT_EQ(*got, *c.expected) << c.text;
        }
    }
    // The text has four characters, as a valid group needs, but "é" is not ASCII, so decode must
    // still refuse it.
    EXPECT_FALSE(KVRBase64::decode(QStringLiteral("QUJé")));  // not ASCII
}

TEST(KVRGzipUtility, OutputDecompressesWithGzipIncludingIncompressibleInput)
{
    // Absent input and empty bytes both give no result, not an empty gzip stream.
    EXPECT_FALSE(KVRGzipUtility::gzipData(std::nullopt));
    EXPECT_FALSE(KVRGzipUtility::gzipData(QByteArray()));

    QByteArray text;
    for (int i = 0; i < 20000; ++i) text += "line " + QByteArray::number(i) + "\n";
    // Random bytes cannot be shrunk by deflate, so the output is slightly larger than this 1 MiB
    // input.
    QByteArray random(1 << 20, Qt::Uninitialized);  // incompressible
    for (auto& b : random) b = char(QRandomGenerator::global()->bounded(256));
    // One byte gives a 21-byte gzip stream: more than a buffer of length * 1.01 + 12 holds.
    for (const QByteArray& input : {QByteArray("x"), text, random}) {
        auto gz = KVRGzipUtility::gzipData(input);
        ASSERT_TRUE(gz) << input.size();
        // 0x1f 0x8b are the gzip magic bytes, showing a gzip wrapper rather than a bare zlib or
        // deflate stream.
        EXPECT_EQ(uchar(gz->at(0)), 0x1f);
        EXPECT_EQ(uchar(gz->at(1)), 0x8b);
        // Because gzip checks the trailer's CRC and length, output equal to the input proves the
        // whole stream is valid.
        auto plain = runTool("gzip", {"-d", "-c"}, *gz);
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, input);
    }
}

TEST(KVRCommon, HttpDateMatchesDate)
{
    // At second 0 in UTC the result is a fixed string with English day and month names and a GMT
    // suffix.
    EXPECT_EQ(KVRCommon::dateAsString(QDateTime::fromSecsSinceEpoch(0, Qt::UTC)),
              QStringLiteral("Thu, 01 Jan 1970 00:00:00 GMT"));
    for (qint64 secs : {qint64(951782400), qint64(1700000000), qint64(2000000000)}) {
        // LC_ALL=C keeps the tool's names in English, and the format string gives the same layout
        // the helper must produce.
        auto out = runTool("env", {"LC_ALL=C", "TZ=UTC", "date", "-u", "-d", "@" + QString::number(secs),
                                   "+%a, %d %b %Y %H:%M:%S GMT"});
        ASSERT_TRUE(out);
        // Any zone in, GMT out.
        const QDateTime local = QDateTime::fromSecsSinceEpoch(secs).toOffsetFromUtc(5 * 3600);
        // trimmed removes the newline that date prints.
        EXPECT_EQ(KVRCommon::dateAsString(local), QString::fromLatin1(out->trimmed()));
    }
}

TEST(KVRCommon, TimeTexts)
{
    // Fractions are dropped, not rounded: 75.9 gives 1:15 and 59.9 gives 0:59. 90061 = 86400 +
    // 3600 + 60 + 1 gives "1d 1:01:01". A negative value is the magnitude with a leading minus:
    // 3725 = 3600 + 120 + 5.
    const std::pair<double, const char*> formatted[] = {
        {75.9, "1:15"}, {-5, "-0:05"}, {59.9, "0:59"}, {3600, "1:00:00"}, {90061, "1d 1:01:01"}, {0, "0:00"},
        {-3725, "-1:02:05"}};
    for (const auto& [secs, text] : formatted) EXPECT_EQ(KVRCommon::GetFormattedTimeInterval(secs), text) << secs;

    // 1*3600 + 2*60 + 3 = 3723, and spaces around fields are tolerated. A two-field string and
    // non-numeric text both give 0.
    EXPECT_EQ(KVRCommon::GetTimeIntervalFromFormattedString("01:02:03"), 3723);
    EXPECT_EQ(KVRCommon::GetTimeIntervalFromFormattedString(" 1 : 2 : 3"), 3723);
    EXPECT_EQ(KVRCommon::GetTimeIntervalFromFormattedString("02:03"), 0);
    EXPECT_EQ(KVRCommon::GetTimeIntervalFromFormattedString("NOT_IMPLEMENTED"), 0);

    // A zero hour field is left out: 123 seconds = 2 min 3 s gives "2:03", and the long form
    // likewise drops "h.".
    EXPECT_EQ(KVRCommon::DurationString(3723), "1:02:03");
    EXPECT_EQ(KVRCommon::DurationString(123), "2:03");
    EXPECT_EQ(KVRCommon::DurationStringFormat(3723, true), "Duration: 1 h. 2 min. 3 sec.");
    EXPECT_EQ(KVRCommon::DurationStringFormat(123, true), "Duration: 2 min. 3 sec.");
    EXPECT_EQ(KVRCommon::DurationStringFormatPrefix(7, true, ""), "7 sec.");

    // Units step by 1024 and always show two decimals with no space: 1023 stays in B, 1536/1024 =
    // 1.50 KB, and 3 << 30 gives 3.00 G.
    EXPECT_EQ(KVRCommon::BitsBytesToHumanReadableUnit(1023, "B"), "1023.00B");
    EXPECT_EQ(KVRCommon::BitsBytesToHumanReadableUnit(1536, "B"), "1.50KB");
    EXPECT_EQ(KVRCommon::BitsBytesToHumanReadableUnit(3LL << 30, "bit/s"), "3.00Gbit/s");
}

TEST(KVRCommon, MimeTypesAndSwitches)
{
    // Extensions match regardless of case (".MP4", ".MKV"). "jpeg" is not among the known
    // extensions, so it falls back to octet-stream, as a name without an extension does.
    const std::pair<const char*, const char*> mime[] = {
        {"/A/B.MP4", "video/mp4"}, {"photo.jpeg", "application/octet-stream"}, {"a.jpg", "image/jpeg"},
        {"a.m4a", "audio/mp4a-latm"}, {"a.MKV", "video/x-matroska"}, {"a.wmv", "video/x-ms-wmv"},
        {"noext", "application/octet-stream"}};
    for (const auto& [path, type] : mime) EXPECT_EQ(KVRCommon::GetMIMETypeForFileAtPath(path), type) << path;

    // Only the exact texts "1" and "YES" enable a switch. Lowercase, "true", a trailing space and
    // an empty value are all off.
    const std::pair<const char*, bool> values[] = {{"1", true}, {"YES", true}, {"yes", false},
                                                    {"true", false}, {"1 ", false}, {"", false}};
    for (const auto& [value, on] : values) {
        // The overwrite flag 1 replaces the previous iteration's value.
        setenv("KVRShowAllDevices", value, 1);
        EXPECT_EQ(KVRCommon::EnvironmentVariableEnabled("KVRShowAllDevices"), on) << value;
    }
    unsetenv("KVRShowAllDevices");
    EXPECT_FALSE(KVRCommon::EnvironmentVariableEnabled("KVRShowAllDevices"));
}

TEST(KVRCommon, DeviceAndRendererNames)
{
    // Known identifiers map to display names, and an unknown one such as "x86_64" comes back
    // unchanged.
    EXPECT_EQ(KVRCommon::GetDeviceNameForIdentifier("iPhone4,1"), "iPhone 4s");
    EXPECT_EQ(KVRCommon::GetDeviceNameForIdentifier("iPod2,1"), "iPod Touch (2nd generation)");
    EXPECT_EQ(KVRCommon::GetDeviceNameForIdentifier("x86_64"), "x86_64");
    // The device identifier must equal the hardware name that uname -m reports, with the newline
    // trimmed.
    auto machine = runTool("uname", {"-m"});
    ASSERT_TRUE(machine);
    EXPECT_EQ(KVRCommon::GetDeviceIdentifier(), QString::fromLatin1(machine->trimmed()));

    // With no provider installed, there is no renderer name at all.
    EXPECT_FALSE(KVRCommon::GetShortRendererName());
    KVRCommon::setCurrentRendererNameProvider([] { return std::optional<QString>("[TV] Living Room"); });
    EXPECT_EQ(KVRCommon::GetShortRendererName(), "[TV]");
    // In these cases the short name ends before the first space or colon. A name that starts with
    // a space, or an empty one, gives none.
    EXPECT_EQ(KVRCommon::ShortRendererNameFromFriendlyName(QString("Samsung:UE40;x")), "Samsung");
    EXPECT_FALSE(KVRCommon::ShortRendererNameFromFriendlyName(QString(" lead")));
    EXPECT_FALSE(KVRCommon::ShortRendererNameFromFriendlyName(QString()));
    // Clearing the provider leaves later tests with no renderer name.
    KVRCommon::setCurrentRendererNameProvider(nullptr);
}

TEST(KVRCommon, QueryEscapingCoversReservedCharacters)
{
    // Space, '%' and every reserved character are encoded with uppercase hex. Space becomes %20,
    // not '+', so '+' in data survives as %2B.
    EXPECT_EQ(KVRURLEncodeQueryComponent("a b+c&d=e/f@g?h#i%j!*'\"();:$,[]"),
              "a%20b%2Bc%26d%3De%2Ff%40g%3Fh%23i%25j%21%2A%27%22%28%29%3B%3A%24%2C%5B%5D");
    // Non-ASCII text is encoded as its UTF-8 bytes (é = C3 A9), while the unreserved '-', '.', '_'
    // and '~' stay literal.
    EXPECT_EQ(KVRURLEncodeQueryComponent("é-._~"), "%C3%A9-._~");
}

TEST(KVRCommon, SdkAlertsGoThroughTheDelegate)
{
    QStringList presented;
    // The presenter records "title|message" for each alert actually shown.
    KVRCommon::setAlertPresenter([&](const KVRCommon::Alert& a) { presented << a.title + "|" + a.message; });

    // No delegate: dropped.
    KVRDelegateAccess::resetForTesting();
    KVRCommon::showAlertWithTypeTitleMessageDelegateCancelButtonOtherButtons(0, "T", "M", nullptr, "OK", {});
    // The spin gives any queued presentation time to run, so an empty list means the alert was
    // dropped, not merely late.
    testsupport::spinFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(presented.isEmpty());

    // The host shows type 3 itself, takes the texts of the others.
    auto delegate = std::make_shared<KelvoroTVDelegate>();
    QStringList handedOver;
    // Returning true for type 3 sends that alert to the presenter. Other types go to
    // alertFromSDKMessageErrorType with title, message and type.
    delegate->showSDKAlertForType = [](int32_t type) { return type == 3; };
    delegate->alertFromSDKMessageErrorType = [&](const QString& t, const QString& m, int32_t type) {
        handedOver << QStringLiteral("%1|%2|%3").arg(t, m).arg(type);
    };
    ASSERT_TRUE(KVRDelegateAccess::setDelegate(delegate));
    KVRCommon::showAlertWithTypeTitleMessageDelegateCancelButtonOtherButtons(3, "Log", "sent", nullptr, "OK",
                                                                             {"More"});
    KVRCommon::showAlertWithTypeTitleMessageDelegateCancelButtonOtherButtons(1, "Device", "gone", nullptr, "OK", {});
    // Presentation is asynchronous, hence the wait. One entry on each side shows that each alert
    // took exactly one path.
    EXPECT_TRUE(testsupport::spinUntil([&] { return presented.size() == 1; }));
    EXPECT_EQ(presented, QStringList{"Log|sent"});
    EXPECT_EQ(handedOver, QStringList{"Device|gone|1"});
    KVRDelegateAccess::resetForTesting();
    KVRCommon::setAlertPresenter(nullptr);
}

TEST(KVRLocale, LimitPhraseIsCutAndNeverNegative)
{
    // An in-memory "en" table keeps the test independent of installed translations. A key missing
    // from it gives an empty string.
    KVRLocale::setTableForTesting("en", QMap<QString, QString>{{"play", "Play %title% on %tv%"}});
    EXPECT_EQ(KVRLocale::GetString("play"), "Play %title% on %tv%");
    EXPECT_EQ(KVRLocale::GetString("missing"), "");
    const QVariantMap values{{"%title%", "A very long movie title"}, {"%tv%", "TV"}};
    // Each map key, including its percent signs, is replaced literally by its value.
    EXPECT_EQ(KVRLocale::GetFormattedStringFormatDictionary("play", values), "Play A very long movie title on TV");

    // Without the title, "Play  on TV" is 11 characters, and adding "..." makes 14. That leaves 5
    // title characters ("A ver") in a result of 19, one less than the limit of 20.
    const QString cut =
        KVRLocale::GetFormattedStringFormatDictionaryWithCharacterLimitLimitPhrase("play", values, 20, "%title%");
    EXPECT_EQ(cut, "Play A ver... on TV");
    EXPECT_EQ(cut.size(), 20 - 1);

    // The rest of the text alone is longer than the limit: the value keeps nothing but "...".
    const QString tiny =
        KVRLocale::GetFormattedStringFormatDictionaryWithCharacterLimitLimitPhrase("play", values, 5, "%title%");
    // Here the fixed text already exceeds the limit of 5, so the title keeps zero characters plus
    // "...". The result is 14 characters long, over the limit, rather than a negative cut.
    EXPECT_EQ(tiny, "Play ... on TV");
    // Short enough: unchanged.
    EXPECT_EQ(KVRLocale::GetFormattedStringFormatDictionaryWithCharacterLimitLimitPhrase("play", values, 100, "%title%"),
              "Play A very long movie title on TV");
    // nullopt removes the test table again.
    KVRLocale::setTableForTesting("en", std::nullopt);
}

TEST(KVRVersionInfo, RevisionComesFromTheShippedText)
{
    // The revision must be present and equal "7173", the same number the upload tests expect in
    // their identifiers.
    auto revision = KVRVersionInfo::revision();
    ASSERT_TRUE(revision);
    EXPECT_EQ(*revision, "7173");
}

TEST(KVRCommon, ImagesAreRedrawnUprightAndScaled)
{
    // A 4x2 image whose top-left pixel is red, the rest white.
    QImage image(4, 2, QImage::Format_RGB32);
    image.fill(Qt::white);
    image.setPixel(0, 0, qRgb(255, 0, 0));
    struct Case {
        int orientation;
        QSize size;
        QPoint red;
    };
    // Down turns the image 180 degrees, so (0,0) goes to (3,1). Left and Right turn it by 90
    // degrees in opposite directions and swap 4x2 to 2x4, leaving the red pixel at (0,3) and
    // (1,0). UpMirrored flips it horizontally, moving red to (3,0).
    const Case cases[] = {{KVRImageOrientation::Up, {4, 2}, {0, 0}},    {KVRImageOrientation::Down, {4, 2}, {3, 1}},
                          {KVRImageOrientation::Left, {2, 4}, {0, 3}},  {KVRImageOrientation::Right, {2, 4}, {1, 0}},
                          {KVRImageOrientation::UpMirrored, {4, 2}, {3, 0}}};
    for (const auto& c : cases) {
        const QImage out = KVRCommon::ImageWithCorrectOrientationOrientation(image, c.orientation);
        EXPECT_EQ(out.size(), c.size) << c.orientation;
        EXPECT_EQ(out.pixel(c.red), qRgb(255, 0, 0)) << c.orientation;
    }
    // The pixels are left uninitialised; only the size is checked.
    const QImage big(400, 100, QImage::Format_RGB32);
    // Scaling to 200 halves both sides of 400x100 and keeps the 4:1 ratio.
    EXPECT_EQ(KVRCommon::ImageWithCorrectOrientationOrientationScaledToSize(big, 0, 200).size(), QSize(200, 50));
    EXPECT_EQ(KVRCommon::ImageWithCorrectOrientation(big).size(), QSize(400, 100));
    // An orientation outside the handled values throws instead of returning an image.
    EXPECT_THROW(KVRCommon::ImageWithCorrectOrientationOrientation(big, 8), std::logic_error);
}
