#pragma once

#include <QString>

// Per-user folders of the running edition. They follow the XDG variables, so
// tests that point XDG_DATA_HOME elsewhere are isolated.
namespace Paths {
// The per-user folder where the program keeps files that override shipped
// resources (the "library folder"): $XDG_DATA_HOME/<Edition>. Created on use.
QString libraryFolder();
// The user's documents folder (the HTTP document root).
QString documentsFolder();
// Overrides libraryFolder() until reset with an empty string.
void setLibraryFolderOverride(const QString& path);
}  // namespace Paths
