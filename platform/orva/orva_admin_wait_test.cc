// The waiting commands' watch on the managers' folder: what a manager does
// as it commits a change, starts and ends wakes it; what a reader of the
// folder does, and the manager's log, do not.
#include "orva_admin_wait.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_support.h"

namespace {

using orva::cli::ProgressWatch;

class WatchTest : public testing::Test {
  public:
    void SetUp() override {
        dir_ = root_.at("var/cluster/orvad");
        vela_test::make_dirs(dir_);
        root_.write_file("var/cluster/orvad/node1.lock", "123\n");
        root_.write_file("var/cluster/orvad/node1.sock", "");
        root_.write_file("var/cluster/orvad/node1.log", "");
    }
    std::string at(const char *name) { return dir_ + "/" + name; }
    static void touch_open(const std::string &path, int flags) {
        int fd = open(path.c_str(), flags | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        if (flags & O_APPEND) {
            EXPECT_EQ(write(fd, "x\n", 2), 2);
        }
        close(fd);
    }

  protected:
    vela_test::PlatformRoot root_;
    std::string dir_;
};

TEST_F(WatchTest, WakesOnAManagersProgressStartAndEndOnly) {
    struct Case {
        const char *what;
        std::function<void(WatchTest &)> act;
        bool wakes;
    };
    const std::vector<Case> cases{
        {"a change committed (the lock's times)",
         [](WatchTest &t) {
             int fd = open(t.at("node1.lock").c_str(), O_RDWR | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(futimens(fd, nullptr), 0);
             close(fd);
         },
         true},
        {"a manager ends (its lock closed after writing)",
         [](WatchTest &t) { touch_open(t.at("node1.lock"), O_RDWR); }, true},
        {"its socket removed",
         [](WatchTest &t) { ASSERT_EQ(unlink(t.at("node1.sock").c_str()), 0); }, true},
        {"a look at the lock (manager_pid)",
         [](WatchTest &t) { touch_open(t.at("node1.lock"), O_RDONLY); }, false},
        {"the manager's log written",
         [](WatchTest &t) { touch_open(t.at("node1.log"), O_WRONLY | O_APPEND); }, false},
    };
    for (const Case &c : cases) {
        ProgressWatch watch(dir_);
        ASSERT_TRUE(watch.watching());
        c.act(*this);
        // What happened before the wait is seen at once; a wait that no
        // change ends runs out.
        EXPECT_EQ(watch.wait(c.wakes ? 60000 : 200),
                  c.wakes ? ProgressWatch::Woke::kChanged : ProgressWatch::Woke::kTimedOut)
            << c.what;
        // Seen once: the next wait has nothing to see.
        EXPECT_EQ(watch.wait(50), ProgressWatch::Woke::kTimedOut) << c.what;
    }
}

TEST_F(WatchTest, WithoutAFolderToWatchAWaitIsABoundedSleep) {
    ProgressWatch watch(root_.at("no/such/dir"));
    EXPECT_FALSE(watch.watching());
    EXPECT_EQ(watch.wait(60000), ProgressWatch::Woke::kTimedOut);
}

}  // namespace
