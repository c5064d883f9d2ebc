// fm_answer - a one-shot fault monitor for trying the action program by hand.
//
// Usage: fm_answer GROUP RESOURCE REPLY [SECONDS]
//
// Listens on the monitor socket of GROUP and RESOURCE, waits up to SECONDS
// (default 30) for one message, prints it, answers REPLY and exits.
// Exit codes: 0 answered, 100 usage, 1 no message in time, 111 system failure.
#include <cstdio>
#include <cstdlib>

#include "vela.h"

namespace {
const char USAGE[] = "usage: fm_answer GROUP RESOURCE REPLY [SECONDS]\n";
}

int main(int argc, char *argv[]) {
    if (argc != 4 && argc != 5) {
        std::fputs(USAGE, stderr);
        return 100;
    }
    int reply = std::atoi(argv[3]);
    int seconds = argc == 5 ? std::atoi(argv[4]) : 30;
    const char *path = vela_fm_sockname(argv[1], argv[2]);
    if (path == nullptr) return 100;
    int fd = vela_fm_opensock(path);
    if (fd < 0) {
        std::fprintf(stderr, "fm_answer: fatal: cannot listen on %s\n", path);
        return 111;
    }
    std::printf("fm_answer: listening on %s\n", path);
    std::fflush(stdout);
    int rc = 1;
    if (vela_fm_waitsock(fd, seconds) == 0) {
        const char *message = vela_fm_getmsg(fd);
        if (message != nullptr) {
            std::printf("fm_answer: received \"%s\", answering %d\n", message, reply);
            rc = vela_fm_sendreply(fd, reply) > 0 ? 0 : 111;
        }
    }
    vela_fm_closesock(fd, path);
    return rc;
}
