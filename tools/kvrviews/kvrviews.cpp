// kvrviews: a host window for the SDK's views. It starts the SDK with itself
// as the delegate (as "kvrctl sdk" does), shows the movie-player observer's
// standalone cast button and prints one JSON line per change of a view, plus
// the SDK's status and the facade's property lines. The options are those
// of its parts ("kvrviews --help"). Exit status: 0 after --seconds or on
// SIGINT/SIGTERM, 2 on a usage error.

#include "tools/kvrviews/KvrviewsPart.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int usage(FILE* out)
{
    std::fprintf(out, "usage: kvrviews [OPTIONS]\n");
    for (const auto& [name, entry] : KvrviewsPart::table()) std::fprintf(out, "  %s\n", entry.usage.c_str());
    return out == stdout ? 0 : 2;
}

}  // namespace

namespace KvrviewsPart {

std::map<std::string, Entry>& table()
{
    static std::map<std::string, Entry> t;
    return t;
}

Registrar::Registrar(const std::string& name, Entry entry)
{
    table().emplace(name, std::move(entry));
}

void printLine(const QString& line)
{
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace KvrviewsPart

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) return usage(stdout);

    KvrviewsPart::Run run;
    QStringList valueOptions, flags;
    for (const auto& [name, entry] : KvrviewsPart::table()) {
        valueOptions += entry.valueOptions;
        flags += entry.flags;
    }
    for (int i = 1; i < argc; ++i) {
        const QString word = QString::fromLocal8Bit(argv[i]);
        if (!word.startsWith(QLatin1String("--"))) {
            std::fprintf(stderr, "kvrviews: unexpected '%s'\n", argv[i]);
            return usage(stderr);
        }
        const QString name = word.mid(2);
        if (flags.contains(name)) {
            run.options[name] = QString();
        } else if (valueOptions.contains(name) && i + 1 < argc) {
            run.options[name] = QString::fromLocal8Bit(argv[++i]);
        } else {
            std::fprintf(stderr, "kvrviews: unknown option or missing value: %s\n", argv[i]);
            return usage(stderr);
        }
    }

    using KvrviewsPart::Stage;
    auto runStage = [&](Stage stage) {
        for (auto& [name, entry] : KvrviewsPart::table())
            if (!entry.step(stage, run)) return false;
        return true;
    };
    if (!runStage(Stage::Prepare)) return 2;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kvrviews"));
    for (Stage s : {Stage::Window, Stage::Start, Stage::Content, Stage::Show, Stage::Open})
        if (!runStage(s)) return 2;
    QApplication::exec();
    runStage(Stage::Finish);
    return 0;
}
