// tend_bench - how soon the process monitor runs a tree's action after the
// tree's last process has died, and how much memory the supervision takes.
//
//   tend_bench [RUNS]      (default 50)
//
// Starts one tag in a private platform root whose command daemonizes (fork,
// setsid, parent exits) and whose action is this program again.  Each run
// kills the daemon, and the action, started by the monitor, records
// CLOCK_MONOTONIC as the first thing it does; the monitor then restarts the
// command for the next run.  Prints the median and spread of the delay from
// the kill to the action's start.  Then, with 1 and with 16 trees, the
// resident and the proportional memory of the supervising daemon and its
// keepers, in all and per tree.  It reports figures and asserts nothing; it
// exits 1 when it has none, or when a tag could not be stopped at the end
// (the private root is then left in place).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

const char kTag[] = "bench-rg,bench-rs,0.svc";

long long monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string dir() {
    const char *d = std::getenv("TEND_BENCH_DIR");
    return d != nullptr ? d : "";
}

// The action: appends the time it started at.
int action_main() {
    long long now = monotonic_ns();
    int fd = open((dir() + "/actions").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    std::string line = std::to_string(now) + "\n";
    ssize_t n = write(fd, line.data(), line.size());
    close(fd);
    return n == static_cast<ssize_t>(line.size()) ? 0 : 1;
}

// The command: daemonizes; the daemon publishes its pid and waits.
int tree_main() {
    pid_t pid = fork();
    if (pid != 0) return pid < 0 ? 1 : 0;
    setsid();
    std::string tmp = dir() + "/pid.tmp";
    {
        std::ofstream out(tmp);
        out << getpid() << "\n";
    }
    std::rename(tmp.c_str(), (dir() + "/pid").c_str());
    for (;;) pause();
}

int run(const std::vector<std::string> &words) {
    std::vector<char *> argv;
    for (const auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<long long> action_times() {
    std::vector<long long> out;
    std::istringstream in(read_text(dir() + "/actions"));
    long long t;
    while (in >> t) out.push_back(t);
    return out;
}

// Polls (1 ms) until done() or 10 seconds pass.
template <typename F>
bool wait_for(F done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Stops the tag with SIGKILL, twice if need be (reporting a first failure);
// true once the monitor no longer knows the tag.
bool stop_tag() {
    int rc = run({TEND_BENCH_TENDCTL, "-s", kTag, "-w", "5", "9"});
    if (rc != 0) {
        std::fprintf(stderr, "tend_bench: tendctl -s %s -w 5 9 exited with %d; stopping again\n",
                     kTag, rc);
        rc = run({TEND_BENCH_TENDCTL, "-s", kTag, "-w", "5", "9"});
        if (rc != 0) std::fprintf(stderr, "tend_bench: the second stop exited with %d too\n", rc);
    }
    return run({TEND_BENCH_TENDCTL, "-q", kTag}) == 1;
}

double ms(long long ns) {
    return static_cast<double>(ns) / 1e6;
}

// A field of /proc/PID/status or smaps_rollup in kB ("VmRSS:", "Pss:"); -1
// when absent.
long proc_kb(const std::string &file, const std::string &field) {
    std::istringstream in(read_text(file));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    return -1;
}

// The children of the daemon, when all of them are keepers (no action is
// running); empty otherwise.
std::vector<pid_t> keepers_of(pid_t pid) {
    std::vector<pid_t> out;
    std::string base = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
    std::istringstream in(read_text(base + "/children"));
    pid_t child;
    while (in >> child) {
        if (read_text("/proc/" + std::to_string(child) + "/comm") != "tend:keeper\n") return {};
        out.push_back(child);
    }
    return out;
}

struct Supervision {
    long rss_kb = 0;  // resident: every page counted in every process
    long pss_kb = 0;  // proportional: shared pages split among their users
    std::size_t keepers = 0;
};

// The memory of the monitor itself: the daemon and its keepers (not the
// trees).  Waits until the daemon has `keepers` children.
bool supervision(std::size_t keepers, Supervision *out) {
    pid_t daemon = static_cast<pid_t>(std::atol(
        read_text(fs::path(std::getenv("VELA_PLATFORM_ROOT")) / "var/cluster/run/tend/tend.pid")
            .c_str()));
    if (daemon <= 0) {
        std::fprintf(stderr, "tend_bench: no supervising daemon\n");
        return false;
    }
    std::vector<pid_t> kids;
    if (!wait_for([&] { return (kids = keepers_of(daemon)).size() == keepers; })) {
        std::fprintf(stderr, "tend_bench: the daemon has not %zu keepers alone\n", keepers);
        return false;
    }
    *out = Supervision{};
    kids.push_back(daemon);
    for (pid_t pid : kids) {
        std::string base = "/proc/" + std::to_string(pid);
        long rss = proc_kb(base + "/status", "VmRSS:");
        long pss = proc_kb(base + "/smaps_rollup", "Pss:");
        if (rss < 0 || pss < 0) return false;
        out->rss_kb += rss;
        out->pss_kb += pss;
    }
    out->keepers = keepers;
    return true;
}

// Starts `count` more tags whose trees sleep, measures, and stops them all
// again; false when a tag could not be started or stopped.
bool measure_memory(std::size_t count) {
    std::vector<std::string> tags;
    bool ok = true;
    for (std::size_t i = 0; i < count && ok; ++i) {
        std::string tag = "bench-rg,mem" + std::to_string(i) + ",0.svc";
        ok = run({TEND_BENCH_TENDCTL, "-c", tag, "/bin/sleep", "100000"}) == 0;
        if (ok) tags.push_back(tag);
    }
    Supervision s;
    // One tag of the delay runs is still known: count + 1 keepers.
    if (ok && supervision(count + 1, &s)) {
        double per_rss = static_cast<double>(s.rss_kb) / 1024.0 / static_cast<double>(count + 1);
        double per_pss = static_cast<double>(s.pss_kb) / 1024.0 / static_cast<double>(count + 1);
        std::printf(
            "  %3zu trees: daemon + keepers %.2f MiB resident (%.2f MiB proportional); "
            "per tree %.2f MiB resident, %.2f MiB proportional\n",
            count + 1, static_cast<double>(s.rss_kb) / 1024.0,
            static_cast<double>(s.pss_kb) / 1024.0, per_rss, per_pss);
    } else {
        std::fprintf(stderr, "tend_bench: the memory of %zu trees could not be read\n", count + 1);
        ok = false;
    }
    for (const std::string &tag : tags) {
        if (run({TEND_BENCH_TENDCTL, "-s", tag, "-w", "5", "9"}) != 0) {
            std::fprintf(stderr, "tend_bench: tag %s could not be stopped\n", tag.c_str());
            ok = false;
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "failed") == 0) return action_main();
    if (argc == 2 && std::strcmp(argv[1], "--tree") == 0) return tree_main();
    int runs = argc > 1 ? std::atoi(argv[1]) : 50;
    if (runs < 1) {
        std::fprintf(stderr, "usage: tend_bench [RUNS]\n");
        return 2;
    }

    std::string root = (fs::temp_directory_path() / "tend-bench-XXXXXX").string();
    if (mkdtemp(root.data()) == nullptr) return 1;
    fs::create_directories(root + "/var/cluster/run/tend");
    fs::create_directories(root + "/work");
    setenv("VELA_PLATFORM_ROOT", root.c_str(), 1);
    setenv("TEND_BENCH_DIR", (root + "/work").c_str(), 1);
    std::string self = fs::read_symlink("/proc/self/exe").string();

    int rc = run({TEND_BENCH_TENDCTL, "-c", kTag, "-a", self, self, "--tree"});
    if (rc != 0) {
        std::fprintf(stderr, "tend_bench: tendctl -c failed with %d\n", rc);
        return 1;
    }
    std::vector<long long> delays;
    pid_t last = -1;
    for (int i = 0; i < runs; ++i) {
        pid_t pid = -1;
        bool started = wait_for([&] {
            pid = static_cast<pid_t>(std::atol(read_text(dir() + "/pid").c_str()));
            return pid > 0 && pid != last;
        });
        if (!started) {
            std::fprintf(stderr, "tend_bench: run %d: the tree did not start\n", i);
            break;
        }
        last = pid;
        long long killed = monotonic_ns();
        kill(pid, SIGKILL);
        std::vector<long long> times;
        if (!wait_for([&] { return (times = action_times()).size() > delays.size(); })) {
            std::fprintf(stderr, "tend_bench: run %d: no action\n", i);
            break;
        }
        delays.push_back(times.back() - killed);
    }
    std::printf("tendctl: resident memory of the supervision (daemon and keepers)\n");
    bool measured = !delays.empty() && measure_memory(0) && measure_memory(15);
    // The tree is killed and the tag forgotten before the root goes (the
    // daemon would kill what is left when its directory goes, but a stop
    // that fails must be seen).
    bool stopped = stop_tag();
    if (!stopped) {
        std::fprintf(stderr, "tend_bench: tag %s is still known; %s is left in place\n", kTag,
                     root.c_str());
        return 1;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    if (delays.empty() || !measured) return 1;

    std::sort(delays.begin(), delays.end());
    std::size_t n = delays.size();
    std::printf("tendctl: death of the last process -> start of the action, %zu runs\n", n);
    std::printf(
        "  median %.3f ms   p90 %.3f ms   min %.3f ms   max %.3f ms   (goal: median <= 5 ms)\n",
        ms(delays[n / 2]), ms(delays[(n * 9) / 10 < n ? (n * 9) / 10 : n - 1]), ms(delays.front()),
        ms(delays.back()));
    return 0;
}
