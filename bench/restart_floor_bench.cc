// restart_floor_bench - what the parts of a RESTART that no resource group
// manager can leave out cost on this machine, and the best ratio to the
// direct stop and start that they allow.
//
//   restart_floor_bench [ROUNDS]      (default 15)
//
// In the private cluster of restart_recovery_bench, each round times, one
// after the other:
//   - the direct run: apache_svc_stop, then apache_svc_start to the first
//     answer of the new server (as restart_recovery_bench does);
//   - /bin/true and "limitexec -t 300 /bin/true", each started and waited
//     for: their difference is what the timed runner adds to one method;
//   - method_table_only, a program linked as the method programs are that
//     only builds the resource's property table and exits;
//   - the four command lines of the fault monitor's stop, each through the
//     shell with system() as the toolkit runs them, against the running
//     fault monitor (it is started again, untimed, after each round).
// A manager's RESTART runs MONITOR_STOP, STOP and START through limitexec,
// so it costs at least the direct run + the table-only program + the four
// lines + 3 x the timed runner's share; the request itself, the manager's
// store writes and its spawns are counted as free.  Prints each median and
// that best ratio; asserts nothing.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orva.h"
#include "recovery_fixture.h"

using recovery::Cluster;

namespace {

// MONITOR_STOP_TIMEOUT of the type's defaults: the stop waits 80 % of it.
constexpr int kMonitorStopTimeout = 300;

double timed_run(const std::vector<std::string> &argv, bool &ok) {
    int64_t t0 = recovery::now_ns();
    int rc = recovery::run(argv);
    double took = recovery::ms(recovery::now_ns() - t0);
    if (rc != 0) {
        std::string line;
        for (const std::string &w : argv) line += " " + w;
        std::fprintf(stderr, "restart_floor_bench:%s exited %d\n", line.c_str(), rc);
        ok = false;
    }
    return took;
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    if (rounds < 1 || argc > 2) {
        std::fprintf(stderr, "usage: restart_floor_bench [ROUNDS]\n");
        return 2;
    }
    Cluster cluster({"Thorough_probe_interval=1800", "Retry_interval=3600"}, false);
    if (!cluster.ok()) {
        std::fprintf(stderr, "restart_floor_bench: the cluster could not be set up\n");
        return 1;
    }
    const std::string limitexec = cluster.root + "/usr/cluster/bin/limitexec";
    const std::string tendctl = cluster.root + "/usr/cluster/bin/tendctl";
    const std::string tag = cluster.group + "," + cluster.resource + ",0.mon";
    const std::vector<std::string> lines{
        tendctl + " -q " + tag,
        tendctl + " -k " + tag + " 25",
        tendctl + " -s " + tag + " -w " + std::to_string(kMonitorStopTimeout * 80 / 100) + " 15",
        tendctl + " -q " + tag,
    };
    // The exit code each line must give with the monitor running: known,
    // signalled, stopped, then unknown.
    const int expected[] = {0, 0, 0, 1};

    std::vector<double> direct, bare, limited, table, shell;
    bool ok = true;
    for (int i = 0; i < rounds && ok && !recovery::interrupted(); ++i) {
        pid_t old = cluster.server_pid();
        int64_t t0 = recovery::now_ns();
        if (cluster.method("apache_svc_stop") != 0) {
            std::fprintf(stderr, "restart_floor_bench: round %d: apache_svc_stop failed\n", i);
            ok = false;
            break;
        }
        pid_t start =
            recovery::spawn({std::string(RECOVERY_BENCH_METHODS) + "/apache_svc_start", "-R",
                             cluster.resource, "-T", "KOVA.apache", "-G", cluster.group});
        int64_t answered = cluster.wait_new_answer(old, 60000);
        if (answered < 0 || recovery::wait_exit(start) != 0) {
            std::fprintf(stderr, "restart_floor_bench: round %d: apache_svc_start failed\n", i);
            ok = false;
            break;
        }
        direct.push_back(recovery::ms(answered - t0));

        bare.push_back(timed_run({"/bin/true"}, ok));
        limited.push_back(timed_run({limitexec, "-t", "300", "/bin/true"}, ok));
        table.push_back(timed_run({RECOVERY_BENCH_TABLE_ONLY, "-R", cluster.resource, "-T",
                                   "KOVA.apache", "-G", cluster.group},
                                  ok));

        if (!cluster.monitor_listening()) {
            std::fprintf(stderr, "restart_floor_bench: round %d: no fault monitor runs\n", i);
            ok = false;
            break;
        }
        t0 = recovery::now_ns();
        for (size_t k = 0; k < lines.size() && ok; ++k) {
            int status = std::system(lines[k].c_str());
            int code = status == -1 ? -1 : (status >> 8) & 0xff;
            if (code != expected[k]) {
                std::fprintf(stderr, "restart_floor_bench: %s exited %d\n", lines[k].c_str(), code);
                ok = false;
            }
        }
        shell.push_back(recovery::ms(recovery::now_ns() - t0));
        if (ok && cluster.method("apache_monitor_start") != 0) {
            std::fprintf(stderr, "restart_floor_bench: the fault monitor did not start again\n");
            ok = false;
        }
    }
    if (!ok || direct.empty()) return 1;
    const double d = recovery::median(direct), t = recovery::median(table),
                 s = recovery::median(shell),
                 l = recovery::median(limited) - recovery::median(bare);
    std::printf("direct apache_svc_stop + apache_svc_start -> first answer: %s\n",
                recovery::summary(direct).c_str());
    std::printf("/bin/true, started and waited for: %s\n", recovery::summary(bare).c_str());
    std::printf("limitexec -t 300 /bin/true: %s (the runner's share %.2f ms)\n",
                recovery::summary(limited).c_str(), l);
    std::printf("method_table_only: %s\n", recovery::summary(table).c_str());
    std::printf("the fault monitor stop's four shell + tendctl lines: %s\n",
                recovery::summary(shell).c_str());
    const double floor = d + t + s + 3 * l;
    std::printf("least a RESTART can cost: %.1f + %.1f + %.1f + 3 x %.2f = %.1f ms\n", d, t, s, l,
                floor);
    std::printf("best ratio to the direct run: %.2f (goal at most 1.2)\n", floor / d);
    return recovery::interrupted() ? 1 : 0;
}
