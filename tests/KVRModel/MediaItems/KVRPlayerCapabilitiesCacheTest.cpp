/*
 * Tests the shared player capabilities cache singleton. It checks how a device is turned into a
 * cache key through the alias provider, and that updates are stored per key and written to the
 * library copy as a binary property list. It also covers an unparseable library copy disabling the
 * cache, concurrent updates, and a write when the application quits. All tests share one cache, so
 * the fixture removes the library copy and reloads around every test; otherwise entries from one
 * test would be read by the next.
 */
#include "KVRModel/MediaItems/KVRPlayerCapabilitiesCache.h"

#include "FakePlayerDevice.h"
#include "LogCapture.h"
#include "KVRModel/MediaItems/KVRRendererAliasProvider.h"
#include "KVRModel/MediaItems/KVRResourceManager.h"
#include "platform/plist/PropertyList.h"
#include "platform/settings/Paths.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <thread>
#include <vector>

namespace {

// Maps names by prefix: "Samsung…" to "SamsungTV", "Dotted…" to "Dot.TV" (a key holding a dot),
// and gives no alias for any other name.
class NameAlias : public KVRRendererAliasProvider {
public:
    std::optional<QString> aliasForRendererDevice(const KVRPlayerDevice& device) const override
    {
        if (device.name().startsWith("Samsung"))
            return QString("SamsungTV");
        if (device.name().startsWith("Dotted"))
            return QString("Dot.TV");
        return std::nullopt;
    }
};

class CapabilitiesCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Removing the library copy before reloading makes the reload start from the shipped cache
        // instead of what an earlier test wrote.
        QFile::remove(libraryCopy());
        KVRRendererAliasProvider::setProvider(std::make_shared<NameAlias>());
        cache().reloadForTesting();
    }
    void TearDown() override
    {
        // The provider is process-wide, so it is cleared and the cache reloaded again to leave no
        // state for other fixtures.
        KVRRendererAliasProvider::setProvider(nullptr);
        QFile::remove(libraryCopy());
        cache().reloadForTesting();
    }
    static KVRPlayerCapabilitiesCache& cache() { return KVRPlayerCapabilitiesCache::sharedPlayerCapabilitiesCache(); }
    static QString libraryCopy()
    {
        // Dereferences the optional path unchecked; the tests rely on the resource manager always
        // giving a library path for CodecCache.plist.
        return *KVRResourceManager::sharedResourceManager().pathForResourceInLibrary("CodecCache", "plist");
    }
    static QVariantMap storedCopy()
    {
        QFile f(libraryCopy());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        // A missing or unparseable file yields an empty map, so callers can look up keys without
        // checking.
        return PropertyList::parse(f.readAll()).value_or(QVariant()).toMap();
    }
};

}  // namespace

TEST_F(CapabilitiesCacheTest, DeviceNames)
{
    // A device with the sixth constructor argument 1 is named "iDevice" and one with 7 is
    // "Unknown", whatever its name; without that argument, the alias decides and a name with no
    // alias is "Unsupported".
    EXPECT_EQ(KVRPlayerCapabilitiesCache::playerDeviceName(FakePlayerDevice("x", "u", {}, {}, {}, 1)), "iDevice");
    EXPECT_EQ(KVRPlayerCapabilitiesCache::playerDeviceName(FakePlayerDevice("Samsung 55", "u")), "SamsungTV");
    EXPECT_EQ(KVRPlayerCapabilitiesCache::playerDeviceName(FakePlayerDevice("Other", "u")), "Unsupported");
    EXPECT_EQ(KVRPlayerCapabilitiesCache::playerDeviceName(FakePlayerDevice("x", "u", {}, {}, {}, 7)), "Unknown");
    // With no provider there is no alias, so the same Samsung device now falls to "Unsupported".
    KVRRendererAliasProvider::setProvider(nullptr);
    EXPECT_EQ(KVRPlayerCapabilitiesCache::playerDeviceName(FakePlayerDevice("Samsung 55", "u")), "Unsupported");
}

// The shipped cache is empty: a device gains an entry with only "codecs",
// containers are added beside it, and every change reaches the library copy
// in the binary format.
TEST_F(CapabilitiesCacheTest, UpdatesAreStoredAndWrittenOnChange)
{
    FakePlayerDevice tv("Samsung 55", "uuid-s");
    EXPECT_TRUE(cache().codecsForPlayerDevice(tv).isEmpty());
    EXPECT_EQ(cache().containersForPlayerDevice(tv), std::nullopt);

    LogCapture log;
    // "bad" is not a valid server string and is dropped: two codecs are read back below. The log
    // shows the alias being used as the key.
    cache().updateCodecsForPlayerDevice({"1/1/1", "bad", "2/2/2"}, tv);
    EXPECT_TRUE(log.contains("PLAYER DEVICE NAME: SamsungTV"));
    auto entry = storedCopy().value("SamsungTV").toMap();
    // Only the updated capability type is created in the entry; containers and protocols stay
    // absent.
    EXPECT_EQ(entry.keys(), QStringList{"codecs"});

    cache().updateContainersForPlayerDevice({"mp4", "mpeg"}, tv);
    entry = storedCopy().value("SamsungTV").toMap();
    EXPECT_EQ(entry.keys(), QStringList({"codecs", "containers"}));

    const auto codecs = cache().codecsForPlayerDevice(tv);
    ASSERT_EQ(codecs.size(), 2);
    EXPECT_EQ(codecs.at(0), KVRCodec::codecWithServerString("1/1/1"));
    EXPECT_EQ(cache().containersForPlayerDevice(tv), QStringList({"mp4", "mpeg"}));

    QFile f(libraryCopy());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // "bplist00" is the header of the binary property list format.
    EXPECT_TRUE(f.readAll().startsWith("bplist00"));

    // The next start reads the library copy.
    cache().reloadForTesting();
    // Protocols were never set, so they stay absent after reloading, while containers come back
    // from the file.
    EXPECT_EQ(cache().protocolsForPlayerDevice(tv), std::nullopt);
    EXPECT_EQ(cache().containersForPlayerDevice(tv), QStringList({"mp4", "mpeg"}));
}

TEST_F(CapabilitiesCacheTest, DottedNameIsNotReadBackThroughItsKeyPath)
{
    FakePlayerDevice tv("Dotted", "uuid-d");
    // The key path joins alias and type with a dot, so "Dot.TV" gives "Dot.TV.codecs" and the read
    // finds nothing even right after the update.
    cache().updateCodecsForPlayerDevice({"1/1/1"}, tv);
    EXPECT_TRUE(cache().codecsForPlayerDevice(tv).isEmpty());
    EXPECT_EQ(KVRPlayerCapabilitiesCache::keyPathForPlayerDeviceWithNameCapsType("Dot.TV", "codecs"), "Dot.TV.codecs");
}

TEST_F(CapabilitiesCacheTest, AbsentCacheAnswersNothingAndWritesNothing)
{
    // A library copy that does not parse hides the shipped one: no cache.
    QDir().mkpath(Paths::libraryFolder());
    QFile f(libraryCopy());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a property list");
    f.close();
    cache().reloadForTesting();

    FakePlayerDevice tv("Samsung 55", "uuid-s");
    cache().updateCodecsForPlayerDevice({"1/1/1"}, tv);
    cache().updateContainersForPlayerDevice({"mp4"}, tv);
    // Even an explicit write leaves the file alone while the cache is absent.
    cache().writeCache();
    EXPECT_TRUE(cache().codecsForPlayerDevice(tv).isEmpty());
    EXPECT_EQ(cache().containersForPlayerDevice(tv), std::nullopt);
    QFile again(libraryCopy());
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), QByteArray("not a property list"));
}

// Updates and reads from several threads keep the cache consistent.
TEST_F(CapabilitiesCacheTest, ConcurrentUpdates)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // Names "Samsung 0" to "Samsung 3" all alias to "SamsungTV", so the four threads race
            // on one entry.
            FakePlayerDevice tv(QString("Samsung %1").arg(t), "u");
            for (int i = 0; i < 50; ++i) {
                cache().updateContainersForPlayerDevice({QString::number(i)}, tv);
                cache().containersForPlayerDevice(tv);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    FakePlayerDevice tv("Samsung", "u");
    // An update replaces the list rather than appending, and every thread's last write is "49", so
    // the result is {"49"} whichever thread ends last.
    EXPECT_EQ(cache().containersForPlayerDevice(tv), QStringList{"49"});
    EXPECT_EQ(storedCopy().value("SamsungTV").toMap().value("containers").toList().size(), 1);
}

// A tray program never becomes inactive: the cache is also written when the
// application is about to quit.
TEST_F(CapabilitiesCacheTest, WrittenWhenTheApplicationQuits)
{
    FakePlayerDevice tv("Samsung 55", "uuid-s");
    cache().updateProtocolsForPlayerDevice({"http-get"}, tv);
    // Deleting the file after the update means only a write at quit can bring it back.
    ASSERT_TRUE(QFile::remove(libraryCopy()));
    // aboutToQuit is a signal; invoking it with a direct connection emits it synchronously on this
    // thread.
    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    EXPECT_EQ(storedCopy().value("SamsungTV").toMap().value("protocols").toList(), QVariantList{"http-get"});
}
