// What the benchmarks share: timing figures, running a program without a
// shell, a free loopback port, the host name and signalling a server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point start);

// The middle value (the upper one of an even count); 0 for none.
double median(std::vector<double> v);

// Starts words[0] (looked up in PATH) with the words as its arguments, its
// standard output and error on /dev/null when quiet; its pid, -1 when it
// cannot be started.
pid_t spawn(const std::vector<std::string> &words, bool quiet = true);

// Waits for pid: its exit status, -1 when a signal ended it or pid is not a
// process (0 or less, as spawn gives when it fails).
int wait_exit(pid_t pid);

// spawn, then wait_exit: the exit status, -1 when the program could not be
// started or a signal ended it.
int run(const std::vector<std::string> &words, bool quiet = true);

// A TCP socket bound to 127.0.0.1 on a port that the kernel hands out (its
// number in *port), close-on-exec; -1 when none could be had.
int loopback_socket(int *port);

// A TCP port that the kernel just handed out on 127.0.0.1 (free at the time
// of the call); 0 when none could be had.
int free_port();

std::string host_name();

// A private platform root while it lives: a fresh directory
// /tmp/PREFIX-XXXXXX, VELA_PLATFORM_ROOT for this process and its children,
// removed with all it holds at the end (the variable unset).  A directory
// that cannot be made ends the benchmark.
class PlatformRoot {
  public:
    explicit PlatformRoot(const std::string &prefix);
    ~PlatformRoot();
    PlatformRoot(const PlatformRoot &) = delete;
    PlatformRoot &operator=(const PlatformRoot &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Sends sig to the process group that pid leads, when pid is a server of the
// instance whose configuration file is conf (one of its arguments is conf).
// A pid read from a pid file may name a process that has ended and whose
// number was handed out again, and a pid of 0 or less would signal the
// caller's own group: both are refused.  True when the signal was sent.
bool signal_server_group(pid_t pid, const std::string &conf, int sig);

}  // namespace bench
