// The action program as the process monitor runs it: a separate process
// against a real listener, its exit status and the records it logs.
#include <sys/wait.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "fake_monitor.h"
#include "test_support.h"

namespace {

using vela_test::FakeMonitor;

class ActionProgram : public ::testing::Test {
  protected:
    void SetUp() override { root_.set_debug_level("KOVA.apache", "9"); }

    // Runs the action program with the given arguments; returns its exit status.
    int run(const std::vector<std::string> &args) {
        std::vector<std::string> argv{VELA_TEST_ACTION};
        argv.insert(argv.end(), args.begin(), args.end());
        int status = vela_test::run_program(argv);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by a signal";
        return WEXITSTATUS(status);
    }
    std::string tag() const { return group_ + "," + resource_ + ",0.svc"; }
    std::string path() const { return "/tmp/." + group_ + "_" + resource_ + ".sock"; }
    std::string ident() const {
        return "KX[KOVA.apache," + group_ + "," + resource_ + ",apache_pmf_action]";
    }
    // The records of this resource's identity, once count of them are in.
    std::vector<vela_test::SyslogRecord> records(size_t count) {
        return vela_test::syslog_records(ident(), count);
    }

    vela_test::PlatformRoot root_;
    std::string group_ = vela_test::unique_name("rg");
    std::string resource_ = vela_test::unique_name("rs");
};

TEST_F(ActionProgram, PassesTheMonitorsAnswerThrough) {
    struct {
        std::optional<std::string> reply;
        int status;
    } cases[] = {{std::string("0\0", 2), 0},
                 {std::string("1\0", 2), 1},
                 {std::string("42\0", 3), 42},
                 {std::nullopt, 1},  // hung up unanswered: reads as 1
                 {std::string("xyz"), 0}};
    for (const auto &c : cases) {
        FakeMonitor monitor(path(), c.reply);
        EXPECT_EQ(run({"failed", tag()}), c.status);
        EXPECT_EQ(monitor.received(), "failed " + tag());
    }
}

TEST_F(ActionProgram, NegativeAnswerOrNoMonitorRestartsTheService) {
    {
        FakeMonitor monitor(path(), std::string("-1\0", 3));
        EXPECT_EQ(run({"failed", tag()}), 0);
    }
    EXPECT_EQ(run({"failed", tag()}), 0);  // no socket at all
}

TEST_F(ActionProgram, AnUnusablePlatformRootStillReachesTheMonitor) {
    // The program needs no platform path; a bad root must not keep the
    // answer from the process monitor (the fixture restores the root).
    for (const char *bad : {"relative/root", "/nonexistent/vela-root"}) {
        setenv("VELA_PLATFORM_ROOT", bad, 1);
        {
            FakeMonitor monitor(path(), std::string("5\0", 2));
            EXPECT_EQ(run({"failed", tag()}), 5) << bad;
        }
        EXPECT_EQ(run({"failed", tag()}), 0) << bad;  // no monitor: restart
    }
}

TEST_F(ActionProgram, WrongArgumentCountsAndBadTagsExitZero) {
    FakeMonitor monitor(path(), std::string("3\0", 2));
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(run({"failed"}), 0);
    EXPECT_EQ(run({"failed", tag(), "extra"}), 0);
    EXPECT_EQ(run({"failed", ""}), 0);
    EXPECT_EQ(run({"failed", ",,,"}), 0);
    EXPECT_EQ(run({"failed", std::string(2000, ',')}), 0);
    EXPECT_EQ(run({"failed", group_ + ","}), 0);
    // None of those reached the monitor: it still answers the real call.
    EXPECT_EQ(run({"failed", tag()}), 3);
    EXPECT_EQ(monitor.received(), "failed " + tag());
}

// What the program prints on standard output, and its wait status.
std::pair<std::string, int> output_of(const std::string &argument) {
    std::string command = std::string(VELA_TEST_ACTION) + " " + argument + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {"", -1};
    std::string out;
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    return {out, pclose(pipe)};
}

TEST_F(ActionProgram, HelpAndVersionAreTheOnlyOneArgumentCallsThatPrint) {
    auto [help, help_status] = output_of("--help");
    EXPECT_EQ(help_status, 0);
    EXPECT_EQ(help.rfind("usage: apache_pmf_action EVENT TAG\n", 0), 0u) << help;
    auto [version, version_status] = output_of("--version");
    EXPECT_EQ(version_status, 0);
    EXPECT_EQ(version, std::string("apache_pmf_action ") + VELA_VERSION + "\n");
    // Any other single argument, an option-like one included, stays silent.
    auto [other, other_status] = output_of("-h");
    EXPECT_EQ(other_status, 0);
    EXPECT_EQ(other, "");
}

TEST_F(ActionProgram, OverlongEventIsCutTo1023Bytes) {
    FakeMonitor monitor(path(), std::string("0\0", 2));
    std::string event(2000, 'e');
    EXPECT_EQ(run({event, tag()}), 0);
    EXPECT_EQ(monitor.received(), std::string(1023, 'e'));
}

TEST_F(ActionProgram, OverlongTagsNeverReachAnyMonitor) {
    // The socket path is cut to 1023 characters and the address to its
    // 108-byte field: nothing listens there, so the service is restarted.
    std::string long_tag = std::string(2500, 'g') + "," + std::string(2500, 'r') + ",0.svc";
    EXPECT_EQ(run({"failed", long_tag}), 0);
}

TEST_F(ActionProgram, LogsUnderTheResourcesIdentity) {
    if (!vela_test::syslog_available()) GTEST_SKIP() << "no readable system log on this machine";
    {
        FakeMonitor monitor(path(), std::string("7\0", 2));
        ASSERT_EQ(run({"failed", tag()}), 7);
    }
    std::string done = "Action script for resource group <" + group_ + "> resource <" + resource_ +
                       "> exit with <7>.";
    auto got = records(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message, "Debug Level is vela_syslog_debuglevel <9>\n");
    EXPECT_EQ(got[1].message, done);
    for (const auto &r : got) {
        EXPECT_EQ(r.facility, LOG_LOCAL7);
        EXPECT_EQ(r.severity, LOG_DEBUG);
    }

    // Unreachable: the connect failure and the restart line, at LOG_ERR.
    ASSERT_EQ(run({"failed", tag()}), 0);
    got = records(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4].message, "Unable to contact fault monitor, restarting service.");
    EXPECT_EQ(got[3].message, "Failed to connect to socket: No such file or directory.");
    EXPECT_EQ(got[3].severity, LOG_ERR);
    EXPECT_EQ(got[4].severity, LOG_ERR);
}

TEST_F(ActionProgram, TagFailureIsLoggedUnderTheDefaultIdentity) {
    if (!vela_test::syslog_available()) GTEST_SKIP() << "no readable system log on this machine";
    std::string bad = vela_test::unique_name("lonely") + ",";
    ASSERT_EQ(run({"failed", bad}), 0);
    std::string expected =
        "INTERNAL ERROR: Invalid tag " + bad.substr(0, bad.size() - 1) + ": Resource name is Null.";
    auto got = vela_test::syslog_records_containing(expected);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ident, "apache_pmf_action");
    EXPECT_EQ(got[0].severity, LOG_ERR);
    EXPECT_EQ(got[0].message, expected);
}

TEST_F(ActionProgram, WrongArgumentCountLogsNothing) {
    if (!vela_test::syslog_available()) GTEST_SKIP() << "no readable system log on this machine";
    std::string marker = vela_test::unique_name("silent");
    EXPECT_EQ(run({marker + ",rs,0.svc"}), 0);
    EXPECT_EQ(run({"failed", marker + ",rs,0.svc", "x"}), 0);
    // A later record of the same program has arrived: nothing came before it.
    ASSERT_EQ(run({"failed", marker + ","}), 0);
    auto got = vela_test::syslog_records_containing(marker);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].message.find("Resource name is Null"), std::string::npos);
}

}  // namespace
