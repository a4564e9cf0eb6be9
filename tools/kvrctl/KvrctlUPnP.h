#pragma once

// Pieces shared by the kvrctl subcommands that drive the UPnP control point.

#include "KVRDLNA/Common/KVRNetworkInterfaces.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace KvrctlUPnP {

// The interface's IPv4 entry; none when it has no IPv4 address.
std::optional<KVRNetworkInterface> interfaceNamed(const QString& name);

// One JSON object on one line, keys in the order given. Values are strings
// unless given as raw JSON (numbers, true/false).
struct Field {
    QString key;
    QString value;
    bool raw = false;
};
QString jsonLine(const std::vector<Field>& fields);
void printLine(const QString& line);

// Reads "--name value" pairs and bare words. false on an unknown option or
// a missing value.
bool parseOptions(const QStringList& args, const QStringList& known, std::map<QString, QString>* options,
                  QStringList* words);

}  // namespace KvrctlUPnP
