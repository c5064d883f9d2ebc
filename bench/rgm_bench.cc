// Recovery through the resource group manager, with a real Apache made by
// the kit, the real process monitor, limitexec and two managers (this host
// and "node2") in a private platform root:
//   - kill -9 of the server's whole tree to the first answer of a new
//     server, against the kit's own cold start (apachectl start) to first
//     answer in the same run;
//   - a hung server (every process stopped) to the first answer of a new
//     one, with Thorough_probe_interval 1 and Probe_timeout 2 (and, with
//     --defaults, the type's defaults);
//   - a RESTART request (orva_control) to the first answer, against running
//     svc_stop + svc_start directly;
//   - a GIVEOVER between the two managers to the first answer on the other
//     node.
// "First answer": a complete HTTP status line read back from 127.0.0.1:PORT,
// polled every millisecond.  Everything it starts is stopped at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "orva.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string root, agent, port_text;
int port = 0;
// The group's name holds the pid: the fault monitor's socket
// /tmp/.GROUP_web.sock is shared by every run on the machine.
const std::string group = "rgm-rg-" + std::to_string(getpid());
// Set by SIGINT or SIGTERM: every loop ends and everything is stopped.
volatile sig_atomic_t interrupted = 0;

// Runs words (no shell) to its end: its exit status, -1 when it could not be
// started or a signal ended it.  With started, only starts it: its pid there,
// and 0.
int run(const std::vector<std::string> &words, bool quiet = true, pid_t *started = nullptr) {
    pid_t pid = bench::spawn(words, quiet);
    if (pid < 0) return -1;
    if (started == nullptr) return bench::wait_exit(pid);
    *started = pid;
    return 0;
}

bool orva(std::vector<std::string> args) {
    args.insert(args.begin(), RGM_BENCH_ORVA);
    int rc = run(args, false);
    if (rc != 0) {
        std::string line;
        for (const auto &a : args) line += " " + a;
        std::fprintf(stderr, "rgm_bench: orva%s exited %d\n", line.c_str(), rc);
    }
    return rc == 0;
}

// Whether a server answers an HTTP request on the port now.
bool answers() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct timeval tv = {0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const char req[] = "HEAD / HTTP/1.0\r\n\r\n";
        char buf[64] = {0};
        if (send(fd, req, sizeof req - 1, MSG_NOSIGNAL) > 0 && recv(fd, buf, 12, MSG_WAITALL) == 12)
            ok = std::strncmp(buf, "HTTP/1.", 7) == 0;
    }
    close(fd);
    return ok;
}

int server_pid() {
    std::ifstream in(root + "/apache/run/httpd.pid");
    int pid = 0;
    in >> pid;
    return pid;
}

// Milliseconds from start until a server other than old answers (-1 after
// limit seconds).
double first_answer(Clock::time_point start, int old, double limit) {
    while (!interrupted && std::chrono::duration<double>(Clock::now() - start).count() < limit) {
        int pid = server_pid();
        if (pid > 0 && pid != old && answers()) {
            return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

bool wait_for(const std::function<bool()> &cond, double seconds) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!interrupted && Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int rg_state(const char *node) {
    orva_resourcegroup_t g = nullptr;
    int state = -1;
    if (orva_resourcegroup_open(group.c_str(), &g) != ORVA_OK) return -1;
    orva_resourcegroup_get(g, "RG_state_Node", node, &state);
    orva_resourcegroup_close(g);
    return state;
}

// The resource's status is online (with probed: as its fault monitor's
// last probe found it, not as a start left it).
bool healthy(bool probed = false) {
    orva_resource_t r = nullptr;
    if (orva_resource_open("web", group.c_str(), &r) != ORVA_OK) return false;
    orva_status_value *s = nullptr;
    bool ok = orva_resource_get(r, "Status", &s) == ORVA_OK && s != nullptr &&
              s->status == ORVA_STATUS_ONLINE &&
              (!probed ||
               (s->status_msg != nullptr && std::strcmp(s->status_msg, "Service is online.") == 0));
    orva_resource_close(r);
    return ok;
}

void report(const char *what, const std::vector<double> &v) {
    if (v.empty()) {
        std::printf("%-58s (no run)\n", what);
        return;
    }
    std::printf("%-58s median %8.1f ms  min %8.1f  max %8.1f  (%zu runs)\n", what, bench::median(v),
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                v.size());
}

void cleanup() {
    run({RGM_BENCH_ORVA, "manager", "stop", "node2"});
    run({RGM_BENCH_ORVA, "manager", "stop"});
    for (const std::string &r : {root, root + "/var/cluster/nodes/node2"}) {
        if (!fs::exists(r)) continue;
        for (const std::string &tag : {group + ",web,0.mon", group + ",web,0.svc"}) {
            setenv("VELA_PLATFORM_ROOT", r.c_str(), 1);
            run({root + "/usr/cluster/bin/tendctl", "-s", tag, "-w", "10", "9"});
        }
    }
    setenv("VELA_PLATFORM_ROOT", root.c_str(), 1);
    run({root + "/apache/bin/apachectl", "stop"});
}

bool setup() {
    char pattern[] = "/tmp/rgm-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    root = pattern;
    agent = root + "/opt/agent/bin";
    setenv("VELA_PLATFORM_ROOT", root.c_str(), 1);
    fs::create_directories(root + "/usr/cluster/bin");
    fs::create_directories(root + "/etc");
    fs::create_directories(agent);
    fs::create_symlink("/proc/self/mounts", root + "/etc/mnttab");
    fs::create_symlink(RGM_BENCH_TENDCTL, root + "/usr/cluster/bin/tendctl");
    fs::create_symlink(RGM_BENCH_LIMITEXEC, root + "/usr/cluster/bin/limitexec");
    fs::create_symlink(RGM_BENCH_ORVAD, root + "/usr/cluster/bin/orvad");
    for (const char *m :
         {"apache_pmf_action", "apache_svc_start", "apache_svc_stop", "apache_validate",
          "apache_update", "apache_monitor_start", "apache_monitor_stop", "apache_probe"}) {
        fs::create_symlink(std::string(RGM_BENCH_METHODS) + "/" + m, agent + "/" + m);
    }
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        close(fd);
    }
    port_text = std::to_string(port);
    std::string types = std::string(RGM_BENCH_SOURCE_DIR) + "/platform/orva/types/";
    return run({std::string(RGM_BENCH_SOURCE_DIR) + "/kit/make-apache-instance", root + "/apache",
                port_text}) == 0 &&
           orva({"init"}) &&
           orva({"type", "register", types + "KOVA.apache.json", "-p", "RT_basedir=" + agent}) &&
           orva({"type", "register", types + "KOVA.LogicalHostname.json"}) &&
           orva({"node", "add", "node2"}) &&
           orva({"group", "create", group, "-p", "Nodelist=" + bench::host_name() + ",node2"}) &&
           orva({"manager", "start"}) &&
           orva({"resource", "create", "lh", "-t", "KOVA.LogicalHostname", "-g", group, "-p",
                 "HostnameList=127.0.0.1"}) &&
           orva({"resource", "create", "web", "-t", "KOVA.apache", "-g", group, "-p",
                 "Port_list=" + port_text + "/tcp", "-p", "Network_resources_used=lh", "-p",
                 "Bin_dir=" + root + "/apache/bin", "-p", "Confdir_list=" + root + "/apache/conf",
                 "-p", "Failover_mode=NONE", "-p", "Thorough_probe_interval=1"});
}

std::string method(const char *name) {
    return agent + "/" + name;
}

}  // namespace

int main(int argc, char *argv[]) {
    bool defaults = argc > 1 && std::string(argv[1]) == "--defaults";
    int runs = 10;
    struct sigaction sa {};
    sa.sa_handler = [](int) { interrupted = 1; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (!setup()) {
        cleanup();
        return 1;
    }
    std::vector<double> cold, killed, hung, hung_defaults, restart, direct, giveover;
    const std::string h = bench::host_name();

    // The kit's cold start, with nothing else running.
    for (int i = 0; !interrupted && i < runs; ++i) {
        auto t0 = Clock::now();
        if (run({root + "/apache/bin/apachectl", "start"}) != 0) break;
        double ms = first_answer(t0, 0, 10);
        if (ms >= 0) cold.push_back(ms);
        run({root + "/apache/bin/apachectl", "stop"});
    }

    bool ok = orva({"group", "online", group});
    // kill -9 of the whole tree: the process monitor and the action program.
    for (int i = 0; ok && !interrupted && i < runs; ++i) {
        wait_for([] { return healthy(); }, 20);
        int old = server_pid();
        auto t0 = Clock::now();
        if (!bench::signal_server_group(old, root + "/apache/conf/httpd.conf", SIGKILL)) break;
        double ms = first_answer(t0, old, 20);
        if (ms < 0) break;
        killed.push_back(ms);
    }

    // A RESTART request, and svc_stop + svc_start run directly.
    const std::vector<std::string> ids{"-R", "web", "-T", "KOVA.apache", "-G", group};
    for (int i = 0; ok && !interrupted && i < runs; ++i) {
        wait_for([&] { return rg_state(h.c_str()) == ORVA_RG_ONLINE && healthy(); }, 30);
        int old = server_pid();
        auto t0 = Clock::now();
        if (orva_control("RESTART", group.c_str(), "web") != ORVA_OK) break;
        double ms = first_answer(t0, old, 30);
        if (ms < 0) break;
        restart.push_back(ms);
        // Its monitor start finishes before the next one is asked for.
        wait_for(
            [&] {
                return rg_state(h.c_str()) == ORVA_RG_ONLINE &&
                       orva_control("CHECK_RESTART", group.c_str(), "web") == ORVA_OK;
            },
            30);
    }
    // The direct pair runs as one child (stop, then start) while the first
    // answer is watched for, as it is for the request.
    for (int i = 0; ok && !interrupted && i < runs; ++i) {
        int old = server_pid();
        std::string pair = "'" + method("apache_svc_stop") + "' -R web -T KOVA.apache -G " + group +
                           " && '" + method("apache_svc_start") + "' -R web -T KOVA.apache -G " +
                           group;
        pid_t child = 0;
        auto t0 = Clock::now();
        if (run({"/bin/sh", "-c", pair}, true, &child) != 0) break;
        double ms = first_answer(t0, old, 30);
        int status = 0;
        waitpid(child, &status, 0);
        if (ms < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) break;
        direct.push_back(ms);
    }

    // A hung server, found by the probe.
    auto hang = [&](std::vector<double> &out, int n, double limit) {
        for (int i = 0; !interrupted && i < n; ++i) {
            wait_for([] { return healthy(true); }, limit);
            int old = server_pid();
            auto t0 = Clock::now();
            const std::string conf = root + "/apache/conf/httpd.conf";
            if (!bench::signal_server_group(old, conf, SIGSTOP)) break;
            double ms = first_answer(t0, old, limit);
            bench::signal_server_group(old, conf, SIGCONT);
            if (ms < 0) break;
            out.push_back(ms);
        }
    };
    ok = ok && orva({"resource", "set", "web", "-p", "Probe_timeout=2", "-p", "Retry_count=10",
                     "-p", "Retry_interval=3600"});
    if (ok) hang(hung, 5, 60);
    if (ok && defaults) {
        ok = orva({"resource", "set", "web", "-p", "Thorough_probe_interval=60", "-p",
                   "Probe_timeout=30", "-p", "Retry_count=2", "-p", "Retry_interval=300"});
        if (ok) hang(hung_defaults, 2, 400);
    }

    // GIVEOVER between the two managers, both ways.
    ok = ok && orva({"manager", "start", "node2"}) &&
         orva({"resource", "set", "web", "-p", "Failover_mode=SOFT"});
    for (int i = 0; ok && !interrupted && i < 6; ++i) {
        const char *from = i % 2 == 0 ? h.c_str() : "node2";
        const char *to = i % 2 == 0 ? "node2" : h.c_str();
        wait_for([&] { return rg_state(from) == ORVA_RG_ONLINE; }, 30);
        if (i % 2 == 1) setenv("ORVA_NODE", "node2", 1);
        int old = server_pid();
        auto t0 = Clock::now();
        int rc = orva_control("GIVEOVER", group.c_str(), "web");
        unsetenv("ORVA_NODE");
        if (rc != ORVA_OK) {
            std::fprintf(stderr, "rgm_bench: GIVEOVER answered %d\n", rc);
            break;
        }
        double ms = first_answer(t0, old, 30);
        if (ms < 0) break;
        giveover.push_back(ms);
        wait_for([&] { return rg_state(to) == ORVA_RG_ONLINE; }, 30);
    }
    orva({"group", "offline", group});
    cleanup();
    std::error_code ec;
    fs::remove_all(root, ec);

    std::printf("Recovery to the first HTTP answer (kit instance on 127.0.0.1:%d):\n", port);
    report("apachectl start (cold), to first answer", cold);
    report("kill -9 of the server tree, to first answer", killed);
    if (!cold.empty() && !killed.empty()) {
        std::printf("  ratio kill -9 / cold start: %.2f (goal at most 1.5)\n",
                    bench::median(killed) / bench::median(cold));
    }
    report("hung server (SIGSTOP), interval 1 s, Probe_timeout 2 s", hung);
    std::printf("  goal: at most 2 x Probe_timeout + interval + 0.5 s = 5500 ms\n");
    if (defaults) report("hung server, the type's defaults (60 s, 30 s)", hung_defaults);
    report("RESTART request (orva_control) through the manager", restart);
    report("svc_stop + svc_start run directly (one sh -c)", direct);
    if (!restart.empty() && !direct.empty()) {
        std::printf("  ratio RESTART / direct: %.2f (goal at most 1.2)\n",
                    bench::median(restart) / bench::median(direct));
    }
    report("GIVEOVER between two managers, to first answer", giveover);
    return ok ? 0 : 1;
}
