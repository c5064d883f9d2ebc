// tend_supervisor.cc - the supervisor of one tag.
//
// The supervisor forks a keeper that makes itself the child subreaper and
// runs the command: every process descended from the command, daemonized or
// not, ends up below the keeper, so the keeper runs out of children exactly
// when the tree is gone, and exits then.  The supervisor takes the keeper's
// exit from its signalfd, runs the action and restarts the command.  Actions
// are the supervisor's own children, outside the keeper, so they never count
// as part of the tree.  Clients reach it over its control socket in the
// state directory: one request ("VERB ARGS\nTAG"), one word in answer.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tend.h"
#include "tend_core.h"

namespace tend {
namespace {

// What a keeper tells the supervisor while it starts the command.
struct KeeperNote {
    char kind;  // 'p': the command's pid; 'x': exec failed; 'f': fork failed
    int value;
};

class Supervisor {
  public:
    Supervisor(const Options &options, TagFiles &files)
        : o_(options), files_(files), window_(options.retries, options.minutes) {}

    // Runs in the detached process: reports the start on `report` (the
    // starting tendctl holds the tag's lock meanwhile; `lock` is this
    // process's copy of it) and supervises until the tag is forgotten.
    [[noreturn]] void run(int report, int lock);

  private:
    // A stop or kill waiting for the tree to die; until then its signal
    // goes on to every process that turns up in the tree.
    struct Waiter {
        int fd;
        Clock::time_point deadline;
        Sweep sweep;
    };

    [[noreturn]] void start_failed(int report, int code, const std::string &message);
    int start_tree(bool *exec_failed);
    [[noreturn]] void keeper_main(int note);
    [[noreturn]] void loop();
    void on_signals();
    void on_accept();
    void on_client(int fd);
    void handle_request(int fd, const std::string &request);
    void on_tree_death(int status);
    void on_action_exit(int status);
    void run_action();
    void restart_or_forget();
    void sweep_waiters();
    void end_wait(const Waiter &w, const char *word);
    void check_deadlines();
    int next_timeout_ms() const;
    void answer(int fd, const char *word);
    [[noreturn]] void forget(const char *why, const char *waiter_answer, int fd = -1,
                             const char *fd_answer = nullptr);
    [[noreturn]] void forget_unwatched(const char *why, int fd);

    const Options &o_;
    TagFiles &files_;
    RestartWindow window_;
    int epoll_ = -1;
    int signals_ = -1;
    int listen_ = -1;
    dev_t sock_dev_ = 0;
    ino_t sock_ino_ = 0;
    Tree tree_;
    pid_t action_ = -1;
    bool stopping_ = false;
    long restarts_ = 0;
    std::map<int, std::string> clients_;
    std::vector<Waiter> waiters_;
    Clock::time_point next_sweep_;
};

void Supervisor::start_failed(int report, int code, const std::string &message) {
    // The starting tendctl holds the lock and removes the lock file.
    unlink(files_.sock().c_str());
    unlink(files_.pid().c_str());
    std::string text = std::to_string(code) + " " + message;
    write_all(report, text.data(), text.size());
    _exit(0);
}

void Supervisor::run(int report, int lock) {
    prctl(PR_SET_NAME, kSupervisorName);
    closelog();  // its descriptor, if any, is closed below
    stdio_to_null();
    close_fds_except({report, lock, files_.dirfd()});
    openlog("tendctl", LOG_PID, LOG_DAEMON);
    if (chdir("/") != 0) {
        // stays in the caller's directory
    }
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);  // an ignored SIGCHLD would reap the keeper unseen
    signals_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (signals_ < 0 || epoll_ < 0 || listen_ < 0)
        start_failed(report, kSystemFailure, std::string("cannot set up: ") + strerror(errno));

    sockaddr_un address = files_.address();
    mode_t old_mask = umask(077);  // the socket is the owner's alone: 0600
    int rc = bind(listen_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    umask(old_mask);
    struct stat st;
    if (rc != 0 || listen(listen_, 64) != 0 || stat(files_.sock().c_str(), &st) != 0)
        start_failed(report, kSystemFailure,
                     "cannot make the control socket " + files_.sock() + ": " + strerror(errno));
    sock_dev_ = st.st_dev;
    sock_ino_ = st.st_ino;
    int pidfile =
        open(files_.pid().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (pidfile >= 0) {
        std::string text = std::to_string(getpid()) + "\n";
        write_all(pidfile, text.data(), text.size());
        close(pidfile);
    }

    bool exec_failed = false;
    int err = start_tree(&exec_failed);
    if (err != 0) {
        if (exec_failed)
            start_failed(report, kCannotRun,
                         "cannot run " + o_.command[0] + ": " + std::strerror(err));
        start_failed(report, kSystemFailure, std::string("cannot start: ") + std::strerror(err));
    }
    write_all(report, "0", 1);
    close(report);
    close(lock);
    syslog(LOG_INFO, "tag %s: started %s (supervisor %d, command %d)", o_.tag.c_str(),
           o_.command[0].c_str(), static_cast<int>(getpid()), static_cast<int>(tree_.command));

    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = signals_;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, signals_, &ev);
    ev.data.fd = listen_;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev);
    loop();
}

// Forks the keeper, which runs the command.  Returns 0, or an errno (with
// *exec_failed set when the command itself could not be executed).  It
// returns once the command has passed exec (the note socket closes on exec)
// or failed, so no request is handled while the keeper has yet to fork the
// command.  With the pid the keeper sends a pidfd of the command, taken
// before it could be reaped: a stop handled right after a start reaches the
// command through it before any scan, so a command that daemonizes (forks,
// exits) cannot slip its child past a scan that it outruns.
int Supervisor::start_tree(bool *exec_failed) {
    *exec_failed = false;
    int note[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, note) != 0) return errno;
    pid_t keeper = fork();
    if (keeper < 0) {
        int err = errno;
        close(note[0]);
        close(note[1]);
        return err;
    }
    if (keeper == 0) {
        close(note[0]);
        keeper_main(note[1]);
    }
    close(note[1]);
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
        ssize_t got = recvmsg(note[0], &msg, MSG_CMSG_CLOEXEC);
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
    close(note[0]);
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
    return 0;
}

// The keeper: the subreaper of the tree.  It blocks every signal, so only
// SIGKILL ends it, and it exits when the command exits (level 0) or when it
// has no child left, with the command's exit code.
void Supervisor::keeper_main(int note) {
    prctl(PR_SET_NAME, kKeeperName);
    setpgid(0, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    close_fds_except({note});
    pid_t command = fork();
    if (command < 0) {
        KeeperNote n{'f', errno};
        write_all(note, &n, sizeof n);
        _exit(127);
    }
    if (command == 0) {
        reset_signals();
        std::vector<char *> argv;
        for (const auto &word : o_.command) argv.push_back(const_cast<char *>(word.c_str()));
        argv.push_back(nullptr);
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
        // A supervisor started from inside the tree and adopted here is no
        // part of it: the tree is gone when only such children are left.
        if (pid > 0 && !has_tree_children()) _exit(status_code(command_status));
    }
}

void Supervisor::loop() {
    for (;;) {
        epoll_event events[16];
        int n = epoll_wait(epoll_, events, 16, next_timeout_ms());
        if (n < 0 && errno != EINTR) {
            syslog(LOG_ERR, "tag %s: supervisor cannot wait for events: %m", o_.tag.c_str());
            forget_unwatched("supervisor failure", -1);
        }
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == signals_) {
                on_signals();
            } else if (fd == listen_) {
                on_accept();
            } else {
                on_client(fd);
            }
        }
        if (!waiters_.empty() && Clock::now() >= next_sweep_) sweep_waiters();
        check_deadlines();
    }
}

void Supervisor::on_signals() {
    signalfd_siginfo info;
    bool child = false;
    while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCHLD) {
            child = true;
        } else {
            syslog(LOG_INFO, "tag %s: supervisor ended by signal %u", o_.tag.c_str(),
                   info.ssi_signo);
            forget_unwatched("supervisor ended by a signal", -1);
        }
    }
    if (!child) return;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        if (pid == tree_.keeper) on_tree_death(status);
        if (pid == action_) on_action_exit(status);
    }
}

void Supervisor::on_accept() {
    for (;;) {
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        // Only this user and root may steer the tag.
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            (peer.uid != 0 && peer.uid != geteuid())) {
            syslog(LOG_WARNING, "tag %s: request from uid %d refused", o_.tag.c_str(),
                   static_cast<int>(peer.uid));
            close(fd);
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
        clients_[fd];
    }
}

void Supervisor::on_client(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    char buf[1024];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            it->second.append(buf, static_cast<std::size_t>(n));
            if (it->second.size() <= kMaxRequest) continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        std::string request = std::move(it->second);
        clients_.erase(it);
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        if (n < 0 || request.size() > kMaxRequest) {
            close(fd);
        } else {
            handle_request(fd, request);
        }
        return;
    }
}

void Supervisor::answer(int fd, const char *word) {
    send(fd, word, std::strlen(word), MSG_NOSIGNAL);
    close(fd);
}

void Supervisor::handle_request(int fd, const std::string &request) {
    std::string::size_type newline = request.find('\n');
    if (newline == std::string::npos) return answer(fd, "bad");
    if (request.substr(newline + 1) != o_.tag) return answer(fd, "mismatch");
    char verb[16] = "";
    long sig = 0;
    long seconds = -1;
    int fields =
        std::sscanf(request.substr(0, newline).c_str(), "%15s %ld %ld", verb, &sig, &seconds);
    std::string v = fields >= 1 ? verb : "";
    if (v == "query" && fields == 1) return answer(fd, "ok");
    if (v == "forget" && fields == 1) {
        syslog(LOG_INFO, "tag %s: stopped; its processes are left running unwatched",
               o_.tag.c_str());
        forget_unwatched("stopped without a signal", fd);
    }
    if ((v != "stop" && v != "kill") || fields != 3 || sig < 1 || sig > 64)
        return answer(fd, "bad");
    if (v == "stop") {
        stopping_ = true;
        if (!tree_.running()) forget("stopped", "gone", fd, "gone");
    }
    Sweep sweep;
    sweep.sig = static_cast<int>(sig);
    if (tree_.running()) {
        int count = tree_.signal(sweep, kUnsureRounds);
        syslog(LOG_INFO, "tag %s: sent signal %ld to %d processes", o_.tag.c_str(), sig, count);
    }
    if (seconds < 0) return answer(fd, "ok");
    if (!tree_.running()) return answer(fd, "gone");
    if (waiters_.empty()) next_sweep_ = Clock::now() + kSweepInterval;
    waiters_.push_back({fd, Clock::now() + std::chrono::seconds(seconds), std::move(sweep)});
}

// The re-scan of a waiting stop or kill: processes that came into the tree
// after its signal went (forked by a parent that exited during a scan) get
// the signal too.  The next re-scan follows soon, so none scans again for
// processes that vanish under it.
void Supervisor::sweep_waiters() {
    next_sweep_ = Clock::now() + kSweepInterval;
    for (Waiter &w : waiters_) w.sweep.later += tree_.signal(w.sweep, 0);
}

// Answers a wait, logging first how many processes its signal reached after
// the first signalling, if any.
void Supervisor::end_wait(const Waiter &w, const char *word) {
    if (w.sweep.later > 0)
        syslog(LOG_INFO, "tag %s: signal %d reached %d more processes during the wait",
               o_.tag.c_str(), w.sweep.sig, w.sweep.later);
    answer(w.fd, word);
}

void Supervisor::on_tree_death(int status) {
    tree_.clear();
    syslog(LOG_INFO, "tag %s: process tree died (command exit code %d)", o_.tag.c_str(),
           status_code(status));
    if (stopping_) forget("stopped", "gone");
    for (const Waiter &w : waiters_) end_wait(w, "gone");
    waiters_.clear();
    if (!o_.action.empty()) {
        run_action();
    } else {
        restart_or_forget();
    }
}

void Supervisor::run_action() {
    pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "tag %s: cannot start action %s: %m", o_.tag.c_str(), o_.action.c_str());
        forget("the action could not be started", "gone");
    }
    if (pid == 0) {
        reset_signals();
        close_fds_except({});
        const char *argv[] = {o_.action.c_str(), "failed", o_.tag.c_str(), nullptr};
        execvp(argv[0], const_cast<char **>(argv));
        _exit(127);
    }
    action_ = pid;
}

void Supervisor::on_action_exit(int status) {
    action_ = -1;
    int code = status_code(status);
    syslog(LOG_INFO, "tag %s: action %s exited with %d", o_.tag.c_str(), o_.action.c_str(), code);
    if (code != 0) {
        syslog(LOG_INFO, "tag %s: not restarted after the action's answer; tag forgotten",
               o_.tag.c_str());
        forget("the action answered non-zero", "gone");
    }
    restart_or_forget();
}

void Supervisor::restart_or_forget() {
    std::int64_t now = monotonic_seconds();
    if (!window_.allows(now)) {
        if (o_.minutes < 0) {
            syslog(LOG_INFO, "tag %s: retries exhausted (%ld restarts); tag forgotten",
                   o_.tag.c_str(), o_.retries);
        } else {
            syslog(LOG_INFO,
                   "tag %s: retries exhausted (%ld restarts within %ld minutes); tag forgotten",
                   o_.tag.c_str(), o_.retries, o_.minutes);
        }
        forget("retries exhausted", "gone");
    }
    window_.record(now);
    ++restarts_;
    syslog(LOG_INFO, "tag %s: restarting %s (restart %ld)", o_.tag.c_str(), o_.command[0].c_str(),
           restarts_);
    bool exec_failed = false;
    int err = start_tree(&exec_failed);
    if (err != 0) {
        syslog(LOG_ERR, "tag %s: cannot restart %s: %s; tag forgotten", o_.tag.c_str(),
               o_.command[0].c_str(), std::strerror(err));
        forget("the command could not be restarted", "gone");
    }
}

int Supervisor::next_timeout_ms() const {
    if (waiters_.empty()) return -1;
    auto now = Clock::now();
    auto wake = next_sweep_;
    for (const Waiter &w : waiters_) wake = std::min(wake, w.deadline);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    return left < 0 ? 0 : (left > 1000000 ? 1000000 : static_cast<int>(left));
}

// Answers the waits that have run out: "left" while processes of the tree
// still live; when all are dead and only the keeper's exit is pending, the
// wait goes on for that exit, which follows at once, and counts again now
// and then: a process forked by a parent that vanished during the count was
// out of its sight.
void Supervisor::check_deadlines() {
    auto now = Clock::now();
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

// Removes the tag's files (under the tag's lock, and the socket only while
// it is still this supervisor's), answers the waiting clients and exits.
void Supervisor::forget(const char *why, const char *waiter_answer, int fd, const char *fd_answer) {
    // New connections are refused from here on and unanswered ones are cut,
    // so no client waits on this supervisor while it waits for the lock.
    close(listen_);
    for (const auto &client : clients_) close(client.first);
    clients_.clear();
    int lock = lock_file(files_.lock());
    struct stat st;
    if (stat(files_.sock().c_str(), &st) == 0 && st.st_dev == sock_dev_ && st.st_ino == sock_ino_) {
        unlink(files_.sock().c_str());
        unlink(files_.pid().c_str());
    }
    if (lock >= 0) {
        unlink(files_.lock().c_str());
        close(lock);
    }
    for (const Waiter &w : waiters_) end_wait(w, waiter_answer);
    if (fd >= 0) answer(fd, fd_answer);
    syslog(LOG_INFO, "tag %s: forgotten (%s)", o_.tag.c_str(), why);
    _exit(0);
}

// Forgets the tag and lets its processes run on: the keeper goes, so they
// fall to the system's reaper.
void Supervisor::forget_unwatched(const char *why, int fd) {
    if (tree_.running()) kill(tree_.keeper, SIGKILL);
    forget(why, "gone", fd, "ok");
}

}  // namespace

void run_supervisor(const Options &options, TagFiles &files, int report, int lock) {
    Supervisor s(options, files);
    s.run(report, lock);
}

}  // namespace tend
