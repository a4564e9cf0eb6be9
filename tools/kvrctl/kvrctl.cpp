// kvrctl: drives the SDK from the command line as a host program would.
// Subcommands are listed by "kvrctl --help"; each one is a file in this
// folder. Exit status: 0 done, 1 failure, 2 usage.

#include <cstdio>
#include <cstring>

#include <QCoreApplication>

#include "tools/kvrctl/KvrctlCommand.h"

namespace {

int usage(FILE* out)
{
    std::fprintf(out, "usage: kvrctl COMMAND [OPTIONS]\n");
    for (const auto& [name, entry] : KvrctlCommand::table())
        std::fprintf(out, "  %s\n", entry.usage.c_str());
    return out == stdout ? 0 : 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return usage(stderr);
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) return usage(stdout);
    QCoreApplication app(argc, argv);
    QStringList words = app.arguments();
    words.removeFirst(); // program
    const std::string name = words.takeFirst().toStdString();
    auto it = KvrctlCommand::table().find(name);
    if (it == KvrctlCommand::table().end()) {
        std::fprintf(stderr, "kvrctl: unknown command '%s'\n", name.c_str());
        return usage(stderr);
    }
    return it->second.run(words);
}
