// The SDK's views at rest (kvrviews on a private X display, gmediarender
// dressed as a Samsung set in namespaces of its own; needs root):
//  - "button_cpu_per_s": CPU seconds per second of kvrviews while its cast
//    button pulses, "hidden_cpu_per_s" with the button hidden (no set);
//  - "kvrviews_rss_kb" and "kvrctl_rss_kb": resident memory of kvrviews with
//    the pulsing button and of `kvrctl sdk`, both idle;
//  - "page_start_s", "page_rss_kb", "page_engine_rss_kb": kvrviews --page,
//    from its start to the report of the page's video, and the resident
//    memory of kvrviews and of the web engine's processes;
//  - "ostrel_links_web_engine": 1 when ostrel links the web engine.
// One run by default (--runs=N), each one run of views_idle.py.
#include "bench/support/HarnessScript.h"

#include <benchmark/benchmark.h>

namespace {

void BM_ViewsAtRest(benchmark::State& state)
{
    if (!harnessCanRun(state))
        return;
    static const char* const keys[] = {"button_cpu_per_s", "hidden_cpu_per_s", "kvrviews_rss_kb", "kvrctl_rss_kb",
                                       "page_start_s",     "page_rss_kb",      "page_engine_rss_kb",
                                       "ostrel_links_web_engine"};
    for (auto _ : state) {
        const auto figures = runHarnessScript(state, SKYVANE_KVRCTL_PATH, SKYVANE_VIEWS_IDLE_SCRIPT,
                                              {keys[0], keys[1], keys[2], keys[3], keys[4], keys[5], keys[6], keys[7]});
        if (!figures)
            return;
        state.SetIterationTime(1);
        for (size_t i = 0; i < std::size(keys); ++i) state.counters[keys[i]] = (*figures)[i];
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return runHarnessBenchmarkMain(argc, argv, "BM_ViewsAtRest", BM_ViewsAtRest, 1);
}
