// The action program's whole run, exec to exit with one exchange against a
// live listener, side by side with /bin/true: the ratio of the medians and
// the action program's peak memory.
#include <spawn.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "vela.h"

extern char **environ;

namespace {

// Each of the four series below gets this many samples; with an even count, the median taken is
// the upper of the two middle values, index 200 once sorted.
constexpr int kRuns = 400;

struct Run {
    double micros;
};

// The way the process monitor runs an action: fork, execve in the child,
// waitpid in the parent.
Run fork_exec_wait(std::vector<char *> &argv) {
    // The clock starts before fork, so the cost of duplicating this process counts as well as the
    // child's exec, run and exit.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(111);
    }
    if (pid == 0) {
        // execve looks nothing up in PATH, so argv[0] must be a usable path. It returns only on
        // failure, and _exit then ends the child without flushing the stdio buffers copied from
        // the parent.
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
    auto end = std::chrono::steady_clock::now();
    return {std::chrono::duration<double, std::micro>(end - start).count()};
}

Run spawn_and_wait(std::vector<char *> &argv) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(111);
    }
    int status;
    waitpid(pid, &status, 0);
    auto end = std::chrono::steady_clock::now();
    return {std::chrono::duration<double, std::micro>(end - start).count()};
}

// The peak resident memory of the program itself, after its exec: the
// child stops at its exit under ptrace and its VmHWM is read then.  (The
// rusage of a spawned child also counts the spawning process's pages.)
long peak_kib_at_exit(std::vector<char *> &argv) {
    pid_t pid = fork();
    if (pid == 0) {
        // The child makes its parent the tracer and then stops itself, which gives the parent a
        // moment to set the trace options before the exec happens.
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    int status;
    // This wait collects the child's own SIGSTOP; the options can be set only while the child is
    // stopped. The continue that follows passes no signal, so the stop is not delivered again.
    waitpid(pid, &status, 0);
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC);
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    long peak = -1;
    while (waitpid(pid, &status, 0) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
        // An event stop carries the event number above the signal: SIGTRAP is 5 and the exit event
        // 6, so the shifted status is 0x605. The address space still exists at that point, which
        // is why VmHWM can still be read.
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/status");
            std::string key;
            while (in >> key) {
                if (key == "VmHWM:") {
                    in >> peak;
                    break;
                }
            }
        }
        // SIGTRAP stops come from tracing (the exec and exit events) and are swallowed; another
        // stopping signal is passed on, so the program behaves as it would untraced.
        int deliver = WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP ? WSTOPSIG(status) : 0;
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(deliver)));
    }
    return peak;
}

using bench::median;

}  // namespace

int main() {
    // The process id keeps the socket name of this run apart from that of another run at the same
    // time.
    std::string group = "bench-rg-" + std::to_string(getpid());
    std::string resource = "bench-rs";
    const char *path = vela_fm_sockname(group.c_str(), resource.c_str());
    std::string socket_path = path;
    int listener = vela_fm_opensock(socket_path.c_str());
    if (listener < 0) return 111;
    // The child inherits the listening descriptor and answers each message with 0, so the action
    // program has a live peer. Its loop has no end, hence the SIGKILL after the last measurement.
    pid_t monitor = fork();
    if (monitor == 0) {
        for (;;) {
            if (vela_fm_getmsg(listener) != nullptr) vela_fm_sendreply(listener, 0);
        }
    }

    // For process 1234 this gives "bench-rg-1234,bench-rs,0.svc". The argument vector points into
    // this string, so it must stay unchanged while the vector is in use.
    std::string tag = group + "," + resource + ",0.svc";
    std::vector<char *> action{const_cast<char *>(VELA_BENCH_ACTION), const_cast<char *>("failed"),
                               tag.data(), nullptr};
    std::vector<char *> truth{const_cast<char *>("/bin/true"), nullptr};

    std::vector<double> action_times, true_times, action_fork, true_fork;
    // The four kinds of run alternate within each round, so a drift in machine load falls on all
    // of them alike instead of skewing one ratio.
    for (int i = 0; i < kRuns; ++i) {
        action_times.push_back(spawn_and_wait(action).micros);
        true_times.push_back(spawn_and_wait(truth).micros);
        action_fork.push_back(fork_exec_wait(action).micros);
        true_fork.push_back(fork_exec_wait(truth).micros);
    }
    // Memory is measured while the listener's child still runs, because the action program makes
    // its exchange in this run too.
    long peak = peak_kib_at_exit(action);
    long true_peak = peak_kib_at_exit(truth);
    kill(monitor, SIGKILL);
    waitpid(monitor, nullptr, 0);
    vela_fm_closesock(listener, socket_path.c_str());

    double a = median(action_times);
    double t = median(true_times);
    std::printf("action program: median %.1f us over %d runs\n", a, kRuns);
    std::printf("/bin/true:      median %.1f us\n", t);
    std::printf("ratio of medians: %.2f (goal at most 1.0)  [harness: posix_spawn + waitpid]\n",
                a / t);
    double af = median(action_fork), tf = median(true_fork);
    std::printf(
        "action program: median %.1f us, /bin/true: %.1f us, ratio %.2f (goal at most 1.0)"
        "  [harness: fork + execve + waitpid, as the process monitor runs an action]\n",
        af, tf, af / tf);
    std::printf("peak memory: %.2f MiB (goal at most 1.5); /bin/true: %.2f MiB\n", peak / 1024.0,
                true_peak / 1024.0);
    return 0;
}
