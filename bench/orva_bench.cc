// The cluster store as a method's table construction uses it: three handles
// opened, 45 gets of the resource, its group and its type, and the handles
// closed.  The goal is at most 2 ms for the whole round.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "orva.h"
#include "bench_orva.h"

namespace {

using bench::host_name;

// A private platform root with one Apache resource in one group.
class Store {
  public:
    // The steps build on one another: the type and node2 must exist before the group and resource
    // that name them. The member root_ is constructed before this body runs, so the platform root
    // is in place for the first admin call.
    Store() {
        std::string types = ORVA_BENCH_TYPES;
        run({"init"});
        run({"type", "register", types + "/KOVA.apache.json"});
        run({"node", "add", "node2"});
        run({"group", "create", "rg", "-p", "Nodelist=" + host_name() + ",node2"});
        run({"resource", "create", "web", "-t", "KOVA.apache", "-g", "rg", "-p",
             "Port_list=localhost/8080/tcp", "-p", "Bin_dir=/srv/www/bin", "-p",
             "Confdir_list=/srv/www/conf"});
    }

  private:
    static void run(const std::vector<std::string> &args) { bench::admin_or_abort(args); }
    bench::PlatformRoot root_{"orva-bench"};
};

// Marks the benchmark as failed but does not leave the calling function, so the rest of the round
// still runs after an error.
void check(orva_err_t rc, benchmark::State &state) {
    if (rc != ORVA_OK) state.SkipWithError(orva_strerror(rc));
}

void BM_TableConstruction(benchmark::State &state) {
    // The benchmark library may call this function several times while it settles on an iteration
    // count. The static makes the costly store setup happen once, outside the timed loop.
    static Store store;
    const std::string node = host_name();
    const char *sysdef_ints[] = {"Cheap_probe_interval", "Thorough_probe_interval", "Retry_count",
                                 "Retry_interval",       "Failover_mode",           "START_TIMEOUT",
                                 "STOP_TIMEOUT",         "MONITOR_STOP_TIMEOUT",    "Scalable"};
    const char *sysdef_arrays[] = {"Resource_dependencies", "Resource_dependencies_weak",
                                   "Network_resources_used", "Port_list"};
    const char *extensions[] = {"Paramtable_version", "Confdir_list", "Monitor_retry_count",
                                "Monitor_retry_interval", "Probe_timeout"};
    const char *rg_tags[] = {"Nodelist",
                             "Maximum_primaries",
                             "Desired_primaries",
                             "Global_resources_used",
                             "Resource_list",
                             "RG_mode",
                             "Implicit_network_dependencies",
                             "Pathprefix"};
    const char *rt_tags[] = {"Single_instance", "Init_nodes",  "Installed_nodes",
                             "Failover",        "API_version", "RT_version",
                             "RT_basedir",      "START",       "STOP"};
    int gets = 0;
    // Opening and closing the handles happens inside the loop, so both are part of the measured
    // time.
    for (auto _ : state) {
        orva_resourcegroup_t rg = nullptr;
        orva_resourcetype_t rt = nullptr;
        orva_resource_t rs = nullptr;
        check(orva_resourcegroup_open("rg", &rg), state);
        check(orva_resourcetype_open("KOVA.apache", &rt), state);
        check(orva_resource_open("web", "rg", &rs), state);
        // Reset in each round, so that the counter reported at the end is the number of gets in
        // one round and not a total over the iterations.
        gets = 0;
        // Out-pointers of every kind fit in a pointer-sized word.
        void *value = nullptr;
        for (const char *tag : rt_tags) {
            orva_err_t rc = orva_resourcetype_get(rt, tag, &value);
            // A property that the store does not know (ORVA_ERR_PROP) still counts as a get,
            // because the lookup was made. Any other error fails the run.
            if (rc != ORVA_OK && rc != ORVA_ERR_PROP) check(rc, state);
            ++gets;
        }
        for (const char *tag : {"On_off_switch", "Monitored_switch", "Status", "Resource_state"}) {
            check(orva_resource_get(rs, tag, &value), state);
            ++gets;
        }
        // The per-node tags take the node name as an extra argument ahead of the out-pointer.
        check(orva_resource_get(rs, "Status_Node", node.c_str(), &value), state);
        check(orva_resource_get(rs, "Resource_state_Node", node.c_str(), &value), state);
        gets += 2;
        for (const char *tag : sysdef_ints) {
            check(orva_resource_get(rs, tag, &value), state);
            ++gets;
        }
        for (const char *tag : sysdef_arrays) {
            check(orva_resource_get(rs, tag, &value), state);
            ++gets;
        }
        for (const char *name : extensions) {
            // Extension properties are fetched through the one tag "Extension", with the
            // property's own name as the extra argument. As with the type tags, ORVA_ERR_PROP is
            // accepted.
            orva_err_t rc = orva_resource_get(rs, "Extension", name, &value);
            if (rc != ORVA_OK && rc != ORVA_ERR_PROP) check(rc, state);
            ++gets;
        }
        for (const char *tag : rg_tags) {
            check(orva_resourcegroup_get(rg, tag, &value), state);
            ++gets;
        }
        // The group primary and node id lookups of a start.
        orva_cluster_t cl = nullptr;
        check(orva_cluster_open(&cl), state);
        // The node id goes into an unsigned of its own and not into the shared pointer-sized word.
        unsigned id = 0;
        check(orva_cluster_get(cl, "NodeId_Nodename", node.c_str(), &id), state);
        check(orva_resourcegroup_get(rg, "RG_state_Node", node.c_str(), &value), state);
        gets += 2;
        orva_cluster_close(cl);
        orva_resource_close(rs);
        orva_resourcetype_close(rt);
        orva_resourcegroup_close(rg);
    }
    // One round adds up to 9 type tags, 4 switch and state tags, 2 per-node tags, 9 integers, 4
    // arrays, 5 extensions, 8 group tags and 2 start lookups, so 43. A tag added to one of the
    // arrays changes this figure by itself.
    state.counters["gets"] = gets;
}
BENCHMARK(BM_TableConstruction)->Unit(benchmark::kMicrosecond);

// The handle is opened before the loop and closed after it, so only the get is timed. The static
// store here is a separate object from the one in BM_TableConstruction.
void BM_OneGet(benchmark::State &state) {
    static Store store;
    orva_resource_t rs = nullptr;
    check(orva_resource_open("web", "rg", &rs), state);
    for (auto _ : state) {
        int value = 0;
        check(orva_resource_get(rs, "Retry_count", &value), state);
        // The value is not used otherwise; this keeps the compiler from treating the result as
        // dead.
        benchmark::DoNotOptimize(value);
    }
    orva_resource_close(rs);
}
BENCHMARK(BM_OneGet)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
