// How the manager runs a method program for its node: under the timed
// runner, with the node as the methods' local node and, for a second node
// on this machine, a platform root of its own for the process monitor.
#ifndef ORVA_RUN_H
#define ORVA_RUN_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orva {

struct MethodResult {
    int exit_code = -1;  // the runner's: the method's status, 124 timed out, 127 not found
    int64_t duration_ms = 0;
    std::string reason;  // the method's last line of output, or what went wrong
    bool ok() const { return exit_code == 0; }
};

class NodeRunner {
  public:
    // Prepares the node's platform root: the store's root for the host's own
    // node, else ROOT/var/cluster/nodes/NODE, which shares everything of the
    // root but var/cluster/run (the process monitor's state).
    explicit NodeRunner(std::string node);

    const std::string &node() const { return node_; }
    const std::string &root() const { return root_; }

    // Runs "limitexec -t TIMEOUT PROGRAM ARGS..." and waits for it;
    // started, when given, learns the runner's pid before the wait.
    MethodResult run(const std::string &program, int timeout, const std::vector<std::string> &args,
                     const std::function<void(pid_t)> &started = {});

    // The process monitor's answer to "tendctl -q TAG" on this node (0: the
    // tag is known).
    int query_tag(const std::string &tag);

  private:
    void mirror_root();
    int spawn_wait(const std::vector<std::string> &argv, std::string *output,
                   const std::function<void(pid_t)> &started = {});

    std::string node_;
    std::string store_root_;
    std::string root_;
    std::vector<std::string> env_;
};

}  // namespace orva

#endif  // ORVA_RUN_H
