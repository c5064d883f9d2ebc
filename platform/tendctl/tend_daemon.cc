// tend_daemon.cc - the supervising daemon of one state directory: its
// control socket, the requests of clients, and its own start and end.
//
// A client writes one request (NUL-separated fields: verb, tag, arguments)
// and closes its side; the daemon answers with one word, or for a start an
// exit code and a message, and closes.  The daemon lives while it knows a
// tag or a client is talking to it; the lock file of the directory
// serialises its start (by a client that found no daemon) and its end.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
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
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inotify_events.h"
#include "tend_daemon.h"

namespace tend {

void run_daemon(StateDir &dir, int report, const std::string &first) {
    Daemon daemon(dir);
    daemon.run(report, first);
}

// The daemon ends before it has served anyone: the starting client, which
// holds the lock, gets the reply and removes the lock file.
void Daemon::start_failed(int report, const std::string &reply) {
    struct stat st;
    if (listen_ >= 0 && stat(dir_.sock().c_str(), &st) == 0 && st.st_ino == sock_ino_ &&
        st.st_dev == sock_dev_)
        unlink(dir_.sock().c_str());
    unlink(dir_.pid().c_str());
    write_all(report, reply.data(), reply.size());
    _exit(0);
}

void Daemon::run(int report, const std::string &first) {
    closelog();  // its descriptor, if any, is closed below
    stdio_to_null();
    close_fds_except({report, dir_.dirfd()});
    openlog("tendctl", LOG_PID, LOG_DAEMON);
    prctl(PR_SET_NAME, kSupervisorName);
    set_title("tendctl: supervising daemon of " + dir_.path());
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
    signal(SIGCHLD, SIG_DFL);  // an ignored SIGCHLD would reap the keepers unseen
    signals_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (signals_ < 0 || epoll_ < 0 || watch_ < 0 || sock < 0)
        start_failed(report, std::to_string(kSystemFailure) +
                                 " cannot set up the daemon: " + strerror(errno));

    sockaddr_un address = dir_.address();
    mode_t old_mask = umask(077);  // the socket is the owner's alone: 0600
    int rc = bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address);
    umask(old_mask);
    struct stat st;
    if (rc != 0 || listen(sock, 128) != 0 || stat(dir_.sock().c_str(), &st) != 0)
        start_failed(report, std::to_string(kSystemFailure) + " cannot make the control socket " +
                                 dir_.sock() + ": " + strerror(errno));
    listen_ = sock;
    sock_dev_ = st.st_dev;
    sock_ino_ = st.st_ino;
    // The daemon ends with its directory or its socket: a daemon that nobody
    // can reach any more must not go on running trees that nobody can stop.
    if (inotify_add_watch(watch_, dir_.path().c_str(),
                          IN_DELETE_SELF | IN_MOVE_SELF | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR) <
        0)
        start_failed(report, std::to_string(kSystemFailure) + " cannot watch " + dir_.path() +
                                 ": " + strerror(errno));
    syslog(LOG_INFO, "supervising daemon of %s started", dir_.path().c_str());
    // The daemon is born with its first tag, or not at all: no daemon waits
    // for a start that never comes.
    std::string reply = start_tag(split_fields(first), geteuid());
    if (reply != "0") {
        syslog(LOG_INFO, "supervising daemon of %s ended (its first start failed)",
               dir_.path().c_str());
        start_failed(report, reply);
    }
    write_all(report, reply.data(), reply.size());
    close(report);

    epoll_event ev{};
    ev.events = EPOLLIN;
    for (int fd : {signals_, listen_, watch_}) {
        ev.data.fd = fd;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }
    loop();
}

void Daemon::loop() {
    for (;;) {
        epoll_event events[16];
        int n = epoll_wait(epoll_, events, 16, next_timeout_ms());
        if (n < 0 && errno != EINTR) {
            syslog(LOG_ERR, "supervising daemon cannot wait for events: %m");
            end_unwatched("supervisor failure");
        }
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == signals_) {
                on_signals();
            } else if (fd == listen_) {
                on_accept();
            } else if (fd == watch_) {
                on_directory();
            } else {
                on_client(fd);
            }
        }
        for (auto &entry : tags_) entry.second->on_timers();
    }
}

int Daemon::next_timeout_ms() const {
    auto wake = Clock::time_point::max();
    for (const auto &entry : tags_) wake = std::min(wake, entry.second->next_wake());
    if (wake == Clock::time_point::max()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
    return left < 0 ? 0 : (left > 1000000 ? 1000000 : static_cast<int>(left));
}

void Daemon::on_signals() {
    signalfd_siginfo info;
    bool child = false;
    while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCHLD) {
            child = true;
        } else {
            syslog(LOG_INFO, "supervising daemon ended by signal %u", info.ssi_signo);
            end_unwatched("supervisor ended by a signal");
        }
    }
    if (!child) return;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        // A keeper or action of a tag forgotten meanwhile belongs to none.
        for (auto &entry : tags_) {
            TagSupervisor &t = *entry.second;
            if (t.tree().keeper == pid) {
                t.on_tree_death(status);
                break;
            }
            if (t.action() == pid) {
                t.on_action_exit(status);
                break;
            }
        }
    }
}

void Daemon::on_accept() {
    for (;;) {
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        accept_one(fd);
    }
}

void Daemon::accept_one(int fd) {
    // Only this user and root may steer the tags.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        (peer.uid != 0 && peer.uid != geteuid())) {
        syslog(LOG_WARNING, "request from uid %d refused", static_cast<int>(peer.uid));
        close(fd);
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    clients_[fd].uid = peer.uid;
}

void Daemon::on_client(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            it->second.request.append(buf, static_cast<std::size_t>(n));
            if (it->second.request.size() <= kMaxRequest) continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        std::string request = std::move(it->second.request);
        uid_t peer = it->second.uid;
        clients_.erase(it);
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        if (n < 0 || request.size() > kMaxRequest) {
            close(fd);
        } else {
            on_request(fd, request, peer);
        }
        if (tags_.empty() && clients_.empty() && release_files()) finish("no tag left");
        return;
    }
}

void Daemon::answer(int fd, const std::string &word) {
    send(fd, word.data(), word.size(), MSG_NOSIGNAL);
    close(fd);
}

void Daemon::on_request(int fd, const std::string &request, uid_t peer) {
    std::vector<std::string> fields = split_fields(request);
    if (fields.size() < 2) return answer(fd, "bad");
    if (fields[0] == "start") return on_start(fd, fields, peer);
    auto it = tags_.find(fields[1]);
    if (it == tags_.end()) return answer(fd, "unknown");
    it->second->on_request(fd, fields[0], {fields.begin() + 2, fields.end()});
}

// "start", TAG, ACTION, RETRIES, MINUTES, LEVEL, UMASK, N, the N words of
// COMMAND, then the client's environment: "0" once the command runs, else
// an exit code and a message.  The command runs as the daemon's user, so
// only that user may start one (root may stop and query as well).
std::string Daemon::start_tag(const std::vector<std::string> &fields, uid_t peer) {
    Options o;
    o.mode = 'c';
    long umask = 0;
    long words = 0;
    if (fields.size() < 9 || fields[0] != "start" || fields[1].empty() ||
        !parse_long(fields[3].c_str(), -1, INT_MAX, &o.retries) ||
        !parse_long(fields[4].c_str(), -1, INT_MAX, &o.minutes) ||
        !parse_long(fields[5].c_str(), 0, INT_MAX, &o.level) ||
        !parse_long(fields[6].c_str(), 0, 0777, &umask) ||
        !parse_long(fields[7].c_str(), 1, static_cast<long>(fields.size() - 8), &words) ||
        fields[8].empty())
        return std::to_string(kSystemFailure) + " bad start request";
    if (peer != geteuid())
        return std::to_string(kSystemFailure) + " the supervising daemon of " + dir_.path() +
               " runs as uid " + std::to_string(geteuid()) + ", not as uid " + std::to_string(peer);
    o.tag = fields[1];
    if (tags_.count(o.tag) != 0) return std::to_string(kTagKnown) + " tag already known: " + o.tag;
    o.action = fields[2];
    o.umask = static_cast<unsigned>(umask);
    o.command.assign(fields.begin() + 8, fields.begin() + 8 + words);
    o.environment.assign(fields.begin() + 8 + words, fields.end());
    auto t = std::make_unique<TagSupervisor>(*this, std::move(o));
    bool exec_failed = false;
    int err = t->start_tree(&exec_failed);
    if (err != 0)
        return std::to_string(exec_failed ? kCannotRun : kSystemFailure) +
               (exec_failed ? " cannot run " : " cannot start ") + t->options().command[0] + ": " +
               std::strerror(err);
    syslog(LOG_INFO, "tag %s: started %s (supervisor %d, command %d)", t->tag().c_str(),
           t->options().command[0].c_str(), static_cast<int>(getpid()),
           static_cast<int>(t->tree().command));
    std::string tag = t->tag();
    tags_[tag] = std::move(t);
    return "0";
}

void Daemon::on_start(int fd, const std::vector<std::string> &fields, uid_t peer) {
    std::string reply = start_tag(fields, peer);
    bool leaving = tags_.empty() && clients_.empty() && release_files();
    answer(fd, reply);
    if (leaving) finish("no tag left");
}

void Daemon::forget(TagSupervisor &t, const char *why, const char *waiter_answer, int fd,
                    const char *fd_answer) {
    std::vector<std::pair<int, std::string>> answers = t.take_waiters(waiter_answer);
    if (fd >= 0) answers.emplace_back(fd, fd_answer);
    const std::string tag = t.tag();  // t goes with its entry
    unlink(dir_.record(tag).c_str());
    syslog(LOG_INFO, "tag %s: forgotten (%s)", tag.c_str(), why);
    tags_.erase(tag);
    bool leaving = tags_.empty() && clients_.empty() && release_files();
    for (const auto &a : answers) answer(a.first, a.second);
    if (leaving) finish("no tag left");
}

// Removes the daemon's files once no client can be waiting for it; false
// (and the daemon stays) when one connected before the lock was taken.
bool Daemon::release_files() {
    int lock = lock_file(dir_.lock());
    for (;;) {
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        accept_one(fd);
    }
    if (!clients_.empty()) {
        if (lock >= 0) close(lock);
        return false;
    }
    close(listen_);
    listen_ = -1;
    struct stat st;
    if (stat(dir_.sock().c_str(), &st) == 0 && st.st_dev == sock_dev_ && st.st_ino == sock_ino_)
        unlink(dir_.sock().c_str());
    unlink(dir_.pid().c_str());
    if (lock >= 0) {
        unlink(dir_.lock().c_str());
        close(lock);
    }
    return true;
}

void Daemon::finish(const char *why) {
    syslog(LOG_INFO, "supervising daemon of %s ended (%s)", dir_.path().c_str(), why);
    _exit(0);
}

// Forgets every tag and leaves the processes running (the keepers go), as
// after a stop without a signal.
void Daemon::end_unwatched(const char *why) {
    std::vector<std::pair<int, std::string>> answers;
    for (auto &entry : tags_) {
        entry.second->drop_keeper();
        for (auto &a : entry.second->take_waiters("gone")) answers.push_back(a);
        unlink(dir_.record(entry.first).c_str());
        syslog(LOG_INFO, "tag %s: forgotten (%s)", entry.first.c_str(), why);
    }
    tags_.clear();
    for (const auto &client : clients_) close(client.first);
    clients_.clear();
    if (listen_ >= 0) release_files();
    for (const auto &a : answers) answer(a.first, a.second);
    finish(why);
}

// The state directory or the daemon's socket went (the platform root was
// removed): every tree is killed, since nothing could ever stop it again,
// and the daemon ends.
void Daemon::on_directory() {
    bool gone = false;
    platform::drain_inotify(watch_, [&](const inotify_event &e) {
        if ((e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) gone = true;
        if ((e.mask & (IN_DELETE | IN_MOVED_FROM)) != 0 && e.len > 0 &&
            std::strcmp(e.name, "tend.sock") == 0)
            gone = true;
    });
    if (!gone) return;
    syslog(LOG_WARNING, "state directory %s or its socket removed: ending every tree",
           dir_.path().c_str());
    // Processes forked during a round are caught by the next one.
    for (int round = 0; round < 100; ++round) {
        std::size_t live = 0;
        for (auto &entry : tags_) live += entry.second->kill_tree();
        if (live == 0) break;
        std::this_thread::sleep_for(kRecheck);
    }
    std::vector<std::pair<int, std::string>> answers;
    for (auto &entry : tags_) {
        for (auto &a : entry.second->take_waiters("gone")) answers.push_back(a);
        unlink(dir_.record(entry.first).c_str());
        syslog(LOG_INFO, "tag %s: forgotten (state directory removed)", entry.first.c_str());
    }
    tags_.clear();
    unlink(dir_.pid().c_str());
    unlink(dir_.lock().c_str());
    for (const auto &a : answers) answer(a.first, a.second);
    finish("state directory removed");
}

}  // namespace tend
