// tend_bench - how soon the process monitor runs a tree's action after the
// tree's last process has died.
//
//   tend_bench [RUNS]      (default 50)
//
// Starts one tag in a private platform root whose command daemonizes (fork,
// setsid, parent exits) and whose action is this program again.  Each run
// kills the daemon, and the action, started by the monitor, records
// CLOCK_MONOTONIC as the first thing it does; the monitor then restarts the
// command for the next run.  Prints the median and spread of the delay from
// the kill to the action's start.  It reports figures and asserts nothing;
// it exits 1 when it has none, or when the tag could not be stopped at the
// end (the private root is then left in place).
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
    // The tree is killed and the tag forgotten before the root goes: a root
    // removed under a running supervisor would leave it, its keeper and its
    // tree running for good.
    bool stopped = stop_tag();
    if (!stopped) {
        std::fprintf(stderr, "tend_bench: tag %s is still known; %s is left in place\n", kTag,
                     root.c_str());
        return 1;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    if (delays.empty()) return 1;

    std::sort(delays.begin(), delays.end());
    std::size_t n = delays.size();
    std::printf("tendctl: death of the last process -> start of the action, %zu runs\n", n);
    std::printf(
        "  median %.3f ms   p90 %.3f ms   min %.3f ms   max %.3f ms   (goal: median <= 5 ms)\n",
        ms(delays[n / 2]), ms(delays[(n * 9) / 10 < n ? (n * 9) / 10 : n - 1]), ms(delays.front()),
        ms(delays.back()));
    return 0;
}
