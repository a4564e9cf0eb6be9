/*
 * Tests Defaults, a key-value store backed by a file. Stored strings, booleans and numbers are
 * read back as bool, integer and double. Values written and synchronized survive a reopen and win
 * over registered defaults, which return once the stored value is removed. The standard store and
 * the library folder sit inside the temporary home, one per edition.
 */
#include "platform/settings/Defaults.h"
#include "platform/settings/Edition.h"
#include "platform/settings/Paths.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(Defaults, StringsReadAsThePlatformReadsThem)
{
    QTemporaryDir dir;
    Defaults d(dir.filePath("t.conf"));
    struct Case {
        QVariant stored;
        bool asBool;
        qint64 asInt;
        double asDouble;
    };
    // Text reads by its leading number after any spaces, so " 7abc" is 7 and "2.5" is 2 as an
    // integer. YES, yes and true read as true, and empty text reads as zero everywhere. The double
    // 0.25 is true as a bool although its integer is 0.
    const Case cases[] = {
        {QString("NO"), false, 0, 0.0},     {QString("YES"), true, 1, 1.0},   {QString("yes"), true, 1, 1.0},
        {QString("0"), false, 0, 0.0},      {QString("1"), true, 1, 1.0},     {QString("12"), true, 12, 12.0},
        {QString(" 7abc"), true, 7, 7.0},   {QString("2.5"), true, 2, 2.5},   {QString("false"), false, 0, 0.0},
        {QString("true"), true, 1, 1.0},    {QString(""), false, 0, 0.0},     {QString("-3"), true, -3, -3.0},
        {true, true, 1, 1.0},               {false, false, 0, 0.0},           {42, true, 42, 42.0},
        {0.25, true, 0, 0.25},
    };
    for (const auto& c : cases) {
        // The same key is overwritten in each round, so each case reads only its own stored value.
        d.setObject("k", c.stored);
        SCOPED_TRACE(c.stored.toString().toStdString());
        EXPECT_EQ(d.boolForKey("k"), c.asBool);
        EXPECT_EQ(d.integerForKey("k"), c.asInt);
        EXPECT_DOUBLE_EQ(d.doubleForKey("k"), c.asDouble);
    }
}

TEST(Defaults, StoredValuesSurviveReopeningAndBeatRegisteredDefaults)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("t.conf");
    {
        Defaults d(file);
        d.setBool("enableAudio", false);
        d.setInteger("videoSettingsPreset", 2);
        d.setObject("KnownUPnPDevices", QVariantList{QString("http://a/desc.xml"), QString("http://b/desc.xml")});
        // Writes to the file before the object is destroyed, so the second Defaults reads the
        // values from disk.
        d.synchronize();
    }
    Defaults d(file);
    d.registerDefaults({{"enableAudio", true}, {"videoSettingsPreset", 1}, {"startTvPlaybackTimeout", 20}});
    EXPECT_FALSE(d.boolForKey("enableAudio"));  // stored as text "false" in the file
    EXPECT_EQ(d.integerForKey("videoSettingsPreset"), 2);
    EXPECT_EQ(d.integerForKey("startTvPlaybackTimeout"), 20);
    EXPECT_EQ(d.stringArrayForKey("KnownUPnPDevices"), (QStringList{"http://a/desc.xml", "http://b/desc.xml"}));
    EXPECT_FALSE(d.objectForKey("missing").has_value());
    EXPECT_FALSE(d.boolForKey("missing"));
    d.removeObject("enableAudio");
    EXPECT_TRUE(d.boolForKey("enableAudio"));  // back to the registered default
}

TEST(Defaults, StandardStoreIsPerEditionAndInsideTheTestHome)
{
    const QString home = testsupport::temporaryHome();
    ASSERT_FALSE(home.isEmpty());
    // The edition is global state that outlives this test, so the test restores the edition it set
    // first.
    Editions::setCurrent(Edition::Ostrel);
    Defaults::standard().setString("probe", "x");
    Defaults::standard().synchronize();
    EXPECT_TRUE(QFile::exists(home + "/config/Ostrel/Ostrel.ini"));
    EXPECT_TRUE(Paths::libraryFolder().startsWith(home + "/data/Ostrel"));
    Editions::setCurrent(Edition::Vantrel);
    EXPECT_TRUE(Paths::libraryFolder().startsWith(home + "/data/Vantrel"));
    Editions::setCurrent(Edition::Ostrel);
}
