/*
 * Builds per-user folder paths. The mutex guards only the library-folder override, which
 * libraryFolder copies out before it creates the folder; an empty override falls back to the
 * edition's folder under the data location.
 */
#include "platform/settings/Paths.h"

#include "platform/settings/Edition.h"

#include <QDir>
#include <QMutex>
#include <QStandardPaths>

namespace {
QMutex gMutex;
QString gOverride;
}  // namespace

namespace Paths {

QString libraryFolder()
{
    QString path;
    {
        QMutexLocker l(&gMutex);
        path = gOverride;
    }
    if (path.isEmpty())
        path = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/" + Editions::currentName();
    QDir().mkpath(path);
    return path;
}

QString documentsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

void setLibraryFolderOverride(const QString& path)
{
    QMutexLocker l(&gMutex);
    gOverride = path;
}

}  // namespace Paths
