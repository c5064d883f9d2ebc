// fm_answer - a one-shot fault monitor for trying the action program by hand.
//
// Listens on the monitor socket of GROUP and RESOURCE, waits up to SECONDS
// (default 30) for one message, prints it, answers REPLY and exits.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vela.h"

namespace {

// Arguments are checked before any socket exists, so a usage error leaves nothing to undo. After
// that main makes a single exchange in a fixed order: name the socket, open it, wait, read, reply,
// close. The outcome travels in rc, which becomes the exit code once the socket is closed.
const char kUsage[] =
    "usage: fm_answer GROUP RESOURCE REPLY [SECONDS]\n"
    "       fm_answer --help | --version\n"
    "\n"
    "Listens on the fault monitor socket of GROUP and RESOURCE, waits up to SECONDS\n"
    "(default 30) for one message from the action program, prints it, answers with\n"
    "the integer REPLY and exits.\n"
    "\n"
    "exit codes: 0 answered, 1 no message in time, 100 usage error, 111 system failure\n";

constexpr int kUsageError = 100;
constexpr int kSystemFailure = 111;

int usage(const char *problem) {
    std::fprintf(stderr, "fm_answer: %s\n%s", problem, kUsage);
    return kUsageError;
}

// A whole number from least to INT_MAX.
bool parse_int(const char *text, long least, int *out) {
    char *end = nullptr;
    // strtol sets errno on overflow but never resets it, so a leftover value would reject a good
    // number.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // Text without digits leaves end at text, and a tail leaves *end nonzero: "30s" is refused
    // although strtol reads 30.
    if (errno != 0 || end == text || *end != '\0' || value < least || value > INT_MAX) return false;
    *out = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char *argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        // Flushing here makes a failed write show up in the exit code.
        return std::fflush(stdout) == 0 ? 0 : kSystemFailure;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("fm_answer %s\n", VELA_VERSION);
        return std::fflush(stdout) == 0 ? 0 : kSystemFailure;
    }
    if (argc != 4 && argc != 5) return usage("expected GROUP RESOURCE REPLY [SECONDS]");
    int reply = 0, seconds = 30;
    if (!parse_int(argv[3], INT_MIN, &reply)) return usage("REPLY must be an integer");
    // Without a fourth argument nothing is parsed and seconds stays 30.
    if (argc == 5 && !parse_int(argv[4], 0, &seconds))
        return usage("SECONDS must be a whole number of 0 or more");
    const char *path = vela_fm_sockname(argv[1], argv[2]);
    if (path == nullptr) return usage("GROUP and RESOURCE give no socket name");
    int fd = vela_fm_opensock(path);
    if (fd < 0) {
        std::fprintf(stderr, "fm_answer: cannot listen on %s\n", path);
        return kSystemFailure;
    }
    std::printf("fm_answer: listening on %s\n", path);
    // Piped output is buffered, so without this flush a reader would not see the line before the
    // wait begins.
    std::fflush(stdout);
    // Stays 1 unless a message is read; the reply then decides between 0 and 111.
    int rc = 1;
    if (vela_fm_waitsock(fd, seconds) == 0) {
        const char *message = vela_fm_getmsg(fd);
        if (message != nullptr) {
            std::printf("fm_answer: received \"%s\", answering %d\n", message, reply);
            rc = vela_fm_sendreply(fd, reply) > 0 ? 0 : kSystemFailure;
        }
    }
    vela_fm_closesock(fd, path);
    if (rc == 1) std::fprintf(stderr, "fm_answer: no message within %d seconds\n", seconds);
    return rc;
}
