// kill_recovery_bench - a web server killed outright, to the first answer
// of its new server, against Apache's own cold start to its first answer.
//
//   kill_recovery_bench [RUNS]      (default 30 of each, alternating)
//
// A private cluster runs the web server resource under the resource group
// manager: the process monitor tendctl holds the server's tree with the
// agent's action program, and the fault monitor apache_probe answers it.
// Each recovery run kills every process of the server (SIGKILL to its
// process group) and times the first HTTP 200 from a server with a new pid:
// the process monitor sees the tree die, runs the action program, the fault
// monitor answers 0, and the process monitor runs the kit's apachectl start
// again.  Each cold run starts a second instance of the kit with the server
// binary itself (it detaches once it listens) and times its first HTTP 200;
// a third series starts that instance with the kit's apachectl start, the
// command the process monitor runs.
// Prints both medians and their ratio; asserts nothing.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "recovery_fixture.h"

using recovery::Cluster;

namespace {

pid_t read_pid(const std::string &path) {
    std::ifstream in(path);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

// One cold start of the instance in dir: the time to its first answer, or
// -1.  The server is stopped again (its port closed) before this returns.
// With through_kit the kit's apachectl start starts it, else the server
// binary itself.
double cold_start(const std::string &dir, int port, bool through_kit) {
    const std::string pidfile = dir + "/run/httpd.pid";
    std::remove(pidfile.c_str());
    int64_t t0 = recovery::now_ns();
    pid_t first = through_kit
                      ? recovery::spawn({dir + "/bin/apachectl", "start"})
                      : recovery::spawn({RECOVERY_BENCH_HTTPD, "-f", dir + "/conf/httpd.conf"});
    int64_t answered = -1;
    const int64_t deadline = t0 + 10'000'000'000LL;
    while (recovery::now_ns() < deadline) {
        if (recovery::http_ok(port, 200)) {
            answered = recovery::now_ns();
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    recovery::wait_exit(first);
    // The detached server: stopped by its pid file, waited for until its
    // port no longer answers.
    pid_t master = 0;
    for (int i = 0; i < 2000 && (master = read_pid(pidfile)) <= 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (bench::signal_server_group(master, dir + "/conf/httpd.conf", SIGKILL)) {
        for (int i = 0; i < 5000 && kill(master, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return answered < 0 ? -1 : recovery::ms(answered - t0);
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 30;
    if (runs < 1 || argc > 2) {
        std::fprintf(stderr, "usage: kill_recovery_bench [RUNS]\n");
        return 2;
    }
    // Restarts stay under the failure count that would ask for a failover
    // (at most 10 in 10 seconds; a run every 1.5 s), so that every run takes
    // the process monitor's plain restart.
    Cluster cluster({"Retry_count=10", "Retry_interval=10", "Thorough_probe_interval=1"}, false);
    if (!cluster.ok()) {
        std::fprintf(stderr, "kill_recovery_bench: the cluster could not be set up\n");
        return 1;
    }
    const std::string cold_dir = cluster.root + "/cold";
    const int cold_port = recovery::free_port();
    if (recovery::run({RECOVERY_BENCH_SOURCE "/kit/make-apache-instance", cold_dir,
                       std::to_string(cold_port)}) != 0) {
        std::fprintf(stderr, "kill_recovery_bench: no second instance\n");
        return 1;
    }

    std::vector<double> recovered, cold, kit;
    int failures = 0;
    for (int i = 0; i < runs && failures < 3 && !recovery::interrupted(); ++i) {
        pid_t old = cluster.server_pid();
        // The tree of the last restart has settled (its apachectl is gone),
        // and the failures stay under the count.
        if (!recovery::pause_ms(1500)) break;
        int64_t t0 = recovery::now_ns();
        if (!bench::signal_server_group(old, cluster.conf(), SIGKILL)) {
            std::fprintf(stderr, "kill_recovery_bench: run %d: no server of the instance to kill\n",
                         i);
            ++failures;
            continue;
        }
        int64_t answered = cluster.wait_new_answer(old, 20000);
        if (answered < 0) {
            std::fprintf(stderr, "kill_recovery_bench: run %d: no new server answered\n", i);
            ++failures;
            continue;
        }
        recovered.push_back(recovery::ms(answered - t0));
        double c = cold_start(cold_dir, cold_port, false);
        double k = cold_start(cold_dir, cold_port, true);
        if (c < 0 || k < 0) {
            std::fprintf(stderr, "kill_recovery_bench: run %d: the cold start did not answer\n", i);
            ++failures;
            continue;
        }
        cold.push_back(c);
        kit.push_back(k);
    }
    int failovers = cluster.requests("GIVEOVER");
    if (recovered.empty() || cold.empty()) return 1;
    double r = recovery::median(recovered);
    double c = recovery::median(cold);
    std::printf("kill -9 of the server tree -> first answer of the new server: %s\n",
                recovery::summary(recovered).c_str());
    std::printf("Apache's own cold start -> first answer:                     %s\n",
                recovery::summary(cold).c_str());
    std::printf("the kit's apachectl start -> first answer:                   %s\n",
                recovery::summary(kit).c_str());
    std::printf("ratio of medians: %.2f (goal at most 1.5); failovers asked for: %d\n", r / c,
                failovers);
    return failures == 0 && !recovery::interrupted() ? 0 : 1;
}
