// limitexec - runs a program under a time limit.
//
// The program runs (no shell) in a process group of its own.  When the limit
// passes first, the group gets SIGTERM, and SIGKILL once the program has
// ended or two seconds later, whichever comes first; limitexec then exits
// with its own code.  SIGTERM, SIGINT and SIGHUP sent to limitexec are passed
// on to the group.  Signals are taken synchronously with sigtimedwait, so
// the wait ends the moment the program does.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern char **environ;

namespace {

const char kUsage[] =
    "usage: limitexec -t SECONDS PROGRAM [ARG...]\n"
    "       limitexec --help | --version\n"
    "\n"
    "Runs PROGRAM (no shell) in a process group of its own and exits with its exit code,\n"
    "or 128 + N when signal N ended it.  When SECONDS (a whole number, 1 or more) pass\n"
    "first, the group receives SIGTERM, and SIGKILL when PROGRAM has ended or 2 seconds\n"
    "later.  SIGTERM, SIGINT and SIGHUP received by limitexec are passed to the group.\n"
    "\n"
    "exit codes: PROGRAM's own, 128+N for signal N, 124 time limit reached,\n"
    "            125 usage error, 126 PROGRAM cannot be executed, 127 PROGRAM not found\n";

constexpr int kTimedOut = 124;
constexpr int kUsageError = 125;
constexpr int kCannotExecute = 126;
constexpr int kNotFound = 127;
constexpr long kKillDelayNs = 2L * 1000000000L;
constexpr long kMaxSeconds = 10L * 365 * 24 * 3600;

int usage(const char *problem) {
    std::fprintf(stderr, "limitexec: %s\n%s", problem, kUsage);
    return kUsageError;
}

long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int exec_failure_code(int err) {
    return err == ENOENT || err == ENOTDIR ? kNotFound : kCannotExecute;
}

int status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kCannotExecute;
}

// Whether the program has ended; it stays unreaped, so its pid, which is the
// group's id, cannot be taken by another process while the group is signalled.
bool has_ended(pid_t pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

int run(long seconds, char **argv) {
    sigset_t waited, previous;
    sigemptyset(&waited);
    sigaddset(&waited, SIGCHLD);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGINT);
    sigaddset(&waited, SIGHUP);
    sigprocmask(SIG_BLOCK, &waited, &previous);
    signal(SIGCHLD, SIG_DFL);  // ignored, it would reap the program unseen

    // posix_spawn starts the program without copying this process, and
    // reports a failed exec itself (having reaped that child).  The child
    // makes its own process group before the exec, so the group exists
    // before any signal goes to it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &previous);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int err = posix_spawnp(&pid, argv[0], nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (err == ENOEXEC) {
        // A file that the kernel cannot run directly (a script without an
        // interpreter line): execvp hands it to the shell.  Its failure is
        // told by the child, whose exit code is then the failure's.
        pid = fork();
        err = pid < 0 ? errno : 0;
        if (pid == 0) {
            setpgid(0, 0);
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            execvp(argv[0], argv);
            int failed = errno;
            std::fprintf(stderr, "limitexec: cannot execute %s: %s\n", argv[0],
                         std::strerror(failed));
            _exit(exec_failure_code(failed));
        }
        if (pid > 0) setpgid(pid, pid);  // also here, so the group exists before any signal goes
    }
    if (err != 0) {
        std::fprintf(stderr, "limitexec: cannot execute %s: %s\n", argv[0], std::strerror(err));
        return exec_failure_code(err);
    }

    enum { kRunning, kTerminated, kKilled } phase = kRunning;
    long long deadline = now_ns() + seconds * 1000000000LL;
    for (;;) {
        siginfo_t info;
        int sig;
        if (phase == kKilled) {
            sig = sigwaitinfo(&waited, &info);
        } else {
            long long left = deadline - now_ns();
            if (left < 0) left = 0;
            timespec limit{static_cast<time_t>(left / 1000000000LL),
                           static_cast<long>(left % 1000000000LL)};
            sig = sigtimedwait(&waited, &info, &limit);
        }
        if (sig < 0 && errno == EAGAIN) {
            if (phase == kRunning) {
                std::fprintf(stderr, "limitexec: %s ran over its %ld seconds; sending SIGTERM\n",
                             argv[0], seconds);
                kill(-pid, SIGTERM);
                phase = kTerminated;
                deadline = now_ns() + kKillDelayNs;
            } else {
                std::fprintf(stderr, "limitexec: %s still runs; sending SIGKILL\n", argv[0]);
                kill(-pid, SIGKILL);
                phase = kKilled;
            }
            continue;
        }
        if (sig < 0) continue;  // EINTR
        if (sig != SIGCHLD) {
            kill(-pid, sig);
            continue;
        }
        if (!has_ended(pid)) continue;
        if (phase != kRunning) kill(-pid, SIGKILL);  // what is left of the group
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return phase == kRunning ? status_code(status) : kTimedOut;
    }
}

}  // namespace

int main(int argc, char **argv) {
    long seconds = 0;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return std::fflush(stdout) == 0 ? 0 : kUsageError;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("limitexec %s\n", VELA_VERSION);
        return std::fflush(stdout) == 0 ? 0 : kUsageError;
    }
    if (argc < 4 || std::strcmp(argv[1], "-t") != 0) return usage("expected -t SECONDS PROGRAM");
    char *end = nullptr;
    errno = 0;
    seconds = std::strtol(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != '\0' || seconds < 1 || seconds > kMaxSeconds)
        return usage("SECONDS must be a whole number of 1 or more");
    if (argv[3][0] == '\0') return usage("PROGRAM is empty");
    return run(seconds, argv + 3);
}
