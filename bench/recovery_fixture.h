// What the recovery benchmarks share: a private cluster in a temporary
// platform root (the store, the process monitor, the resource group
// manager of one or two nodes, the agent's own programs) holding a group
// with a logical host name and a web server resource on a private Apache
// instance, and the clock and HTTP probe that time a recovery.
#ifndef VELA_BENCH_RECOVERY_FIXTURE_H
#define VELA_BENCH_RECOVERY_FIXTURE_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"

namespace recovery {

int64_t now_ns();
double ms(int64_t ns);
using bench::free_port;
using bench::median;
using bench::wait_exit;
// "median M ms (min A, max B, N runs)".
std::string summary(const std::vector<double> &millis);

// SIGINT, SIGTERM and SIGHUP end a benchmark through its normal end (the
// cluster's destructor stops everything): the cluster installs the handler,
// every wait here gives up once one came, and interrupted() says so.
bool interrupted();
// Sleeps ms, in short steps; false when interrupted.
bool pause_ms(int64_t ms);

// Runs a program (no shell) with its output on /dev/null unless shown;
// returns its exit code, -1 when it did not exit normally or could not run.
int run(const std::vector<std::string> &argv, bool show = false);
// Starts a program with its output on /dev/null; returns its pid or -1.
pid_t spawn(const std::vector<std::string> &argv);

// Whether an HTTP GET / on 127.0.0.1:port answers with a status line of
// 200 within timeout_ms.
bool http_ok(int port, int timeout_ms);

// A private cluster.  Every process it started is ended by its destructor
// (also after a failed setup): the group is taken offline, the managers
// are stopped, the tags are stopped, the server is stopped and killed if
// it is still there, and the root is removed.
class Cluster {
  public:
    // web_props are extra "-p NAME=VALUE" settings of the web server
    // resource; with two_nodes a second member node "node2" is in the
    // group's Nodelist and gets a manager of its own.
    Cluster(const std::vector<std::string> &web_props, bool two_nodes);
    ~Cluster();
    Cluster(const Cluster &) = delete;
    Cluster &operator=(const Cluster &) = delete;

    // Whether the setup succeeded and the group is online.
    bool ok() const { return ok_; }
    // Runs the store's admin command.
    int orva(const std::vector<std::string> &args, bool show = false) const;
    // The pid in the server's pid file, 0 when there is none.
    pid_t server_pid() const;
    // The pids of the server's processes (its master's process group).
    std::vector<pid_t> server_processes() const;
    // The instance's configuration file, which its server's command line names.
    std::string conf() const { return apache_dir + "/conf/httpd.conf"; }
    // Polls (every poll_us) until the server answers and its pid file names
    // a process other than old; the time it answered, or -1 after limit_ms.
    int64_t wait_new_answer(pid_t old, int64_t limit_ms, int poll_us = 500) const;
    // Waits until the manager has no request queued or running.
    bool idle(int64_t limit_ms = 60000) const;
    // Waits until the resource's status message on node (the local node
    // when empty) is message (the fault monitor's "Service is online." after
    // a healthy probe).
    bool wait_status(const std::string &message, int64_t limit_ms,
                     const std::string &node = "") const;
    // How many requests of this kind the agent made ("RESTART", "GIVEOVER").
    int requests(const std::string &kind) const;
    // Waits until the resource's fault monitor listens on its socket.
    bool monitor_listening(int64_t limit_ms = 30000) const;
    // Runs one of the agent's method programs for the web server resource.
    int method(const std::string &program, const std::vector<std::string> &extra = {}) const;

    std::string root;
    std::string host;
    std::string apache_dir;
    int port = 0;
    std::string group;  // unique to this run: it names the monitor's socket in /tmp
    const std::string resource = "bench-web";

  private:
    bool setup(const std::vector<std::string> &web_props);
    void teardown();
    bool two_nodes_;
    bool ok_ = false;
};

}  // namespace recovery

#endif  // VELA_BENCH_RECOVERY_FIXTURE_H
