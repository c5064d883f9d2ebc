// giveover_recovery_bench - a GIVEOVER between the resource group managers
// of two nodes until the server answers on the new node.
//
//   giveover_recovery_bench [RUNS]      (default 10)
//
// A private cluster of two nodes on this machine, each with its manager and
// process monitor, holds the web server resource.  Each run asks, from the
// node where the group is online, for the group to be given over as the
// fault monitor does (orva_control GIVEOVER): that node's manager takes the
// group offline there and the other node's manager brings it online.  The
// time to the first HTTP 200 of a server with a new pid is taken; the run
// ends when both managers are done, and the next one gives the group back.
// Prints the figures; asserts nothing.
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "orva.h"
#include "recovery_fixture.h"

using recovery::Cluster;

int main(int argc, char **argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    if (runs < 1 || argc > 2) {
        std::fprintf(stderr, "usage: giveover_recovery_bench [RUNS]\n");
        return 2;
    }
    Cluster cluster({"Thorough_probe_interval=1800", "Retry_interval=3600"}, true);
    if (!cluster.ok()) {
        std::fprintf(stderr, "giveover_recovery_bench: the cluster could not be set up\n");
        return 1;
    }
    std::vector<double> moved;
    bool ok = true;
    std::string from = cluster.host;
    for (int i = 0; i < runs && !recovery::interrupted(); ++i) {
        const std::string to = from == cluster.host ? "node2" : cluster.host;
        pid_t old = cluster.server_pid();
        // The request comes from the node where the group is online.
        setenv("ORVA_NODE", from.c_str(), 1);
        int64_t t0 = recovery::now_ns();
        int rc = orva_control("GIVEOVER", cluster.group.c_str(), cluster.resource.c_str());
        unsetenv("ORVA_NODE");
        if (rc != ORVA_OK) {
            std::fprintf(stderr, "giveover_recovery_bench: GIVEOVER from %s answered %d\n",
                         from.c_str(), rc);
            ok = false;
            break;
        }
        int64_t answered = cluster.wait_new_answer(old, 60000);
        if (answered < 0 || !cluster.idle()) {
            std::fprintf(stderr, "giveover_recovery_bench: run %d: the move to %s did not finish\n",
                         i, to.c_str());
            ok = false;
            break;
        }
        moved.push_back(recovery::ms(answered - t0));
        from = to;
    }
    if (moved.empty()) return 1;
    std::printf("GIVEOVER between two managers -> first answer on the new node: %s\n",
                recovery::summary(moved).c_str());
    return ok && !recovery::interrupted() ? 0 : 1;
}
