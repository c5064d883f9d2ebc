// tend_tree.cc - the processes of a tree: found by their parents in /proc
// below the keeper, each pinned with a pidfd before it is signalled.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "tend.h"
#include "tend_core.h"

namespace tend {

// false with errno when /proc/PID/stat cannot be read or parsed.
bool read_proc(pid_t pid, ProcInfo &info) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text = read_all(fd);
    close(fd);
    if (parse_proc_stat(text, &info.ppid, &info.state, &info.start)) {
        info.supervisor_name = proc_stat_name(text) == kSupervisorName;
        return true;
    }
    errno = EINVAL;
    return false;
}

namespace {

// Calls each(n) for every entry of the directory path whose name is a number
// n in [low, high], until each returns false.  false when the directory
// cannot be opened.
template <typename Each>
bool each_numbered_entry(const char *path, long low, long high, Each each) {
    DIR *dir = opendir(path);
    if (dir == nullptr) return false;
    while (dirent *entry = readdir(dir)) {
        long n;
        if (parse_long(entry->d_name, low, high, &n) && !each(n)) break;
    }
    closedir(dir);
    return true;
}

}  // namespace

bool is_supervisor(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    bool found = false;
    each_numbered_entry(path, 0, INT_MAX, [&](long fd) {
        // Through a descriptor that is no directory the record is not found
        // (ENOTDIR); through the daemon's own it is, wherever the directory
        // lies now.
        char record[96];
        std::snprintf(record, sizeof record, "/proc/%d/fd/%ld/tend.pid", static_cast<int>(pid), fd);
        int rfd = open(record, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (rfd < 0) return true;
        struct stat st;
        std::string text;
        if (fstat(rfd, &st) == 0 && S_ISREG(st.st_mode) &&
            (st.st_uid == 0 || st.st_uid == geteuid()) && st.st_size < 32)
            text = read_all(rfd);
        close(rfd);
        long named = 0;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        found = parse_long(text.c_str(), 1, INT_MAX, &named) && named == pid;
        return !found;
    });
    return found;
}

namespace {

// Whether a scan that has reached the process leaves it out of the tree: a
// supervisor of the monitor.  Only a process of the supervisor's name can be
// one, and only such a process has its descriptors searched for the record.
bool outside_trees(pid_t pid, const ProcInfo &info) {
    return info.supervisor_name && is_supervisor(pid);
}

}  // namespace

int open_pidfd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int signal_pidfd(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

namespace {

// Whether this kernel lists each thread's children in /proc (checked once).
bool have_children_lists() {
    static const bool have = [] {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(gettid()));
        return access(path, R_OK) == 0;
    }();
    return have;
}

// Appends the children of every thread of pid; false when pid is gone.
bool read_children(pid_t pid, std::vector<pid_t> &out) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    bool read = false;
    each_numbered_entry(path, 1, 1L << 30, [&](long tid) {
        char children[64];
        std::snprintf(children, sizeof children, "/proc/%d/task/%ld/children",
                      static_cast<int>(pid), tid);
        int fd = open(children, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return true;  // the thread has just ended
        std::string text = read_all(fd);
        close(fd);
        read = true;
        const char *p = text.c_str();
        for (;;) {
            char *end = nullptr;
            long child = std::strtol(p, &end, 10);
            if (end == p) break;
            p = end;
            out.push_back(static_cast<pid_t>(child));
        }
        return true;
    });
    return read;  // false too when the task directory cannot be opened
}

}  // namespace

// Every process below root, found by reading every /proc entry.
std::vector<pid_t> scan_descendants(pid_t root, std::map<pid_t, ProcInfo> *infos, bool *unsure) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::map<pid_t, ProcInfo> all;
    each_numbered_entry("/proc", 1, 1L << 30, [&](long pid) {
        ProcInfo info;
        if (!read_proc(static_cast<pid_t>(pid), info)) {
            if (unsure != nullptr && errno == ENOENT) *unsure = true;
            return true;
        }
        all[static_cast<pid_t>(pid)] = info;
        children[info.ppid].push_back(static_cast<pid_t>(pid));
        return true;
    });
    std::vector<pid_t> out;
    std::vector<pid_t> queue{root};
    for (std::size_t i = 0; i < queue.size(); ++i) {
        auto it = children.find(queue[i]);
        if (it == children.end()) continue;
        for (pid_t child : it->second) {
            if (outside_trees(child, all[child])) continue;
            queue.push_back(child);
            out.push_back(child);
        }
    }
    if (infos != nullptr) *infos = std::move(all);
    return out;
}

// Every process below root, found from root down through each thread's list
// of children, so only the tree's own processes are read.  A process that
// dies during the walk leaves its children to the keeper (the tree's
// subreaper), whose list was read before: *unsure is set then, and the next
// walk finds them there.
std::vector<pid_t> walk_descendants(pid_t root, std::map<pid_t, ProcInfo> *infos, bool *unsure) {
    std::map<pid_t, ProcInfo> seen;
    std::vector<pid_t> out;
    std::vector<pid_t> queue{root};
    for (std::size_t i = 0; i < queue.size(); ++i) {
        std::vector<pid_t> kids;
        if (!read_children(queue[i], kids)) {
            if (unsure != nullptr && i > 0) *unsure = true;
            continue;
        }
        for (pid_t child : kids) {
            if (child == root || seen.count(child) != 0) continue;
            ProcInfo info;
            if (!read_proc(child, info)) {
                if (unsure != nullptr && errno == ENOENT) *unsure = true;
                continue;
            }
            seen[child] = info;
            if (outside_trees(child, info)) continue;
            queue.push_back(child);
            out.push_back(child);
        }
    }
    if (infos != nullptr) *infos = std::move(seen);
    return out;
}

std::vector<pid_t> descendants(pid_t root, std::map<pid_t, ProcInfo> *infos, bool *unsure) {
    if (have_children_lists()) return walk_descendants(root, infos, unsure);
    return scan_descendants(root, infos, unsure);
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

bool has_tree_children() {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(gettid()));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return !descendants(getpid()).empty();  // a kernel without the list
    std::string text = read_all(fd);
    close(fd);
    const char *p = text.c_str();
    for (;;) {
        char *end = nullptr;
        long pid = std::strtol(p, &end, 10);
        if (end == p) return false;
        p = end;
        ProcInfo info;
        // A child that cannot be read has just died: its reaping is to come.
        if (!read_proc(static_cast<pid_t>(pid), info) ||
            !outside_trees(static_cast<pid_t>(pid), info))
            return true;
    }
}

void Tree::clear() {
    keeper = -1;
    command = -1;
    if (command_pidfd >= 0) close(command_pidfd);
    command_pidfd = -1;
}

// Sends the sweep's signal to every process below the keeper that it has not
// reached yet, the command first (through its pidfd).  Scans again until a
// scan finds no process left to signal, so children forked meanwhile are
// reached; up to `unsure_rounds` times more while a process vanishes under a
// scan (its child may be unseen).  Each process is pinned with a pidfd and
// checked to be still the one the scan saw, below the keeper, before the
// signal goes, so a recycled pid is never hit.  Returns how many processes
// it signalled.
int Tree::signal(Sweep &sweep, int unsure_rounds) {
    if (keeper < 0) return 0;
    int count = 0;
    if (!sweep.command_reached && command_pidfd >= 0) {
        sweep.command_reached = true;
        if (signal_pidfd(command_pidfd, sweep.sig) == 0) ++count;
    }
    for (int round = 0; round < kScanRounds; ++round) {
        bool unsure = false;
        std::map<pid_t, ProcInfo> infos;
        std::vector<pid_t> tree = descendants(keeper, &infos, &unsure);
        std::set<pid_t> below(tree.begin(), tree.end());
        bool fresh = false;
        for (pid_t pid : tree) {
            const ProcInfo &seen = infos[pid];
            if (reached(sweep, pid, seen.start)) continue;
            fresh = true;
            int pidfd = open_pidfd(pid);
            ProcInfo now;
            if (!read_proc(pid, now) || now.start != seen.start ||
                (now.ppid != keeper && below.count(now.ppid) == 0)) {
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
bool Tree::reached(Sweep &sweep, pid_t pid, unsigned long long start) {
    auto it = sweep.reached.find(pid);
    if (it != sweep.reached.end() && it->second == start) return true;
    if (pid == command && sweep.command_reached && command_pidfd >= 0 &&
        signal_pidfd(command_pidfd, 0) == 0) {
        sweep.reached[pid] = start;
        return true;
    }
    return false;
}

}  // namespace tend
