// A method's property table, built with vela_initialize and released with
// vela_cleanup, against a real cluster store: a web server resource as a
// plain method sees it (goal: median at most 2 ms), an update check with a
// growing number of proposed properties on its command line, and resources
// with a growing Port_list.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "argv.h"
#include "bench_support.h"
#include "bench_orva.h"
#include "vela.h"

namespace {

using bench::host_name;

using bench::admin_or_abort;

// Port_list elements with dotted addresses, so that no resolver lookup
// is timed.
std::string port_list(int count) {
    std::string list;
    for (int i = 0; i < count; ++i) {
        if (i > 0) list += ',';
        list += "127.0.0." + std::to_string(1 + i % 250) + "/" + std::to_string(8000 + i) + "/tcp";
    }
    return list;
}

const int kPortCounts[] = {1, 8, 64, 256};

// A private platform root with the web server type, one group and one
// resource per Port_list size ("web-N").
class Store {
  public:
    Store() {
        admin_or_abort({"init"});
        admin_or_abort(
            {"type", "register",
             std::string(VELA_BENCH_SOURCE_DIR) + "/platform/orva/types/KOVA.apache.json"});
        admin_or_abort({"group", "create", "rg", "-p", "Nodelist=" + host_name()});
        for (int count : kPortCounts) {
            admin_or_abort({"resource", "create", "web-" + std::to_string(count), "-t",
                            "KOVA.apache", "-g", "rg", "-p", "Port_list=" + port_list(count), "-p",
                            "Bin_dir=/srv/www/bin", "-p", "Confdir_list=/srv/www/conf"});
        }
    }

  private:
    bench::PlatformRoot root_{"vela-props-bench"};
};

Store &store() {
    static Store s;
    return s;
}

// A command line whose words the table borrows.
using Args = vela_test::Argv;

Args method(const std::string &resource, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> words = {"apache_monitor_start", "-R", resource, "-T",
                                      "KOVA.apache",          "-G", "rg"};
    words.insert(words.end(), extra.begin(), extra.end());
    return Args(words);
}

void run(benchmark::State &state, Args &args) {
    for (auto _ : state) {
        vela_ptable *table = nullptr;
        if (vela_initialize(args.argc(), args.argv(), &table) != 0) {
            state.SkipWithError("vela_initialize failed");
            vela_cleanup(table);
            break;
        }
        benchmark::DoNotOptimize(table);
        vela_cleanup(table);
    }
}

void BM_InitializeCleanup(benchmark::State &state) {
    store();
    Args args = method("web-1");
    run(state, args);
}
BENCHMARK(BM_InitializeCleanup)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// An update check with state.range(0) proposed properties, cycling through
// integers, lists, copies and Port_list values of -r, -x and -g.
void BM_InitializeCleanupOverlay(benchmark::State &state) {
    store();
    static const std::vector<std::vector<std::string>> kinds = {
        {"-r", "Retry_count=3"},
        {"-r", "Resource_dependencies=a,b,c"},
        {"-r", "Port_list=127.0.0.1/80/tcp,127.0.0.2/81/udp"},
        {"-x", "Probe_timeout=45"},
        {"-x", "Paramtable_version=2.0"},
        {"-x", "Confdir_list=/etc/a,/etc/b"},
        {"-g", "Nodelist=n1,n2"},
        {"-g", "Pathprefix=/global/web"},
    };
    std::vector<std::string> extra = {"-u"};
    for (int i = 0; i < state.range(0); ++i) {
        const auto &kind = kinds[static_cast<size_t>(i) % kinds.size()];
        extra.insert(extra.end(), kind.begin(), kind.end());
    }
    Args args = method("web-1", extra);
    run(state, args);
    state.counters["properties"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_InitializeCleanupOverlay)
    ->Unit(benchmark::kMicrosecond)
    ->Arg(0)
    ->Arg(8)
    ->Arg(64)
    ->Arg(512)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A resource whose Port_list has state.range(0) elements.
void BM_InitializeCleanupPortList(benchmark::State &state) {
    store();
    Args args = method("web-" + std::to_string(state.range(0)));
    run(state, args);
    state.counters["ports"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_InitializeCleanupPortList)
    ->Unit(benchmark::kMicrosecond)
    ->Arg(kPortCounts[0])
    ->Arg(kPortCounts[1])
    ->Arg(kPortCounts[2])
    ->Arg(kPortCounts[3])
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
