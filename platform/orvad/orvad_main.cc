// orvad: the resource group manager of one node.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "orva_manager.h"
#include "orvad.h"

namespace {

// Parses the options, then runs the manager either in this process or in a forked child. Both ways
// resolve the node, acquire its Presence and only then enter run_manager, which gets a pointer to
// the stop flag that the signal handler sets. In the detached case a pipe carries one status digit
// and an optional message from child to parent, so the command's exit status tells whether the
// start worked.
const char kUsage[] =
    "usage: orvad [-n NODE] [-f]\n"
    "       orvad --help | --version\n"
    "The resource group manager of one node (default: the local node, $ORVA_NODE or\n"
    "the host name) of the cluster store under $VELA_PLATFORM_ROOT.  It runs the\n"
    "requests of orva group/resource commands and of the agent's control requests.\n"
    "  -f  stay in the foreground, logging to standard error; otherwise it detaches\n"
    "      and logs to ROOT/var/cluster/orvad/NODE.log\n"
    "SIGTERM or SIGINT stops it after the method it is running; groups stay as\n"
    "they are, and the next manager of the node carries on.\n"
    "Exit status: 0 stopped; 1 usage error; 2 a manager runs for the node already,\n"
    "or the store has no such node; 3 the store, lock or socket cannot be used.\n";

volatile std::sig_atomic_t stop_flag = 0;

void on_signal(int) {
    stop_flag = 1;
}

void install_handlers() {
    // With sa_flags zero there is no SA_RESTART, so a blocking call that a signal interrupts can
    // return with EINTR and let the stop flag be noticed. SIGPIPE is ignored so that writing to a
    // peer that has gone gives an error instead of killing the manager.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char *argv[]) {
    std::string wanted;
    bool foreground = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return orvad::kExitOk;
        } else if (a == "--version") {
            std::printf("orvad %s\n", VELA_VERSION);
            return orvad::kExitOk;
        } else if (a == "-f") {
            // A "-n" with nothing after it fails the test below and is reported as an unexpected
            // argument.
            foreground = true;
        } else if (a == "-n" && i + 1 < argc) {
            wanted = argv[++i];
        } else {
            std::fprintf(stderr, "orvad: unexpected argument \"%s\"\n%s", a.c_str(), kUsage);
            return orvad::kExitUsage;
        }
    }
    std::string node, error;
    // Installed before the fork, so the child inherits the handlers and has no moment without
    // them.
    install_handlers();
    if (foreground) {
        if (!orvad::resolve_node(wanted, node, error)) {
            std::fprintf(stderr, "orvad: %s\n", error.c_str());
            return orvad::kExitRunning;
        }
        orvad::Presence presence;
        int rc = presence.acquire(node, error);
        if (rc != orvad::kExitOk) {
            std::fprintf(stderr, "orvad: %s\n", error.c_str());
            return rc;
        }
        return orvad::run_manager(node, presence, &stop_flag, std::cerr);
    }
    // Detached: the child (which alone opens the store: a connection must
    // not cross a fork) takes the lock and tells the parent how it went.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        std::perror("orvad: pipe");
        return orvad::kExitSystem;
    }
    pid_t child = fork();
    if (child < 0) {
        std::perror("orvad: fork");
        return orvad::kExitSystem;
    }
    if (child > 0) {
        // The parent must drop its own write end, or read would never see end of file if the child
        // died without reporting.
        close(report[1]);
        char buf[512];
        ssize_t n = read(report[0], buf, sizeof buf - 1);
        // A lone "0" is success. End of file or a read error means the child never reported, and a
        // lone other digit is a failure without text; both give kExitSystem.
        if (n <= 1) {
            if (n <= 0) std::fputs("orvad: the manager did not start\n", stderr);
            return n == 1 && buf[0] == '0' ? orvad::kExitOk : orvad::kExitSystem;
        }
        buf[n] = '\0';
        std::fprintf(stderr, "orvad: %s\n", buf + 1);
        // A report such as "2no such node" prints the text and exits with 2. The encoding holds
        // one digit, so exit codes must stay below 10.
        return buf[0] - '0';
    }
    close(report[0]);
    // A new session frees the child from the terminal's hangups and keyboard signals.
    setsid();
    if (!orvad::resolve_node(wanted, node, error)) {
        std::string msg = std::to_string(orvad::kExitRunning) + error;
        (void)!write(report[1], msg.data(), msg.size());
        _exit(orvad::kExitRunning);
    }
    orvad::Presence presence;
    int rc = presence.acquire(node, error);
    if (rc != orvad::kExitOk) {
        std::string msg = std::to_string(rc) + error;
        (void)!write(report[1], msg.data(), msg.size());
        _exit(rc);
    }
    std::string log_path = orva::manager_dir() + "/" + node + ".log";
    int null = open("/dev/null", O_RDWR);
    // The log descriptor is close-on-exec, but its dup2 copies on 1 and 2 are not, so programs run
    // later still write to the log. If it cannot be opened, output stays where it was.
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (null >= 0) dup2(null, 0);
    if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
    }
    (void)!write(report[1], "0", 1);
    close(report[1]);
    rc = orvad::run_manager(node, presence, &stop_flag, std::cerr);
    // _exit runs no destructors, so the presence is released and the log flushed by hand first.
    presence.release();
    std::cerr.flush();
    _exit(rc);
}
