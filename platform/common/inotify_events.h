// Reading what an inotify descriptor has queued, for the stand-ins that wait
// on a folder (the process monitor's daemon, the store's admin commands).
#ifndef INOTIFY_EVENTS_H
#define INOTIFY_EVENTS_H

#include <sys/inotify.h>
#include <unistd.h>

namespace platform {

// Calls each(event) for every event queued on the non-blocking inotify
// descriptor fd, in order, and returns once the queue is empty (or the read
// fails).
template <typename Each>
void drain_inotify(int fd, Each each) {
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return;
        for (char *p = buf; p < buf + n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(p);
            each(*e);
            p += sizeof(inotify_event) + e->len;
        }
    }
}

}  // namespace platform

#endif  // INOTIFY_EVENTS_H
