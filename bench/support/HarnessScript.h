#pragma once

// Runs the Python harness scripts of the start-up benchmarks: each run starts
// kvrctl against a real renderer in network namespaces of its own and prints,
// as its last stdout line, one JSON object of figures.
//
// The programs end with the harness's outcome, so that a CTest smoke run
// (--runs=1) checks the run worked: 0 when every run gave its figures, 77
// (skipped) when the harness cannot run here (not root, a tool missing), 1
// when a run failed or gave no figures.
#include <QByteArray>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

namespace harness_script {

enum class Outcome { Done = 0, Failed = 1, Skipped = 77 };

// The worst outcome of the program's runs: a failure outweighs a skip.
inline Outcome& outcome()
{
    static Outcome o = Outcome::Done;
    return o;
}

inline void note(Outcome o)
{
    if (o == Outcome::Failed || outcome() == Outcome::Done) outcome() = o;
}

// A run of a script may take this long (discovery, start and play included).
constexpr int kRunTimeoutMs = 120000;

}  // namespace harness_script

// False (and the benchmark skipped) when not root: the namespaces need it.
inline bool harnessCanRun(benchmark::State& state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces");
        harness_script::note(harness_script::Outcome::Skipped);
        return false;
    }
    return true;
}

// Runs `script` once with kvrctl at `kvrctlPath` and returns the named figures
// of its JSON line, in the order given. On a failed run or a missing figure
// the benchmark stops with the reason and nothing is returned.
inline std::optional<std::vector<double>> runHarnessScript(benchmark::State& state, const char* kvrctlPath,
                                                          const char* script, std::initializer_list<const char*> keys)
{
    using harness_script::note;
    using harness_script::Outcome;
    const QByteArray name = QFileInfo(QString::fromUtf8(script)).fileName().toUtf8();
    auto fail = [&](Outcome o, const QByteArray& why) {
        const QByteArray text = name + ": " + why;
        std::fprintf(stderr, "%s\n", text.constData());
        state.SkipWithError(text.constData());
        note(o);
        return std::nullopt;
    };
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SKYVANE_E2E_KVRCTL", kvrctlPath);
    env.insert("PYTHONDONTWRITEBYTECODE", "1");
    p.setProcessEnvironment(env);
    p.start("python3", {QString::fromUtf8(script)});
    if (!p.waitForStarted())
        return fail(Outcome::Failed, "python3 did not start: " + p.errorString().toUtf8());
    if (!p.waitForFinished(harness_script::kRunTimeoutMs)) {
        // The script ends its namespaces and programs on SIGTERM.
        p.terminate();
        if (!p.waitForFinished(10000)) p.kill();
        p.waitForFinished(5000);
        return fail(Outcome::Failed, "no result within " + QByteArray::number(harness_script::kRunTimeoutMs / 1000) +
                                         " s");
    }
    if (p.exitStatus() != QProcess::NormalExit)
        return fail(Outcome::Failed, "the script crashed");
    if (p.exitCode() == int(Outcome::Skipped))
        return fail(Outcome::Skipped, "cannot run here: " + p.readAllStandardError().trimmed().right(400));
    if (p.exitCode() != 0)
        return fail(Outcome::Failed, "exit " + QByteArray::number(p.exitCode()) + ": " +
                                         p.readAllStandardError().trimmed().right(400));
    // The harness logs on stdout too; the figures are the last line.
    const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
    const QJsonObject o = QJsonDocument::fromJson(lines.isEmpty() ? QByteArray() : lines.last()).object();
    std::vector<double> figures;
    for (const char* key : keys) {
        const double v = o.value(QLatin1String(key)).toDouble(-1);
        if (v < 0) return fail(Outcome::Failed, QByteArray("gave no figure \"") + key + "\"");
        figures.push_back(v);
    }
    return figures;
}

// The main of a harness benchmark: registers `name` running `body` for
// --runs=N iterations (default `defaultRuns`), runs the benchmarks asked for
// and returns the harness's outcome (see above).
inline int runHarnessBenchmarkMain(int argc, char** argv, const char* name, void (*body)(benchmark::State&),
                                   int defaultRuns = 3)
{
    int runs = defaultRuns;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--runs=", 7) == 0)
            runs = std::max(1, std::atoi(argv[i] + 7));
        else
            args.push_back(argv[i]);
    }
    benchmark::RegisterBenchmark(name, body)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(runs);
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    const size_t ran = benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (ran == 0) {
        std::fprintf(stderr, "no benchmark matched the filter\n");
        return 1;
    }
    return int(harness_script::outcome());
}
