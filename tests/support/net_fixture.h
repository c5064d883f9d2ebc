// Real loopback TCP servers for the probe tests: each listens on a
// 127.0.0.x address and treats every connection the same way.
#ifndef VELA_NET_FIXTURE_H
#define VELA_NET_FIXTURE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vela_internal.h"

namespace vela_test {

// A clock for the probe budgets: while it lives, vela_fm_timesec() answers
// the given times one per call, repeating the last one; the rest of the
// environment stays real.
class ScriptedClock : public vela::Env {
  public:
    explicit ScriptedClock(std::vector<int64_t> times);
    ~ScriptedClock() override;
    ScriptedClock(const ScriptedClock &) = delete;
    ScriptedClock &operator=(const ScriptedClock &) = delete;

    int64_t now_seconds() override;
    // How many times the clock was read.
    size_t reads() const { return reads_; }

  private:
    std::vector<int64_t> times_;
    size_t reads_ = 0;
    vela::Env *previous_;
};

// A TCP socket bound to address:0 (IPv4 dotted text or IPv6 text such as
// "::1"), the port the kernel handed out in *port; throws std::runtime_error
// when it cannot be had.
int bound_socket(const std::string &address, int *port);

class LoopbackServer {
  public:
    enum class Mode {
        kNeverAnswer,  // accepts and holds the connection without a byte
        kCloseAtOnce,  // accepts and ends its side at once, sending nothing
        kAnswer,       // reads the request, sends the answer, ends its side
        kAnswerOpen,   // reads the request, sends the answer, holds on
        kReset,        // accepts and resets the connection
    };

    // Listens on address:0 (an ephemeral port); address is IPv4 or IPv6 text.  answer is what
    // kAnswer and kAnswerOpen send.  The serving thread never takes SIGALRM, so the probe's alarm
    // always reaches the thread that is probing. delay_ms holds each answer back that long after
    // the request is read.
    explicit LoopbackServer(Mode mode, std::string answer = std::string(),
                            const std::string &address = "127.0.0.1", int delay_ms = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    int port() const { return port_; }
    // Connections accepted so far.
    int accepted() const { return accepted_.load(); }
    // The bytes of the last request read (kAnswer, kAnswerOpen).
    std::string last_request() const;

  private:
    void serve();
    void handle(int fd);

    Mode mode_;
    std::string answer_;
    int delay_ms_ = 0;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;
    std::string last_request_;
    std::vector<int> held_;
    std::thread thread_;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening,
// held for the object's life so no one else takes it.
class RefusedPort {
  public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort &) = delete;
    RefusedPort &operator=(const RefusedPort &) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A listener on 127.0.0.1 whose accept queue is full, so that a further
// connect hangs in its handshake until the caller gives up.
class FullBacklog {
  public:
    FullBacklog();
    ~FullBacklog();
    FullBacklog(const FullBacklog &) = delete;
    FullBacklog &operator=(const FullBacklog &) = delete;
    int port() const { return port_; }
    // Whether a fresh connect really hangs here (checked once, at start).
    bool hangs() const { return hangs_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    bool hangs_ = false;
    std::vector<int> fillers_;
};

}  // namespace vela_test

#endif  // VELA_NET_FIXTURE_H
