// Start of the SDK through its facade (`kvrctl sdk`, the services and
// discovery as the application starts them), against a real renderer
// (gmediarender dressed as a Samsung set, in network namespaces of its own;
// needs root):
//  - BM_SdkStartToStatus9: from starting kvrctl to its status 9 line
//    (process start included); the counter "start_ms" is the start call
//    alone, measured inside the process;
//  - the counter "first_listed_s": from starting kvrctl to "deviceCount"
//    reaching 1, the first renderer listed by the facade.
// Each iteration runs sdk_start.py once; the times are manual times.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace {

void BM_SdkStartToStatus9(benchmark::State& state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces");
        return;
    }
    double startMs = 0;
    double listed = 0;
    int runs = 0;
    for (auto _ : state) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SKYVANE_E2E_KVRCTL", SKYVANE_KVRCTL_PATH);
        env.insert("PYTHONDONTWRITEBYTECODE", "1");
        p.setProcessEnvironment(env);
        p.start("python3", {SKYVANE_SDK_START_SCRIPT});
        p.waitForFinished(120000);
        if (p.exitCode() != 0) {
            state.SkipWithError(("sdk_start.py: " + p.readAllStandardError().right(400)).constData());
            return;
        }
        // The harness logs on stdout too; the figures are the last line.
        const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
        const QJsonObject o = QJsonDocument::fromJson(lines.isEmpty() ? QByteArray() : lines.last()).object();
        const double status9 = o.value("status9_s").toDouble(-1);
        const double first = o.value("first_listed_s").toDouble(-1);
        const double ms = o.value("start_ms").toDouble(-1);
        if (status9 < 0 || first < 0 || ms < 0) {
            state.SkipWithError("sdk_start.py gave no figures");
            return;
        }
        state.SetIterationTime(status9);
        startMs += ms;
        listed += first;
        ++runs;
    }
    state.counters["start_ms"] = startMs / runs;
    state.counters["first_listed_s"] = listed / runs;
}
BENCHMARK(BM_SdkStartToStatus9)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
