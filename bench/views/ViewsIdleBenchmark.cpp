// The SDK's views at rest (kvrviews on a private X display, gmediarender
// dressed as a Samsung set in namespaces of its own; needs root):
//  - "button_cpu_per_s": CPU seconds per second of kvrviews while its cast
//    button pulses, "hidden_cpu_per_s" with the button hidden (no set);
//  - "kvrviews_rss_kb" and "kvrctl_rss_kb": resident memory of kvrviews with
//    the pulsing button and of `kvrctl sdk`, both idle.
// Each iteration runs views_idle.py once.
#include "bench/support/HarnessScript.h"

#include <benchmark/benchmark.h>

namespace {

void BM_ViewsAtRest(benchmark::State& state)
{
    if (!harnessCanRun(state))
        return;
    for (auto _ : state) {
        const auto figures = runHarnessScript(state, SKYVANE_KVRCTL_PATH, SKYVANE_VIEWS_IDLE_SCRIPT,
                                              {"button_cpu_per_s", "hidden_cpu_per_s", "kvrviews_rss_kb",
                                               "kvrctl_rss_kb"});
        if (!figures)
            return;
        state.SetIterationTime(1);
        state.counters["button_cpu_per_s"] = (*figures)[0];
        state.counters["hidden_cpu_per_s"] = (*figures)[1];
        state.counters["kvrviews_rss_kb"] = (*figures)[2];
        state.counters["kvrctl_rss_kb"] = (*figures)[3];
    }
}
BENCHMARK(BM_ViewsAtRest)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
