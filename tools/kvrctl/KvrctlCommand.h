#pragma once

// kvrctl: a developer tool that drives the SDK as a host program would.
// Each subcommand lives in its own source file in this folder and registers
// itself here with a static KvrctlCommand::Registrar; its CMake fragment
// (<name>.cmake beside it) links what it needs into kvrctl.

#include <QStringList>

#include <functional>
#include <map>
#include <string>

class KvrctlCommand {
public:
    // args: the words after the subcommand name. The QCoreApplication exists.
    // Exit codes: 0 done, 1 failure (say why on stderr), 2 usage.
    using Run = std::function<int(const QStringList& args)>;

    struct Entry {
        std::string usage; // one or more lines, printed by "kvrctl --help"
        Run run;
    };

    struct Registrar {
        Registrar(const std::string& name, const std::string& usage, Run run);
    };

    static std::map<std::string, Entry>& table();
};
