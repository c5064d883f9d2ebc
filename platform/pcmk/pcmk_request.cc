// Sends one control request through the cluster API over Pacemaker, as a
// fault monitor would: what an operator uses to try a request by hand.
//
//   pcmk_request CHECK_RESTART|RESTART|GIVEOVER GROUP RESOURCE
//
// Exit codes: 0 the request was accepted, 1 usage error, 2 refused or failed
// (the reason on standard error).
#include <cstdio>
#include <cstring>

#include "orva.h"

int main(int argc, char *argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("pcmk_request %s\n", VELA_VERSION);
        return 0;
    }
    const char usage[] =
        "usage: pcmk_request CHECK_RESTART|RESTART|GIVEOVER GROUP RESOURCE\n"
        "       pcmk_request --help | --version\n"
        "Sends one control request through the cluster API over Pacemaker, as a fault\n"
        "monitor would.\n"
        "Exit status: 0 accepted, 1 usage error, 2 refused or failed (the reason on\n"
        "standard error).\n";
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc != 4) {
        std::fputs(usage, stderr);
        return 1;
    }
    int rc = orva_control(argv[1], argv[2], argv[3]);
    if (rc != ORVA_OK) {
        std::fprintf(stderr, "pcmk_request: %s: %s\n", argv[1], orva_strerror(rc));
        return 2;
    }
    return 0;
}
