// The cluster API over Pacemaker on a live node: one get through the CIB
// client library (a version query, the model kept while the CIB stands
// still), one get after the configuration moved (the whole CIB read and
// modelled again), against one run of `cibadmin -Q` (a command-line tool
// per read, what a client of the tools would pay before it parses
// anything); and one status write as a fault monitor makes it after a
// process exit (the resource's handle open, so the process holds a model
// of the CIB; two statuses in turn, so that every write is sent).
//
//   pcmk_api_bench RESOURCE GROUP [ROUNDS]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "orva.h"

namespace {

using bench::Clock;
using bench::median;
using bench::micros_since;
using bench::run;

int failed(const char *what, int rc) {
    std::fprintf(stderr, "pcmk_api_bench: %s failed: %d\n", what, rc);
    return 1;
}

}  // namespace

int main(int argc, char *argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: pcmk_api_bench RESOURCE GROUP [ROUNDS]\n");
        return 2;
    }
    int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
    orva_resource_t rs = nullptr;
    if (orva_resource_open(argv[1], argv[2], &rs) != ORVA_OK) {
        std::fprintf(stderr, "pcmk_api_bench: cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<double> steady, moved, tool;
    for (int i = 0; i < rounds; ++i) {
        orva_str_array *ports = nullptr;
        auto t0 = Clock::now();
        int rc = orva_resource_get(rs, "Port_list", &ports);
        steady.push_back(micros_since(t0));
        if (rc != ORVA_OK && rc != ORVA_ERR_SEQID) return failed("a get", rc);
    }
    for (int i = 0; i < rounds / 10; ++i) {
        // A configuration change between gets: a cluster property.
        std::string value = std::to_string(i);
        run({"/usr/sbin/crm_attribute", "-t", "crm_config", "-n", "vela-bench", "-v", value});
        orva_str_array *ports = nullptr;
        auto t0 = Clock::now();
        int rc = orva_resource_get(rs, "Port_list", &ports);
        moved.push_back(micros_since(t0));
        if (rc != ORVA_OK && rc != ORVA_ERR_SEQID) return failed("a get", rc);
    }
    std::vector<double> status;
    for (int i = 0; i < rounds; ++i) {
        bool down = i % 2 == 0;
        auto t0 = Clock::now();
        int rc = orva_resource_setstatus(
            argv[1], argv[2], down ? ORVA_STATUS_FAULTED : ORVA_STATUS_ONLINE,
            down ? "Service daemon not running." : "Service is online.");
        status.push_back(micros_since(t0));
        if (rc != ORVA_OK) return failed("a status write", rc);
    }
    for (int i = 0; i < rounds / 10; ++i) {
        auto t0 = Clock::now();
        if (int rc = run({"/usr/sbin/cibadmin", "-Q"}); rc != 0) return failed("cibadmin -Q", rc);
        tool.push_back(micros_since(t0));
    }
    orva_resource_close(rs);
    std::printf("one get, CIB unchanged (version query): median %.0f us (n=%zu)\n", median(steady),
                steady.size());
    std::printf(
        "one get after a configuration change (whole CIB read and modelled): median %.0f us "
        "(n=%zu)\n",
        median(moved), moved.size());
    std::printf("one status write, a model held (the attribute posted): median %.1f us (n=%zu)\n",
                median(status), status.size());
    std::printf("one run of cibadmin -Q (the tool alone, no parsing): median %.0f us (n=%zu)\n",
                median(tool), tool.size());
    return 0;
}
