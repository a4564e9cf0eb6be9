// Where the capabilities data comes from, and what a failed load leaves.
#include "RendererTestSupport.h"

#include "KVRModel/MediaItems/KVRResourceManager.h"
#include "platform/dispatch/MainThread.h"
#include "tests/KVRModel/MediaItems/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QThread>

#include <atomic>
#include <cstdlib>

using namespace renderertest;

namespace {

// Location of the stored library copy of the capabilities list. The optional from
// pathForResourceInLibrary is dereferenced without a check, so these tests need the library path
// to resolve.
QString libraryCopyPath()
{
    return *KVRResourceManager::sharedResourceManager().pathForResourceInLibrary("RendererCapabilities", "plist");
}

// Reads the stored copy as raw bytes. It returns nullopt when the file cannot be opened, which is
// how the tests tell that no copy has been written.
std::optional<QByteArray> libraryCopy()
{
    QFile f(libraryCopyPath());
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return f.readAll();
}

// Serialises a value to XML property-list bytes, dereferenced unchecked. It is used below to build
// documents that parse but have the wrong shape.
QByteArray xml(const QVariant& v) { return *PropertyList::toXml(v); }

class Loading : public ::testing::Test {
protected:
    // Each test starts with no stored copy and the local-settings variable unset. Constructing a
    // manager therefore goes through the shipped-list path, and downloads are not refused.
    void SetUp() override
    {
        QFile::remove(libraryCopyPath());
        unsetenv("KVRLocalUPnPSettings");
        // The handler counts calls and ANDs in whether each call ran on the main thread. One call
        // from another thread leaves recheckOnMain false for the rest of the test.
        KVRRendererCapabilitiesManager::setRecheckUnsupportedDevicesHandler([this] {
            rechecks++;
            recheckOnMain = recheckOnMain && MainThread::isMainThread();
        });
    }
    void TearDown() override
    {
        // The handler captures this, so it is cleared before the fixture's members are destroyed.
        // Otherwise a recheck arriving later would write to freed atomics.
        KVRRendererCapabilitiesManager::setRecheckUnsupportedDevicesHandler(nullptr);
        unsetenv("KVRLocalUPnPSettings");
        QFile::remove(libraryCopyPath());
    }
    // Atomic so that the handler and the polling test body can both touch them without a data
    // race, whichever thread the handler runs on.
    std::atomic<int> rechecks{0};
    std::atomic<bool> recheckOnMain{true};
};

}  // namespace

TEST_F(Loading, FirstCreationReadsTheShippedListAndStoresIt)
{
    // With no stored copy, construction loads the shipped legacy list (24 aliases) and stores it.
    // Contents are compared after parsing because the stored form need not match the shipped
    // bytes.
    KVRRendererCapabilitiesManager m;
    EXPECT_EQ(m.aliases().size(), 24);
    auto stored = libraryCopy();
    ASSERT_TRUE(stored);
    EXPECT_EQ(parsed(*stored), parsed(legacyDocument()));
}

TEST_F(Loading, TheLibraryCopyWinsOverTheShippedOne)
{
    const QVariantMap doc{{"Aliases", QVariantMap{{"^Foo$", "FooTV"}}}};
    // Stores a document holding a single alias and no other tables. The manager built next must
    // take it instead of the shipped list.
    ASSERT_TRUE(KVRResourceManager::sharedResourceManager().updateResourceWithPropertyList("RendererCapabilities", doc));
    KVRRendererCapabilitiesManager m;
    EXPECT_EQ(m.aliases(), doc.value("Aliases").toMap());
    EXPECT_EQ(m.aliasForRendererDevice(device("Foo").get()), QStringLiteral("FooTV"));
    // A document that lacks a key leaves that table empty.
    EXPECT_TRUE(m.tables()->rendererCapabilityLists.isEmpty());
    EXPECT_FALSE(m.getSequencesForDevice(device("Foo").get()));
}

TEST_F(Loading, DownloadReplacesTablesAndWritesBack)
{
    LogCapture log;
    KVRRendererCapabilitiesManager m;
    ASSERT_EQ(m.aliases().size(), 24);
    // A download arrives as Base64 text of a property list. Success swaps in the standard tables
    // (24 to 50 aliases), logs, writes the document back and asks for one recheck.
    EXPECT_TRUE(m.loadDeviceCapabilities(QString::fromLatin1(standardDocument().toBase64())));
    EXPECT_EQ(m.aliases().size(), 50);
    EXPECT_TRUE(log.contains("Loaded renderer capabilities."));
    EXPECT_EQ(parsed(*libraryCopy()), parsed(standardDocument()));
    // Polled rather than checked at once, since the recheck handler may run after
    // loadDeviceCapabilities returns.
    ASSERT_TRUE(testsupport::spinUntil([&] { return rechecks.load() == 1; }));
    EXPECT_TRUE(recheckOnMain.load());

    // The next start reads the downloaded list.
    KVRRendererCapabilitiesManager next;
    EXPECT_EQ(next.aliases().size(), 50);
}

TEST_F(Loading, FailedDownloadKeepsStoredAndBuiltInData)
{
    KVRRendererCapabilitiesManager m;
    // Snapshot and stored bytes are taken before any failing load. Each case below must leave both
    // exactly as they were.
    const auto before = m.tables();
    const QByteArray storedBefore = *libraryCopy();
    auto base64 = [](const QByteArray& doc) { return QString::fromLatin1(doc.toBase64()); };
    // Each variant keeps the standard document but gives one key a wrong type. It still parses, so
    // validation must be what rejects it.
    QVariantMap wrongAliases = parsed(standardDocument());
    wrongAliases["Aliases"] = QVariantList{"LG TV"};
    QVariantMap wrongWorkarounds = parsed(standardDocument());
    wrongWorkarounds["RendererWorkarounds"] = QVariantMap{{"SamsungTV", "NoPNGSupport"}};
    QVariantMap wrongMapping = parsed(standardDocument());
    wrongMapping["ContentTypeMappings"] = QVariantMap{{"SamsungTV", QVariantMap{{"video/dvd", 7}}}};
    QByteArray huge = standardDocument();
    // 3 * 1024 * 1024 = 3,145,728 spaces go before the first <dict>. Whitespace keeps the document
    // parseable, so only its size can reject it.
    huge.insert(huge.indexOf("<dict>"), QByteArray(3 * 1024 * 1024, ' '));

    const struct {
        const char* what;
        QString text;
        const char* logged;
    } cases[] = {
        {"not Base64", QStringLiteral("@@not base64@@"), "PROPERTY LIST PARSE ERROR: "},
        {"empty", QString(), "PROPERTY LIST PARSE ERROR: "},
        {"not a property list", base64("<html>Service unavailable</html>"), "PROPERTY LIST PARSE ERROR: "},
        {"truncated", base64(standardDocument().left(5000)), "PROPERTY LIST PARSE ERROR: "},
        {"array root", base64(xml(QVariantList{1, 2})), "PROPERTY LIST VALIDATION ERROR: "},
        {"empty dictionary", base64(xml(QVariantMap())), "PROPERTY LIST VALIDATION ERROR: "},
        {"aliases not a dictionary", base64(xml(wrongAliases)), "PROPERTY LIST VALIDATION ERROR: "},
        {"workarounds not lists", base64(xml(wrongWorkarounds)), "PROPERTY LIST VALIDATION ERROR: "},
        {"mapping to a number", base64(xml(wrongMapping)), "PROPERTY LIST VALIDATION ERROR: "},
        {"too large", base64(huge), "too large"},
    };
    // n counts the loads so far. Because every call asks for a recheck, after the k-th case the
    // handler count must reach k.
    int n = 0;
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_FALSE(m.loadDeviceCapabilities(c.text)) << c.what;
        EXPECT_EQ(m.tables(), before) << c.what;
        EXPECT_EQ(*libraryCopy(), storedBefore) << c.what;
        EXPECT_TRUE(log.contains(c.logged)) << c.what;
        EXPECT_FALSE(log.contains("Loaded renderer capabilities.")) << c.what;
        ++n;
        // The registry is asked to recheck after every download, failed or not.
        EXPECT_TRUE(testsupport::spinUntil([&] { return rechecks.load() == n; })) << c.what;
    }
    // After ten rejected loads, the shipped legacy alias for a plain MediaRenderer still answers.
    EXPECT_EQ(m.aliasForRendererDevice(device("MediaRenderer").get()), QStringLiteral("LGDLNATV"));
}

TEST_F(Loading, LocalSettingsSwitchKeepsTheStoredList)
{
    KVRRendererCapabilitiesManager m;
    const auto before = m.tables();
    const QByteArray storedBefore = *libraryCopy();
    // Both accepted values of KVRLocalUPnPSettings make loadDeviceCapabilities refuse a valid
    // document and keep the tables and stored copy. Each refusal still asks for a recheck, hence
    // the wait for two.
    for (const char* value : {"1", "YES"}) {
        setenv("KVRLocalUPnPSettings", value, 1);
        EXPECT_FALSE(m.loadDeviceCapabilities(QString::fromLatin1(standardDocument().toBase64()))) << value;
        EXPECT_EQ(m.tables(), before);
        EXPECT_EQ(*libraryCopy(), storedBefore);
    }
    EXPECT_TRUE(testsupport::spinUntil([&] { return rechecks.load() == 2; }));
    setenv("KVRLocalUPnPSettings", "yes", 1);  // exactly "1" or "YES" only
    // With lowercase yes the switch is off, so the same document loads and gives 50 aliases.
    EXPECT_TRUE(m.loadDeviceCapabilities(QString::fromLatin1(standardDocument().toBase64())));
    EXPECT_EQ(m.aliases().size(), 50);
}

TEST_F(Loading, ObjectsHandedOutSurviveAReplacement)
{
    // Loads legacy, then replaces it with the standard list. Sequences and capabilities taken
    // before the swap keep the legacy values (kStandard, 127), while fresh lookups see the
    // standard ones (kStop, 121).
    KVRRendererCapabilitiesManager m(false);
    ASSERT_TRUE(m.setDevicesListFromData(legacyDocument()));
    auto lg = device("MediaRenderer");
    auto sequences = m.getSequencesForDevice(lg.get());
    auto capabilities = m.getCapabilitiesForDevice(lg.get());
    ASSERT_TRUE(sequences && capabilities);
    ASSERT_TRUE(m.setDefaultDevicesList());
    EXPECT_EQ(sequences->defaultSequence(), kStandard);  // the older list's value
    EXPECT_EQ(capabilities->getCapabilitiesForMediaType(1), 127);
    EXPECT_EQ(m.getSequencesForDevice(lg.get())->defaultSequence(), kStop);
    EXPECT_EQ(m.getCapabilitiesForDevice(lg.get())->getCapabilitiesForMediaType(1), 121);
}

TEST_F(Loading, BuiltInDocumentsAndBinaryWriteBack)
{
    // standardCapabilities() is XML text, and builtInCapabilitiesData() gives the shipped legacy
    // document.
    EXPECT_TRUE(KVRRendererCapabilitiesManager::standardCapabilities().startsWith("<?xml"));
    ASSERT_TRUE(KVRRendererCapabilitiesManager::builtInCapabilitiesData());
    // A library copy never stands in for the built-in documents.
    ASSERT_TRUE(KVRResourceManager::sharedResourceManager().updateResourceWithPropertyList(
        "RendererCapabilities", QVariantMap{{"Aliases", QVariantMap{}}}));
    EXPECT_EQ(parsed(*KVRRendererCapabilitiesManager::builtInCapabilitiesData()), parsed(legacyDocument()));

    KVRRendererCapabilitiesManager m(false);
    // setDefaultDevicesList loads the standard document and writes it back in binary form,
    // recognised by the bplist00 header. Parsed, it equals the standard document.
    ASSERT_TRUE(m.setDefaultDevicesList());
    EXPECT_EQ(m.aliases().size(), 50);
    auto stored = libraryCopy();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->startsWith("bplist00"));
    EXPECT_EQ(parsed(*stored), parsed(standardDocument()));
}

TEST_F(Loading, FirstUseStoresTheBuiltInListOnlyWhenNoCopyExists)
{
    const QVariantMap custom{{"Aliases", QVariantMap{{"^Bar$", "BarTV"}}}};
    ASSERT_TRUE(KVRResourceManager::sharedResourceManager().updateResourceWithPropertyList("RendererCapabilities", custom));
    const QByteArray storedBefore = *libraryCopy();
    // With a copy present, the call reports false and leaves the stored bytes untouched. Once the
    // copy is removed, it writes the legacy list and returns true.
    EXPECT_FALSE(KVRRendererCapabilitiesManager::storeBuiltInCapabilitiesIfMissing());
    EXPECT_EQ(*libraryCopy(), storedBefore);

    QFile::remove(libraryCopyPath());
    EXPECT_TRUE(KVRRendererCapabilitiesManager::storeBuiltInCapabilitiesIfMissing());
    ASSERT_TRUE(libraryCopy());
    EXPECT_EQ(parsed(*libraryCopy()), parsed(legacyDocument()));
    // The shared default manager is expected to hold the 24 legacy aliases.
    EXPECT_EQ(KVRRendererCapabilitiesManager::defaultManager().aliases().size(), 24);
}
