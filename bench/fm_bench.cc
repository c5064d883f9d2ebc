// vela_fm_evaluate once the window is full: the time of one evaluation and
// the allocations it makes (none expected, the aged-out record is reused).
// The clock is the Env's, one tick per probe, so the window stays full.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "vela.h"
#include "vela_internal.h"

namespace {

class BenchEnv : public vela::Env {
  public:
    int64_t now_seconds() override { return now; }
    void *alloc_zeroed(std::size_t count, std::size_t size) override {
        ++allocations;
        return std::calloc(count, size);
    }
    int64_t now = 1'700'000'000;
    int64_t allocations = 0;
};

// Arguments: Retry_interval in seconds and the probe interval in seconds.
void BM_EvaluateFullWindow(benchmark::State &state) {
    const int interval = static_cast<int>(state.range(0));
    const int step = static_cast<int>(state.range(1));
    BenchEnv env;
    vela::Env *previous = vela::set_env(&env);

    vela_r_sysdef_props sysdef{};
    sysdef.Retry_interval = interval;
    sysdef.Retry_count = 1'000'000;  // never fail over: keep the path uniform
    vela_r_props r_props{};
    r_props.sysdef = &sysdef;
    vela_ptable table{};
    table.r_props = &r_props;

    vela_probe_summary *summary = nullptr;
    if (vela_fm_init(&summary, &table) != 0) {
        state.SkipWithError("no memory");
        return;
    }
    // Fill the window and age its first record out.
    for (int t = 0; t <= interval + step; t += step) {
        env.now += step;
        vela_fm_evaluate(summary, 0.0f, 1.0f);
    }
    int records = 0;
    for (const vela_probe_record *r = summary->s_list; r != nullptr; r = r->p_next) ++records;

    const int64_t before = env.allocations;
    int64_t probes = 0;
    for (auto _ : state) {
        env.now += step;
        // One partial failure in eight, so the sum is exercised as well.
        float status = (probes & 7) == 0 ? 0.25f : 0.0f;
        benchmark::DoNotOptimize(vela_fm_evaluate(summary, status, 1.0f));
        ++probes;
    }
    state.counters["records"] = records;
    state.counters["allocations"] = static_cast<double>(env.allocations - before);
    state.counters["allocs_per_eval"] =
        probes > 0 ? static_cast<double>(env.allocations - before) / static_cast<double>(probes)
                   : 0.0;

    vela_fm_close(&summary);
    vela::set_env(previous);
}

}  // namespace

BENCHMARK(BM_EvaluateFullWindow)
    ->ArgNames({"retry_interval", "probe_every"})
    ->Args({300, 60})   // the usual settings: 6 records
    ->Args({300, 10})   // 31 records
    ->Args({300, 1})    // 301 records
    ->Args({3600, 1});  // 3601 records

BENCHMARK_MAIN();
