/*
 * Keeps kvrctl's subcommand table keyed by name. Each Registrar adds an entry, or replaces one
 * with the same name.
 */
#include "tools/kvrctl/KvrctlCommand.h"

std::map<std::string, KvrctlCommand::Entry>& KvrctlCommand::table()
{
    // Built on first use, so registrars in other files' static initialisers find it whatever their
    // order.
    static std::map<std::string, Entry> commands;
    return commands;
}

KvrctlCommand::Registrar::Registrar(const std::string& name, const std::string& usage, Run run)
{
    table()[name] = Entry{usage, std::move(run)};
}
