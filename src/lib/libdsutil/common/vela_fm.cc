// The fault monitor's decisions: the windowed probe history and its
// classification, the reactions after a probe and after a process exit, and
// the restart and failover requests they lead to.
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vela_internal.h"
#include "vela_platform.h"

namespace {

// Method command lines and their buffer.
constexpr std::size_t kCommandSize = 1024;

// The age of a record against a time, as an unsigned 32-bit difference: a
// record stamped after that time (the clock was set back) gets a huge age.
uint32_t age_of(const vela_probe_record *record, uint32_t now) {
    // The subtraction wraps modulo 2^32: a record stamped 30 seconds after now gets the age
    // 4294967266, not -30.
    return now - record->p_tstamp;
}

bool outside_window(uint32_t age, int interval) {
    // Both sides are widened to 64 bits so that a wrapped age stays a large positive number. The
    // bound is strict: with an interval of 300, age 300 stays and age 301 leaves.
    return static_cast<int64_t>(age) > static_cast<int64_t>(interval);
}

void free_chain(vela_probe_record *record) {
    while (record != nullptr) {
        // The link is read before its record is freed.
        vela_probe_record *older = record->p_next;
        std::free(record);
        record = older;
    }
}

// A zero-filled record stamped now, or null when out of memory.
vela_probe_record *create_record(float status) {
    // Zero filling leaves both links null, which insert_record relies on for a new head.
    auto *record = vela::alloc_record<vela_probe_record>();
    if (record == nullptr) return nullptr;
    record->p_tstamp = static_cast<uint32_t>(vela_fm_timesec());
    record->p_status = status;
    return record;
}

// Adds record as the newest, drops every record more than s_interval seconds
// older than it, and sums the failures of what stays into s_current.
void insert_record(vela_probe_summary *summary, vela_probe_record *record) {
    // Summed in a local, newest first: the same float sum as adding into
    // s_current, without a store and reload per record.
    float sum = 0.0f;
    const uint32_t now = record->p_tstamp;
    const int interval = summary->s_interval;
    for (vela_probe_record *r = summary->s_list; r != nullptr; r = r->p_next) {
        // The first record outside the window takes all older ones with it, untested. With records
        // at +0 and +60 and a new one at +30, the head at +60 gets a wrapped age, so the record at
        // +0 goes too although it is only 30 seconds old.
        if (outside_window(age_of(r, now), interval)) {
            vela_probe_record *newer = r->p_prev;
            // The tail is moved and the chain cut before anything is freed, so that neither
            // s_oldest nor a p_next still points into the freed part.
            summary->s_oldest = newer;
            if (newer != nullptr) {
                newer->p_next = nullptr;
            } else {
                summary->s_list = nullptr;
            }
            free_chain(r);
            break;
        }
        sum += r->p_status;
    }
    // The chain can be empty here because the cut above took all of it, or because the caller had
    // unlinked its only record for reuse.
    if (summary->s_list == nullptr) {
        summary->s_list = record;
        summary->s_oldest = record;
    } else {
        summary->s_list->p_prev = record;
        record->p_next = summary->s_list;
        summary->s_list = record;
    }
    // The sum is rebuilt on every insertion instead of being adjusted, so departed records need no
    // subtraction and rounding errors do not pile up.
    summary->s_current = sum + record->p_status;
}

// Takes the oldest record off the tail of the chain and clears its links.
vela_probe_record *unlink_oldest(vela_probe_summary *summary) {
    // The chain must not be empty: s_oldest is dereferenced unchecked. vela_fm_evaluate handles an
    // empty history before it gets here.
    vela_probe_record *oldest = summary->s_oldest;
    vela_probe_record *newer = oldest->p_prev;
    summary->s_oldest = newer;
    if (newer != nullptr) {
        newer->p_next = nullptr;
    } else {
        summary->s_list = nullptr;
    }
    // insert_record never writes the new head's p_prev, and sets p_next only when other records
    // remain, so stale links would survive into the chain.
    oldest->p_next = nullptr;
    oldest->p_prev = nullptr;
    return oldest;
}

void set_status(const vela_ptable *table, int status, const char *message) {
    // The resource goes before the group here, the reverse of the orva_control calls. Passing the
    // message through "%s" keeps percent signs in it from being read as conversions.
    vela_syslog_and_setstatus(table->r_name, table->rg_name, status, "%s", message);
}

// Closes the history and starts it afresh, so that the count of failures
// begins again from nothing.
void restart_history(vela_probe_summary **summary, const vela_ptable *table) {
    // Closing must come first, since vela_fm_init overwrites the pointer without freeing what it
    // held. The smoothed performance value is lost along with the records.
    vela_fm_close(summary);
    vela_fm_init(summary, table);
}

// Keeps a formatting error apart from an overlong command, because vela_svc_restart logs a
// different message for each.
enum class FormResult { kOk, kOutputError, kTooLong };

// Forms "RUNNER -t TIMEOUT DIR/PROGRAM -R RESOURCE -T TYPE -G GROUP".
FormResult form_method_command(const vela_ptable *table, int timeout, const char *program,
                               char (&buffer)[kCommandSize]) {
    // Each text field is quoted on its own, so a space or shell character in a name cannot split
    // the command or shift the options after it. The timeout is a number and needs no quoting.
    std::string runner = vela::shell_word(vela::platform_path(VELA_PATH_LIMITEXEC).c_str());
    const char *basedir = table->rt_props->RT_basedir;
    std::string method = std::string(basedir != nullptr ? basedir : "") + "/" +
                         std::string(program != nullptr ? program : "");
    std::string method_path = vela::shell_word(method.c_str());
    std::string resource = vela::shell_word(table->r_name);
    std::string type = vela::shell_word(table->rt_name);
    std::string group = vela::shell_word(table->rg_name);
    int length =
        std::snprintf(buffer, sizeof buffer, "%s -t %d %s -R %s -T %s -G %s", runner.c_str(),
                      timeout, method_path.c_str(), resource.c_str(), type.c_str(), group.c_str());
    if (length < 0) return FormResult::kOutputError;
    // snprintf returns the length the whole text needs, without its terminator, so 1023 characters
    // still fit and 1024 mean truncation. The array reference in the signature is what makes
    // sizeof give the full 1024 instead of a pointer's size.
    if (static_cast<std::size_t>(length) >= sizeof buffer) return FormResult::kTooLong;
    return FormResult::kOk;
}

}  // namespace

// ---------------------------------------------------------------------------
// Probe history.

extern "C" int vela_fm_timesec(void) {
    return static_cast<int>(vela::env()->now_seconds());
}

// The caller owns the new history and gives it back through vela_fm_close. Any earlier value of
// the variable is overwritten, and it stays null when memory runs out. Window and threshold are
// copied, so later changes to the table take effect only after another init.
extern "C" int vela_fm_init(vela_probe_summary **summary, const vela_ptable *table) {
    *summary = nullptr;
    auto *s = vela::alloc_record<vela_probe_summary>();
    if (s == nullptr) return ENOMEM;
    s->s_list = nullptr;
    s->s_oldest = nullptr;
    s->s_interval = table->r_props->sysdef->Retry_interval;
    // Held as float because probes may report partial failures, whose sum is compared with it.
    s->s_theresold = static_cast<float>(table->r_props->sysdef->Retry_count);
    s->s_current = 0.0f;
    s->s_perf = 0.0f;
    *summary = s;
    return 0;
}

// Resetting the caller's pointer makes a second close harmless.
extern "C" int vela_fm_close(vela_probe_summary **summary) {
    if (summary == nullptr || *summary == nullptr) return 0;
    free_chain((*summary)->s_list);
    std::free(*summary);
    *summary = nullptr;
    return 0;
}

// Records one probe and classifies the window that results. Running out of memory returns before
// the history is touched, so the caller may go on using it.
extern "C" int vela_fm_evaluate(vela_probe_summary *summary, float status, float perf) {
    const double failure = status;
    if (summary->s_list == nullptr) {
        // The first probe: it starts the history and counts in s_current
        // from the next evaluation on.  The threshold is not consulted.
        vela_probe_record *record = create_record(status);
        if (record == nullptr) return VELA_FM_NOMEM;
        summary->s_list = record;
        summary->s_oldest = record;
        // The first value is taken unsmoothed, even from a failed probe, as the base for later
        // averages.
        summary->s_perf = perf;
        // A partial first failure is healthy: 0.7 passes here, and a following 0.2 brings the sum
        // to 0.9, still below 1.
        return failure >= 1.0 ? VELA_FM_RESTART : VELA_FM_HEALTHY;
    }

    // The oldest record is reused once it has left the window, so that a
    // full window costs no allocation.
    vela_probe_record *record;
    uint32_t now = static_cast<uint32_t>(vela_fm_timesec());
    if (outside_window(age_of(summary->s_oldest, now), summary->s_interval)) {
        // Only one record is reused; insert_record frees the others that have aged out as well.
        record = unlink_oldest(summary);
    } else {
        record = create_record(status);
        if (record == nullptr) return VELA_FM_NOMEM;
    }
    record->p_status = status;
    // A reused record still carries its old stamp. It must be renewed before insertion, because
    // insert_record measures every age against it.
    record->p_tstamp = static_cast<uint32_t>(vela_fm_timesec());
    insert_record(summary, record);

    // The old average weighs seven eighths: 10 followed by 2 gives (70 + 2) / 8 = 9. Failed probes
    // leave it alone, and an average of 0 stays 0.
    if (failure == 0.0 && static_cast<double>(summary->s_perf) > 0.0) {
        summary->s_perf = static_cast<float>(
            (static_cast<double>(summary->s_perf) * 7.0 + static_cast<double>(perf)) * 0.125);
    }
    // A success is healthy whatever the window still holds: after two full failures that reached
    // the threshold, the next 0.0 returns here. The old failures remain in the sum for the next
    // failing probe.
    if (failure == 0.0) return VELA_FM_HEALTHY;
    const double sum = summary->s_current;
    // The threshold is tested before the restart limit. With a Retry_count of 1, a success
    // followed by a failure sums to 1.0 and must give failover, not restart.
    if (sum >= static_cast<double>(summary->s_theresold)) return VELA_FM_FAILOVER;
    // Partial failures add up: 0.5 and 0.5 reach 1.0 and ask for a restart when the threshold is
    // 3.
    if (sum >= 1.0) return VELA_FM_RESTART;
    return VELA_FM_HEALTHY;
}

extern "C" float vela_fm_perf(const vela_probe_summary *summary) {
    return summary->s_perf;
}

extern "C" void vela_fm_print_probe_record(const vela_probe_record *record, int level) {
    if (record == nullptr) {
        vela_syslog_debug(level, "\tProbe Record is NULL\n");
        return;
    }
    // Variadic arguments are not converted to match the format, so %p and %u get their exact types
    // by cast.
    vela_syslog_debug(
        level, "\tp=<%p>\tp_prev=<%p>\tp_next=<%p>\tp_tstamp=<%u>\tp_status=<%1.1f>\n",
        static_cast<const void *>(record), static_cast<const void *>(record->p_prev),
        static_cast<const void *>(record->p_next), static_cast<unsigned>(record->p_tstamp),
        static_cast<double>(record->p_status));
}

extern "C" void vela_fm_print_probe_summary(const vela_probe_summary *summary, int level) {
    if (summary == nullptr) {
        vela_syslog_debug(level, "Probe Summary is NULL\n");
        return;
    }
    // Nothing below would pass the gate: spare the walk.
    if (level > vela_syslog_debuglevel) return;
    vela_syslog_debug(level, "Printing Probe Summary for <%p>\n",
                      static_cast<const void *>(summary));
    vela_syslog_debug(level, "s_list <%p>:\n", static_cast<const void *>(summary->s_list));
    for (const vela_probe_record *r = summary->s_list; r != nullptr; r = r->p_next) {
        vela_fm_print_probe_record(r, level);
    }
    vela_syslog_debug(level, "s_oldest <%p>\n", static_cast<const void *>(summary->s_oldest));
    vela_syslog_debug(level, "s_interval <%d>\n", summary->s_interval);
    vela_syslog_debug(level, "s_theresold <%2.2f>\n", static_cast<double>(summary->s_theresold));
    vela_syslog_debug(level, "s_current <%2.2f>\n", static_cast<double>(summary->s_current));
    vela_syslog_debug(level, "s_perf <%5.2f>\n", static_cast<double>(summary->s_perf));
}

// ---------------------------------------------------------------------------
// Reactions.

extern "C" int vela_fm_act_after_probe(vela_probe_summary **summary, float status, float perf,
                                       vela_ptable *table, int *current) {
    // The order matters: summary is tested before it is dereferenced.
    if (table == nullptr || current == nullptr || summary == nullptr || *summary == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Cannot set status for resource: Null value passed");
        return 6;
    }
    // A failing probe counts only while the cluster would let the resource
    // be restarted; otherwise it is dropped unrecorded.
    if (static_cast<double>(status) != 0.0 &&
        orva_control("CHECK_RESTART", table->rg_name, table->r_name) != 0) {
        return 1;
    }

    int result;
    // The outcome picks both the status to publish and the action. The status is set only when it
    // differs from *current, so repeated probes with the same outcome do not publish it again.
    switch (vela_fm_evaluate(*summary, status, perf)) {
        case VELA_FM_HEALTHY:
            if (*current != ORVA_STATUS_ONLINE) {
                *current = ORVA_STATUS_ONLINE;
                set_status(table, ORVA_STATUS_ONLINE, "Service is online.");
            }
            result = 1;
            break;
        case VELA_FM_RESTART:
            if (*current != ORVA_STATUS_DEGRADED) {
                *current = ORVA_STATUS_DEGRADED;
                set_status(table, ORVA_STATUS_DEGRADED, "Service is degraded.");
            }
            // The history is kept after a restart, successful or not, so further failures in the
            // window still add up to a failover.
            if (vela_svc_restart(table) == 0) {
                result = 2;
            } else {
                vela_syslog(LOG_ERR, "Failed to restart the service.");
                result = 3;
            }
            break;
        case VELA_FM_FAILOVER:
            if (*current != ORVA_STATUS_FAULTED) {
                *current = ORVA_STATUS_FAULTED;
                set_status(table, ORVA_STATUS_FAULTED, "Service has failed.");
            }
            if (vela_orva_failover(table) != 0) {
                vela_syslog(LOG_ERR, "Failover attempt has failed.");
                // Without a fresh history, the old failures would make the next failing probe ask
                // for failover again at once. Starting over, a full failure counts as a first
                // probe and leads to a restart.
                restart_history(summary, table);
                result = 5;
            } else {
                vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                            "Failover succeeded. Should never get here");
                // Reached when the request was accepted and control still came back; 4 keeps this
                // apart from the refused request, 5.
                result = 4;
            }
            break;
        default:
            // Running out of memory in the evaluation ends here, with the same 6 as a null
            // argument and no status change.
            result = 6;
            break;
    }
    vela_syslog_debug(9, "Returning <%d> from evaluate after probe\n", result);
    return result;
}

extern "C" int vela_fm_act_after_pmfaction(vela_probe_summary **summary, float status, float perf,
                                           vela_ptable *table, int *current) {
    if (table == nullptr || current == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "NULL property table or Null status value passed.");
        return 0;
    }
    // The daemon is known to be down, so the fault is published before the history is consulted
    // and whatever *current held. A later healthy probe then sees a difference and publishes
    // online again.
    set_status(table, ORVA_STATUS_FAULTED, "Service daemon not running.");
    *current = ORVA_STATUS_FAULTED;

    int result = 0;
    if (summary == nullptr || *summary == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.", "NULL value passed for handle");
    } else if (vela_fm_evaluate(*summary, status, perf) == VELA_FM_FAILOVER) {
        if (vela_orva_failover(table) != 0) {
            vela_syslog(LOG_ERR, "Failover attempt failed.");
            restart_history(summary, table);
        } else {
            vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                        "Failover succeeded. Should never get here");
            result = 1;
        }
    }
    vela_syslog_debug(9, "Returning <%d> from evaluate after pmf action\n", result);
    return result;
}

// ---------------------------------------------------------------------------
// Restart and failover.

extern "C" int vela_svc_restart(const vela_ptable *table) {
    if (table == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Cannot restart service: NULL property table passed");
        return -1;
    }
    // A table without a resource name still names one in the trace.
    const char *resource = table->r_name != nullptr ? table->r_name : "";
    vela_syslog_debug(9, "Restarting resource <%s>\n", resource);
    const vela_r_sysdef_props *sysdef = table->r_props->sysdef;
    char command[kCommandSize];

    switch (form_method_command(table, sysdef->STOP_TIMEOUT, table->rt_props->STOP, command)) {
        case FormResult::kOutputError:
            vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                        "Cannot restart the service. Failed to form stop command: Output error "
                        "encountered");
            return -1;
        case FormResult::kTooLong:
            vela_syslog(LOG_ERR, "Resource group name or resource name is too long.");
            return -1;
        case FormResult::kOk:
            break;
    }
    vela_syslog_debug(9, "Calling stop method: %s\n", command);
    int status = vela::env()->run_shell(command);
    if (status == -1) {
        // errno is saved before the logging call, which may change it.
        int error = errno;
        vela_syslog(LOG_ERR, "Cannot Execute %s: %s.", command, std::strerror(error));
        return -1;
    }
    if (status != 0) {
        // run_shell returns a wait status, not a plain exit code, hence the conversion for the
        // message.
        vela_syslog(LOG_ERR, "Stop method failed. Error: %d.", vela::exit_code(status));
        return -1;
    }

    // The same buffer is used again; the stop command is no longer needed.
    switch (form_method_command(table, sysdef->START_TIMEOUT, table->rt_props->START, command)) {
        case FormResult::kOutputError:
            vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                        "Cannot restart the service. Failed to form start command: Output error "
                        "encountered");
            return -1;
        case FormResult::kTooLong:
            vela_syslog(LOG_ERR, "Resource group name or resource name is too long.");
            return -1;
        case FormResult::kOk:
            break;
    }
    vela_syslog_debug(9, "Calling start method: %s\n", command);
    status = vela::env()->run_shell(command);
    if (status == -1) {
        int error = errno;
        vela_syslog(LOG_ERR, "Cannot execute %s: %s.", command, std::strerror(error));
        return -1;
    }
    if (status != 0) {
        vela_syslog(LOG_ERR, "Start method failed. Error: %d.", vela::exit_code(status));
        return -1;
    }
    vela_syslog_debug(9, "Successfully restarted resource <%s>\n", resource);
    return 0;
}

namespace {

// Whether table names the group and the resource of a request to the
// manager; logs the missing piece.  action ("restart", "failover") names the
// request in the messages.
bool names_its_resource(const vela_ptable *table, const char *action) {
    if (table == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: NULL property table passed to orva-api %s.", action);
        return false;
    }
    // The group is checked first, so when both names are null only the group is reported.
    const char *missing = table->rg_name == nullptr  ? "resource group name"
                          : table->r_name == nullptr ? "resource name"
                                                     : nullptr;
    if (missing == nullptr) return true;
    vela_syslog(LOG_ERR, "INTERNAL ERROR: Unable to %s the service: %s is NULL .", action, missing);
    return false;
}

}  // namespace

// Leaves the restart to the manager, whereas vela_svc_restart runs the stop and start methods
// itself.
extern "C" int vela_orva_restart(const vela_ptable *table) {
    if (!names_its_resource(table, "restart")) return -1;
    vela_syslog(LOG_INFO, "Issuing a restart request.");
    int code = orva_control("RESTART", table->rg_name, table->r_name);
    if (code != 0) {
        vela_syslog(LOG_ERR, "Failed to restart the service: %s.", vela_error_string(code));
        return -1;
    }
    return 0;
}

extern "C" int vela_orva_failover(const vela_ptable *table) {
    vela_syslog(LOG_ERR, "Issuing failover request.");
    if (!names_its_resource(table, "failover")) return -1;
    // A mode of 0 returns -1 without asking the manager. Both reaction functions treat that like a
    // refused request and start the history afresh.
    if (table->r_props->sysdef->Failover_mode == 0) {
        vela_syslog(LOG_INFO, "Can't perform failover: Failover mode set to NONE.");
        return -1;
    }
    int code = orva_control("GIVEOVER", table->rg_name, table->r_name);
    if (code != 0) {
        vela_syslog(LOG_ERR, "Failover attempt failed: %s.", vela_error_string(code));
        return -1;
    }
    return 0;
}
