// Process-monitor tags: how a tag names a resource's process tree, and how
// the action program takes the group and resource back out of one.
//
// The process monitor commands: each operation forms one command line for
// the process monitor's administration command, runs it through the shell
// and reads its exit code.  Every field of a line that carries one value (a
// tag, a path, a name) goes in as one shell word, so that no name of a
// group, resource or directory can change what the shell runs; the caller's
// own command is a command line of its own and goes in as given.  No state
// is kept here: the process monitor holds the tags.
#include <signal.h>
#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "vela_internal.h"
#include "vela_platform.h"

extern "C" const char *const vela_pmf_tag_suffix[4] = {".svc", ".mon", "", ".svc"};

namespace {

// One parsed tag: its copy with the commas after the names cut, and where
// the names start in it (null when missing).
struct ParsedTag {
    std::string copy;
    char *group = nullptr;
    char *resource = nullptr;
};

// Every distinct tag is parsed once and kept for the life of the process,
// so that the names handed out stay valid and parsing the same tag again
// costs no memory: the memory is bounded by the distinct tags seen.  The
// nodes of an unordered_map never move, nor do the strings they hold.
const ParsedTag &parsed(const char *tag) {
    static std::unordered_map<std::string, ParsedTag> tags;
    auto [it, added] = tags.try_emplace(tag);
    ParsedTag &entry = it->second;
    if (added) {
        entry.copy = tag;
        char *state = nullptr;
        entry.group = strtok_r(entry.copy.data(), ",", &state);
        if (entry.group != nullptr) entry.resource = strtok_r(nullptr, ",", &state);
    }
    return entry;
}

}  // namespace

extern "C" int vela_pmf_parse_tag(const char *tag, char **group, char **resource) {
    if (group != nullptr) *group = nullptr;
    if (resource != nullptr) *resource = nullptr;
    if (tag == nullptr || group == nullptr || resource == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Failed to parse the tag: NULL argument passed");
        return -1;
    }
    const ParsedTag &entry = parsed(tag);
    if (entry.group == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: Invalid tag %s: Resource group name is Null.", tag);
        return -1;
    }
    *group = entry.group;
    if (entry.resource == nullptr) {
        // The copy ends after the group name.
        vela_syslog(LOG_ERR, "INTERNAL ERROR: Invalid tag %s: Resource name is Null.",
                    entry.copy.c_str());
        return -1;
    }
    *resource = entry.resource;
    return 0;
}

namespace {

// Process monitor command lines are formed in a buffer of this size; a line
// that does not fit with its terminator is never run.
constexpr int kLineSize = 2048;
constexpr int kTagSize = 1024;

constexpr const char kTooLong[] = "Resource group name or resource name is too long.";

// The result of forming a command line.
enum class Formed { kOk, kOutputError, kTooLong };

Formed format_line(char (&line)[kLineSize], const char *format, ...) VELA_PRINTF(2, 3);

Formed format_line(char (&line)[kLineSize], const char *format, ...) {
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0) return Formed::kOutputError;
    if (length > kLineSize - 1) return Formed::kTooLong;
    return Formed::kOk;
}

// Logs why a line could not be formed (output_error names the operation's
// formatting failure); true when the line is ready to run.
bool line_ready(Formed formed, const char *output_error) {
    switch (formed) {
        case Formed::kOutputError:
            vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.", output_error);
            return false;
        case Formed::kTooLong:
            vela_syslog(LOG_ERR, "%s", kTooLong);
            return false;
        case Formed::kOk:
            break;
    }
    return true;
}

bool is_service(int type) {
    return type == VELA_PMF_SERVICE || type == VELA_PMF_SERVICE_LEVEL1;
}

// The process monitor command as the first word of a line.
std::string tendctl_word() {
    return vela::shell_word(vela::platform_path(VELA_PATH_TENDCTL).c_str());
}

// Runs a line through the shell.  Returns its exit code, or -1 after logging
// when the shell cannot be run.
int run_line(const char *line) {
    int status = vela::env()->run_shell(line);
    if (status == -1) {
        vela_syslog(LOG_ERR, "Cannot execute %s: %s.", line, std::strerror(errno));
        return -1;
    }
    return vela::exit_code(status);
}

// A percentage of a time limit in whole seconds, truncating; computed in 64
// bits so that a large limit cannot overflow.
int share_of(int timeout, int percent) {
    return static_cast<int>(static_cast<long long>(timeout) * percent / 100);
}

}  // namespace

extern "C" int vela_pmf_get_tag_name(int type, const vela_ptable *table, int instance, int size,
                                     char *buffer) {
    if (table == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Cannot create the tag: NULL property table passed ");
        return -1;
    }
    if (buffer == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.", "Cannot create the tag: NULL buffer passed");
        return -1;
    }
    if (type < VELA_PMF_SERVICE || type > VELA_PMF_SERVICE_LEVEL1) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.", "Cannot create the tag: Invalid type passed");
        return -1;
    }
    // A table without names cannot be formatted into a tag.
    if (table->rg_name == nullptr || table->r_name == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Failed to create tag: Output error encountered");
        return -1;
    }
    // A buffer of no room (or a negative size) holds no tag at all.
    size_t capacity = size > 0 ? static_cast<size_t>(size) : 0;
    int length = std::snprintf(buffer, capacity, "%s%c%s%c%d%s", table->rg_name, ',', table->r_name,
                               ',', instance, vela_pmf_tag_suffix[type]);
    if (length < 0) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Failed to create tag: Output error encountered");
        return -1;
    }
    if (length >= size) {
        vela_syslog(LOG_ERR, "%s", kTooLong);
        return -1;
    }
    return 0;
}

extern "C" int vela_pmf_get_tag_status(int type, const vela_ptable *table, int instance) {
    if (table == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Cannot retrieve the process monitor facility tag status: NULL property "
                    "table passed");
        return VELA_PMF_STATUS_ERROR;
    }
    char tag[kTagSize];
    if (vela_pmf_get_tag_name(type, table, instance, sizeof tag, tag) != 0) {
        vela_syslog(LOG_ERR, "Failed to retrieve process monitor facility tag.");
        return VELA_PMF_STATUS_ERROR;
    }
    char line[kLineSize];
    if (!line_ready(
            format_line(line, "%s -q %s", tendctl_word().c_str(), vela::shell_word(tag).c_str()),
            "Cannot retrieve the status of the process monitor facility tag. Unable "
            "to form command: Output error encountered"))
        return VELA_PMF_STATUS_ERROR;
    vela_syslog_debug(9, "Checking status of tag under pmf: %s\n", line);
    int code = run_line(line);
    if (code == -1) return -1;
    int status = code == 0 ? VELA_PMF_RUNNING : VELA_PMF_NOT_RUNNING;
    vela_syslog_debug(9, "The pmf tag status is <%d>. pmf returned <%d>", status, code);
    return status;
}

extern "C" int vela_pmf_start(int type, const vela_ptable *table, int instance,
                              const char *command) {
    if (table == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Unable to start the service: NULL property table passed");
        return -1;
    }
    if (command == nullptr && type != VELA_PMF_MONITOR) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Unable to start the service: NULL command string passed");
        return -1;
    }
    if (vela_pmf_get_tag_status(type, table, instance) == VELA_PMF_RUNNING) {
        vela_syslog(
            LOG_ERR, "%s",
            is_service(type) ? "Resource is already online." : "Fault monitor is already running.");
        return -1;
    }
    char tag[kTagSize];
    if (vela_pmf_get_tag_name(type, table, instance, sizeof tag, tag) != 0) {
        vela_syslog(LOG_ERR, "Failed to retrieve the process monitor facility tag.");
        return -1;
    }
    const vela_rt_props *rt = table->rt_props;
    const char *basedir = rt != nullptr ? rt->RT_basedir : nullptr;
    const char *svc_name = rt != nullptr ? rt->svc_name : nullptr;
    int retry_count = VELA_EXTPROP_NOT_SET;
    int retry_interval = VELA_EXTPROP_NOT_SET;
    if (table->r_props != nullptr && table->r_props->extprops != nullptr) {
        retry_count = table->r_props->extprops->Monitor_retry_count;
        retry_interval = table->r_props->extprops->Monitor_retry_interval;
    }
    if (type == VELA_PMF_MONITOR &&
        (retry_count == VELA_EXTPROP_NOT_SET || retry_interval == VELA_EXTPROP_NOT_SET)) {
        vela_syslog(LOG_ERR, "Monitor_retry_count or Monitor_retry_interval is not set.");
        return -1;
    }

    const std::string tendctl = tendctl_word();
    const std::string tag_word = vela::shell_word(tag);
    // The program paths that the line names are formed first and go in as
    // one word each.  A missing part of the table leaves a line that cannot
    // be formed.
    bool needs_program = is_service(type) || (type == VELA_PMF_MONITOR && command == nullptr);
    bool missing = needs_program && (basedir == nullptr || svc_name == nullptr);
    if (type == VELA_PMF_MONITOR && command == nullptr &&
        (table->r_name == nullptr || table->rt_name == nullptr || table->rg_name == nullptr)) {
        missing = true;
    }
    // The programs are files of RT_basedir: a service name (from the type
    // name) holding a slash would name one elsewhere.
    if (needs_program && svc_name != nullptr && std::strchr(svc_name, '/') != nullptr) {
        vela_syslog(LOG_ERR, "Resource type name <%s> names no program of RT_basedir.",
                    table->rt_name != nullptr ? table->rt_name : "");
        return -1;
    }
    char line[kLineSize];
    Formed formed = Formed::kOutputError;
    if (!missing) {
        switch (type) {
            case VELA_PMF_SERVICE:
            case VELA_PMF_SERVICE_LEVEL1: {
                std::string action = std::string(basedir) + "/" + svc_name + "_pmf_action";
                formed = format_line(
                    line, type == VELA_PMF_SERVICE ? "%s -c %s -a %s %s" : "%s -c %s -C 1 -a %s %s",
                    tendctl.c_str(), tag_word.c_str(), vela::shell_word(action.c_str()).c_str(),
                    command);
                break;
            }
            case VELA_PMF_MONITOR:
                if (command != nullptr) {
                    formed = format_line(line, "%s -c %s -n %d -t %d -C 0 %s", tendctl.c_str(),
                                         tag_word.c_str(), retry_count, retry_interval, command);
                } else {
                    std::string probe = std::string(basedir) + "/" + svc_name + "_probe";
                    formed = format_line(line, "%s -c %s -n %d -t %d -C 0 %s -R %s -T %s -G %s",
                                         tendctl.c_str(), tag_word.c_str(), retry_count,
                                         retry_interval, vela::shell_word(probe.c_str()).c_str(),
                                         vela::shell_word(table->r_name).c_str(),
                                         vela::shell_word(table->rt_name).c_str(),
                                         vela::shell_word(table->rg_name).c_str());
                }
                break;
            default:  // VELA_PMF_PLAIN: the tag was built, so the type is valid.
                formed =
                    format_line(line, "%s -c %s %s", tendctl.c_str(), tag_word.c_str(), command);
                break;
        }
    }
    if (!line_ready(formed, "Failed to form start command: Output error encountered")) return -1;
    vela_syslog_debug(1, "Starting command under pmf: %s\n", line);
    return run_line(line);
}

extern "C" int vela_pmf_stop(int type, const vela_ptable *table, int instance, int signal,
                             int timeout) {
    if (table == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Can't stop the service: NULL property table passed");
        return -1;
    }
    // A failed query lets the stop go on: the tree may be there.
    if (vela_pmf_get_tag_status(type, table, instance) == VELA_PMF_NOT_RUNNING) {
        vela_syslog_debug(1,
                          is_service(type) ? "Resource <%s> is not running\n"
                                           : "Fault monitor of resource <%s> is not running\n",
                          table->r_name != nullptr ? table->r_name : "");
        return 0;
    }
    char tag[kTagSize];
    if (vela_pmf_get_tag_name(type, table, instance, sizeof tag, tag) != 0) {
        vela_syslog(LOG_ERR, "Failed to retrieve the process monitor facility tag.");
        return -1;
    }
    const std::string tendctl = tendctl_word();
    const std::string tag_word = vela::shell_word(tag);

    // A stopped tree cannot act on the signal that ends it: let it go on
    // first.  This step's outcome is of no consequence.
    char line[kLineSize];
    if (format_line(line, "%s -k %s %d", tendctl.c_str(), tag_word.c_str(), SIGCONT) ==
        Formed::kOk) {
        (void)vela::env()->run_shell(line);
    }

    char stop[kLineSize];
    Formed formed = signal == -1 ? format_line(stop, "%s -s %s", tendctl.c_str(), tag_word.c_str())
                                 : format_line(stop, "%s -s %s -w %d %d", tendctl.c_str(),
                                               tag_word.c_str(), share_of(timeout, 80), signal);
    if (!line_ready(formed, "Failed to form stop command: Output error encountered")) return -1;
    if (signal == -1) {
        vela_syslog_debug(1, "Stopping monitoring command under pmf: %s\n", stop);
        return run_line(stop);
    }
    vela_syslog_debug(1, "Stopping command under pmf: %s\n", stop);
    // The exit code is not used (the status query tells), but a stop that
    // never ran is a failure.
    if (run_line(stop) == -1) return -1;
    if (vela_pmf_get_tag_status(type, table, instance) == VELA_PMF_NOT_RUNNING) return 0;

    vela_syslog(LOG_INFO, "Failed to stop the process with : %s. Retry with SIGKILL.", stop);
    if (!line_ready(format_line(line, "%s -s %s -w %d %d", tendctl.c_str(), tag_word.c_str(),
                                share_of(timeout, 15), SIGKILL),
                    "Failed to form stop command with SIGKILL: Output error encountered"))
        return -1;
    if (run_line(line) == -1) return -1;
    return vela_pmf_get_tag_status(type, table, instance) == VELA_PMF_NOT_RUNNING ? 0 : -1;
}

extern "C" int vela_pmf_signal(int type, const vela_ptable *table, int instance, int signal,
                               int timeout) {
    if (table == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Failed to send signal to process: NULL property table passed.");
        return -1;
    }
    char tag[kTagSize];
    if (vela_pmf_get_tag_name(type, table, instance, sizeof tag, tag) != 0) {
        vela_syslog(LOG_ERR, "Failed to retrieve process monitor facility tag.");
        return -1;
    }
    char line[kLineSize];
    if (!line_ready(format_line(line, "%s -k %s -w %d %d", tendctl_word().c_str(),
                                vela::shell_word(tag).c_str(), timeout, signal),
                    "Failed to send signal to process. Unable to form command: Output error "
                    "encountered."))
        return -1;
    vela_syslog_debug(9, "Signaling command under pmf: %s\n", line);
    return run_line(line);
}
