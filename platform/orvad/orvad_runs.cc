// Telling, waiting for and ending a timed runner that a manager before this
// one started, through /proc and pidfds (the runner is no child of ours).
#include "orvad_runs.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace orvad {

namespace {

// Recognises a process by pid, start time and boot, and on that basis waits for it or ends it.
// identify takes the identity, record_run stores it and recorded_runs gives it back to a later
// manager, which can pass it to still_runs, wait_for_end or end_run. Both of the latter open a
// pidfd first and check the identity after, and fall back on the pid where no pidfd can be had.
// The process facts come from /proc through read_stat.
struct Stat {
    char state = '?';
    pid_t ppid = 0;
    pid_t pgrp = 0;
    uint64_t start_ticks = 0;
};

// Fields of /proc/PID/stat: the command name, in parentheses, may hold
// anything, so the fields are counted from its closing parenthesis.
std::optional<Stat> read_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The last parenthesis counts, not the first: in "12 (a) b) S 1 12" the name is "a) b", and
    // the fields rightly begin at S.
    size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::vector<std::string> f;
    // Twenty words are enough: the start time is field 22 and f[0] is field 3, which puts it at
    // f[19].
    for (std::string word; fields >> word && f.size() < 20;) f.push_back(word);
    // f[0] is field 3 (state), f[1] the parent, f[2] the group, f[19] the start.
    if (f.size() < 20) return std::nullopt;
    Stat s;
    s.state = f[0].empty() ? '?' : f[0][0];
    s.ppid = static_cast<pid_t>(std::atol(f[1].c_str()));
    s.pgrp = static_cast<pid_t>(std::atol(f[2].c_str()));
    s.start_ticks = std::strtoull(f[19].c_str(), nullptr, 10);
    return s;
}

// Read once and kept, as the boot cannot change during the life of this process.
const std::string &boot_id() {
    static const std::string id = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string text;
        std::getline(in, text);
        return text;
    }();
    return id;
}

// Uses the system clock because deadlines are given in milliseconds since the epoch, as are the
// start times in the store; a steady clock's values could not be compared with them.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    // Without the system call the result is the same -1 as on a failed open, so callers need only
    // one fallback.
    errno = ENOSYS;
    return -1;
#endif
}

// Signals the recorded process only: through its pidfd where there is
// one, else by pid right after its identity was checked.
void signal_process(const ProcessId &who, int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) {
        (void)syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
        return;
    }
#endif
    if (still_runs(who)) kill(who.pid, sig);
}

// The process groups of the runner's children (the program it runs makes
// one of its own).
std::vector<pid_t> child_groups(pid_t runner) {
    std::vector<pid_t> groups;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return groups;
    while (struct dirent *e = readdir(proc)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Keeps only entries that are numbers throughout: "self" has no digits to convert, and
        // "12x" stops before its end.
        if (end == e->d_name || *end != '\0' || pid <= 0) continue;
        auto s = read_stat(static_cast<pid_t>(pid));
        // Only a child that leads its own group is taken. With runner 500, child 501 in group 501
        // counts, while child 502 in group 500 does not. A process that vanished since readdir
        // gives no Stat and is passed over.
        if (s && s->ppid == runner && s->pgrp == pid) groups.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return groups;
}

}  // namespace

std::optional<ProcessId> identify(pid_t pid) {
    auto s = read_stat(pid);
    if (!s) return std::nullopt;
    return ProcessId{pid, s->start_ticks, boot_id()};
}

bool still_runs(const ProcessId &who) {
    // Start ticks count from boot, so after a reboot another process could have the same pid and
    // ticks; the boot id rules that out. The pid test turns away a ProcessId that was never filled
    // in.
    if (who.pid <= 0 || who.boot_id != boot_id()) return false;
    auto s = read_stat(who.pid);
    // A pid recorded with start 5000 and now found with start 9000 belongs to a later process, so
    // the recorded one has ended.
    return s && s->start_ticks == who.start_ticks && s->state != 'Z' && s->state != 'X';
}

WaitResult wait_for_end(const ProcessId &who, int64_t deadline_ms,
                        volatile std::sig_atomic_t *stop) {
    int pidfd = open_pidfd(who.pid);
    // Checked after the pidfd is taken: it then surely names this process.
    WaitResult result = WaitResult::kEnded;
    // The process is looked at before the flag and the clock, so one that has already ended gives
    // kEnded even when the deadline is past.
    while (still_runs(who)) {
        if (stop != nullptr && *stop) {
            result = WaitResult::kStopped;
            break;
        }
        int64_t left = deadline_ms - now_ms();
        if (left <= 0) {
            result = WaitResult::kTimedOut;
            break;
        }
        // Short slices let the stop flag be seen in time: with 450 ms left the waits are 200, 200
        // and 50. A pidfd wakes the poll as soon as the process ends; without one the sleeps are
        // 20 ms at most.
        int slice = static_cast<int>(std::min<int64_t>(left, 200));
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            (void)poll(&p, 1, slice);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(slice, 20)));
        }
    }
    if (pidfd >= 0) close(pidfd);
    return result;
}

bool end_run(const ProcessId &runner) {
    int pidfd = open_pidfd(runner.pid);
    if (!still_runs(runner)) {
        if (pidfd >= 0) close(pidfd);
        return true;
    }
    // Collected before the first signal, because once the runner has ended its children get
    // another parent and could no longer be found by it.
    std::vector<pid_t> groups = child_groups(runner.pid);
    for (int sig : {SIGTERM, SIGKILL}) {
        // A negative pid sends the signal to the whole process group.
        for (pid_t g : groups) kill(-g, sig);
        signal_process(runner, pidfd, sig);
        // Each signal gets up to two seconds, so a runner that resists both holds the caller for
        // about four.
        if (wait_for_end(runner, now_ms() + 2000, nullptr) == WaitResult::kEnded) break;
    }
    if (pidfd >= 0) close(pidfd);
    return !still_runs(runner);
}

void record_run(orva::Db &db, const std::string &node, const RecordedRun &run) {
    orva::Query(db,
                "INSERT OR REPLACE INTO method_runs(node, pid, start_ticks, boot_id, resource,"
                " method, started_ms, timeout) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
        .bind(1, node)
        .bind(2, int64_t{run.who.pid})
        .bind(3, static_cast<int64_t>(run.who.start_ticks))
        .bind(4, run.who.boot_id)
        .bind(5, run.resource)
        .bind(6, run.method)
        .bind(7, run.started_ms)
        .bind(8, run.timeout)
        .run();
}

// The row is found by node and pid alone, without the start time. Forgetting a run that has no row
// is no error.
void forget_run(orva::Db &db, const std::string &node, pid_t pid) {
    orva::Query(db, "DELETE FROM method_runs WHERE node = ?1 AND pid = ?2")
        .bind(1, node)
        .bind(2, int64_t{pid})
        .run();
}

std::vector<RecordedRun> recorded_runs(orva::Db &db, const std::string &node) {
    std::vector<RecordedRun> found;
    orva::Query q(db,
                  "SELECT pid, start_ticks, boot_id, resource, method, started_ms, timeout FROM"
                  " method_runs WHERE node = ?1 ORDER BY started_ms");
    q.bind(1, node);
    while (q.step()) {
        RecordedRun run;
        run.who.pid = static_cast<pid_t>(q.integer(0));
        // Reverses the cast made in record_run, so the value compares equal in still_runs.
        run.who.start_ticks = static_cast<uint64_t>(q.integer(1));
        run.who.boot_id = q.text(2);
        run.resource = q.text(3);
        run.method = q.text(4);
        run.started_ms = q.integer(5);
        run.timeout = q.integer(6);
        found.push_back(std::move(run));
    }
    return found;
}

}  // namespace orvad
