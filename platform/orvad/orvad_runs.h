// Method runs that outlive their manager.  The manager records every timed
// runner it starts by its pid, the process's start time and the boot it
// belongs to, so that a manager started after a crash tells a run of its
// predecessor that still goes on from a process that has since taken the
// pid, waits for it, and ends it once its time-out is past.
#ifndef ORVAD_RUNS_H
#define ORVAD_RUNS_H

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orva_db.h"

namespace orvad {

// One process, told apart from any later one with the same pid.
struct ProcessId {
    pid_t pid = 0;
    uint64_t start_ticks = 0;  // clock ticks from boot to its start (/proc/PID/stat)
    std::string boot_id;       // /proc/sys/kernel/random/boot_id
};

// The identity of a process that runs now; none when there is no such pid.
std::optional<ProcessId> identify(pid_t pid);

// Whether the recorded process still runs (a zombie counts as ended).
bool still_runs(const ProcessId &who);

enum class WaitResult { kEnded, kTimedOut, kStopped };

// Waits until the process ends, until deadline_ms (milliseconds since the
// epoch) passes, or until *stop is set.
WaitResult wait_for_end(const ProcessId &who, int64_t deadline_ms,
                        volatile std::sig_atomic_t *stop);

// Ends a timed runner that outlived its limit as the runner itself ends its
// program on a time-out: SIGTERM to the program's process group and the
// runner, SIGKILL to both when they have not ended two seconds later.
// Returns whether the runner is gone.
bool end_run(const ProcessId &runner);

// A run as the store's method_runs table holds it, from its start to its end.
struct RecordedRun {
    ProcessId who;  // the timed runner
    std::string resource, method;
    int64_t started_ms = 0;  // milliseconds since the epoch
    int64_t timeout = 0;     // the method's, in seconds
};

// Inside the caller's write transaction.
void record_run(orva::Db &db, const std::string &node, const RecordedRun &run);
void forget_run(orva::Db &db, const std::string &node, pid_t pid);
// The node's recorded runs, oldest first.
std::vector<RecordedRun> recorded_runs(orva::Db &db, const std::string &node);

}  // namespace orvad

#endif  // ORVAD_RUNS_H
