// The admin commands' wait for the managers' progress, on inotify.
#include "orva_admin_wait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "inotify_events.h"
#include "orva_manager.h"

namespace orva::cli {

namespace {

// Without inotify the store is read this often, as it always was.
constexpr int kPollMs = 20;

bool ends_with(const char *name, const char *suffix) {
    size_t n = std::strlen(name), s = std::strlen(suffix);
    return n >= s && std::strcmp(name + n - s, suffix) == 0;
}

}  // namespace

ProgressWatch::ProgressWatch() {
    try {
        watch(manager_dir());
    } catch (const Error &) {
        // No platform root to watch: the waits are plain sleeps.
    }
}

ProgressWatch::ProgressWatch(const std::string &manager_dir) {
    watch(manager_dir);
}

void ProgressWatch::watch(const std::string &manager_dir) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0) return;
    // A manager touches its lock after each change it committed (the
    // change is visible to every reader by then), closes the lock, which
    // it holds open for writing, as it ends and removes its socket.
    if (inotify_add_watch(fd_, manager_dir.c_str(), IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE) < 0) {
        close(fd_);
        fd_ = -1;
    }
}

ProgressWatch::~ProgressWatch() {
    if (fd_ >= 0) close(fd_);
}

ProgressWatch::Woke ProgressWatch::wait(int timeout_ms) {
    if (fd_ < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, kPollMs)));
        return Woke::kTimedOut;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        bool changed = false;
        platform::drain_inotify(fd_, [&](const inotify_event &e) {
            if (e.len > 0 && (ends_with(e.name, ".lock") || ends_with(e.name, ".sock")))
                changed = true;
        });
        if (changed) return Woke::kChanged;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return Woke::kTimedOut;
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return Woke::kTimedOut;
    }
}

}  // namespace orva::cli
