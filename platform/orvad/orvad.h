// The resource group manager of one node: it brings groups online and
// offline through their resources' methods, acts on the requests queued for
// it (by the admin command and by the agent's control requests) and records
// every state in the store, so that a manager started again continues where
// the last one stopped.
#ifndef ORVAD_H
#define ORVAD_H

#include <csignal>
#include <cstdint>
#include <ostream>
#include <string>

namespace orvad {

// Exit codes of orvad.
enum {
    kExitOk = 0,       // stopped by SIGTERM or SIGINT
    kExitUsage = 1,    // the command line is wrong
    kExitRunning = 2,  // a manager runs for the node already, or no such node
    kExitSystem = 3,   // the store, the lock or the socket cannot be used
};

// Results of a request (the admin command exits with them).
enum {
    kDone = 0,
    kFailed = 4,  // a method failed, or the group's state forbids it
};

// The node's lock and wake-up socket, held while the object lives.
class Presence {
  public:
    Presence() = default;
    ~Presence();
    Presence(const Presence &) = delete;
    Presence &operator=(const Presence &) = delete;

    // Takes the node's lock and binds its socket; on failure, returns an
    // exit code and says why.
    int acquire(const std::string &node, std::string &error);
    int socket() const { return sock_; }
    // Tells the commands that wait on the node's manager that it committed
    // a change: the lock file's times change (an inotify event).
    void announce() const;
    // Removes the socket and drops the lock (as the destructor does).
    void release();

  private:
    int lock_ = -1;
    int sock_ = -1;
    std::string sock_path_;
};

// Runs the manager of the node until *stop is set; log gets a line per
// request and per state change.
int run_manager(const std::string &node, Presence &presence, volatile std::sig_atomic_t *stop,
                std::ostream &log);

// The node's name as the store has it (the local node by default); false
// with the reason when the store has no such node.
bool resolve_node(const std::string &wanted, std::string &node, std::string &error);

}  // namespace orvad

#endif  // ORVAD_H
