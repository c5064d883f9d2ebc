// tendctl - the process monitor: keeps tagged process trees running.
//
// One supervising daemon per state directory (tend_daemon.cc) supervises
// every tag; this program is its client.  The first start in a directory
// with no daemon starts one, under the directory's lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tend.h"
#include "platform_root.h"
#include "tend_core.h"

extern char **environ;

namespace {

using namespace tend;

const char kUsage[] =
    "usage: tendctl -c TAG [-a ACTION] [-n RETRIES] [-t MINUTES] [-C LEVEL] COMMAND [ARG...]\n"
    "       tendctl -q TAG\n"
    "       tendctl -s TAG [-w SECONDS SIGNAL]\n"
    "       tendctl -k TAG [-w SECONDS] SIGNAL\n"
    "       tendctl --help | --version\n"
    "\n"
    "  -c  Start COMMAND (no shell) under TAG; exit once it runs.  The supervising daemon of\n"
    "      the state directory watches it (the first start makes the daemon, which ends\n"
    "      with its last tag).\n"
    "      The tree of TAG is COMMAND and every process descended from it.  When the tree\n"
    "      dies, ACTION runs with the arguments \"failed\" and TAG; if it exits 0, or with no\n"
    "      ACTION, COMMAND starts again as long as at most RETRIES restarts (-1, the default:\n"
    "      no limit) fall within the last MINUTES minutes (-1, the default: the whole life of\n"
    "      the tag); otherwise TAG is forgotten.  LEVEL 0: the tree dies when COMMAND itself\n"
    "      exits; any other LEVEL (default 1): when its last process exits.  COMMAND and\n"
    "      ACTION run in the directory / with their standard files on /dev/null, with the\n"
    "      environment and file mode creation mask of this tendctl.\n"
    "  -q  Exit 0 when TAG is known, 1 when it is not.\n"
    "  -s  Forget TAG and leave its processes running, unwatched.  With -w: stop restarting,\n"
    "      send SIGNAL to every process of the tree and wait up to SECONDS (0: check once)\n"
    "      for the tree to die; then TAG is forgotten, else exit 4 and TAG stays known.\n"
    "  -k  Send SIGNAL to every process of the tree and keep watching it; with -w, wait up\n"
    "      to SECONDS for the tree to die (exit 4 when processes are left).\n"
    "  SIGNAL is a number from 1 to 64 or a name, with or without SIG: TERM, SIGKILL, HUP,\n"
    "      RTMIN+1 ...\n"
    "\n"
    "State: /var/cluster/run/tend (below $VELA_PLATFORM_ROOT when that is set: an absolute\n"
    "path of a directory; any other value is a system failure).\n"
    "Events go to the system log as \"tendctl\", facility daemon.\n"
    "\n"
    "exit codes: 0 success, 1 unknown tag, 2 usage error, 3 tag already known,\n"
    "            4 processes left after the wait, 5 system failure, 6 COMMAND cannot be run\n";

int usage(const char *problem) {
    std::fprintf(stderr, "tendctl: %s\n%s", problem, kUsage);
    return kUsageError;
}

// Parses the command line; returns kOk or kUsageError (after printing).
int parse_options(int argc, char **argv, Options &o) {
    bool seen_start_option = false;
    int modes = 0;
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
                if (!parse_long(optarg, -1, 1000000000, &o.retries))
                    return usage("RETRIES must be an integer of -1 or more");
                seen_start_option = true;
                break;
            case 't':
                if (!parse_long(optarg, -1, 10000000, &o.minutes))
                    return usage("MINUTES must be an integer of -1 or more");
                seen_start_option = true;
                break;
            case 'C':
                if (!parse_long(optarg, 0, 1000000, &o.level))
                    return usage("LEVEL must be an integer of 0 or more");
                seen_start_option = true;
                break;
            case 'w':
                if (!parse_long(optarg, 0, kMaxSeconds, &o.wait))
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
        if (!parse_signal(argv[optind], &o.signal))
            return usage("SIGNAL must be a number from 1 to 64 or a signal's name");
    }
    return kOk;
}

enum class Reach { kAnswered, kAbsent, kStale, kFailed };

struct Reply {
    Reach reach;
    std::string word;
};

// Sends one request to the daemon and reads its answer.
Reply talk(const StateDir &dir, const std::string &request, long wait_seconds) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {Reach::kFailed, std::strerror(errno)};
    sockaddr_un address = dir.address();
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
    // A connection cut without an answer: the daemon was just going away.
    if (failed && word.empty() && (err == EPIPE || err == ECONNRESET)) return {Reach::kAbsent, ""};
    if (failed && word.empty())
        return {Reach::kFailed, "no answer from the supervisor: " + std::string(strerror(err))};
    if (word.empty()) return {Reach::kAbsent, ""};
    return {Reach::kAnswered, word};
}

bool listening(const StateDir &dir) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = dir.address();
    bool yes = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    return yes;
}

// Removes the files of a daemon that died; the caller holds the lock, and
// nothing is removed while the socket has a listener.  Its keepers died
// with it, so its tags are gone; their records go too.  Returns false when
// a daemon listens.
bool clean_stale(const StateDir &dir) {
    if (listening(dir)) return false;
    unlink(dir.sock().c_str());
    unlink(dir.pid().c_str());
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tag") == 0)
            unlink(entry.path().c_str());
    }
    syslog(LOG_INFO, "state of a dead supervising daemon in %s removed", dir.path().c_str());
    return true;
}

// One request about a known tag: the answer, or the exit code when there is
// none (unknown tag, failure).
int ask(const Options &o, const std::vector<std::string> &fields, std::string *word) {
    StateDir dir;
    if (!dir.open(false)) {
        if (errno == ENOENT) return kUnknownTag;
        std::fprintf(stderr, "tendctl: cannot open the state directory: %s\n", strerror(errno));
        return kSystemFailure;
    }
    std::string request = join_fields(fields);
    for (int attempt = 0; attempt < 3; ++attempt) {
        Reply r = talk(dir, request, o.wait);
        switch (r.reach) {
            case Reach::kAbsent:
                return kUnknownTag;
            case Reach::kFailed:
                std::fprintf(stderr, "tendctl: %s\n", r.word.c_str());
                return kSystemFailure;
            case Reach::kStale: {
                int lock = lock_file(dir.lock());
                bool cleaned = clean_stale(dir);
                if (cleaned) unlink(dir.lock().c_str());
                if (lock >= 0) close(lock);
                if (cleaned) return kUnknownTag;
                continue;
            }
            case Reach::kAnswered:
                if (r.word == "unknown") return kUnknownTag;
                *word = r.word;
                return kOk;
        }
    }
    return kUnknownTag;
}

int do_query(const Options &o) {
    std::string word;
    int rc = ask(o, {"query", o.tag}, &word);
    if (rc != kOk) return rc;
    return word == "ok" ? kOk : kSystemFailure;
}

int do_signal(const Options &o) {
    std::vector<std::string> fields;
    if (o.mode == 's' && o.wait < 0) {
        fields = {"forget", o.tag};
    } else {
        fields = {o.mode == 's' ? "stop" : "kill", o.tag, std::to_string(o.signal),
                  std::to_string(o.wait)};
    }
    std::string word;
    int rc = ask(o, fields, &word);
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

// Starts the daemon of the state directory with the start request of its
// first tag; the caller holds the directory's lock.  A new session, then a
// child of it that is no session leader: the daemon can never gain a
// terminal and belongs to no caller.  Returns the start's reply ("0", or an
// exit code and a message).
std::string spawn_daemon(StateDir &dir, const std::string &request) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return std::to_string(kSystemFailure) + " cannot make a pipe: " + strerror(errno);
    pid_t middle = fork();
    if (middle == 0) {
        close(report[0]);
        setsid();
        // The daemon is a supervisor from its first moment, by its name and
        // the pid record, which names this process until the daemon is
        // forked (and the daemon is this process's child): a keeper that
        // adopts it must never see it as a process of its tree.
        prctl(PR_SET_NAME, kSupervisorName);
        if (!write_pid_record(dir.dirfd(), getpid())) _exit(1);
        pid_t daemon = fork();
        if (daemon == 0) run_daemon(dir, report[1], request);
        if (daemon > 0 && !write_pid_record(dir.dirfd(), daemon)) {
            kill(daemon, SIGKILL);  // never a daemon that no scan would know
            _exit(1);
        }
        _exit(daemon < 0 ? 1 : 0);
    }
    close(report[1]);
    if (middle > 0) {
        int status = 0;
        while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
    }
    std::string text = middle > 0 ? read_all(report[0]) : std::string();
    close(report[0]);
    if (text.empty())
        return std::to_string(kSystemFailure) + " the supervising daemon did not start";
    return text;
}

// The exit code of a start's reply, with its message on standard error.
int start_result(const std::string &reply) {
    long code = kSystemFailure;
    std::string::size_type blank = reply.find(' ');
    if (!parse_long(reply.substr(0, blank).c_str(), 0, 255, &code)) code = kSystemFailure;
    if (code != kOk)
        std::fprintf(stderr, "tendctl: %s\n",
                     blank == std::string::npos ? reply.c_str() : reply.c_str() + blank + 1);
    return static_cast<int>(code);
}

int do_start(const Options &o) {
    // The command and the action run with this process's environment and
    // file mode creation mask, as if started from here.
    mode_t mask = umask(0);
    umask(mask);
    std::vector<std::string> fields = {"start",
                                       o.tag,
                                       o.action,
                                       std::to_string(o.retries),
                                       std::to_string(o.minutes),
                                       std::to_string(o.level),
                                       std::to_string(mask),
                                       std::to_string(o.command.size())};
    fields.insert(fields.end(), o.command.begin(), o.command.end());
    for (char **entry = environ; *entry != nullptr; ++entry) fields.emplace_back(*entry);
    std::string request = join_fields(fields);
    if (request.size() > kMaxRequest) return usage("COMMAND and the environment are too long");
    StateDir dir;
    if (!dir.open(true)) {
        std::fprintf(stderr, "tendctl: cannot open the state directory: %s\n", strerror(errno));
        return kSystemFailure;
    }
    // A daemon that is just ending answers nothing: then a new one is started.
    for (int attempt = 0; attempt < 5; ++attempt) {
        Reply r = talk(dir, request, 0);
        if (r.reach == Reach::kFailed) {
            std::fprintf(stderr, "tendctl: %s\n", r.word.c_str());
            return kSystemFailure;
        }
        if (r.reach == Reach::kAnswered) return start_result(r.word);
        int lock = lock_file(dir.lock());
        if (lock < 0) {
            std::fprintf(stderr, "tendctl: cannot lock %s: %s\n", dir.lock().c_str(),
                         strerror(errno));
            return kSystemFailure;
        }
        if (!clean_stale(dir)) {
            close(lock);  // another start made a daemon meanwhile: ask it
            continue;
        }
        std::string reply = spawn_daemon(dir, request);
        if (reply != "0") unlink(dir.lock().c_str());  // no daemon stayed
        close(lock);
        return start_result(reply);
    }
    std::fprintf(stderr, "tendctl: the supervising daemon cannot be reached\n");
    return kSystemFailure;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    keep_title_area(argc, argv);
    if (argc < 2) return usage("no mode given");
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return std::fflush(stdout) == 0 ? kOk : kSystemFailure;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tendctl %s\n", VELA_VERSION);
        return std::fflush(stdout) == 0 ? kOk : kSystemFailure;
    }
    int rc = parse_options(argc, argv, o);
    if (rc != kOk) return rc;
    openlog("tendctl", LOG_PID, LOG_DAEMON);
    signal(SIGPIPE, SIG_IGN);
    std::string error;
    if (!platform::path(platform::kTendStateDir, tend::state_dir, error)) {
        std::fprintf(stderr, "tendctl: %s\n", error.c_str());
        syslog(LOG_ERR, "%s", error.c_str());
        return kSystemFailure;
    }
    switch (o.mode) {
        case 'c':
            return do_start(o);
        case 'q':
            return do_query(o);
        default:
            return do_signal(o);
    }
}
