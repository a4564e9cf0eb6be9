/*
 * Resolves named resources to files after isPlainComponent checks each name and extension. Reads
 * prefer the copy in the library folder, then fall back to any test folders and finally the
 * compiled-in bundle; writes go only to the library folder. Property-list helpers sit on top,
 * parsing on read and serialising to binary on write. The only state is the test folder list,
 * which tests set before reading.
 */
#include "KVRModel/MediaItems/KVRResourceManager.h"

#include "platform/plist/PropertyList.h"
#include "platform/settings/Paths.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

bool isPlainComponent(const QString& s)
{
    // Refuses empty text, either slash, any "..", even inside a name such as "a..b", and NUL, so
    // the joined path stays a single file in the chosen folder.
    return !s.isEmpty() && !s.contains('/') && !s.contains('\\') && !s.contains("..") && !s.contains(QChar(0));
}

std::optional<QByteArray> readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    // A file larger than the property-list limit is not read at all, and this holds for every
    // resource type, not only plists.
    if (f.size() > PropertyList::kMaxDocumentSize) return std::nullopt;
    return f.readAll();
}

}  // namespace

KVRResourceManager& KVRResourceManager::sharedResourceManager()
{
    static KVRResourceManager* instance = new KVRResourceManager();
    return *instance;
}

bool KVRResourceManager::isValidResourceName(const QString& name, const QString& extension)
{
    return isPlainComponent(name) && isPlainComponent(extension);
}

std::optional<QString> KVRResourceManager::pathForResourceInLibrary(const QString& name,
                                                                   const QString& extension) const
{
    if (!isValidResourceName(name, extension)) return std::nullopt;
    return Paths::libraryFolder() + "/" + name + "." + extension;
}

std::optional<QString> KVRResourceManager::pathForResourceInDocuments(const QString& name,
                                                                     const QString& extension) const
{
    if (!isValidResourceName(name, extension)) return std::nullopt;
    return Paths::documentsFolder() + "/" + name + "." + extension;
}

std::optional<QByteArray> KVRResourceManager::bundledData(const QString& name, const QString& extension) const
{
    if (!isValidResourceName(name, extension)) return std::nullopt;
    const QString file = name + "." + extension;
    // Test folders are searched in order and the first one holding the file wins, even if reading
    // it then fails; otherwise the ":/bundle/" copy is read.
    for (const QString& folder : testBundleFolders_) {
        if (QFileInfo::exists(folder + "/" + file)) return readFile(folder + "/" + file);
    }
    return readFile(":/bundle/" + file);
}

std::optional<QByteArray> KVRResourceManager::dataFromResource(const QString& name, const QString& extension) const
{
    auto libraryPath = pathForResourceInLibrary(name, extension);
    if (!libraryPath) return std::nullopt;
    // An existing library copy is final: if it cannot be read, nothing is returned and the shipped
    // copy is not tried.
    if (QFileInfo::exists(*libraryPath)) return readFile(*libraryPath);
    return bundledData(name, extension);
}

bool KVRResourceManager::updateResourceExtensionData(const QString& name, const QString& extension,
                                                     const std::optional<QByteArray>& data)
{
    if (!data) return false;
    auto path = pathForResourceInLibrary(name, extension);
    if (!path) return false;
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a short
    // write or a failed commit leaves the old library copy in place.
    QSaveFile f(*path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    if (f.write(*data) != data->size()) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

std::optional<QVariant> KVRResourceManager::propertyListWithContentsOfResource(const QString& name) const
{
    auto data = dataFromResource(name, "plist");
    if (!data) return std::nullopt;
    return PropertyList::parse(*data);
}

bool KVRResourceManager::updateResourceWithPropertyList(const QString& name, const QVariant& propertyList)
{
    // A list that cannot be serialised returns false before the library file is touched.
    auto bytes = PropertyList::toBinary(propertyList);
    if (!bytes) return false;
    return updateResourceExtensionData(name, "plist", bytes);
}

void KVRResourceManager::setBundleFoldersForTesting(const QStringList& folders)
{
    testBundleFolders_ = folders;
}
