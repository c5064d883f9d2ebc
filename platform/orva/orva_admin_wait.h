// How a waiting admin command learns that the managers made progress: each
// manager touches its lock file after every change it commits to the store
// and closes the lock as it ends, so the command watches the managers'
// folder (inotify) and reads the store again only after such a change, and
// at the latest after a bounded time.
#ifndef ORVA_ADMIN_WAIT_H
#define ORVA_ADMIN_WAIT_H

#include <string>

namespace orva::cli {

class ProgressWatch {
  public:
    // Longest wait without a notification before the store is read again
    // (a manager killed before it could say anything, a folder that
    // cannot be watched).
    static constexpr int kFallbackMs = 1000;

    // Watches the managers' folder under the current platform root;
    // without inotify each wait is a short sleep.
    ProgressWatch();
    explicit ProgressWatch(const std::string &manager_dir);
    ~ProgressWatch();
    ProgressWatch(const ProgressWatch &) = delete;
    ProgressWatch &operator=(const ProgressWatch &) = delete;

    enum class Woke { kChanged, kTimedOut };
    // Waits until a manager made progress, started or ended since the last
    // wait (what happened before is seen at once), or until timeout_ms.
    Woke wait(int timeout_ms = kFallbackMs);

    bool watching() const { return fd_ >= 0; }

  private:
    void watch(const std::string &manager_dir);

    int fd_ = -1;
};

}  // namespace orva::cli

#endif  // ORVA_ADMIN_WAIT_H
