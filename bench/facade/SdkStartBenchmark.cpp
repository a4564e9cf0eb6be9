// Start of the SDK through its facade (`kvrctl sdk`, the services and
// discovery as the application starts them), against a real renderer
// (gmediarender dressed as a Samsung set, in network namespaces of its own;
// needs root):
//  - BM_SdkStartToStatus9: from starting kvrctl to its status 9 line
//    (process start included); the counter "start_ms" is the start call
//    alone, measured inside the process;
//  - the counter "first_listed_s": from starting kvrctl to "deviceCount"
//    reaching 1, the first renderer listed by the facade.
// Three runs by default (--runs=N), each one run of sdk_start.py; the
// times are manual times.
#include "bench/support/HarnessScript.h"

#include <benchmark/benchmark.h>

namespace {

void BM_SdkStartToStatus9(benchmark::State& state)
{
    if (!harnessCanRun(state))
        return;
    double startMs = 0;
    double listed = 0;
    int runs = 0;
    for (auto _ : state) {
        const auto figures = runHarnessScript(state, SKYVANE_KVRCTL_PATH, SKYVANE_SDK_START_SCRIPT,
                                              {"status9_s", "first_listed_s", "start_ms"});
        if (!figures)
            return;
        const double status9 = (*figures)[0];
        const double first = (*figures)[1];
        const double ms = (*figures)[2];
        state.SetIterationTime(status9);
        startMs += ms;
        listed += first;
        ++runs;
    }
    state.counters["start_ms"] = startMs / runs;
    state.counters["first_listed_s"] = listed / runs;
}

}  // namespace

int main(int argc, char** argv)
{
    return runHarnessBenchmarkMain(argc, argv, "BM_SdkStartToStatus9", BM_SdkStartToStatus9);
}
