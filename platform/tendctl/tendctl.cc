// tendctl - the process monitor: keeps tagged process trees running.
//
// `tendctl -c` starts a detached supervisor for a tag (tend_supervisor.cc).
// The other modes talk to the supervisor over its control socket in the
// state directory: the client writes one request ("VERB ARGS\nTAG") and
// closes its side, the supervisor answers with one word and closes.  A lock
// file per tag serialises starts and the removal of a tag's files.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tend.h"
#include "platform_root.h"
#include "tend_core.h"

namespace {

using namespace tend;

const char kUsage[] =
    "usage: tendctl -c TAG [-a ACTION] [-n RETRIES] [-t MINUTES] [-C LEVEL] COMMAND [ARG...]\n"
    "       tendctl -q TAG\n"
    "       tendctl -s TAG [-w SECONDS SIGNAL]\n"
    "       tendctl -k TAG [-w SECONDS] SIGNAL\n"
    "       tendctl --help | --version\n"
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
            run_supervisor(o, files, report[1], lock);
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
    parse_long(text.substr(0, blank).c_str(), 1, 255, &code);
    std::fprintf(stderr, "tendctl: %s\n",
                 blank == std::string::npos ? "start failed" : text.c_str() + blank + 1);
    return static_cast<int>(code);
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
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
