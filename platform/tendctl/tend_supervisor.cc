// tend_supervisor.cc - the supervision of one tag inside the daemon: its
// keeper, the action after the tree's death, restarts within the retry
// limits, and the stops and kills that wait for the tree to die.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tend_daemon.h"

extern char **environ;

namespace tend {
namespace {

// What a keeper tells the daemon while it starts the command.
struct KeeperNote {
    char kind;  // 'p': the command's pid; 'x': exec failed; 'f': fork failed
    int value;
};

}  // namespace

TagSupervisor::TagSupervisor(Daemon &daemon, Options options)
    : daemon_(daemon), o_(std::move(options)), window_(o_.retries, o_.minutes) {}

TagSupervisor::~TagSupervisor() {
    discard_standby();
    tree_.clear();
}

int TagSupervisor::fork_keeper(bool standby, pid_t *keeper, int *note) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return errno;
    pid_t daemon = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(pair[0]);
        close(pair[1]);
        return err;
    }
    if (pid == 0) {
        close(pair[0]);
        keeper_main(pair[1], daemon, standby);
    }
    close(pair[1]);
    *keeper = pid;
    *note = pair[0];
    return 0;
}

// A restart after the action's answer takes the keeper forked here, while
// the action runs; without one (the fork failed) it forks one then.
void TagSupervisor::prepare_standby() {
    if (standby_.keeper >= 0) return;
    if (fork_keeper(true, &standby_.keeper, &standby_.note) != 0) standby_ = Standby{};
}

// The standby keeper sees its note socket close and exits; the daemon reaps
// it as a child of no tag.
void TagSupervisor::discard_standby() {
    if (standby_.note >= 0) close(standby_.note);
    standby_ = Standby{};
}

// Returns once the command has passed exec (the note socket closes on exec)
// or failed, so no request is handled while the keeper has yet to fork the
// command.  With the pid the keeper sends a pidfd of the command, taken
// before it could be reaped: a stop handled right after a start reaches the
// command through it before any scan, so a command that daemonizes (forks,
// exits) cannot slip its child past a scan that it outruns.
int TagSupervisor::start_tree(bool *exec_failed) {
    *exec_failed = false;
    pid_t keeper = -1;
    int note = -1;
    if (standby_.keeper >= 0) {
        const char go = 'g';
        keeper = standby_.keeper;
        note = standby_.note;
        standby_ = Standby{};
        if (send(note, &go, 1, MSG_NOSIGNAL) != 1) {
            close(note);  // it has died: a keeper of its own for this start
            keeper = -1;
        }
    }
    if (keeper < 0) {
        int err = fork_keeper(false, &keeper, &note);
        if (err != 0) return err;
    }
    pid_t command = -1;
    int pidfd = -1;
    int err = 0;
    for (;;) {
        KeeperNote n;
        iovec iov{&n, sizeof n};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t got = recvmsg(note, &msg, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) {
            for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                int fd;
                std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
                if (pidfd < 0) {
                    pidfd = fd;
                } else {
                    close(fd);
                }
            }
        }
        if (got != static_cast<ssize_t>(sizeof n)) break;
        if (n.kind == 'p') command = n.value;
        if (n.kind == 'x') {
            err = n.value;
            *exec_failed = true;
        }
        if (n.kind == 'f') err = n.value;
    }
    close(note);
    if (err == 0 && command < 0) err = ECHILD;  // the keeper died before it could tell
    if (err != 0) {
        if (pidfd >= 0) close(pidfd);
        while (waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
        }
        return err;
    }
    tree_.keeper = keeper;
    tree_.command = command;
    tree_.command_pidfd = pidfd;
    write_record();
    return 0;
}

// The keeper: the subreaper of the tree.  It blocks every signal, so only
// SIGKILL ends it (it gets that when the daemon dies), and it exits when the
// command exits (level 0) or when it has no child of the tree left, with the
// command's exit code.  A standby keeper starts the command only once the
// daemon has sent it a byte, and exits if the daemon closes the socket.
void TagSupervisor::keeper_main(int note, pid_t daemon, bool standby) {
    prctl(PR_SET_NAME, kKeeperName);
    set_title("tendctl: keeper of " + o_.tag);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != daemon) _exit(127);  // the daemon died before the line above
    setpgid(0, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    close_fds_except({note});
    if (standby) {
        char go = 0;
        ssize_t got;
        while ((got = recv(note, &go, 1, 0)) < 0 && errno == EINTR) {
        }
        if (got != 1) _exit(0);
    }
    std::vector<char *> argv;
    for (const auto &word : o_.command) argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> env = client_environment();
    // The search for COMMAND uses the client's PATH too.
    pid_t command = -1;
    if (spawn_program(argv[0], argv.data(), env.data(), o_.umask, &command) != 0)
        command = fork();  // what the kernel cannot run directly: execvp's way below
    if (command < 0) {
        KeeperNote n{'f', errno};
        write_all(note, &n, sizeof n);
        _exit(127);
    }
    if (command == 0) {
        prctl(PR_SET_PDEATHSIG, 0);
        reset_signals();
        environ = env.data();
        umask(static_cast<mode_t>(o_.umask));
        execvp(argv[0], argv.data());
        KeeperNote n{'x', errno};
        write_all(note, &n, sizeof n);
        _exit(127);
    }
    // The command is this process's child and not yet waited for, so the
    // pidfd is surely the command's.
    KeeperNote n{'p', static_cast<int>(command)};
    int pidfd = open_pidfd(command);
    iovec iov{&n, sizeof n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (pidfd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pidfd, sizeof pidfd);
    }
    while (sendmsg(note, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) close(pidfd);
    close(note);
    int command_status = 0;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid == command) {
            command_status = status;
            if (o_.level == 0) _exit(status_code(status));
        } else if (pid < 0 && errno != EINTR) {
            _exit(status_code(command_status));
        }
        // A daemon started from inside the tree and adopted here is no part
        // of it: the tree is gone when only such children are left.
        if (pid > 0 && !has_tree_children()) _exit(status_code(command_status));
    }
}

std::vector<char *> TagSupervisor::client_environment() {
    std::vector<char *> env;
    for (std::string &entry : o_.environment) env.push_back(entry.data());
    env.push_back(nullptr);
    return env;
}

// The record of the tag in the state directory, for the operator's eye:
// the tag's processes on the first line, then the tag.
void TagSupervisor::write_record() {
    std::string path = daemon_.dir().record(o_.tag);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    std::string text = "keeper " + std::to_string(tree_.keeper) + " command " +
                       std::to_string(tree_.command) + "\n" + o_.tag + "\n";
    write_all(fd, text.data(), text.size());
    close(fd);
}

void TagSupervisor::on_request(int fd, const std::string &verb,
                               const std::vector<std::string> &args) {
    if (verb == "query" && args.empty()) return daemon_.answer(fd, "ok");
    if (verb == "forget" && args.empty()) {
        syslog(LOG_INFO, "tag %s: stopped; its processes are left running unwatched",
               o_.tag.c_str());
        drop_keeper();
        return daemon_.forget(*this, "stopped without a signal", "gone", fd, "ok");
    }
    long sig = 0;
    long seconds = -1;
    if ((verb != "stop" && verb != "kill") || args.size() != 2 ||
        !parse_long(args[0].c_str(), 1, 64, &sig) ||
        !parse_long(args[1].c_str(), -1, kMaxSeconds, &seconds))
        return daemon_.answer(fd, "bad");
    if (verb == "stop") {
        stopping_ = true;
        if (!tree_.running()) return daemon_.forget(*this, "stopped", "gone", fd, "gone");
    }
    Sweep sweep;
    sweep.sig = static_cast<int>(sig);
    if (tree_.running()) {
        int count = tree_.signal(sweep, kUnsureRounds);
        syslog(LOG_INFO, "tag %s: sent signal %ld to %d processes", o_.tag.c_str(), sig, count);
    }
    if (seconds < 0) return daemon_.answer(fd, "ok");
    if (!tree_.running()) return daemon_.answer(fd, "gone");
    if (waiters_.empty()) next_sweep_ = Clock::now() + kSweepInterval;
    waiters_.push_back({fd, Clock::now() + std::chrono::seconds(seconds), std::move(sweep)});
}

// Answers a wait, logging first how many processes its signal reached after
// the first signalling, if any.
void TagSupervisor::end_wait(const Waiter &w, const char *word) {
    if (w.sweep.later > 0)
        syslog(LOG_INFO, "tag %s: signal %d reached %d more processes during the wait",
               o_.tag.c_str(), w.sweep.sig, w.sweep.later);
    daemon_.answer(w.fd, word);
}

std::vector<std::pair<int, std::string>> TagSupervisor::take_waiters(const char *word) {
    std::vector<std::pair<int, std::string>> out;
    for (const Waiter &w : waiters_) {
        if (w.sweep.later > 0)
            syslog(LOG_INFO, "tag %s: signal %d reached %d more processes during the wait",
                   o_.tag.c_str(), w.sweep.sig, w.sweep.later);
        out.emplace_back(w.fd, word);
    }
    waiters_.clear();
    return out;
}

// The next step of a recovery goes first, its log lines after: a line to
// the system log wakes the log reader, which may take this CPU before the
// action or the command starts.  The lines keep their order.
void TagSupervisor::on_tree_death(int status) {
    tree_.clear();
    auto log_death = [&] {
        syslog(LOG_INFO, "tag %s: process tree died (command exit code %d)", o_.tag.c_str(),
               status_code(status));
    };
    if (stopping_) {
        log_death();
        return daemon_.forget(*this, "stopped", "gone");
    }
    for (const Waiter &w : waiters_) end_wait(w, "gone");
    waiters_.clear();
    if (!o_.action.empty()) {
        if (run_action(log_death)) prepare_standby();
        return;
    }
    restart_or_forget(log_death);
}

// false when the action could not be started: the tag is forgotten then.
// LOG_BEFORE writes what precedes the action's own lines.
bool TagSupervisor::run_action(const LogLine &log_before) {
    const char *argv[] = {o_.action.c_str(), "failed", o_.tag.c_str(), nullptr};
    std::vector<char *> env = client_environment();
    pid_t pid = -1;
    if (spawn_program(argv[0], const_cast<char **>(argv), env.data(), o_.umask, &pid) == 0) {
        action_ = pid;
        log_before();
        return true;
    }
    // What the kernel cannot run directly, or cannot be found: execvp's way,
    // whose failure shows as the action's exit code 127.
    pid = fork();
    if (pid == 0) {
        reset_signals();
        close_fds_except({});
        environ = env.data();
        umask(static_cast<mode_t>(o_.umask));
        execvp(argv[0], const_cast<char **>(argv));
        _exit(127);
    }
    int err = errno;
    log_before();
    if (pid < 0) {
        syslog(LOG_ERR, "tag %s: cannot start action %s: %s", o_.tag.c_str(), o_.action.c_str(),
               std::strerror(err));
        daemon_.forget(*this, "the action could not be started", "gone");
        return false;
    }
    action_ = pid;
    return true;
}

void TagSupervisor::on_action_exit(int status) {
    action_ = -1;
    int code = status_code(status);
    auto log_exit = [&] {
        syslog(LOG_INFO, "tag %s: action %s exited with %d", o_.tag.c_str(), o_.action.c_str(),
               code);
    };
    if (code != 0) {
        log_exit();
        syslog(LOG_INFO, "tag %s: not restarted after the action's answer; tag forgotten",
               o_.tag.c_str());
        return daemon_.forget(*this, "the action answered non-zero", "gone");
    }
    restart_or_forget(log_exit);
}

// LOG_BEFORE writes what precedes the restart's own lines; a restart's lines
// follow its start.
void TagSupervisor::restart_or_forget(const LogLine &log_before) {
    std::int64_t now = monotonic_seconds();
    if (!window_.allows(now)) {
        log_before();
        if (o_.minutes < 0) {
            syslog(LOG_INFO, "tag %s: retries exhausted (%ld restarts); tag forgotten",
                   o_.tag.c_str(), o_.retries);
        } else {
            syslog(LOG_INFO,
                   "tag %s: retries exhausted (%ld restarts within %ld minutes); tag forgotten",
                   o_.tag.c_str(), o_.retries, o_.minutes);
        }
        return daemon_.forget(*this, "retries exhausted", "gone");
    }
    window_.record(now);
    ++restarts_;
    bool exec_failed = false;
    int err = start_tree(&exec_failed);
    log_before();
    syslog(LOG_INFO, "tag %s: restarting %s (restart %ld)", o_.tag.c_str(), o_.command[0].c_str(),
           restarts_);
    if (err != 0) {
        syslog(LOG_ERR, "tag %s: cannot restart %s: %s; tag forgotten", o_.tag.c_str(),
               o_.command[0].c_str(), std::strerror(err));
        return daemon_.forget(*this, "the command could not be restarted", "gone");
    }
}

Clock::time_point TagSupervisor::next_wake() const {
    if (waiters_.empty()) return Clock::time_point::max();
    auto wake = next_sweep_;
    for (const Waiter &w : waiters_) wake = std::min(wake, w.deadline);
    return wake;
}

// The re-scan of waiting stops and kills: processes that came into the tree
// after their signal went (forked by a parent that exited during a scan) get
// the signal too; the next re-scan follows soon, so none scans again for
// processes that vanish under it.  Then the waits that have run out are
// answered: "left" while processes of the tree still live; when all are
// dead and only the keeper's exit is pending, the wait goes on for that
// exit, which follows at once, and counts again now and then: a process
// forked by a parent that vanished during the count was out of its sight.
void TagSupervisor::on_timers() {
    if (waiters_.empty()) return;
    auto now = Clock::now();
    if (now >= next_sweep_) {
        next_sweep_ = now + kSweepInterval;
        for (Waiter &w : waiters_) w.sweep.later += tree_.signal(w.sweep, 0);
    }
    bool checked = false;
    std::size_t live = 0;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (it->deadline > now) {
            ++it;
            continue;
        }
        if (!checked) {
            live = tree_.live();
            checked = true;
        }
        if (live == 0) {
            it->deadline = now + kRecheck;
            ++it;
            continue;
        }
        syslog(LOG_INFO, "tag %s: %zu processes left after the wait", o_.tag.c_str(), live);
        end_wait(*it, "left");
        it = waiters_.erase(it);
    }
}

std::size_t TagSupervisor::kill_tree() {
    if (!tree_.running()) return 0;
    Sweep sweep;
    sweep.sig = SIGKILL;
    tree_.signal(sweep, kUnsureRounds);
    return tree_.live();
}

void TagSupervisor::drop_keeper() {
    if (tree_.running()) kill(tree_.keeper, SIGKILL);
}

}  // namespace tend
