#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

// Named data files that the program ships and that may be replaced at run
// time: a copy in the user's library folder overrides the shipped one.
// Names are plain file names: a name or extension holding "/" or ".." (or
// empty) is refused, so no read or write can leave the library folder.
class KVRResourceManager {
public:
    static KVRResourceManager& sharedResourceManager();

    // Path of name.extension in the user's library folder; nothing for a
    // refused name.
    std::optional<QString> pathForResourceInLibrary(const QString& name, const QString& extension) const;
    std::optional<QString> pathForResourceInDocuments(const QString& name, const QString& extension) const;

    // The library copy when it exists, else the shipped copy, else nothing.
    std::optional<QByteArray> dataFromResource(const QString& name, const QString& extension) const;
    // Atomically replaces the library copy. Returns false when nothing was written.
    bool updateResourceExtensionData(const QString& name, const QString& extension,
                                     const std::optional<QByteArray>& data);

    // The "plist" resource parsed (XML or binary); nothing when missing or
    // not a property list. A library copy that does not parse gives nothing
    // even when the shipped copy would.
    std::optional<QVariant> propertyListWithContentsOfResource(const QString& name) const;
    // Writes the list in the binary format; false when it cannot be serialised.
    bool updateResourceWithPropertyList(const QString& name, const QVariant& propertyList);

    // The shipped copy alone (Qt resources, then any test folders).
    std::optional<QByteArray> bundledData(const QString& name, const QString& extension) const;

    // Tests: look for shipped files in these folders before the compiled-in ones.
    void setBundleFoldersForTesting(const QStringList& folders);

    static bool isValidResourceName(const QString& name, const QString& extension);

private:
    KVRResourceManager() = default;
    QStringList testBundleFolders_;
};
