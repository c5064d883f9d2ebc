// hang_recovery_bench - a hung web server (every process stopped) to the
// first answer of the server its fault monitor restarted.
//
//   hang_recovery_bench [RUNS [DEFAULT_RUNS]]     (default 5 and 1)
//
// A private cluster runs the web server resource under the resource group
// manager with its fault monitor apache_probe.  Each run stops every
// process of the server (SIGSTOP to its process group) and times the first
// HTTP 200 from a server with a new pid.  A probe of a stopped server
// connects (the kernel takes the connection) and times out reading: it
// scores 0.5, so two probes time out before the fault monitor restarts the
// server through limitexec (STOP, then START).
//
// RUNS use Thorough_probe_interval 1 and Probe_timeout 2; DEFAULT_RUNS use
// the type's probe defaults (60 and 30: minutes per run, so few).  Both
// keep the failures under the count that would ask for a failover (Retry_count
// 10 within a window of 10 probe intervals), so that every run restarts, and
// a run starts only once the last run's failures have left that window, so
// that every restart follows two time-outs of its own.
// Prints the figures; asserts nothing.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "recovery_fixture.h"

using recovery::Cluster;

namespace {

// Runs hangs on a cluster with these probe settings; false when a run found
// no new server.
bool measure(const char *label, const std::vector<std::string> &props, int interval_s, int window_s,
             int runs, double goal_s) {
    if (runs < 1) return true;
    Cluster cluster(props, false);
    if (!cluster.ok()) {
        std::fprintf(stderr, "hang_recovery_bench: the cluster could not be set up\n");
        return false;
    }
    std::vector<double> recovered;
    bool ok = true;
    for (int i = 0; i < runs && !recovery::interrupted(); ++i) {
        // The fault monitor's restart is over and its next probe found the
        // server healthy.
        if (i > 0 && !cluster.wait_status("Service is online.", 600000)) {
            std::fprintf(stderr, "hang_recovery_bench: run %d: the resource is not online\n", i);
            ok = false;
            break;
        }
        // The last run's failures have left the window of Retry_interval.
        if (i > 0 && !recovery::pause_ms((window_s + 1) * 1000LL)) break;
        // The stop falls at a different point of the probe interval in each
        // run, spread evenly over it (a run begins just after a probe that
        // found the server online): the median is that of any moment.
        const double phase = ((i * 7 % runs) + 0.5) / runs;
        if (!recovery::pause_ms(static_cast<int64_t>(phase * interval_s * 1000))) break;
        pid_t old = cluster.server_pid();
        if (old <= 0 || !recovery::http_ok(cluster.port, 2000)) {
            std::fprintf(stderr, "hang_recovery_bench: run %d: no healthy server to stop\n", i);
            ok = false;
            break;
        }
        int64_t t0 = recovery::now_ns();
        if (!bench::signal_server_group(old, cluster.conf(), SIGSTOP)) {
            std::fprintf(stderr, "hang_recovery_bench: run %d: no server of the instance to stop\n",
                         i);
            ok = false;
            break;
        }
        int64_t answered = cluster.wait_new_answer(old, 600000, 2000);
        if (answered < 0) {
            std::fprintf(stderr, "hang_recovery_bench: run %d: no new server answered\n", i);
            ok = false;
            break;
        }
        recovered.push_back(recovery::ms(answered - t0));
    }
    std::printf("%s: stopped server -> first answer of the restarted one: %s\n", label,
                recovery::summary(recovered).c_str());
    if (goal_s > 0 && !recovered.empty())
        std::printf("  median %.2f s (goal at most %.1f s)\n", recovery::median(recovered) / 1000,
                    goal_s);
    return ok && !recovered.empty();
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    int default_runs = argc > 2 ? std::atoi(argv[2]) : 1;
    if (argc > 3 || runs < 0 || default_runs < 0) {
        std::fprintf(stderr, "usage: hang_recovery_bench [RUNS [DEFAULT_RUNS]]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Goal: the two time-outs, the interval, and half a second.
    bool ok = measure(
        "Thorough_probe_interval 1, Probe_timeout 2",
        {"Thorough_probe_interval=1", "Probe_timeout=2", "Retry_count=10", "Retry_interval=10"}, 1,
        10, runs, 2 * 2 + 1 + 0.5);
    ok = measure("the type's defaults (Thorough_probe_interval 60, Probe_timeout 30)",
                 {"Retry_count=10", "Retry_interval=600"}, 60, 600, default_runs, 0) &&
         ok;
    return ok && !recovery::interrupted() ? 0 : 1;
}
