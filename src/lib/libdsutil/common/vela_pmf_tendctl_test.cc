// The process monitor commands against the real process monitor: real
// process trees started, queried, signalled and stopped under their tags.
#include <signal.h>
#include <syslog.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vela_pmf_fixture.h"

namespace {

using vela_test::file_lines;
using vela_test::process_alive;
using vela_test::eventually;

class PmfTendctl : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.install_standins();
        root_.write_file("bin/tree.sh", vela_test::kTreeScript, 0755);
        vela_test::make_dirs(out_);
    }
    // Whatever a failing test left running goes, with its tags.
    void TearDown() override {
        for (const char *tag : {"web-rg,web-rs,0", "web-rg,web-rs,0.mon"}) {
            std::string line = root_.at("usr/cluster/bin/tendctl") + " -s " + tag + " -w 5 9";
            (void)std::system((line + " >/dev/null 2>&1").c_str());
        }
    }

    std::string tree_command(const char *extra = "") const {
        return root_.at("bin/tree.sh") + " " + out_ + extra;
    }
    std::vector<std::string> starts() const { return file_lines(out_ + "/starts"); }
    // The pid of the nth start (1-based), once it is there.
    pid_t started(size_t n) const {
        EXPECT_TRUE(eventually([&] { return starts().size() >= n; })) << "start " << n;
        return starts().size() >= n ? std::atoi(starts()[n - 1].c_str()) : -1;
    }

    vela_test::PlatformRoot root_;
    std::string out_ = root_.at("out");
    vela_test::PmfTable table_;
    vela_test::LogCapture log_;
};

TEST_F(PmfTendctl, StartQuerySignalStop) {
    EXPECT_EQ(vela_pmf_get_tag_status(VELA_PMF_PLAIN, table_.get(), 0), VELA_PMF_NOT_RUNNING);
    ASSERT_EQ(vela_pmf_start(VELA_PMF_PLAIN, table_.get(), 0, tree_command().c_str()), 0);
    pid_t first = started(1);
    EXPECT_TRUE(process_alive(first));
    EXPECT_EQ(vela_pmf_get_tag_status(VELA_PMF_PLAIN, table_.get(), 0), VELA_PMF_RUNNING);
    // The other types name other tags.
    EXPECT_EQ(vela_pmf_get_tag_status(VELA_PMF_MONITOR, table_.get(), 0), VELA_PMF_NOT_RUNNING);

    // A second start of the same tag runs nothing.
    EXPECT_EQ(vela_pmf_start(VELA_PMF_PLAIN, table_.get(), 0, tree_command().c_str()), -1);
    EXPECT_TRUE(log_.has(LOG_ERR, "Fault monitor is already running."));

    // A signal that does not end the tree: it reaches the tree, and the
    // wait of 0 seconds reports processes left.
    EXPECT_EQ(vela_pmf_signal(VELA_PMF_PLAIN, table_.get(), 0, SIGUSR1, 0), 4);
    EXPECT_TRUE(eventually([&] { return !file_lines(out_ + "/signals").empty(); }));
    EXPECT_TRUE(process_alive(first));

    // A signal that ends it: the process monitor keeps watching and starts
    // the command again.
    EXPECT_EQ(vela_pmf_signal(VELA_PMF_PLAIN, table_.get(), 0, SIGTERM, 10), 0);
    pid_t second = started(2);
    EXPECT_NE(second, first);
    EXPECT_EQ(vela_pmf_get_tag_status(VELA_PMF_PLAIN, table_.get(), 0), VELA_PMF_RUNNING);

    EXPECT_EQ(vela_pmf_stop(VELA_PMF_PLAIN, table_.get(), 0, SIGTERM, 10), 0);
    EXPECT_EQ(vela_pmf_get_tag_status(VELA_PMF_PLAIN, table_.get(), 0), VELA_PMF_NOT_RUNNING);
    EXPECT_TRUE(eventually([&] { return !process_alive(second); }));
    EXPECT_TRUE(log_.messages_at(LOG_INFO).empty());  // no kill step was needed
    EXPECT_EQ(starts().size(), 2u);

    // Stopping what is not running succeeds at once.
    EXPECT_EQ(vela_pmf_stop(VELA_PMF_PLAIN, table_.get(), 0, SIGTERM, 10), 0);
}

// A tree that ignores SIGTERM outlives the first stop and goes with the
// kill step.  Timeout 7 gives waits of 5 and 1 seconds.
TEST_F(PmfTendctl, TreeIgnoringTermGoesThroughTheKillStep) {
    ASSERT_EQ(
        vela_pmf_start(VELA_PMF_MONITOR, table_.get(), 0, tree_command(" ignore-term").c_str()), 0);
    pid_t pid = started(1);
    EXPECT_EQ(vela_pmf_stop(VELA_PMF_MONITOR, table_.get(), 0, SIGTERM, 7), 0);
    std::string stop = root_.at("usr/cluster/bin/tendctl") + " -s web-rg,web-rs,0.mon -w 5 15";
    EXPECT_EQ(log_.messages_at(LOG_INFO),
              std::vector<std::string>{"Failed to stop the process with : " + stop +
                                       ". Retry with SIGKILL."});
    EXPECT_EQ(vela_pmf_get_tag_status(VELA_PMF_MONITOR, table_.get(), 0), VELA_PMF_NOT_RUNNING);
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
    EXPECT_EQ(starts().size(), 1u);
}

// A stop with signal -1 only ends the watch: the tag is forgotten and the
// tree goes on, unwatched.
TEST_F(PmfTendctl, StopWithoutSignalLeavesTheTreeRunning) {
    ASSERT_EQ(vela_pmf_start(VELA_PMF_PLAIN, table_.get(), 0, tree_command().c_str()), 0);
    pid_t pid = started(1);
    EXPECT_EQ(vela_pmf_stop(VELA_PMF_PLAIN, table_.get(), 0, -1, 10), 0);
    EXPECT_EQ(vela_pmf_get_tag_status(VELA_PMF_PLAIN, table_.get(), 0), VELA_PMF_NOT_RUNNING);
    EXPECT_TRUE(process_alive(pid));
    vela_test::signal_process(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
}

}  // namespace
