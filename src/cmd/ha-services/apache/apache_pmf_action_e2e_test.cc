// The action program end to end: a service tree started through the
// toolkit under the real process monitor dies, the process monitor runs the
// real action program, the action program asks a listener on the monitor
// socket, and the listener's answer decides whether the tree runs again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vela_pmf_fixture.h"

namespace {

using vela_test::file_lines;
using vela_test::eventually;

// A fault monitor's listening side in a child process: answers each
// connection in turn with the next of `answers`, writes every message it
// took to `log`, one a line, and exits when the answers run out.  The
// socket is bound before the constructor returns.
class MonitorListener {
  public:
    MonitorListener(const std::string &group, const std::string &resource, std::vector<int> answers,
                    const std::string &log) {
        path_ = vela_fm_sockname(group.c_str(), resource.c_str());
        int listener = vela_fm_opensock(path_.c_str());
        EXPECT_GE(listener, 0);
        child_ = fork();
        if (child_ == 0) {
            for (int answer : answers) {
                if (vela_fm_waitsock(listener, 60) != 0) _exit(1);
                char *message = vela_fm_getmsg(listener);
                if (message == nullptr) _exit(2);
                if (FILE *out = std::fopen(log.c_str(), "a")) {
                    std::fprintf(out, "%s\n", message);
                    std::fclose(out);
                }
                vela_fm_sendreply(listener, answer);
            }
            _exit(0);
        }
        close(listener);
    }
    ~MonitorListener() {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        unlink(path_.c_str());
    }
    MonitorListener(const MonitorListener &) = delete;
    MonitorListener &operator=(const MonitorListener &) = delete;

  private:
    std::string path_;
    pid_t child_ = -1;
};

class ActionEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.install_standins();
        root_.write_file("bin/tree.sh", vela_test::kTreeScript, 0755);
        vela_test::make_dirs(out_);
        // The type's base directory holds the action program under the name
        // that the service's svc_name gives it.
        vela_test::make_dirs(basedir_);
        std::filesystem::create_symlink(VELA_TEST_ACTION, basedir_ + "/apache_pmf_action");
        table_.set_basedir(basedir_);
        // A socket of an earlier run must not answer for this one.
        unlink(vela_fm_sockname(group_.c_str(), "e2e-rs"));
    }
    void TearDown() override {
        std::string line = root_.at("usr/cluster/bin/tendctl") + " -s " + tag_ + " -w 5 9";
        (void)std::system((line + " >/dev/null 2>&1").c_str());
    }

    std::vector<std::string> starts() const { return file_lines(out_ + "/starts"); }
    pid_t started(size_t n) const {
        EXPECT_TRUE(eventually([&] { return starts().size() >= n; })) << "start " << n;
        return starts().size() >= n ? std::atoi(starts()[n - 1].c_str()) : -1;
    }
    std::string command() const { return root_.at("bin/tree.sh") + " " + out_; }

    vela_test::PlatformRoot root_;
    std::string out_ = root_.at("out");
    std::string basedir_ = root_.at("opt/apache/bin");
    std::string group_ = vela_test::unique_name("e2e-rg");
    std::string tag_ = group_ + ",e2e-rs,0.svc";
    vela_test::PmfTable table_{group_, "e2e-rs", "KOVA.apache", "", "apache"};
};

TEST_F(ActionEndToEnd, MonitorAnsweringZeroRestartsAndOneLeavesItStopped) {
    const std::string log = root_.at("monitor.log");
    MonitorListener monitor(group_, "e2e-rs", {0, 1}, log);
    ASSERT_EQ(vela_pmf_start(VELA_PMF_SERVICE, table_.get(), 0, command().c_str()), 0);
    pid_t first = started(1);
    ASSERT_GT(first, 0);

    vela_test::signal_process(first, SIGKILL);
    pid_t second = started(2);
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(file_lines(log), std::vector<std::string>{"failed " + tag_});
    EXPECT_EQ(vela_pmf_get_tag_status(VELA_PMF_SERVICE, table_.get(), 0), VELA_PMF_RUNNING);

    vela_test::signal_process(second, SIGKILL);
    EXPECT_TRUE(eventually([&] {
        return vela_pmf_get_tag_status(VELA_PMF_SERVICE, table_.get(), 0) == VELA_PMF_NOT_RUNNING;
    }));
    EXPECT_EQ(file_lines(log), std::vector<std::string>(2, "failed " + tag_));
    EXPECT_EQ(starts().size(), 2u);
}

// With no fault monitor to ask, the action program answers 0 itself and the
// tree runs again; the level-1 service tree takes the same path.
TEST_F(ActionEndToEnd, UnreachableMonitorRestartsTheService) {
    ASSERT_EQ(vela_pmf_start(VELA_PMF_SERVICE_LEVEL1, table_.get(), 0, command().c_str()), 0);
    pid_t first = started(1);
    ASSERT_GT(first, 0);
    vela_test::signal_process(first, SIGKILL);
    EXPECT_NE(started(2), first);
    EXPECT_EQ(vela_pmf_get_tag_status(VELA_PMF_SERVICE_LEVEL1, table_.get(), 0), VELA_PMF_RUNNING);
    EXPECT_EQ(vela_pmf_stop(VELA_PMF_SERVICE_LEVEL1, table_.get(), 0, SIGTERM, 10), 0);
    EXPECT_EQ(vela_pmf_get_tag_status(VELA_PMF_SERVICE, table_.get(), 0), VELA_PMF_NOT_RUNNING);
}

}  // namespace
