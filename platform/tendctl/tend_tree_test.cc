// Tests of how the process monitor finds a tree's processes in /proc.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "tend.h"

namespace {

int ready_fd = -1;

void tell_and_wait() {
    char c = 'r';
    (void)!write(ready_fd, &c, 1);
    for (;;) pause();
}

// A thread that is not the process's first forks a child: only that
// thread's list of children names it.
void *fork_from_thread(void *) {
    pid_t pid = fork();
    if (pid == 0) tell_and_wait();
    return nullptr;
}

std::vector<pid_t> sorted(std::vector<pid_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A root with a child and a grandchild from its first thread and a child
// from a second thread: the walk down the children lists and the full scan
// both find all three, and say the same of each.
TEST(TendTree, WalkAndScanFindTheSameTree) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t root = fork();
    ASSERT_GE(root, 0);
    if (root == 0) {
        setpgid(0, 0);
        ready_fd = ready[1];
        if (fork() == 0) {
            if (fork() == 0) tell_and_wait();
            tell_and_wait();
        }
        pthread_t thread;
        pthread_create(&thread, nullptr, fork_from_thread, nullptr);
        pthread_join(thread, nullptr);
        tell_and_wait();
    }
    struct Reap {
        pid_t root;
        ~Reap() {
            kill(-root, SIGKILL);
            while (waitpid(root, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    };
    std::unique_ptr<Reap> reap(new Reap{root});
    close(ready[1]);
    char c;
    int told = 0;
    while (told < 4 && read(ready[0], &c, 1) == 1) ++told;
    close(ready[0]);
    EXPECT_EQ(told, 4);

    std::map<pid_t, tend::ProcInfo> walked, scanned;
    bool walk_unsure = false, scan_unsure = false;
    std::vector<pid_t> walk = tend::walk_descendants(root, &walked, &walk_unsure);
    std::vector<pid_t> scan = tend::scan_descendants(root, &scanned, &scan_unsure);
    EXPECT_EQ(walk.size(), 3u);
    EXPECT_EQ(sorted(walk), sorted(scan));
    EXPECT_FALSE(walk_unsure);
    for (pid_t pid : walk) {
        EXPECT_EQ(walked[pid].ppid, scanned[pid].ppid) << pid;
        EXPECT_EQ(walked[pid].start, scanned[pid].start) << pid;
    }
    // Parents come before their children.
    for (std::size_t i = 0; i < walk.size(); ++i) {
        pid_t parent = walked[walk[i]].ppid;
        if (parent == root) continue;
        auto at = std::find(walk.begin(), walk.end(), parent);
        ASSERT_NE(at, walk.end());
        EXPECT_LT(at - walk.begin(), static_cast<std::ptrdiff_t>(i));
    }
    EXPECT_EQ(tend::live_descendants(root), 3u);

    reap.reset();
    EXPECT_TRUE(tend::walk_descendants(root, nullptr, nullptr).empty());
}

}  // namespace
