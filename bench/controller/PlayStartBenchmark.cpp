// Start-up of a mirroring session through the registry and the renderer
// controller, against a real renderer (gmediarender dressed as a Samsung set,
// in network namespaces of its own; needs root):
//  - BM_PlayStartToFirstMirrorGet: from starting `kvrctl play ... mirror` to
//    the set's first "/mirror" GET on our server (goal: at most 3 s,
//    discovery included);
//  - the counter "moving_s": from the start to the first reported position
//    of 1 s or more (goal: at most 4 s).
// Three runs by default (--runs=N), each one run of play_start.py; the
// times are manual times.
#include "bench/support/HarnessScript.h"

#include <benchmark/benchmark.h>

namespace {

void BM_PlayStartToFirstMirrorGet(benchmark::State& state)
{
    if (!harnessCanRun(state))
        return;
    double movingTotal = 0;
    double getTotal = 0;
    int runs = 0;
    for (auto _ : state) {
        const auto figures = runHarnessScript(state, SKYVANE_KVRCTL_PATH, SKYVANE_PLAY_START_SCRIPT,
                                              {"first_get", "moving"});
        if (!figures)
            return;
        const double get = (*figures)[0];
        const double moving = (*figures)[1];
        state.SetIterationTime(get);
        getTotal += get;
        movingTotal += moving;
        ++runs;
    }
    state.counters["first_get_s"] = getTotal / runs;
    state.counters["moving_s"] = movingTotal / runs;
}

}  // namespace

int main(int argc, char** argv)
{
    return runHarnessBenchmarkMain(argc, argv, "BM_PlayStartToFirstMirrorGet", BM_PlayStartToFirstMirrorGet);
}
