// restart_recovery_bench - a RESTART request to the resource group manager
// until the restarted server answers, against running the stop and start
// methods directly.
//
//   restart_recovery_bench [RUNS]      (default 10 of each, alternating)
//
// A private cluster runs the web server resource under the resource group
// manager.  A manager run asks for the restart as the fault monitor does
// (orva_control RESTART): the manager runs MONITOR_STOP, STOP, START and
// MONITOR_START of the resource through limitexec, and the time to the
// first HTTP 200 of a server with a new pid is taken (the run ends when the
// manager is done).  A direct run runs apache_svc_stop, then starts
// apache_svc_start and takes the same time.  The fault monitor's probes are
// an hour apart, so that they play no part.  Prints both medians and their
// ratio; asserts nothing.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orva.h"
#include "recovery_fixture.h"

using recovery::Cluster;

int main(int argc, char **argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    if (runs < 1 || argc > 2) {
        std::fprintf(stderr, "usage: restart_recovery_bench [RUNS]\n");
        return 2;
    }
    Cluster cluster({"Thorough_probe_interval=1800", "Retry_interval=3600"}, false);
    if (!cluster.ok()) {
        std::fprintf(stderr, "restart_recovery_bench: the cluster could not be set up\n");
        return 1;
    }
    std::vector<double> managed, direct;
    bool ok = true;
    for (int i = 0; i < runs && ok && !recovery::interrupted(); ++i) {
        pid_t old = cluster.server_pid();
        int64_t t0 = recovery::now_ns();
        int rc = orva_control("RESTART", cluster.group.c_str(), cluster.resource.c_str());
        if (rc != ORVA_OK) {
            std::fprintf(stderr, "restart_recovery_bench: RESTART answered %d\n", rc);
            ok = false;
            break;
        }
        int64_t answered = cluster.wait_new_answer(old, 60000);
        if (answered < 0 || !cluster.idle()) {
            std::fprintf(stderr, "restart_recovery_bench: run %d: the restart did not finish\n", i);
            ok = false;
            break;
        }
        managed.push_back(recovery::ms(answered - t0));

        old = cluster.server_pid();
        t0 = recovery::now_ns();
        if (cluster.method("apache_svc_stop") != 0) {
            std::fprintf(stderr, "restart_recovery_bench: run %d: apache_svc_stop failed\n", i);
            ok = false;
            break;
        }
        pid_t start =
            recovery::spawn({std::string(RECOVERY_BENCH_METHODS) + "/apache_svc_start", "-R",
                             cluster.resource, "-T", "KOVA.apache", "-G", cluster.group});
        answered = cluster.wait_new_answer(old, 60000);
        int started = recovery::wait_exit(start);
        if (answered < 0 || started != 0) {
            std::fprintf(stderr, "restart_recovery_bench: run %d: apache_svc_start failed\n", i);
            ok = false;
            break;
        }
        direct.push_back(recovery::ms(answered - t0));
    }
    if (managed.empty() || direct.empty()) return 1;
    std::printf("RESTART through the manager -> first answer again: %s\n",
                recovery::summary(managed).c_str());
    std::printf("apache_svc_stop + apache_svc_start -> first answer: %s\n",
                recovery::summary(direct).c_str());
    std::printf("ratio of medians: %.2f (goal at most 1.2)\n",
                recovery::median(managed) / recovery::median(direct));
    return ok && !recovery::interrupted() ? 0 : 1;
}
