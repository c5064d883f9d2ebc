// The web server agent's method programs: each reads its command line,
// builds the property table, runs its method in the service layer and maps
// the result to its exit code.
//
// The frame adds to the methods' own option string ("+R:T:G:r:x:g:cu") what a
// person at a terminal expects: --help, --version, -v, and one line on
// standard error when the program fails.  -v is taken out of the command line
// before the toolkit reads it, so the toolkit sees the options it knows only.
#include "apache_programs.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apache.h"
#include "vela_internal.h"

namespace {

struct ProgramInfo {
    const char *name;
    const char *summary;
    bool validation_options;  // takes -c, -u, -r, -x, -g
};

ProgramInfo info_of(apache::Program program) {
    using apache::Program;
    switch (program) {
        case Program::SvcStart:
            return {"apache_svc_start",
                    "Starts the web server of RESOURCE under the process monitor and waits\n"
                    "until it answers on every address of its Port_list.",
                    false};
        case Program::SvcStop:
            return {"apache_svc_stop", "Stops the web server of RESOURCE.", false};
        case Program::Validate:
            return {"apache_validate",
                    "Checks the configuration of RESOURCE, or of the resource being created (-c)\n"
                    "or updated (-u) with the proposed values of -r (system properties),\n"
                    "-x (extension properties) and -g (resource group properties).",
                    true};
        case Program::Update:
            return {"apache_update",
                    "Makes the changed properties of RESOURCE take effect without stopping the\n"
                    "server: its fault monitor is restarted and reads them again.",
                    false};
        case Program::MonitorStart:
            return {"apache_monitor_start",
                    "Starts the fault monitor of RESOURCE under the process monitor and waits\n"
                    "until it listens for the process monitor's events.",
                    false};
        case Program::MonitorStop:
            return {"apache_monitor_stop", "Stops the fault monitor of RESOURCE.", false};
        case Program::Probe:
            return {"apache_probe",
                    "The fault monitor of RESOURCE: probes the server every\n"
                    "Thorough_probe_interval seconds and answers the process monitor's action\n"
                    "program, until SIGTERM or SIGINT.",
                    false};
    }
    return {"apache", "", false};
}

std::string usage_text(const ProgramInfo &info) {
    std::string text = "usage: ";
    text += info.name;
    if (info.validation_options) text += " [-c | -u]";
    text += " -R RESOURCE -T TYPE -G GROUP";
    if (info.validation_options)
        text += " [-r NAME=VALUE]... [-x NAME=VALUE]... [-g NAME=VALUE]...";
    text += " [-v]\n       ";
    text += info.name;
    text += " --help | --version\n\n";
    text += info.summary;
    text +=
        "\n\n"
        "  -R RESOURCE  the resource\n"
        "  -T TYPE      its resource type\n"
        "  -G GROUP     its resource group\n";
    if (info.validation_options) {
        text +=
            "  -c           the resource is being created\n"
            "  -u           the resource is being updated\n"
            "  -r NAME=VALUE  a proposed system property\n"
            "  -x NAME=VALUE  a proposed extension property\n"
            "  -g NAME=VALUE  a proposed resource group property\n";
    }
    text +=
        "  -v           print what the program logs on standard error as well\n"
        "  --help       print this text\n"
        "  --version    print the version\n"
        "\n"
        "Exit codes:\n"
        "  0  success\n"
        "  1  the method failed (the reason is on standard error and in the system log)\n"
        "  2  wrong command line (this text on standard error)\n"
        "  3  the resource's configuration could not be read\n";
    return text;
}

// What the command line asks for.
struct CommandLine {
    enum Action { kRun, kHelp, kVersion, kUsage } action = kRun;
    std::string error;  // for kUsage
    bool verbose = false;
    std::vector<std::string> words;  // the command line without -v, argv[0] first
};

// "BEFORE" + the option letter (none for '\0') + "AFTER".
std::string option_text(const char *before, char option, const char *after) {
    std::string text = before;
    if (option != '\0') text.push_back(option);
    text.append(after);
    return text;
}

// The word of the usage for the value of -R, -T or -G; null for the other
// options.
const char *value_name(char option) {
    switch (option) {
        case 'R':
            return "RESOURCE";
        case 'T':
            return "TYPE";
        case 'G':
            return "GROUP";
        default:
            return nullptr;
    }
}

// Reads the command line as the toolkit's option scanner will ("+" mode:
// options end at "--" or at the first word that is not an option), taking
// out -v and answering --help, --version and every mistake the scanner would
// only log.
CommandLine read_command_line(const ProgramInfo &info, int argc, char *argv[]) {
    CommandLine line;
    line.words.emplace_back(argc > 0 && argv[0] != nullptr ? argv[0] : info.name);
    const std::string with_value = info.validation_options ? "RTGrxg" : "RTG";
    const std::string flags = info.validation_options ? "cu" : "";
    bool seen_r = false, seen_t = false, seen_g = false;
    auto usage = [&line](std::string error) {
        line.action = CommandLine::kUsage;
        line.error = std::move(error);
        return line;
    };
    int i = 1;
    for (; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") {
            ++i;
            break;
        }
        if (word == "--help") {
            line.action = CommandLine::kHelp;
            return line;
        }
        if (word == "--version") {
            line.action = CommandLine::kVersion;
            return line;
        }
        if (word.size() < 2 || word[0] != '-') break;
        if (word[1] == '-') return usage(option_text("unknown option ", '\0', argv[i]));
        // The word as the toolkit gets it: "-" and the letters other than v,
        // then the value of an option that takes one, if it is in the word.
        std::string kept(1, '-');
        bool value_next = false;
        for (std::size_t k = 1; k < word.size(); ++k) {
            char option = word[k];
            if (option == 'v') {
                line.verbose = true;
                continue;
            }
            if (flags.find(option) != std::string::npos) {
                kept.push_back(option);
                continue;
            }
            if (with_value.find(option) == std::string::npos)
                return usage(option_text("unknown option -", option, ""));
            seen_r = seen_r || option == 'R';
            seen_t = seen_t || option == 'T';
            seen_g = seen_g || option == 'G';
            kept.append(argv[i] + k);
            if (k + 1 == word.size()) {
                if (i + 1 >= argc) return usage(option_text("option -", option, " needs a value"));
                value_next = true;
                // An empty name is as wrong as none: no resource, type or
                // group is called "".
                const char *name = value_name(option);
                if (name != nullptr && argv[i + 1][0] == '\0')
                    return usage(option_text("option -", option, " ") + name + " is empty");
            }
            break;
        }
        if (kept.size() > 1) line.words.push_back(kept);
        if (value_next) line.words.emplace_back(argv[++i]);
    }
    if (i < argc) return usage(option_text("unexpected argument ", '\0', argv[i]));
    if (!seen_r) return usage("option -R RESOURCE is missing");
    if (!seen_t) return usage("option -T TYPE is missing");
    if (!seen_g) return usage("option -G GROUP is missing");
    return line;
}

// Text of a log record on one line: line breaks become blanks, a trailing
// one is dropped.
std::string one_line(const char *message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (char &c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// Passes every record on to where it would have gone (the sink installed
// before, or the system log), keeps the first error since the last retry as
// the reason of a failure, and with -v prints each record on standard error.
class ReasonKeeper : public vela::LogSink {
  public:
    ReasonKeeper(const char *program, bool verbose)
        : program_(program), verbose_(verbose), previous_(vela::set_log_sink(this)) {}
    ~ReasonKeeper() override { vela::set_log_sink(previous_); }
    ReasonKeeper(const ReasonKeeper &) = delete;
    ReasonKeeper &operator=(const ReasonKeeper &) = delete;

    void open(const char *ident, int option, int facility) override {
        if (previous_ != nullptr) {
            previous_->open(ident, option, facility);
        } else {
            openlog(ident, option, facility);
        }
    }

    void write(int priority, const char *message) override {
        if (previous_ != nullptr) {
            previous_->write(priority, message);
        } else {
            syslog(priority, "%s", message);
        }
        if (verbose_) std::fprintf(stderr, "%s: %s\n", program_, one_line(message).c_str());
        if ((priority & LOG_PRIMASK) > LOG_ERR) return;
        // A retry (announced as an error) starts over: what failed before
        // it was overcome.
        if (std::strncmp(message, "Retrying", 8) == 0) {
            reason_.clear();
        } else if (reason_.empty()) {
            reason_ = one_line(message);
        }
    }

    // Prints the line that tells why the program failed (already on standard
    // error with -v).
    void report_failure() const {
        if (verbose_) return;
        std::fprintf(stderr, "%s: %s\n", program_,
                     reason_.empty() ? "failed (see the system log)" : reason_.c_str());
    }

  private:
    const char *program_;
    bool verbose_;
    vela::LogSink *previous_;
    std::string reason_;
};

// Fills the service layer's record from the Bin_dir extension property.
bool read_ext_props(int argc, char *argv[], svc_ext_props *ext) {
    orva_extprop_value *value = nullptr;
    ext->Bin_dir = nullptr;
    if (vela_get_ext_prop(argc, argv, "Bin_dir", ORVA_PROP_STRING, &value) != 0) return false;
    ext->Bin_dir = value->val.val_str;
    return true;
}

// The health check of the resource's properties: 0 with *check null when
// none is set, -1 when a value is bad (logged).
int read_check(int argc, char *argv[], const vela_ptable *table, svc_check **check) {
    *check = nullptr;
    svc_check_props props;
    if (svc_check_props_read(argc, argv, table, &props) != 0) return -1;
    return svc_check_create(&props, check);
}

int start(int argc, char *argv[], vela_ptable *table) {
    svc_ext_props ext;
    if (!read_ext_props(argc, argv, &ext)) return 1;
    svc_check *check = nullptr;
    if (read_check(argc, argv, table, &check) != 0) return 1;
    int rc = 1;
    if (svc_start(table, &ext) == 0) {
        if (svc_wait_check(table, check) == 0) {
            rc = 0;
        } else {
            // The server was launched but never answered everywhere: the
            // start failed, and the status must not keep the success that
            // the launch recorded.
            vela_syslog_and_setstatus(table->r_name, table->rg_name, ORVA_STATUS_FAULTED,
                                      "Failed to start %s.", SVC_SERVICE_NAME);
        }
    }
    svc_check_destroy(check);
    return rc;
}

int validate(int argc, char *argv[], vela_ptable *table) {
    svc_ext_props ext;
    read_ext_props(argc, argv, &ext);
    if (svc_validate(table, &ext) != 0) return 1;
    svc_check_props props;
    if (svc_check_props_read(argc, argv, table, &props) != 0) return 1;
    return svc_validate_check(table, &props) == 0 ? 0 : 1;
}

int fault_monitor(int argc, char *argv[], vela_ptable *table) {
    svc_check *check = nullptr;
    if (read_check(argc, argv, table, &check) != 0) return 1;
    int rc = svc_fm_run_check(table, check);
    svc_check_destroy(check);
    return rc;
}

int run_method(apache::Program program, int argc, char *argv[], vela_ptable *table) {
    using apache::Program;
    switch (program) {
        case Program::SvcStart:
            return start(argc, argv, table);
        case Program::SvcStop:
            return svc_stop(table) == 0 ? 0 : 1;
        case Program::Validate:
            return validate(argc, argv, table);
        case Program::Update:
            return svc_update(table) == 0 ? 0 : 1;
        case Program::MonitorStart:
            return svc_fm_start(table) == 0 ? 0 : 1;
        case Program::MonitorStop:
            return svc_fm_stop(table) == 0 ? 0 : 1;
        case Program::Probe:
            return fault_monitor(argc, argv, table) == 0 ? 0 : 1;
    }
    return 1;
}

}  // namespace

namespace apache {

int run_program(Program program, int argc, char *argv[]) {
    const ProgramInfo info = info_of(program);
    CommandLine line = read_command_line(info, argc, argv);
    switch (line.action) {
        case CommandLine::kHelp:
            std::fputs(usage_text(info).c_str(), stdout);
            return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
        case CommandLine::kVersion:
            std::printf("%s %s\n", info.name, VELA_VERSION);
            return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
        case CommandLine::kUsage:
            vela_syslog(LOG_ERR, "%s: %s.", info.name, line.error.c_str());
            std::fprintf(stderr, "%s: %s\n%s", info.name, line.error.c_str(),
                         usage_text(info).c_str());
            return kExitUsage;
        case CommandLine::kRun:
            break;
    }

    // The table borrows its names from the words, which outlive it.
    std::vector<char *> words;
    for (std::string &word : line.words) words.push_back(word.data());
    words.push_back(nullptr);
    int count = static_cast<int>(words.size()) - 1;

    ReasonKeeper keeper(info.name, line.verbose);
    vela_ptable *table = nullptr;
    if (vela_initialize(count, words.data(), &table) != 0) {
        // A failed open leaves the table and the handles opened so far
        // with the caller.
        vela_cleanup(table);
        keeper.report_failure();
        return kExitNoResource;
    }
    int rc = run_method(program, count, words.data(), table);
    vela_cleanup(table);
    if (rc != 0) {
        keeper.report_failure();
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace apache
