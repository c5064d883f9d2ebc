// A scripted fault monitor in a child process: listens on a monitor socket
// path, takes one connection, records exactly the bytes it received, and
// answers with exactly the bytes it was given (or hangs up unanswered).
#ifndef VELA_FAKE_MONITOR_H
#define VELA_FAKE_MONITOR_H

#include <sys/types.h>

#include <optional>
#include <string>

namespace vela_test {

class FakeMonitor {
  public:
    // reply: the bytes to send back; nullopt closes without answering.
    // uid: when not -1, the child switches to this user before listening.
    FakeMonitor(const std::string &path, std::optional<std::string> reply, long uid = -1);
    ~FakeMonitor();
    FakeMonitor(const FakeMonitor &) = delete;
    FakeMonitor &operator=(const FakeMonitor &) = delete;

    // Waits for the child and returns what it received ("" if nothing).
    std::string received();

  private:
    std::string path_;
    pid_t child_ = -1;
    int pipe_ = -1;
};

}  // namespace vela_test

#endif
