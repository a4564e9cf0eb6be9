#include "KVRModel/MediaItems/KVRResourceManager.h"
#include "platform/plist/PropertyList.h"
#include "platform/settings/Paths.h"

#include <QDir>
#include <QFile>
#include <QPointF>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

const QByteArray kTextPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>origin</key><string>shipped</string></dict></plist>\n";

class ResourceManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Paths::setLibraryFolderOverride(library.path());
        KVRResourceManager::sharedResourceManager().setBundleFoldersForTesting({bundle.path()});
    }
    void TearDown() override
    {
        Paths::setLibraryFolderOverride({});
        KVRResourceManager::sharedResourceManager().setBundleFoldersForTesting({});
    }
    QTemporaryDir library;
    QTemporaryDir bundle;
};

}  // namespace

TEST_F(ResourceManagerTest, ShippedCopyUntilALibraryCopyIsWrittenThenTheLibraryCopy)
{
    auto& rm = KVRResourceManager::sharedResourceManager();
    writeFile(bundle.filePath("CodecCache.plist"), kTextPlist);  // text format in the program
    auto first = rm.propertyListWithContentsOfResource("CodecCache");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->toMap().value("origin").toString(), "shipped");

    ASSERT_TRUE(rm.updateResourceWithPropertyList("CodecCache", QVariantMap{{"origin", QString("library")}}));
    const QString libPath = library.filePath("CodecCache.plist");
    ASSERT_TRUE(QFile::exists(libPath));
    QFile f(libPath);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().startsWith("bplist00"));  // written back binary
    auto second = rm.propertyListWithContentsOfResource("CodecCache");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->toMap().value("origin").toString(), "library");
    // the shipped file is untouched
    EXPECT_EQ(rm.bundledData("CodecCache", "plist"), std::optional<QByteArray>(kTextPlist));
}

TEST_F(ResourceManagerTest, BrokenLibraryCopyGivesNothingEvenWithAValidShippedCopy)
{
    auto& rm = KVRResourceManager::sharedResourceManager();
    writeFile(bundle.filePath("RendererCapabilities.plist"), kTextPlist);
    writeFile(library.filePath("RendererCapabilities.plist"), "garbage");
    EXPECT_FALSE(rm.propertyListWithContentsOfResource("RendererCapabilities").has_value());
    EXPECT_EQ(rm.dataFromResource("RendererCapabilities", "plist"), std::optional<QByteArray>("garbage"));
}

TEST_F(ResourceManagerTest, MissingEverywhereGivesNothingAndNothingIsWrittenForNoData)
{
    auto& rm = KVRResourceManager::sharedResourceManager();
    EXPECT_FALSE(rm.dataFromResource("Nowhere", "plist").has_value());
    EXPECT_FALSE(rm.updateResourceExtensionData("Nowhere", "plist", std::nullopt));
    EXPECT_FALSE(QFile::exists(library.filePath("Nowhere.plist")));
    EXPECT_FALSE(rm.updateResourceWithPropertyList("Nowhere", QVariant::fromValue(QPointF(1, 1))));
    EXPECT_FALSE(QFile::exists(library.filePath("Nowhere.plist")));
}

TEST_F(ResourceManagerTest, NamesThatCouldLeaveTheFolderAreRefused)
{
    auto& rm = KVRResourceManager::sharedResourceManager();
    QTemporaryDir outside;
    const QString escapeName = QDir(library.path()).relativeFilePath(outside.filePath("evil"));
    struct Case {
        QString name, ext;
    };
    const Case cases[] = {{"../evil", "plist"}, {"a/b", "plist"}, {"..", "plist"}, {"x", "../plist"},
                          {"", "plist"},        {"x", ""},        {escapeName, "plist"}, {"a\\b", "plist"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString() + "." + c.ext.toStdString());
        EXPECT_FALSE(rm.pathForResourceInLibrary(c.name, c.ext).has_value());
        EXPECT_FALSE(rm.updateResourceExtensionData(c.name, c.ext, QByteArray("x")));
        EXPECT_FALSE(rm.dataFromResource(c.name, c.ext).has_value());
    }
    EXPECT_TRUE(QDir(outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST(ResourceManagerBundle, CompiledInCodecCacheIsAnEmptyDictionary)
{
    auto data = KVRResourceManager::sharedResourceManager().bundledData("CodecCache", "plist");
    ASSERT_TRUE(data.has_value());
    auto plist = PropertyList::parse(*data);
    ASSERT_TRUE(plist.has_value());
    EXPECT_EQ(plist->typeId(), QMetaType::QVariantMap);
    EXPECT_TRUE(plist->toMap().isEmpty());
}
