#pragma once

// Runs the Python harness scripts of the start-up benchmarks: each run starts
// kvrctl against a real renderer in network namespaces of its own and prints,
// as its last stdout line, one JSON object of figures.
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

#include <initializer_list>
#include <optional>
#include <vector>

// False (and the benchmark skipped) when not root: the namespaces need it.
inline bool harnessCanRun(benchmark::State& state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces");
        return false;
    }
    return true;
}

// Runs `script` once with kvrctl at `kvrctlPath` and returns the named figures
// of its JSON line, in the order given. On a failed run or a missing figure
// the benchmark is skipped with the reason and nothing is returned.
inline std::optional<std::vector<double>> runHarnessScript(benchmark::State& state, const char* kvrctlPath,
                                                          const char* script, std::initializer_list<const char*> keys)
{
    const QByteArray name = QFileInfo(QString::fromUtf8(script)).fileName().toUtf8();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SKYVANE_E2E_KVRCTL", kvrctlPath);
    env.insert("PYTHONDONTWRITEBYTECODE", "1");
    p.setProcessEnvironment(env);
    p.start("python3", {QString::fromUtf8(script)});
    p.waitForFinished(120000);
    if (p.exitCode() != 0) {
        state.SkipWithError((name + ": " + p.readAllStandardError().right(400)).constData());
        return std::nullopt;
    }
    // The harness logs on stdout too; the figures are the last line.
    const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
    const QJsonObject o = QJsonDocument::fromJson(lines.isEmpty() ? QByteArray() : lines.last()).object();
    std::vector<double> figures;
    for (const char* key : keys) {
        const double v = o.value(QLatin1String(key)).toDouble(-1);
        if (v < 0) {
            state.SkipWithError((name + " gave no figures").constData());
            return std::nullopt;
        }
        figures.push_back(v);
    }
    return figures;
}
