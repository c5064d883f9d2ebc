// The OCF resource agent of the web server: Pacemaker runs it as
// ocf:vela:apache with an action and the resource's parameters in
// OCF_RESKEY_*; it drives the same method programs the resource group
// manager runs, each under its method's time limit.
//
//   apache meta-data | validate-all | start | stop | monitor | reload | usage
//
// Exit codes are the OCF ones: 0 success, 1 generic error, 2 bad arguments,
// 3 unimplemented action, 5 not installed, 6 not configured, 7 not running.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "markup.h"
#include "orva.h"
#include "orva_db.h"
#include "pcmk_cib.h"
#include "pcmk_types.h"
#include "vela_platform.h"

namespace {

#include "ocf_type.inc"

enum {
    OCF_SUCCESS = 0,
    OCF_ERR_GENERIC = 1,
    OCF_ERR_ARGS = 2,
    OCF_ERR_UNIMPLEMENTED = 3,
    OCF_ERR_INSTALLED = 5,
    OCF_ERR_CONFIGURED = 6,
    OCF_NOT_RUNNING = 7
};

const char kUsage[] =
    "usage: apache {meta-data|validate-all|start|stop|monitor|reload|usage}\n"
    "The resource is OCF_RESOURCE_INSTANCE; its parameters come from the cluster\n"
    "configuration, or from OCF_RESKEY_* when the cluster does not hold it.\n";

// Probe settings the update method applies to a running resource; a change
// of any other parameter needs a restart (marked unique for the engine).
bool reloadable(const std::string &name) {
    if (name.rfind("Probe_", 0) == 0) return true;
    for (const char *p :
         {"Retry_count", "Retry_interval", "Thorough_probe_interval", "Cheap_probe_interval",
          "Monitor_retry_count", "Monitor_retry_interval", "Probe_timeout", "Failover_mode"}) {
        if (name == p) return true;
    }
    return false;
}

// System properties that the engine has its own form for: timeouts are the
// actions' timeouts; dependencies, switches and descriptions are
// constraints, target-role and the resource's description.
bool engine_owned(const std::string &name) {
    if (name.size() > 8 && name.compare(name.size() - 8, 8, "_TIMEOUT") == 0) return true;
    for (const char *p : {"On_off_switch", "Monitored_switch", "Resource_dependencies",
                          "Resource_dependencies_weak", "Resource_dependencies_restart",
                          "Resource_dependencies_offline_restart", "R_description"}) {
        if (name == p) return true;
    }
    return false;
}

const vela_pcmk::Stored *type_prop(const vela_pcmk::TypeDef &type, const char *name) {
    auto found = type.props.find(name);
    return found != type.props.end() ? &found->second : nullptr;
}

int default_timeout(const vela_pcmk::TypeDef &type, const char *name) {
    for (const orva::PropDef &pdef : type.system) {
        if (pdef.name == name && pdef.default_value) return std::atoi(pdef.default_value->c_str());
    }
    return 0;
}

void print_parameter(const orva::PropDef &pdef, bool extension) {
    const char *content = "string";
    if (pdef.kind == orva::K_INT) content = "integer";
    if (pdef.kind == orva::K_BOOLEAN) content = "boolean";
    std::string desc = std::string(extension ? "Extension" : "System-defined") + " property " +
                       pdef.name + " of the resource type";
    if (pdef.kind == orva::K_STRARRAY) desc += "; a comma-separated list";
    if (pdef.minimum && pdef.maximum) {
        desc += "; from " + std::to_string(*pdef.minimum) + " to " + std::to_string(*pdef.maximum);
    } else if (pdef.minimum) {
        desc += "; at least " + std::to_string(*pdef.minimum);
    } else if (pdef.maximum) {
        desc += "; at most " + std::to_string(*pdef.maximum);
    }
    if (!pdef.words.empty() || !pdef.choices.empty()) {
        desc += "; one of";
        for (const orva::Word &w : pdef.words) desc += std::string(" ") + w.word;
        for (const std::string &c : pdef.choices) desc += " " + c;
    }
    desc += reloadable(pdef.name) ? "; applied by a reload" : "; a change restarts the server";
    std::printf("<parameter name=\"%s\" unique=\"%d\" required=\"%d\">\n", pdef.name.c_str(),
                reloadable(pdef.name) ? 0 : 1, pdef.has_default ? 0 : 1);
    std::printf("<longdesc lang=\"en\">%s.</longdesc>\n", markup_escape(desc).c_str());
    std::printf("<shortdesc lang=\"en\">%s</shortdesc>\n", markup_escape(pdef.name).c_str());
    if (pdef.has_default && pdef.default_value) {
        std::printf("<content type=\"%s\" default=\"%s\"/>\n", content,
                    markup_escape(orva::show_value(pdef, pdef.default_value)).c_str());
    } else {
        std::printf("<content type=\"%s\"/>\n", content);
    }
    std::printf("</parameter>\n");
}

int meta_data() {
    vela_pcmk::TypeDef type;
    try {
        type = vela_pcmk::parse_type(kTypeFile);
    } catch (const orva::Error &e) {
        std::fprintf(stderr, "apache: the built-in type is not valid: %s\n", e.message.c_str());
        return OCF_ERR_GENERIC;
    }
    const vela_pcmk::Stored *desc = type_prop(type, "RT_description");
    const vela_pcmk::Stored *version = type_prop(type, "RT_version");
    std::printf("<?xml version=\"1.0\"?>\n<!DOCTYPE resource-agent SYSTEM \"ra-api-1.dtd\">\n");
    std::printf("<resource-agent name=\"apache\" version=\"%s\">\n",
                markup_escape(version && version->value ? *version->value : "1").c_str());
    std::printf("<version>1.0</version>\n");
    std::string text = desc && desc->value ? *desc->value : type.name;
    std::printf(
        "<longdesc lang=\"en\">%s (resource type %s): the server under the local process "
        "monitor, with its fault monitor.</longdesc>\n",
        markup_escape(text).c_str(), markup_escape(type.name).c_str());
    std::printf("<shortdesc lang=\"en\">%s</shortdesc>\n<parameters>\n",
                markup_escape(text).c_str());
    for (const orva::PropDef &pdef : type.system) {
        if (!engine_owned(pdef.name)) print_parameter(pdef, false);
    }
    for (const orva::PropDef &pdef : type.extension) print_parameter(pdef, true);
    std::printf("</parameters>\n<actions>\n");
    int start =
        default_timeout(type, "START_TIMEOUT") + default_timeout(type, "MONITOR_START_TIMEOUT");
    int stop =
        default_timeout(type, "STOP_TIMEOUT") + default_timeout(type, "MONITOR_STOP_TIMEOUT");
    int interval = default_timeout(type, "Thorough_probe_interval");
    std::printf("<action name=\"start\" timeout=\"%ds\"/>\n", start);
    std::printf("<action name=\"stop\" timeout=\"%ds\"/>\n", stop);
    std::printf("<action name=\"monitor\" timeout=\"20s\" interval=\"%ds\" depth=\"0\"/>\n",
                interval > 0 ? interval : 60);
    std::printf("<action name=\"reload\" timeout=\"%ds\"/>\n",
                default_timeout(type, "UPDATE_TIMEOUT") +
                    default_timeout(type, "MONITOR_STOP_TIMEOUT") +
                    default_timeout(type, "MONITOR_START_TIMEOUT"));
    std::printf("<action name=\"validate-all\" timeout=\"%ds\"/>\n",
                default_timeout(type, "VALIDATE_TIMEOUT"));
    std::printf("<action name=\"meta-data\" timeout=\"5s\"/>\n");
    std::printf("</actions>\n</resource-agent>\n");
    return OCF_SUCCESS;
}

// ---- the resource --------------------------------------------------------

struct Resource {
    std::string name, type, group, basedir;
    std::string methods[6];  // START STOP VALIDATE UPDATE MONITOR_START MONITOR_STOP
    int timeouts[6] = {};
};

enum Method { START, STOP, VALIDATE, UPDATE, MONITOR_START, MONITOR_STOP };
const char *const kMethodTags[] = {"START",  "STOP",          "VALIDATE",
                                   "UPDATE", "MONITOR_START", "MONITOR_STOP"};
const char *const kTimeoutTags[] = {"START_TIMEOUT",         "STOP_TIMEOUT",
                                    "VALIDATE_TIMEOUT",      "UPDATE_TIMEOUT",
                                    "MONITOR_START_TIMEOUT", "MONITOR_STOP_TIMEOUT"};

// Reads what running the methods takes; an OCF code on failure.
int load(Resource &r) {
    const char *instance = std::getenv("OCF_RESOURCE_INSTANCE");
    if (instance == nullptr || instance[0] == '\0') {
        std::fprintf(stderr, "apache: OCF_RESOURCE_INSTANCE is not set\n");
        return OCF_ERR_CONFIGURED;
    }
    r.name = instance;
    orva_resource_t rs = nullptr;
    int rc = orva_resource_open(instance, nullptr, &rs);
    if (rc != ORVA_OK) {
        std::fprintf(stderr, "apache: resource %s: %s\n", instance, orva_strerror(rc));
        return rc == ORVA_ERR_TYPE ? OCF_ERR_CONFIGURED : OCF_ERR_GENERIC;
    }
    char *type = nullptr, *group = nullptr;
    rc = orva_resource_get(rs, "Type", &type);
    if (rc == ORVA_OK || rc == ORVA_ERR_SEQID) rc = orva_resource_get(rs, "Group", &group);
    if (rc == ORVA_OK || rc == ORVA_ERR_SEQID) {
        r.type = type != nullptr ? type : "";
        r.group = group != nullptr ? group : "";
        for (int m = START; m <= MONITOR_STOP; ++m) {
            int seconds = 0;
            if (orva_resource_get(rs, kTimeoutTags[m], &seconds) == ORVA_OK)
                r.timeouts[m] = seconds;
        }
    }
    orva_resource_close(rs);
    if (rc != ORVA_OK && rc != ORVA_ERR_SEQID) {
        std::fprintf(stderr, "apache: resource %s: %s\n", instance, orva_strerror(rc));
        return OCF_ERR_GENERIC;
    }
    orva_resourcetype_t rt = nullptr;
    rc = orva_resourcetype_open(r.type.c_str(), &rt);
    if (rc != ORVA_OK) {
        std::fprintf(stderr, "apache: resource type %s: %s\n", r.type.c_str(), orva_strerror(rc));
        return OCF_ERR_INSTALLED;
    }
    char *basedir = nullptr;
    orva_resourcetype_get(rt, "RT_basedir", &basedir);
    r.basedir = basedir != nullptr ? basedir : "";
    for (int m = START; m <= MONITOR_STOP; ++m) {
        char *method = nullptr;
        if (orva_resourcetype_get(rt, kMethodTags[m], &method) == ORVA_OK && method != nullptr)
            r.methods[m] = method;
    }
    orva_resourcetype_close(rt);
    return OCF_SUCCESS;
}

std::string method_path(const Resource &r, Method m) {
    return r.methods[m].empty() ? std::string() : r.basedir + "/" + r.methods[m];
}

bool method_present(const Resource &r, Method m) {
    std::string path = method_path(r, m);
    return !path.empty() && access(path.c_str(), X_OK) == 0;
}

// Runs a method program under the timed runner: its exit status, -1 when it
// could not be run.
int run_method(const Resource &r, Method m, const std::vector<std::string> &extra = {}) {
    std::string program = method_path(r, m);
    if (program.empty()) return -1;
    std::string limitexec = vela::platform_path(VELA_PATH_LIMITEXEC);
    std::string seconds = std::to_string(r.timeouts[m] > 0 ? r.timeouts[m] : 300);
    std::vector<std::string> args{limitexec, "-t", seconds, program};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const char *a : {"-R", r.name.c_str(), "-T", r.type.c_str(), "-G", r.group.c_str()})
        args.emplace_back(a);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The process-monitor tag of the resource's server ("svc") or fault monitor
// ("mon"): GROUP,NAME,0.ROLE.
std::string tag_of(const Resource &r, const char *role) {
    return r.group + "," + r.name + ",0." + role;
}

// Whether the process monitor knows the tag (its supervisor is alive, also
// while it restarts the tree).
bool tag_known(const std::string &tag) {
    return vela_pcmk::run_tool({vela::platform_path(VELA_PATH_TENDCTL), "-q", tag}) == 0;
}

// The process-monitor message for a server whose processes exited: true
// again as soon as the process monitor runs the server once more.
constexpr const char *kNotRunningMessage = "Service daemon not running.";

using Clock = std::chrono::steady_clock;

// When this action began: the engine's time-out runs from there.
const Clock::time_point kActionStart = Clock::now();

// What the process-monitor tags and the fault monitor's last verdict say.
enum class State { Running, Stopped, ServerGone, Failed };

// A failure is reported on stderr.
State observe(const Resource &r) {
    bool server = tag_known(tag_of(r, "svc"));
    bool fault_monitor = tag_known(tag_of(r, "mon"));
    if (!server && !fault_monitor) return State::Stopped;
    if (!server) return State::ServerGone;
    if (!fault_monitor) {
        std::fprintf(stderr, "apache: the fault monitor is not running\n");
        return State::Failed;
    }
    orva_resource_t rs = nullptr;
    if (orva_resource_open(r.name.c_str(), r.group.c_str(), &rs) != ORVA_OK) return State::Failed;
    orva_status_value *status = nullptr;
    int rc = orva_resource_get(rs, "Status", &status);
    State state = State::Running;
    if ((rc == ORVA_OK || rc == ORVA_ERR_SEQID) && status != nullptr &&
        status->status == ORVA_STATUS_FAULTED) {
        bool superseded = status->status_msg != nullptr &&
                          std::strcmp(status->status_msg, kNotRunningMessage) == 0;
        if (!superseded) {
            std::fprintf(stderr, "apache: the fault monitor found the service failed: %s\n",
                         status->status_msg != nullptr ? status->status_msg : "");
            state = State::Failed;
        }
    }
    orva_resource_close(rs);
    return state;
}

// ---- a restart by the fault monitor -------------------------------------
//
// The fault monitor restarts a hung server in place by running the type's
// STOP method and then its START method.  Between the two the server's tag
// is gone while the fault monitor's runs: that is a restart under way, not
// a failure for the engine to recover a second time.  It is recognised from
// /proc: a process running the resource's STOP or START method (the
// command line "... METHOD -R NAME -T TYPE -G GROUP") below the resource's
// fault monitor (the type's probe program with the same words).

struct Proc {
    pid_t parent = 0;
    std::vector<std::string> words;
};

std::vector<std::string> command_words(const std::string &dir) {
    std::ifstream in(dir + "/cmdline", std::ios::binary);
    std::vector<std::string> words;
    std::string word;
    while (std::getline(in, word, '\0')) words.push_back(word);
    return words;
}

pid_t parent_pid(const std::string &dir) {
    std::ifstream in(dir + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    // "PID (COMM) STATE PPID ...": COMM may hold anything but ends at the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
    return parent;
}

std::map<pid_t, Proc> processes() {
    std::map<pid_t, Proc> all;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return all;
    while (dirent *entry = readdir(proc)) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::string dir = std::string("/proc/") + entry->d_name;
        Proc p;
        p.words = command_words(dir);
        if (p.words.empty()) continue;  // a kernel thread, or gone
        p.parent = parent_pid(dir);
        all.emplace(static_cast<pid_t>(pid), std::move(p));
    }
    closedir(proc);
    return all;
}

// Whether the command line ends with PROGRAM -R NAME -T TYPE -G GROUP
// (a method runs under the timed runner, its own words last); `whole`: it
// is nothing else.
bool runs_for(const std::vector<std::string> &words, const std::string &program, const Resource &r,
              bool whole) {
    if (words.size() < 7 || (whole && words.size() != 7)) return false;
    size_t at = words.size() - 7;
    return words[at] == program && words[at + 1] == "-R" && words[at + 2] == r.name &&
           words[at + 3] == "-T" && words[at + 4] == r.type && words[at + 5] == "-G" &&
           words[at + 6] == r.group;
}

// The fault monitor's program: the type's service name (after the first
// dot of the type name) with "_probe", in RT_basedir.
std::string fault_monitor_program(const Resource &r) {
    size_t dot = r.type.find('.');
    return r.basedir + "/" + (dot == std::string::npos ? r.type : r.type.substr(dot + 1)) +
           "_probe";
}

bool fault_monitor_restarting(const Resource &r) {
    std::string stop = method_path(r, STOP), start = method_path(r, START);
    std::string monitor = fault_monitor_program(r);
    std::map<pid_t, Proc> all = processes();
    for (const auto &[pid, p] : all) {
        bool method = (!stop.empty() && runs_for(p.words, stop, r, false)) ||
                      (!start.empty() && runs_for(p.words, start, r, false));
        if (!method) continue;
        pid_t up = p.parent;
        for (int depth = 0; up > 1 && depth < 64; ++depth) {
            auto found = all.find(up);
            if (found == all.end()) break;
            if (runs_for(found->second.words, monitor, r, true)) return true;
            up = found->second.parent;
        }
    }
    return false;
}

enum class Restart { None, Over, TimedOut };

// Follows a restart of the server by its fault monitor until it is over or
// the deadline passes.  For a moment between the STOP and the START
// method, and before the first, neither runs: a restart counts as over
// once none ran for kGraceMs and the server's tag is back or still gone.
Restart follow_restart(const Resource &r, Clock::time_point deadline) {
    constexpr auto kGraceMs = std::chrono::milliseconds(200);
    constexpr useconds_t kPollUs = 20 * 1000;
    const std::string server = tag_of(r, "svc");
    bool seen = false;
    Clock::time_point last_seen = Clock::now();
    for (;;) {
        Clock::time_point now = Clock::now();
        if (fault_monitor_restarting(r)) {
            seen = true;
            last_seen = now;
        } else if (tag_known(server)) {
            // The START method's process monitor start came between two looks.
            return Restart::Over;
        } else if (now - last_seen >= kGraceMs) {
            return seen ? Restart::Over : Restart::None;
        }
        if (Clock::now() >= deadline) return Restart::TimedOut;
        usleep(kPollUs);
    }
}

// The latest a wait within this action may end: the restart's own time
// (the resource's STOP_TIMEOUT and START_TIMEOUT) from now, and within the
// engine's time-out of this action (OCF_RESKEY_CRM_meta_timeout, in ms),
// leaving a second (or half a short time-out) to look and report.
Clock::time_point wait_deadline(const Resource &r) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    int stop = r.timeouts[STOP] > 0 ? r.timeouts[STOP] : 300;
    int start = r.timeouts[START] > 0 ? r.timeouts[START] : 300;
    Clock::time_point deadline = Clock::now() + seconds(stop + start);
    const char *timeout = std::getenv("OCF_RESKEY_CRM_meta_timeout");
    long long ms = timeout != nullptr ? std::atoll(timeout) : 0;
    if (ms > 0) {
        long long margin = ms >= 2000 ? 1000 : ms / 2;
        Clock::time_point engine = kActionStart + milliseconds(ms - margin);
        if (engine < deadline) deadline = engine;
    }
    return deadline;
}

int monitor(const Resource &r) {
    State state = observe(r);
    if (state == State::Running) return OCF_SUCCESS;
    if (state == State::Stopped) return OCF_NOT_RUNNING;
    if (state == State::Failed) return OCF_ERR_GENERIC;
    switch (follow_restart(r, wait_deadline(r))) {
        case Restart::None:
            std::fprintf(stderr, "apache: the server is not running\n");
            return OCF_ERR_GENERIC;
        case Restart::TimedOut:
            std::fprintf(stderr,
                         "apache: the fault monitor's restart of the server is not over in "
                         "time\n");
            return OCF_ERR_GENERIC;
        case Restart::Over:
            break;
    }
    state = observe(r);
    if (state == State::Running) return OCF_SUCCESS;
    std::fprintf(stderr, "apache: the server does not run after the fault monitor's restart\n");
    return OCF_ERR_GENERIC;
}

int stop(const Resource &r) {
    if (monitor(r) == OCF_NOT_RUNNING) return OCF_SUCCESS;
    int mon = run_method(r, MONITOR_STOP);
    int svc = run_method(r, STOP);
    if (mon != 0 || svc != 0) {
        std::fprintf(stderr, "apache: stop failed (fault monitor %d, server %d)\n", mon, svc);
        return OCF_ERR_GENERIC;
    }
    return OCF_SUCCESS;
}

int start(const Resource &r) {
    int state = monitor(r);
    if (state == OCF_SUCCESS) return OCF_SUCCESS;
    if (state != OCF_NOT_RUNNING && stop(r) != OCF_SUCCESS) return OCF_ERR_GENERIC;
    if (run_method(r, START) != 0) {
        std::fprintf(stderr, "apache: the server did not start\n");
        run_method(r, STOP);
        return OCF_ERR_GENERIC;
    }
    if (run_method(r, MONITOR_START) != 0) {
        std::fprintf(stderr, "apache: the fault monitor did not start\n");
        run_method(r, STOP);
        return OCF_ERR_GENERIC;
    }
    return OCF_SUCCESS;
}

// New probe settings: the update method applies them; a type without one
// has the fault monitor restarted, which reads them afresh.
int reload(const Resource &r) {
    if (monitor(r) == OCF_NOT_RUNNING) return OCF_SUCCESS;
    if (method_present(r, UPDATE))
        return run_method(r, UPDATE) == 0 ? OCF_SUCCESS : OCF_ERR_GENERIC;
    if (run_method(r, MONITOR_STOP) != 0 || run_method(r, MONITOR_START) != 0)
        return OCF_ERR_GENERIC;
    return OCF_SUCCESS;
}

int validate(const Resource &r) {
    if (!method_present(r, VALIDATE)) {
        std::fprintf(stderr, "apache: no validate method in %s\n", r.basedir.c_str());
        return OCF_ERR_INSTALLED;
    }
    return run_method(r, VALIDATE, {"-u"}) == 0 ? OCF_SUCCESS : OCF_ERR_CONFIGURED;
}

}  // namespace

int main(int argc, char *argv[]) {
    if (argc != 2) {
        std::fputs(kUsage, stderr);
        return OCF_ERR_ARGS;
    }
    std::string action = argv[1];
    if (action == "meta-data") return meta_data();
    if (action == "usage" || action == "help" || action == "--help") {
        std::fputs(kUsage, stdout);
        return OCF_SUCCESS;
    }
    if (action == "--version") {
        std::printf("apache (OCF) %s\n", VELA_VERSION);
        return OCF_SUCCESS;
    }
    if (action != "validate-all" && action != "start" && action != "stop" && action != "monitor" &&
        action != "status" && action != "reload") {
        return OCF_ERR_UNIMPLEMENTED;
    }
    // A resource the cluster does not hold is this agent's type.
    setenv("OCF_RESOURCE_TYPE", "apache", 0);
    Resource r;
    int rc = load(r);
    if (rc != OCF_SUCCESS) {
        // Without the type's programs nothing of the resource can run here.
        if (rc == OCF_ERR_INSTALLED && action == "stop") return OCF_SUCCESS;
        if (rc == OCF_ERR_INSTALLED && (action == "monitor" || action == "status"))
            return OCF_NOT_RUNNING;
        return rc;
    }
    if (action == "validate-all") return validate(r);
    if (action == "start") return start(r);
    if (action == "stop") return stop(r);
    if (action == "reload") return reload(r);
    return monitor(r);
}
