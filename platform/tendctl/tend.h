// tend.h - what the parts of tendctl share: exit codes, the parsed command
// line, small system helpers, the state directory, the process tree below a
// keeper, and the supervising daemon's entry point.
//
// tendctl.cc is the client (command line, requests to the daemon),
// tend_daemon.cc the supervising daemon of a state directory (control
// socket, requests, its own start and end), tend_supervisor.cc the
// supervision of one tag (keeper, action, restarts, waits), tend_tree.cc
// the finding and signalling of a tree's processes, and tend_sys.cc the
// helpers and the state files.
#ifndef TEND_H
#define TEND_H

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace tend {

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
// Longest request: a start carries its whole command line and environment.
constexpr std::size_t kMaxRequest = 1 << 20;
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
    // What COMMAND and ACTION run with: the starting client's environment
    // ("NAME=VALUE" each) and file mode creation mask.
    std::vector<std::string> environment;
    unsigned umask = 022;
};

// ---------------------------------------------------------------------------
// Small system helpers (tend_sys.cc).

// Closes every descriptor from 3 up but those kept.
void close_fds_except(std::initializer_list<int> keep);
void stdio_to_null();
// A child about to run a program: default handling of every signal, none
// blocked, whatever the tendctl caller had set up.
void reset_signals();
// Starts file (searched for in env's PATH, as execvp would) with argv and the
// environment env, the way a child does that resets every signal, blocks none,
// closes every descriptor from 3 up and sets the file mode creation mask to
// mask: through posix_spawn, whose child shares this process's memory until
// it execs, so nothing of this process is copied and the child runs at once.
// 0 with *pid, or the error; a file that the kernel cannot execute (ENOEXEC)
// fails here too, so the caller falls back to fork and execvp for it.
int spawn_program(const char *file, char *const argv[], char **env, unsigned mask, pid_t *pid);
bool write_all(int fd, const void *data, std::size_t size);
// Reads until end of file (or failure); returns what came.
std::string read_all(int fd, bool *failed = nullptr);
// Exit code of a wait status, 128 + the signal for a signalled process.
int status_code(int status);
std::int64_t monotonic_seconds();
// Takes the lock file at path, creating it; the inode is checked after the
// lock is held because a holder removes the file when it is done,
// so the lock stays one file for everyone who gets it.  -1 on failure.
int lock_file(const std::string &path);
// Makes the pid record of the state directory dirfd (tend.pid) name pid, in
// one step (a new file renamed over the old), so that whoever reads it finds
// a whole record.  false with errno.
bool write_pid_record(int dirfd, pid_t pid);

// The title that ps shows for a process (its /proc/PID/cmdline): main keeps
// the memory of its arguments, and the daemon and keepers, forked from a
// client, write what they are over the client's command line (cut to its
// length).
void keep_title_area(int argc, char **argv);
void set_title(const std::string &title);

// The state directory under the platform root, set once by main.
extern std::string state_dir;

// The state directory: the daemon's control socket, its pid file and the
// lock that serialises its start and its end, and one record per known tag
// (the tag's encoded name with ".tag": the tag and its processes, for the
// operator's eye).
class StateDir {
  public:
    StateDir() : dir_(state_dir) {}
    ~StateDir();
    StateDir(const StateDir &) = delete;
    StateDir &operator=(const StateDir &) = delete;

    // Opens the state directory, making it when asked.  false with errno.
    bool open(bool create);
    int dirfd() const { return dirfd_; }
    const std::string &path() const { return dir_; }
    std::string sock() const { return dir_ + "/tend.sock"; }
    std::string lock() const { return dir_ + "/tend.lock"; }
    std::string pid() const { return dir_ + "/tend.pid"; }
    std::string record(const std::string &tag) const;

    // The socket's address: its path, or when that is too long for an
    // address, the same file reached through the directory's descriptor.
    sockaddr_un address() const;

  private:
    std::string dir_;
    int dirfd_ = -1;
};

// ---------------------------------------------------------------------------
// Finding and signalling the processes of a tree (tend_tree.cc).

// The command names that the monitor's own long-lived processes carry.  A
// supervisor may have been started from inside some tag's tree (a fault
// monitor restarting its server) and then lives below that tree's keeper;
// a supervisor and all below it (its keeper, tree and actions) belong to its
// own tag, never to the tree it happens to live in, so every scan of a tree
// leaves them out.  The name alone proves nothing (any process can take it
// with prctl or its argv[0]): a supervisor is a process of that name that
// holds its state directory open and that the directory's pid record names
// (is_supervisor).
constexpr char kSupervisorName[] = "tend:supervisor";
constexpr char kKeeperName[] = "tend:keeper";

struct ProcInfo {
    pid_t ppid = -1;
    char state = 0;
    unsigned long long start = 0;  // with the pid, names the process
    bool supervisor_name = false;  // has the supervisor's command name (is_supervisor)
};

// Whether the process pid, whose command name is the supervisor's, is a
// supervising daemon: one of the directories it holds open has a pid record
// (tend.pid, a regular file of root or of the user that asks) that names
// it.  A process of a tree that merely took the name holds no such record,
// and a pid record of a daemon that has died is held open by nobody.
bool is_supervisor(pid_t pid);

// false with errno when /proc/PID/stat cannot be read or parsed.
bool read_proc(pid_t pid, ProcInfo &info);
int open_pidfd(pid_t pid);
int signal_pidfd(int pidfd, int sig);
// Every process below root (root itself excluded), parents before children,
// but for supervisors and what lies below them.  *unsure is set when a process that /proc listed
// was gone before its stat could be read: it may have forked after the listing and exited, and then
// the scan missed its child, which the next scan finds below the keeper.
std::vector<pid_t> descendants(pid_t root, std::map<pid_t, ProcInfo> *infos = nullptr,
                               bool *unsure = nullptr);
// The two ways descendants() finds them: a walk down each thread's list of
// children, where the kernel has the lists, else a scan of all of /proc.
std::vector<pid_t> walk_descendants(pid_t root, std::map<pid_t, ProcInfo> *infos, bool *unsure);
std::vector<pid_t> scan_descendants(pid_t root, std::map<pid_t, ProcInfo> *infos, bool *unsure);
// Processes below root that have not yet died.
std::size_t live_descendants(pid_t root);
// Whether the calling process has a child that belongs to its tree (a child
// that is no supervisor).
bool has_tree_children();

// One signal on its way through a tree: the processes it has reached, each
// by pid and start time, so that later scans reach newcomers only and no
// process gets the signal twice.
struct Sweep {
    int sig = 0;
    bool command_reached = false;
    std::map<pid_t, unsigned long long> reached;
    int later = 0;  // processes reached by re-scans after the first signalling
};

// A running tree: its keeper (the subreaper every process of the tree ends
// up below), the command the keeper started, and a pidfd of the command
// taken before it could be reaped (-1 where pidfds are missing).
struct Tree {
    pid_t keeper = -1;
    pid_t command = -1;
    int command_pidfd = -1;

    bool running() const { return keeper >= 0; }
    // Forgets the tree once its keeper has been reaped.
    void clear();
    // Sends the sweep's signal to every process below the keeper that it has
    // not reached yet; returns how many processes it signalled.
    int signal(Sweep &sweep, int unsure_rounds);
    // Processes of the tree that have not yet died.
    std::size_t live() const { return keeper >= 0 ? live_descendants(keeper) : 0; }

  private:
    bool reached(Sweep &sweep, pid_t pid, unsigned long long start);
};

// ---------------------------------------------------------------------------
// The supervising daemon (tend_daemon.cc).

// Runs in the detached process that the first start of a state directory
// makes: sets up the control socket, starts the tag of that first start
// (`first`, its request), reports the start's reply on `report` ("0", or an
// exit code and a message) and supervises every tag of the directory until
// the last one is forgotten.
[[noreturn]] void run_daemon(StateDir &dir, int report, const std::string &first);

}  // namespace tend

#endif  // TEND_H
