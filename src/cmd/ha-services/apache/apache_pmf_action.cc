// apache_pmf_action - the process monitor's action for a web server tree.
//
// Usage: apache_pmf_action EVENT TAG
//
// Run by the process monitor when a process of the web server's tree exits.
// Hands "EVENT TAG" to the resource's fault monitor over its socket and exits
// with the monitor's answer; 0 tells the process monitor to restart the
// server.  Every failure of this program itself, a wrong argument count
// included, exits 0 so that the server is restarted.  The exchange waits at
// most VELA_FM_REPLY_TIMEOUT_MS (60 s): a monitor that has not answered by
// then counts as one that cannot be reached.
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "vela_internal.h"

namespace {

const char kUsage[] =
    "usage: apache_pmf_action EVENT TAG\n"
    "       apache_pmf_action --help | --version\n"
    "The process monitor's action for a web server tree: sends \"EVENT TAG\" to the\n"
    "fault monitor of the resource that TAG (GROUP,RESOURCE,0.svc) names and exits\n"
    "with its answer.\n"
    "Exit status: the fault monitor's answer (0: restart the server); 0 on every\n"
    "failure of its own (wrong arguments, a bad tag, no monitor, no answer within\n"
    "60 s), so that the server is restarted.  It logs to the system log only.\n";

}  // namespace

int main(int argc, char *argv[]) {
    if (argc != 3) {
        // Any other argument count exits 0 logging nothing; asked for help or
        // the version, it says so on standard output first.
        if (argc == 2 && std::strcmp(argv[1], "--help") == 0) std::fputs(kUsage, stdout);
        if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
            std::printf("apache_pmf_action %s\n", VELA_VERSION);
        }
        return 0;
    }
    char *group = nullptr;
    char *resource = nullptr;
    if (vela_pmf_parse_tag(argv[2], &group, &resource) != 0) return 0;
    vela_syslog_init(resource, group, "KOVA.apache", vela::base_name(argv[0]));

    char message[1024];
    int length = std::snprintf(message, sizeof message, "%s %s", argv[1], argv[2]);
    if (length < 0) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "String handling error creating message to send to the fault monitor");
        return 0;
    }
    if (static_cast<size_t>(length) >= sizeof message) length = sizeof message - 1;

    int result = vela_fm_sendmsg_timed(group, resource, message, length, VELA_FM_REPLY_TIMEOUT_MS);
    if (result < 0) {
        vela_syslog(LOG_ERR, "Unable to contact fault monitor, restarting service.");
        return 0;
    }
    vela_syslog_debug(9, "Action script for resource group <%s> resource <%s> exit with <%d>.",
                      group, resource, result);
    return result;
}
