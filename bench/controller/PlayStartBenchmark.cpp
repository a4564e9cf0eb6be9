// Start-up of a mirroring session through the registry and the renderer
// controller, against a real renderer (gmediarender dressed as a Samsung set,
// in network namespaces of its own; needs root):
//  - BM_PlayStartToFirstMirrorGet: from starting `kvrctl play ... mirror` to
//    the set's first "/mirror" GET on our server (goal: at most 3 s,
//    discovery included);
//  - the counter "moving_s": from the start to the first reported position
//    of 1 s or more (goal: at most 4 s).
// Each iteration runs play_start.py once; the times are manual times.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace {

void BM_PlayStartToFirstMirrorGet(benchmark::State& state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces");
        return;
    }
    double movingTotal = 0;
    double getTotal = 0;
    int runs = 0;
    for (auto _ : state) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SKYVANE_E2E_KVRCTL", SKYVANE_KVRCTL_PATH);
        env.insert("PYTHONDONTWRITEBYTECODE", "1");
        p.setProcessEnvironment(env);
        p.start("python3", {SKYVANE_PLAY_START_SCRIPT});
        p.waitForFinished(120000);
        if (p.exitCode() != 0) {
            state.SkipWithError(("play_start.py: " + p.readAllStandardError().right(400)).constData());
            return;
        }
        // The harness logs on stdout too; the figures are the last line.
        const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
        const QJsonObject o = QJsonDocument::fromJson(lines.isEmpty() ? QByteArray() : lines.last()).object();
        const double get = o.value("first_get").toDouble(-1);
        const double moving = o.value("moving").toDouble(-1);
        if (get < 0 || moving < 0) {
            state.SkipWithError("play_start.py gave no figures");
            return;
        }
        state.SetIterationTime(get);
        getTotal += get;
        movingTotal += moving;
        ++runs;
    }
    state.counters["first_get_s"] = getTotal / runs;
    state.counters["moving_s"] = movingTotal / runs;
}
BENCHMARK(BM_PlayStartToFirstMirrorGet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
