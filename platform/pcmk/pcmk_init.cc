// The first process of a test node: it runs the node's start script, reaps
// every orphan of the node at once (as the init of a real host does), and
// passes SIGTERM and SIGINT on to the script.  It ends when the script
// ends, with its status; as the init of a PID namespace its end takes every
// process of the node down with it.
//
//   pcmk_init PROGRAM [ARG...]
//
// Exit codes: the script's status, 128 + the signal that ended it, 2 usage,
// 1 the script could not be started.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

volatile sig_atomic_t pending = 0;

void on_signal(int sig) {
    pending = sig;
}

}  // namespace

int main(int argc, char *argv[]) {
    const char usage[] =
        "usage: pcmk_init PROGRAM [ARG...]\n"
        "       pcmk_init --help | --version\n"
        "The first process of a test node: runs PROGRAM, reaps every orphan at once,\n"
        "passes SIGTERM and SIGINT on, and ends with PROGRAM's status.\n"
        "Exit status: PROGRAM's, 128 + the signal that ended it, 1 PROGRAM could not\n"
        "be started, 2 usage error.\n";
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("pcmk_init %s\n", VELA_VERSION);
        return 0;
    }
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        execvp(argv[1], argv + 1);
        std::fprintf(stderr, "pcmk_init: %s: %s\n", argv[1], std::strerror(errno));
        _exit(127);
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGCHLD, &action, nullptr);
    sigset_t waiting;
    sigemptyset(&waiting);
    for (;;) {
        // Reap whatever has ended, then sleep until the next signal.
        for (;;) {
            int status = 0;
            pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0) break;
            if (pid == child) {
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        if (pending == SIGTERM || pending == SIGINT) kill(child, SIGTERM);
        pending = 0;
        sigsuspend(&waiting);
    }
}
