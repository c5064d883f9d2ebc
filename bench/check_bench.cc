// Health check benchmarks, against private Apache instances made with
// kit/make-apache-instance (skipped without Debian's apache2):
//
// 1. An HTTP check (GET /) of a local Apache, side by side with
//    `curl -s -o /dev/null -w '%{http_code}'` run as a whole process: the
//    medians and their ratio (goal at most 0.03).
// 2. An HTTPS check of a local Apache with mod_ssl, with the check kept
//    from probe to probe (its TLS sessions resumed) and with a new check
//    for every probe (a full handshake), side by side with `curl -sk` as a
//    process (goal at most 0.1).
// 3. The fault monitor program's peak memory (VmHWM) while it checks 64
//    TLS addresses (127.0.0.1 to 127.0.0.64) every 200 ms (goal 8 MiB),
//    and what is resident at the end by mapping (each library, the
//    program, the heap), beside the peak of tls_floor.c: a plain C program
//    with the same shared libraries that reads the store once and makes
//    one TLS exchange (the floor of this design).
// 4. A hung server: every Apache process stopped with SIGSTOP, the time
//    until a new server answers GET / again, with the real programs under
//    the process monitor and Probe_path=/, Probe_timeout_ms=300,
//    Probe_interval_ms=200 (goal at most 1.0 s).
//
// Usage: check_bench [http] [https] [memory] [hang] runs only the parts
// named (all of them without arguments).  CHECK_BENCH_METHODS_DIR names
// another folder of the agent's programs (with its apache_tls.so) for the
// memory and hang parts, so that two builds can be run alternately, and
// CHECK_BENCH_KEY=rsa gives the TLS servers an RSA key instead of a P-256
// one.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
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
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apache.h"
#include "apache_resource.h"
#include "bench_support.h"
#include "vela.h"

namespace fs = std::filesystem;

namespace {

using bench::Clock;
using bench::free_port;
using bench::host_name;
using bench::median;
using bench::micros_since;
using bench::run;
using bench::spawn;

bool must(const std::vector<std::string> &args) {
    if (run(args) == 0) return true;
    std::fprintf(stderr, "check_bench: %s %s failed\n", args[0].c_str(),
                 args.size() > 1 ? args[1].c_str() : "");
    return false;
}

bool orva(std::vector<std::string> args) {
    args.insert(args.begin(), VELA_BENCH_ORVA);
    return must(args);
}

// The status code of GET / on 127.0.0.1:port, or 0 when none comes within
// the wait.
int http_status(int port, int wait_ms) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{0, wait_ms * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    int status = 0;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        const char request[] = "GET / HTTP/1.0\r\n\r\n";
        char answer[64] = {0};
        if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0 &&
            recv(fd, answer, sizeof answer - 1, MSG_WAITALL) > 12) {
            std::sscanf(answer, "HTTP/%*s %d", &status);
        }
    }
    close(fd);
    return status;
}

// A private Apache instance; stopped when it goes.
struct Apache {
    fs::path dir;
    int port = 0;
    bool running = false;

    bool make(const fs::path &where, const std::vector<std::string> &tls, int listen_extra = 0) {
        dir = where;
        port = free_port();
        std::vector<std::string> args{std::string(VELA_BENCH_SOURCE_DIR) +
                                      "/kit/make-apache-instance"};
        args.insert(args.end(), tls.begin(), tls.end());
        args.push_back(dir.string());
        args.push_back(std::to_string(port));
        if (!must(args)) return false;
        if (listen_extra > 0) {
            std::ofstream conf(dir / "conf/httpd.conf", std::ios::app);
            for (int k = 2; k <= listen_extra; ++k) {
                conf << "Listen 127.0.0." << k << ":" << port << "\n";
            }
        }
        return true;
    }
    bool start() { return running = must({(dir / "bin/apachectl").string(), "start"}); }
    void stop() {
        if (running) run({(dir / "bin/apachectl").string(), "stop"});
        running = false;
    }
    pid_t pid() const {
        std::ifstream in(dir / "run/httpd.pid");
        pid_t value = 0;
        in >> value;
        return value;
    }
    ~Apache() { stop(); }
};

// The parts of a property table that a probe reads.
struct ProbeTable {
    ProbeTable() {
        ext.Probe_timeout = 10;
        r.extprops = &ext;
        table.r_props = &r;
        table.r_name = name;
        table.rg_name = name;
    }
    char name[8] = "bench-r";
    vela_r_ext_props ext{};
    vela_r_props r{};
    vela_ptable table{};
};

svc_check *make_check(bool tls) {
    static char path[] = "/";
    static char all[] = "all";
    static char *ports[] = {all};
    static orva_str_array tls_ports{1, 0, ports};
    svc_check_props props;
    svc_check_props_init(&props);
    props.Probe_path = path;
    if (tls) props.Probe_tls_ports = &tls_ports;
    svc_check *check = nullptr;
    svc_check_create(&props, &check);
    return check;
}

constexpr int kRuns = 200;

void compare(const char *what, const char *goal_text, double goal, int port, bool tls,
             const std::vector<std::string> &curl) {
    ProbeTable t;
    vela_ip_entry ip{};
    ip.addr = inet_addr("127.0.0.1");
    svc_check *kept = make_check(tls);
    std::vector<double> check, fresh, process;
    int unhealthy = 0, failed = 0;
    for (int i = 0; i < 10; ++i) svc_probe_address(&ip, port, &t.table, kept, 0);
    for (int i = 0; i < kRuns; ++i) {
        auto start = Clock::now();
        if (svc_probe_address(&ip, port, &t.table, kept, 1) != 0.0f) ++unhealthy;
        check.push_back(micros_since(start));
        if (tls) {
            start = Clock::now();
            svc_check *once = make_check(true);
            if (svc_probe_address(&ip, port, &t.table, once, 1) != 0.0f) ++unhealthy;
            svc_check_destroy(once);
            fresh.push_back(micros_since(start));
        }
    }
    svc_check_destroy(kept);
    for (int i = 0; i < kRuns; ++i) {
        auto start = Clock::now();
        if (run(curl) != 0) ++failed;
        process.push_back(micros_since(start));
    }
    double c = median(check), p = median(process);
    std::printf("== %s\n", what);
    std::printf("runs: %d each; unhealthy checks: %d; failed curl runs: %d\n", kRuns, unhealthy,
                failed);
    std::printf("check median: %.1f us%s\n", c, tls ? " (the check kept: sessions resumed)" : "");
    if (tls) std::printf("new check per probe (full handshake) median: %.1f us\n", median(fresh));
    std::printf("curl median: %.1f us\n", p);
    std::printf("ratio of medians (check / curl): %.4f (goal at most %s): %s\n\n", c / p, goal_text,
                c / p <= goal ? "met" : "MISSED");
}

// A figure of /proc/PID/status in KiB (VmHWM: the peak resident memory),
// or -1.
long status_kib(pid_t pid, const std::string &field = "VmHWM:") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == field) {
            long value = -1;
            in >> value;
            return value;
        }
    }
    return -1;
}

// What is resident in a process, by mapping: each mapped file by its base
// name, the heap, the stack and the other anonymous memory, in KiB,
// largest first.
std::vector<std::pair<std::string, long>> resident_by_mapping(pid_t pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::vector<std::pair<std::string, long>> sums;
    std::string line, name;
    while (std::getline(smaps, line)) {
        long kib = 0;
        if (std::sscanf(line.c_str(), "Rss: %ld kB", &kib) == 1) {
            auto found = std::find_if(sums.begin(), sums.end(),
                                      [&](const auto &entry) { return entry.first == name; });
            if (found == sums.end()) {
                sums.emplace_back(name, kib);
            } else {
                found->second += kib;
            }
            continue;
        }
        // A mapping's first line: "START-END PERMS OFFSET DEV INODE [PATH]".
        unsigned long start = 0, end = 0;
        char perms[8] = "";
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) != 3) continue;
        char path[4096] = "";
        if (std::sscanf(line.c_str(), "%*s %*s %*s %*s %*s %4095s", path) != 1) path[0] = '\0';
        std::string text = path;
        if (text.empty()) {
            name = "anonymous";
        } else if (text.front() == '[') {
            name = text.substr(1, text.size() - 2);  // heap, stack, vdso
        } else {
            name = text.substr(text.rfind('/') + 1);
        }
    }
    std::sort(sums.begin(), sums.end(),
              [](const auto &a, const auto &b) { return a.second > b.second; });
    return sums;
}

std::vector<pid_t> tree_of(pid_t root) {
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        DIR *proc = opendir("/proc");
        while (dirent *e = readdir(proc)) {
            pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            std::size_t paren = line.rfind(')');
            int parent = 0;
            char state = 0;
            if (paren != std::string::npos &&
                std::sscanf(line.c_str() + paren + 1, " %c %d", &state, &parent) == 2 &&
                parent == tree[i]) {
                tree.push_back(pid);
            }
        }
        closedir(proc);
    }
    return tree;
}

// A private platform root with the stand-ins, the agent's programs and a
// store; removed when it goes.
struct Root {
    fs::path path;
    fs::path basedir;
    bool ok = false;

    Root() {
        std::string pattern = (fs::temp_directory_path() / "vela-check-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        path = pattern;
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        setenv("VELA_PLATFORM_ROOT", path.c_str(), 1);
        fs::create_directories(path / "etc");
        fs::create_symlink("/proc/self/mounts", path / "etc/mnttab");
        fs::create_directories(path / "usr/cluster/bin");
        fs::create_symlink(VELA_BENCH_TENDCTL, path / "usr/cluster/bin/tendctl");
        fs::create_symlink(VELA_BENCH_LIMITEXEC, path / "usr/cluster/bin/limitexec");
        basedir = path / "opt/agent/bin";
        fs::create_directories(basedir);
        const char *other = std::getenv("CHECK_BENCH_METHODS_DIR");
        const std::string methods =
            other != nullptr && *other != '\0' ? other : VELA_BENCH_METHODS_DIR;
        for (const char *name :
             {"apache_svc_start", "apache_svc_stop", "apache_validate", "apache_update",
              "apache_monitor_start", "apache_monitor_stop", "apache_probe"}) {
            fs::create_symlink(methods + "/" + name, basedir / name);
        }
        fs::create_symlink(VELA_BENCH_ACTION, basedir / "apache_pmf_action");
        const std::string types = std::string(VELA_BENCH_SOURCE_DIR) + "/platform/orva/types/";
        ok = orva({"init"}) &&
             orva({"type", "register", types + "KOVA.apache.json", "-p",
                   "RT_basedir=" + basedir.string()}) &&
             orva({"type", "register", types + "KOVA.LogicalHostname.json"});
    }
    ~Root() {
        if (path.empty()) return;
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    int method(const char *name, const std::string &group, const std::string &resource) const {
        return run({(basedir / name).string(), "-R", resource, "-T", "KOVA.apache", "-G", group});
    }
};

void bench_monitor_memory(Root &root, const fs::path &certs, bool tls) {
    constexpr int kAddresses = 64;
    std::printf("== fault monitor peak memory, %s checks of %d addresses\n",
                tls ? "HTTPS" : "HTTP (for comparison)", kAddresses);
    const std::string tag = tls ? "tls" : "plain";
    std::vector<std::string> kit_tls;
    if (tls) kit_tls = {"--tls", (certs / "cert.pem").string(), (certs / "key.pem").string()};
    Apache apache;
    if (!apache.make(root.path / (tag + "64"), kit_tls, kAddresses) || !apache.start()) {
        std::printf("the TLS Apache did not start: skipped\n\n");
        return;
    }
    std::string hosts, ports;
    for (int k = 1; k <= kAddresses; ++k) {
        std::string address = "127.0.0." + std::to_string(k);
        hosts += (k > 1 ? "," : "") + address;
        ports += (k > 1 ? "," : "") + address + "/" + std::to_string(apache.port) + "/tcp";
    }
    // Names of this run: the fault monitor's socket /tmp/.GROUP_RESOURCE.sock
    // is shared by every run on the machine.
    const std::string group = tag + "-rg-" + std::to_string(getpid()), resource = tag + "-web";
    std::vector<std::string> props{"Probe_path=/", "Probe_interval_ms=200",
                                   "Probe_timeout_ms=2000"};
    if (tls) props.push_back("Probe_tls_ports=all");
    const std::vector<std::string> create =
        vela_test::apache_resource_create(resource, group, ports, "", apache.dir.string(), props);
    if (!orva({"group", "create", group, "-p", "Nodelist=" + host_name()}) ||
        !orva({"resource", "create", tag + "-lh", "-t", "KOVA.LogicalHostname", "-g", group, "-p",
               "HostnameList=" + hosts}) ||
        !orva(create)) {
        return;
    }
    pid_t monitor = spawn({(root.basedir / "apache_probe").string(), "-R", resource, "-T",
                           "KOVA.apache", "-G", group});
    if (monitor < 0) return;
    // Long enough for several passes over every address.
    long peak = -1;
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        long now = status_kib(monitor);
        if (now > peak) peak = now;
    }
    std::ifstream log(apache.dir / "logs/access_log");
    long requests =
        std::count(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>(), '\n');
    long anon = status_kib(monitor, "RssAnon:"), file = status_kib(monitor, "RssFile:");
    long pss = -1;
    {
        std::ifstream rollup("/proc/" + std::to_string(monitor) + "/smaps_rollup");
        std::string key;
        while (rollup >> key) {
            if (key == "Pss:") {
                rollup >> pss;
                break;
            }
        }
    }
    const auto mappings = resident_by_mapping(monitor);
    kill(monitor, SIGTERM);
    int status = 0;
    waitpid(monitor, &status, 0);
    // The floor: a plain C program with the same shared libraries that
    // reads the resource's properties once and makes one TLS exchange.
    std::vector<double> floor_kib;
    if (tls) {
        const std::string command = std::string(VELA_BENCH_TLS_FLOOR) + " " +
                                    (root.path / "var/cluster/orva/cluster.db").string() + " " +
                                    resource + " 127.0.0.1 " + std::to_string(apache.port);
        for (int i = 0; i < 5; ++i) {
            FILE *out = popen(command.c_str(), "r");
            long kib = -1;
            if (out != nullptr && std::fscanf(out, "%ld", &kib) == 1 && kib > 0) {
                floor_kib.push_back(static_cast<double>(kib));
            }
            if (out != nullptr) pclose(out);
        }
    }
    std::printf("requests served to the monitor in 4 s: %ld (%.1f passes over the addresses)\n",
                requests, static_cast<double>(requests) / kAddresses);
    std::printf(
        "resident at the end: %.2f MiB anonymous, %.2f MiB of mapped files; proportional "
        "(Pss) %.2f MiB\n",
        anon / 1024.0, file / 1024.0, pss / 1024.0);
    std::printf("resident at the end by mapping (KiB):");
    for (const auto &[what, kib] : mappings) {
        if (kib >= 16) std::printf(" %s %ld;", what.c_str(), kib);
    }
    std::printf("\n");
    if (tls) {
        std::printf("peak resident memory (VmHWM): %.2f MiB (goal at most 8 MiB): %s\n",
                    peak / 1024.0, peak >= 0 && peak <= 8 * 1024 ? "met" : "MISSED");
        if (floor_kib.empty()) {
            std::printf("the floor (tls_floor) did not run\n\n");
        } else {
            std::printf(
                "the floor, a C program that reads the store once and makes one TLS exchange "
                "(tls_floor, %zu runs): %.2f MiB median (%.2f-%.2f)\n\n",
                floor_kib.size(), median(floor_kib) / 1024.0,
                *std::min_element(floor_kib.begin(), floor_kib.end()) / 1024.0,
                *std::max_element(floor_kib.begin(), floor_kib.end()) / 1024.0);
        }
    } else {
        std::printf("peak resident memory (VmHWM): %.2f MiB\n\n", peak / 1024.0);
    }
}

void bench_hang(Root &root) {
    constexpr int kRounds = 7;
    std::printf("== a hung server (SIGSTOP of every Apache process) until it answers again\n");
    Apache apache;
    if (!apache.make(root.path / "hang", {})) return;
    const std::string node = host_name();
    // Names of this run: the fault monitor's socket is shared by every run
    // on the machine.
    const std::string group = "hang-rg-" + std::to_string(getpid()), resource = "web";
    if (!orva({"group", "create", group, "-p", "Nodelist=" + node}) ||
        !orva({"resource", "create", "hang-lh", "-t", "KOVA.LogicalHostname", "-g", group, "-p",
               "HostnameList=127.0.0.1"}) ||
        !orva({"resource",
               "create",
               resource,
               "-t",
               "KOVA.apache",
               "-g",
               group,
               "-p",
               "Port_list=" + std::to_string(apache.port) + "/tcp",
               "-p",
               "Network_resources_used=hang-lh",
               "-p",
               "Bin_dir=" + (apache.dir / "bin").string(),
               "-p",
               "Confdir_list=" + (apache.dir / "conf").string(),
               "-p",
               "Probe_path=/",
               "-p",
               "Probe_timeout_ms=300",
               "-p",
               "Probe_interval_ms=200"}) ||
        !orva({"state", "group", group, node, "online"})) {
        return;
    }
    std::vector<double> seconds;
    std::vector<pid_t> stopped;
    for (int round = 0; round < kRounds; ++round) {
        if (root.method("apache_svc_start", group, resource) != 0 ||
            root.method("apache_monitor_start", group, resource) != 0) {
            std::printf("the server or its monitor did not start\n");
            root.method("apache_monitor_stop", group, resource);
            root.method("apache_svc_stop", group, resource);
            break;
        }
        // The hang falls at a different point of the probe schedule each
        // round.
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 37 * round));
        const pid_t first = apache.pid();
        stopped = tree_of(first);
        auto start = Clock::now();
        for (pid_t pid : stopped) kill(pid, SIGSTOP);
        bool back = false;
        while (micros_since(start) < 30e6) {
            pid_t now = apache.pid();
            if (now > 0 && now != first && http_status(apache.port, 50) == 200) {
                back = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (back) seconds.push_back(micros_since(start) / 1e6);
        root.method("apache_monitor_stop", group, resource);
        root.method("apache_svc_stop", group, resource);
        for (pid_t pid : stopped) kill(pid, SIGKILL);
        if (!back) {
            std::printf("round %d: the server did not answer again within 30 s\n", round);
            break;
        }
    }
    if (seconds.empty()) return;
    double m = median(seconds);
    std::printf("rounds: %zu; median %.2f s, min %.2f s, max %.2f s (goal at most 1.0 s): %s\n\n",
                seconds.size(), m, *std::min_element(seconds.begin(), seconds.end()),
                *std::max_element(seconds.begin(), seconds.end()), m <= 1.0 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> parts(argv + 1, argv + argc);
    const auto wanted = [&](const char *part) {
        return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
    };
    for (const std::string &part : parts) {
        if (part != "http" && part != "https" && part != "memory" && part != "hang") {
            std::fprintf(stderr, "usage: check_bench [http] [https] [memory] [hang]\n");
            return 2;
        }
    }
    if (access("/usr/sbin/apache2", X_OK) != 0 || run({"curl", "--version"}) != 0 ||
        run({"openssl", "version"}) != 0) {
        std::printf("apache2, curl or openssl is not installed: the check benchmarks skip\n");
        return 0;
    }
    Root root;
    if (!root.ok) return 1;
    const fs::path certs = root.path / "certs";
    fs::create_directories(certs);
    // The servers' key: P-256, or RSA with CHECK_BENCH_KEY=rsa.
    const char *key = std::getenv("CHECK_BENCH_KEY");
    const bool rsa = key != nullptr && std::strcmp(key, "rsa") == 0;
    std::vector<std::string> req{"openssl", "req", "-x509", "-newkey"};
    if (rsa) {
        req.insert(req.end(), {"rsa:2048"});
    } else {
        req.insert(req.end(), {"ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
    }
    req.insert(req.end(),
               {"-nodes", "-keyout", (certs / "key.pem").string(), "-out",
                (certs / "cert.pem").string(), "-days", "30", "-subj", "/CN=web.test", "-batch"});
    if (!must(req)) return 1;
    if (wanted("http")) {
        Apache plain;
        if (plain.make(root.path / "plain", {}) && plain.start()) {
            std::string url = "http://127.0.0.1:" + std::to_string(plain.port) + "/";
            compare("HTTP check of a local Apache vs `curl -s -o /dev/null -w '%{http_code}'`",
                    "0.03", 0.03, plain.port, false,
                    {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url});
        }
    }
    if (wanted("https")) {
        Apache tls;
        if (tls.make(root.path / "tls",
                     {"--tls", (certs / "cert.pem").string(), (certs / "key.pem").string()}) &&
            tls.start()) {
            std::string url = "https://127.0.0.1:" + std::to_string(tls.port) + "/";
            compare("HTTPS check of a local Apache vs `curl -sk`", "0.1", 0.1, tls.port, true,
                    {"curl", "-sk", "-o", "/dev/null", url});
        }
    }
    if (wanted("memory")) {
        bench_monitor_memory(root, certs, false);
        bench_monitor_memory(root, certs, true);
    }
    if (wanted("hang")) bench_hang(root);
    return 0;
}
