// tendctl - the process monitor: keeps tagged process trees running.
//
// `tendctl -c` starts a detached supervisor for a tag.  The supervisor forks
// a keeper that makes itself the child subreaper and runs the command: every
// process descended from the command, daemonized or not, ends up below the
// keeper, so the keeper runs out of children exactly when the tree is gone,
// and exits then.  The supervisor takes the keeper's exit from its signalfd,
// runs the action and restarts the command.  Actions are the supervisor's own
// children, outside the keeper, so they never count as part of the tree.
//
// The other modes talk to the supervisor over its control socket in the
// state directory: the client writes one request ("VERB ARGS\nTAG") and
// closes its side, the supervisor answers with one word and closes.  A lock
// file per tag serialises starts and the removal of a tag's files.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tend_core.h"
#include "vela_platform.h"

namespace {

const char kUsage[] =
    "usage: tendctl -c TAG [-a ACTION] [-n RETRIES] [-t MINUTES] [-C LEVEL] COMMAND [ARG...]\n"
    "       tendctl -q TAG\n"
    "       tendctl -s TAG [-w SECONDS SIGNAL]\n"
    "       tendctl -k TAG [-w SECONDS] SIGNAL\n"
    "\n"
    "  -c  Start COMMAND (no shell) under TAG with a detached supervisor; exit once it runs.\n"
    "      The tree of TAG is COMMAND and every process descended from it.  When the tree\n"
    "      dies, ACTION runs with the arguments \"failed\" and TAG; if it exits 0, or with no\n"
    "      ACTION, COMMAND starts again as long as at most RETRIES restarts (-1, the default:\n"
    "      no limit) fall within the last MINUTES minutes (-1, the default: the whole life of\n"
    "      the tag); otherwise TAG is forgotten.  LEVEL 0: the tree dies when COMMAND itself\n"
    "      exits; any other LEVEL (default 1): when its last process exits.  COMMAND and\n"
    "      ACTION run in the directory / with their standard files on /dev/null.\n"
    "  -q  Exit 0 when TAG is known, 1 when it is not.\n"
    "  -s  Forget TAG and leave its processes running, unwatched.  With -w: stop restarting,\n"
    "      send SIGNAL to every process of the tree and wait up to SECONDS (0: check once)\n"
    "      for the tree to die; then TAG is forgotten, else exit 4 and TAG stays known.\n"
    "  -k  Send SIGNAL to every process of the tree and keep watching it; with -w, wait up\n"
    "      to SECONDS for the tree to die (exit 4 when processes are left).\n"
    "  SIGNAL is a signal number from 1 to 64.\n"
    "\n"
    "State: /var/cluster/run/tend (below $VELA_PLATFORM_ROOT when that is set).\n"
    "Events go to the system log as \"tendctl\", facility daemon.\n"
    "\n"
    "exit codes: 0 success, 1 unknown tag, 2 usage error, 3 tag already known,\n"
    "            4 processes left after the wait, 5 system failure, 6 COMMAND cannot be run\n";

enum ExitCode {
    kOk = 0,
    kUnknownTag = 1,
    kUsageError = 2,
    kTagKnown = 3,
    kProcessesLeft = 4,
    kSystemFailure = 5,
    kCannotRun = 6,
};

constexpr long kMaxSeconds = 10L * 365 * 24 * 3600;
constexpr std::size_t kMaxTag = 4095;
constexpr std::size_t kMaxRequest = 8192;
// How long a client waits for an answer beyond the wait it asked for.
constexpr long kAnswerGrace = 30;
// While a stop or kill waits, the tree is scanned this often for processes
// that its signal has not reached yet.
constexpr auto kSweepInterval = std::chrono::milliseconds(50);
// A wait past its deadline that found no live process looks again this soon
// while the keeper's exit is still to come.
constexpr auto kRecheck = std::chrono::milliseconds(20);
// Scans of one signalling, at most; and how many of those a stop or kill
// makes only because a listed process vanished before it could be read.
constexpr int kScanRounds = 32;
constexpr int kUnsureRounds = 4;

using Clock = std::chrono::steady_clock;

struct Options {
    char mode = 0;
    std::string tag;
    std::string action;
    long retries = -1;
    long minutes = -1;
    long level = 1;
    long wait = -1;  // -1: no -w
    int signal = 0;
    std::vector<std::string> command;
};

int usage(const char *problem) {
    std::fprintf(stderr, "tendctl: %s\n%s", problem, kUsage);
    return kUsageError;
}

// Parses the command line; returns kOk or kUsageError (after printing).
int parse_options(int argc, char **argv, Options &o) {
    bool seen_start_option = false;
    int modes = 0;
    long value = 0;
    opterr = 0;
    int opt;
    while ((opt = getopt(argc, argv, "+:c:q:s:k:a:n:t:C:w:")) != -1) {
        switch (opt) {
            case 'c':
            case 'q':
            case 's':
            case 'k':
                o.mode = static_cast<char>(opt);
                o.tag = optarg;
                ++modes;
                break;
            case 'a':
                o.action = optarg;
                seen_start_option = true;
                if (o.action.empty()) return usage("ACTION is empty");
                break;
            case 'n':
                if (!tend::parse_long(optarg, -1, 1000000000, &o.retries))
                    return usage("RETRIES must be an integer of -1 or more");
                seen_start_option = true;
                break;
            case 't':
                if (!tend::parse_long(optarg, -1, 10000000, &o.minutes))
                    return usage("MINUTES must be an integer of -1 or more");
                seen_start_option = true;
                break;
            case 'C':
                if (!tend::parse_long(optarg, 0, 1000000, &o.level))
                    return usage("LEVEL must be an integer of 0 or more");
                seen_start_option = true;
                break;
            case 'w':
                if (!tend::parse_long(optarg, 0, kMaxSeconds, &o.wait))
                    return usage("SECONDS must be an integer of 0 or more");
                break;
            case ':':
                return usage("an option lacks its value");
            default:
                return usage("unknown option");
        }
    }
    if (modes != 1) return usage("give exactly one of -c, -q, -s, -k");
    if (o.tag.empty()) return usage("TAG is empty");
    if (o.tag.size() > kMaxTag) return usage("TAG is too long");
    if (seen_start_option && o.mode != 'c') return usage("-a, -n, -t and -C go with -c only");
    if (o.wait >= 0 && o.mode != 's' && o.mode != 'k') return usage("-w goes with -s and -k only");
    int rest = argc - optind;
    switch (o.mode) {
        case 'c':
            if (rest < 1) return usage("COMMAND is missing");
            for (int i = optind; i < argc; ++i) o.command.emplace_back(argv[i]);
            if (o.command[0].empty()) return usage("COMMAND is empty");
            return kOk;
        case 'q':
            if (rest != 0) return usage("-q takes TAG only");
            return kOk;
        case 's':
            if (o.wait < 0 && rest != 0) return usage("a SIGNAL with -s needs -w SECONDS");
            if (o.wait >= 0 && rest != 1) return usage("-s -w SECONDS needs one SIGNAL");
            break;
        case 'k':
            if (rest != 1) return usage("-k needs one SIGNAL");
            break;
    }
    if (rest == 1) {
        if (!tend::parse_long(argv[optind], 1, 64, &value))
            return usage("SIGNAL must be a number from 1 to 64");
        o.signal = static_cast<int>(value);
    }
    return kOk;
}

// ---------------------------------------------------------------------------
// Small system helpers.

// Closes every descriptor from 3 up but those kept.
void close_fds_except(std::initializer_list<int> keep) {
    std::set<int> kept;
    for (int fd : keep)
        if (fd >= 3) kept.insert(fd);
    unsigned from = 3;
    for (int fd : kept) {
        if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    close_range(from, ~0U, 0);
}

void stdio_to_null() {
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return;
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
}

// A child about to run a program: default handling of every signal, none
// blocked, whatever the tendctl caller had set up.
void reset_signals() {
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool write_all(int fd, const void *data, std::size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until end of file (or failure); returns what came.
std::string read_all(int fd, bool *failed = nullptr) {
    std::string out;
    char buf[512];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && failed != nullptr) *failed = true;
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > kMaxRequest) return out;
    }
}

// Exit code of a wait status, 128 + the signal for a signalled process.
int status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

std::int64_t monotonic_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch())
        .count();
}

// Takes the lock file at path, creating it; the inode is checked after the
// lock is held because a holder removes the file when it forgets the tag,
// so the lock stays one file for everyone who gets it.  -1 on failure.
int lock_file(const std::string &path) {
    for (;;) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return -1;
        int rc;
        while ((rc = flock(fd, LOCK_EX)) < 0 && errno == EINTR) {
        }
        struct stat held, now;
        if (rc == 0 && fstat(fd, &held) == 0) {
            if (stat(path.c_str(), &now) == 0) {
                if (held.st_dev == now.st_dev && held.st_ino == now.st_ino) return fd;
            } else if (errno != ENOENT) {
                rc = -1;
            }
        }
        int saved = errno;
        close(fd);
        if (rc < 0) {
            errno = saved;
            return -1;
        }
    }
}

// ---------------------------------------------------------------------------
// The files of one tag in the state directory.

class TagFiles {
  public:
    explicit TagFiles(const std::string &tag)
        : dir_(vela::platform_path(VELA_PATH_TEND_STATE)), name_(tend::state_name(tag)) {}
    ~TagFiles() {
        if (dirfd_ >= 0) close(dirfd_);
    }
    TagFiles(const TagFiles &) = delete;
    TagFiles &operator=(const TagFiles &) = delete;

    // Opens the state directory, making it when asked.  false with errno.
    bool open_dir(bool create) {
        if (create) {
            std::error_code ec;
            std::filesystem::create_directories(dir_, ec);
            if (ec) {
                errno = ec.value();
                return false;
            }
        }
        dirfd_ = open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        return dirfd_ >= 0;
    }
    int dirfd() const { return dirfd_; }
    std::string sock() const { return dir_ + "/" + name_ + ".sock"; }
    std::string lock() const { return dir_ + "/" + name_ + ".lock"; }
    std::string pid() const { return dir_ + "/" + name_ + ".pid"; }

    // The socket's address: its path, or when that is too long for an
    // address, the same file reached through the directory's descriptor.
    sockaddr_un address() const {
        sockaddr_un a;
        std::memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        std::string path = sock();
        if (path.size() >= sizeof a.sun_path)
            path = "/proc/self/fd/" + std::to_string(dirfd_) + "/" + name_ + ".sock";
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        return a;
    }

  private:
    std::string dir_;
    std::string name_;
    int dirfd_ = -1;
};

// ---------------------------------------------------------------------------
// Finding and signalling the processes of a tree.

struct ProcInfo {
    pid_t ppid = -1;
    char state = 0;
    unsigned long long start = 0;  // with the pid, names the process
};

// false with errno when /proc/PID/stat cannot be read or parsed.
bool read_proc(pid_t pid, ProcInfo &info) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text = read_all(fd);
    close(fd);
    if (tend::parse_proc_stat(text, &info.ppid, &info.state, &info.start)) return true;
    errno = EINVAL;
    return false;
}

int open_pidfd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int signal_pidfd(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Every process below root (root itself excluded), parents before children.
// *unsure is set when a process that /proc listed was gone before its stat
// could be read: it may have forked after the listing and exited, and then
// the scan missed its child, which the next scan finds below the keeper.
std::vector<pid_t> descendants(pid_t root, std::map<pid_t, ProcInfo> *infos = nullptr,
                               bool *unsure = nullptr) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::map<pid_t, ProcInfo> all;
    DIR *proc = opendir("/proc");
    if (proc != nullptr) {
        while (dirent *entry = readdir(proc)) {
            long pid;
            if (!tend::parse_long(entry->d_name, 1, 1L << 30, &pid)) continue;
            ProcInfo info;
            if (!read_proc(static_cast<pid_t>(pid), info)) {
                if (unsure != nullptr && errno == ENOENT) *unsure = true;
                continue;
            }
            all[static_cast<pid_t>(pid)] = info;
            children[info.ppid].push_back(static_cast<pid_t>(pid));
        }
        closedir(proc);
    }
    std::vector<pid_t> out;
    std::vector<pid_t> queue{root};
    for (std::size_t i = 0; i < queue.size(); ++i) {
        auto it = children.find(queue[i]);
        if (it == children.end()) continue;
        for (pid_t child : it->second) {
            queue.push_back(child);
            out.push_back(child);
        }
    }
    if (infos != nullptr) *infos = std::move(all);
    return out;
}

// Processes below root that have not yet died.
std::size_t live_descendants(pid_t root) {
    std::map<pid_t, ProcInfo> infos;
    std::size_t n = 0;
    for (pid_t pid : descendants(root, &infos)) {
        char s = infos[pid].state;
        if (s != 'Z' && s != 'X' && s != 'x') ++n;
    }
    return n;
}

// One signal on its way through a tree: the processes it has reached, each
// by pid and start time, so that later scans reach newcomers only and no
// process gets the signal twice.
struct Sweep {
    int sig = 0;
    bool command_reached = false;
    std::map<pid_t, unsigned long long> reached;
    int later = 0;  // processes reached by re-scans after the first signalling
};

// ---------------------------------------------------------------------------
// The supervisor.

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
    int signal_tree(Sweep &sweep, int unsure_rounds);
    bool reached(Sweep &sweep, pid_t pid, unsigned long long start);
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
    tend::RestartWindow window_;
    int epoll_ = -1;
    int signals_ = -1;
    int listen_ = -1;
    dev_t sock_dev_ = 0;
    ino_t sock_ino_ = 0;
    pid_t keeper_ = -1;
    pid_t command_ = -1;
    int command_pidfd_ = -1;  // from the keeper; -1 where pidfds are missing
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
           o_.command[0].c_str(), static_cast<int>(getpid()), static_cast<int>(command_));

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
    keeper_ = keeper;
    command_ = command;
    command_pidfd_ = pidfd;
    return 0;
}

// The keeper: the subreaper of the tree.  It blocks every signal, so only
// SIGKILL ends it, and it exits when the command exits (level 0) or when it
// has no child left, with the command's exit code.
void Supervisor::keeper_main(int note) {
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
        if (pid == keeper_) on_tree_death(status);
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
        if (keeper_ < 0) forget("stopped", "gone", fd, "gone");
    }
    Sweep sweep;
    sweep.sig = static_cast<int>(sig);
    if (keeper_ >= 0) {
        int count = signal_tree(sweep, kUnsureRounds);
        syslog(LOG_INFO, "tag %s: sent signal %ld to %d processes", o_.tag.c_str(), sig, count);
    }
    if (seconds < 0) return answer(fd, "ok");
    if (keeper_ < 0) return answer(fd, "gone");
    if (waiters_.empty()) next_sweep_ = Clock::now() + kSweepInterval;
    waiters_.push_back({fd, Clock::now() + std::chrono::seconds(seconds), std::move(sweep)});
}

// Sends the sweep's signal to every process below the keeper that it has not
// reached yet, the command first (through its pidfd).  Scans again until a
// scan finds no process left to signal, so children forked meanwhile are
// reached; up to `unsure_rounds` times more while a process vanishes under a
// scan (its child may be unseen).  Each process is pinned with a pidfd and
// checked to be still the one the scan saw, below the keeper, before the
// signal goes, so a recycled pid is never hit.  Returns how many processes
// it signalled.
int Supervisor::signal_tree(Sweep &sweep, int unsure_rounds) {
    if (keeper_ < 0) return 0;
    int count = 0;
    if (!sweep.command_reached && command_pidfd_ >= 0) {
        sweep.command_reached = true;
        if (signal_pidfd(command_pidfd_, sweep.sig) == 0) ++count;
    }
    for (int round = 0; round < kScanRounds; ++round) {
        bool unsure = false;
        std::map<pid_t, ProcInfo> infos;
        std::vector<pid_t> tree = descendants(keeper_, &infos, &unsure);
        std::set<pid_t> below(tree.begin(), tree.end());
        bool fresh = false;
        for (pid_t pid : tree) {
            const ProcInfo &seen = infos[pid];
            if (reached(sweep, pid, seen.start)) continue;
            fresh = true;
            int pidfd = open_pidfd(pid);
            ProcInfo now;
            if (!read_proc(pid, now) || now.start != seen.start ||
                (now.ppid != keeper_ && below.count(now.ppid) == 0)) {
                if (pidfd >= 0) close(pidfd);
                continue;  // gone, or not readable just now: the next scan tells
            }
            sweep.reached[pid] = now.start;
            int rc;
            if (pidfd >= 0) {
                rc = signal_pidfd(pidfd, sweep.sig);
                close(pidfd);
            } else {
                rc = kill(pid, sweep.sig);
            }
            if (rc == 0) ++count;
        }
        if (!fresh && (!unsure || unsure_rounds-- <= 0)) break;
    }
    return count;
}

// Whether the sweep has signalled the process that a scan saw as pid with
// this start time.  The command, signalled through its pidfd, is the process
// of its pid for as long as it has not been reaped.
bool Supervisor::reached(Sweep &sweep, pid_t pid, unsigned long long start) {
    auto it = sweep.reached.find(pid);
    if (it != sweep.reached.end() && it->second == start) return true;
    if (pid == command_ && sweep.command_reached && command_pidfd_ >= 0 &&
        signal_pidfd(command_pidfd_, 0) == 0) {
        sweep.reached[pid] = start;
        return true;
    }
    return false;
}

// The re-scan of a waiting stop or kill: processes that came into the tree
// after its signal went (forked by a parent that exited during a scan) get
// the signal too.  The next re-scan follows soon, so none scans again for
// processes that vanish under it.
void Supervisor::sweep_waiters() {
    next_sweep_ = Clock::now() + kSweepInterval;
    for (Waiter &w : waiters_) w.sweep.later += signal_tree(w.sweep, 0);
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
    keeper_ = -1;
    command_ = -1;
    if (command_pidfd_ >= 0) close(command_pidfd_);
    command_pidfd_ = -1;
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
            live = keeper_ >= 0 ? live_descendants(keeper_) : 0;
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
    if (keeper_ >= 0) kill(keeper_, SIGKILL);
    forget(why, "gone", fd, "ok");
}

// ---------------------------------------------------------------------------
// The client side.

enum class Reach { kAnswered, kAbsent, kStale, kFailed };

struct Reply {
    Reach reach;
    std::string word;
};

// Sends one request to the tag's supervisor and reads its answer.
Reply talk(const TagFiles &files, const std::string &tag, const std::string &verb,
           long wait_seconds) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {Reach::kFailed, std::strerror(errno)};
    sockaddr_un address = files.address();
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        int err = errno;
        close(fd);
        if (err == ENOENT) return {Reach::kAbsent, ""};
        if (err == ECONNREFUSED) return {Reach::kStale, ""};
        return {Reach::kFailed, "cannot reach the supervisor: " + std::string(strerror(err))};
    }
    timeval limit{};
    limit.tv_sec = (wait_seconds > 0 ? wait_seconds : 0) + kAnswerGrace;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request = verb + "\n" + tag;
    bool failed = false;
    int err = 0;
    std::string word;
    if (!write_all(fd, request.data(), request.size()) || shutdown(fd, SHUT_WR) != 0) {
        failed = true;
        err = errno;
    } else {
        word = read_all(fd, &failed);
        if (failed) err = errno;
    }
    close(fd);
    // A connection cut without an answer: the supervisor was just going away.
    if (failed && word.empty() && (err == EPIPE || err == ECONNRESET)) return {Reach::kAbsent, ""};
    if (failed && word.empty())
        return {Reach::kFailed, "no answer from the supervisor: " + std::string(strerror(err))};
    if (word.empty()) return {Reach::kAbsent, ""};
    return {Reach::kAnswered, word};
}

// Removes the files of a supervisor that died, under the tag's lock and only
// if the socket still has no listener.  Returns false when it has one again.
bool clean_stale(const TagFiles &files, const std::string &tag) {
    int lock = lock_file(files.lock());
    if (lock < 0) return true;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = files.address();
    bool listening =
        fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    if (!listening) {
        unlink(files.sock().c_str());
        unlink(files.pid().c_str());
        unlink(files.lock().c_str());
        syslog(LOG_INFO, "tag %s: state of a dead supervisor removed", tag.c_str());
    }
    close(lock);
    return !listening;
}

// One request to a known tag: the answer, or the exit code when there is
// none (unknown tag, failure).
int ask(const Options &o, const std::string &verb, std::string *word) {
    TagFiles files(o.tag);
    if (!files.open_dir(false)) {
        if (errno == ENOENT) return kUnknownTag;
        std::fprintf(stderr, "tendctl: cannot open the state directory: %s\n", strerror(errno));
        return kSystemFailure;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        Reply r = talk(files, o.tag, verb, o.wait);
        switch (r.reach) {
            case Reach::kAbsent:
                return kUnknownTag;
            case Reach::kFailed:
                std::fprintf(stderr, "tendctl: %s\n", r.word.c_str());
                return kSystemFailure;
            case Reach::kStale:
                if (clean_stale(files, o.tag)) return kUnknownTag;
                continue;
            case Reach::kAnswered:
                if (r.word == "mismatch") return kUnknownTag;
                *word = r.word;
                return kOk;
        }
    }
    return kUnknownTag;
}

int do_query(const Options &o) {
    std::string word;
    int rc = ask(o, "query", &word);
    if (rc != kOk) return rc;
    return word == "ok" ? kOk : kSystemFailure;
}

int do_signal(const Options &o) {
    std::string verb;
    if (o.mode == 's' && o.wait < 0) {
        verb = "forget";
    } else {
        verb = std::string(o.mode == 's' ? "stop " : "kill ") + std::to_string(o.signal) + " " +
               std::to_string(o.wait);
    }
    std::string word;
    int rc = ask(o, verb, &word);
    if (rc != kOk) {
        if (rc == kUnknownTag) std::fprintf(stderr, "tendctl: unknown tag: %s\n", o.tag.c_str());
        return rc;
    }
    if (word == "ok" || word == "gone") return kOk;
    if (word == "left") {
        std::fprintf(stderr, "tendctl: processes left in tag %s\n", o.tag.c_str());
        return kProcessesLeft;
    }
    std::fprintf(stderr, "tendctl: the supervisor refused the request (%s)\n", word.c_str());
    return kSystemFailure;
}

int do_start(const Options &o) {
    TagFiles files(o.tag);
    if (!files.open_dir(true)) {
        std::fprintf(stderr, "tendctl: cannot open the state directory: %s\n", strerror(errno));
        return kSystemFailure;
    }
    int lock = lock_file(files.lock());
    if (lock < 0) {
        std::fprintf(stderr, "tendctl: cannot lock %s: %s\n", files.lock().c_str(),
                     strerror(errno));
        return kSystemFailure;
    }
    Reply r = talk(files, o.tag, "query", 0);
    if (r.reach == Reach::kAnswered) {
        close(lock);
        if (r.word == "mismatch") {
            std::fprintf(stderr, "tendctl: the state name of tag %s is taken by another tag\n",
                         o.tag.c_str());
            return kSystemFailure;
        }
        std::fprintf(stderr, "tendctl: tag already known: %s\n", o.tag.c_str());
        return kTagKnown;
    }
    if (r.reach == Reach::kFailed) {
        close(lock);
        std::fprintf(stderr, "tendctl: %s\n", r.word.c_str());
        return kSystemFailure;
    }
    unlink(files.sock().c_str());  // a dead supervisor's, if any
    unlink(files.pid().c_str());

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "tendctl: cannot make a pipe: %s\n", strerror(errno));
        unlink(files.lock().c_str());
        close(lock);
        return kSystemFailure;
    }
    pid_t middle = fork();
    if (middle == 0) {
        // A new session, then a child of it that is no session leader: the
        // supervisor can never gain a terminal and belongs to no caller.
        close(report[0]);
        setsid();
        pid_t supervisor = fork();
        if (supervisor == 0) {
            Supervisor s(o, files);
            s.run(report[1], lock);
        }
        _exit(supervisor < 0 ? 1 : 0);
    }
    close(report[1]);
    int status = 0;
    if (middle > 0) {
        while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
    }
    std::string text = middle > 0 ? read_all(report[0]) : std::string();
    close(report[0]);
    if (text == "0") {
        close(lock);
        return kOk;
    }
    unlink(files.lock().c_str());
    close(lock);
    if (text.empty()) {
        std::fprintf(stderr, "tendctl: the supervisor of tag %s did not start\n", o.tag.c_str());
        return kSystemFailure;
    }
    long code = kSystemFailure;
    std::string::size_type blank = text.find(' ');
    tend::parse_long(text.substr(0, blank).c_str(), 1, 255, &code);
    std::fprintf(stderr, "tendctl: %s\n",
                 blank == std::string::npos ? "start failed" : text.c_str() + blank + 1);
    return static_cast<int>(code);
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (argc < 2) return usage("no mode given");
    int rc = parse_options(argc, argv, o);
    if (rc != kOk) return rc;
    openlog("tendctl", LOG_PID, LOG_DAEMON);
    signal(SIGPIPE, SIG_IGN);
    switch (o.mode) {
        case 'c':
            return do_start(o);
        case 'q':
            return do_query(o);
        default:
            return do_signal(o);
    }
}
