// The shipped programs as a user and the resource group manager run them:
// command lines, help, version, exit codes and the one line on standard
// error, against the real store and the real process monitor.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apache_fixture.h"
#include "net_fixture.h"
#include "test_support.h"

namespace {

using apache_test::kMethodPrograms;

std::string program_path(const std::string &name) {
    return std::string(VELA_TEST_METHODS_DIR) + "/" + name;
}

struct Outcome : vela_test::ProgramOutput {
    std::vector<std::string> err_lines() const {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < err.size()) {
            std::size_t end = err.find('\n', start);
            if (end == std::string::npos) end = err.size();
            lines.push_back(err.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
};

// Runs a program with its output in files of dir; one that has not exited
// within the limit is killed (and reported as not exited).
Outcome run(const std::string &dir, const std::vector<std::string> &argv, double seconds = 60) {
    return {vela_test::run_program_in(dir, argv, seconds)};
}

TEST(Programs, HelpAndVersionGoToStandardOutput) {
    vela_test::PlatformRoot root;
    for (const char *name : kMethodPrograms) {
        SCOPED_TRACE(name);
        Outcome help = run(root.path(), {program_path(name), "--help"});
        EXPECT_EQ(help.exit_code, 0);
        EXPECT_EQ(help.out.rfind(std::string("usage: ") + name + " ", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("Exit codes:\n  0  success\n"), std::string::npos);
        EXPECT_NE(help.out.find("  2  wrong command line"), std::string::npos);
        EXPECT_EQ(help.err, "");
        Outcome version = run(root.path(), {program_path(name), "-R", "r", "--version"});
        EXPECT_EQ(version.exit_code, 0);
        EXPECT_EQ(version.out, std::string(name) + " " + VELA_VERSION + "\n");
        EXPECT_EQ(version.err, "");
    }
    // Only validation takes the proposed values.
    Outcome help = run(root.path(), {program_path("apache_validate"), "--help"});
    EXPECT_NE(help.out.find("[-c | -u] -R RESOURCE -T TYPE -G GROUP [-r NAME=VALUE]..."),
              std::string::npos);
}

TEST(Programs, AWrongCommandLineGetsItsReasonAndTheUsage) {
    struct Case {
        const char *program;
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {"apache_svc_start", {}, "option -R RESOURCE is missing"},
        {"apache_svc_start", {"-R", "r", "-G", "g"}, "option -T TYPE is missing"},
        {"apache_probe", {"-R", "r", "-T", "t"}, "option -G GROUP is missing"},
        {"apache_svc_stop", {"-R", "r", "-T", "t", "-G"}, "option -G needs a value"},
        {"apache_svc_start", {"-R", "", "-T", "t", "-G", "g"}, "option -R RESOURCE is empty"},
        {"apache_validate", {"-c", "-R", "r", "-T", "", "-G", "g"}, "option -T TYPE is empty"},
        {"apache_probe", {"-R", "r", "-T", "t", "-vG", ""}, "option -G GROUP is empty"},
        {"apache_update", {"-R", "r", "-T", "t", "-G", "g", "-q"}, "unknown option -q"},
        {"apache_monitor_start",
         {"-R", "r", "-T", "t", "-G", "g", "extra"},
         "unexpected argument extra"},
        {"apache_monitor_stop",
         {"-R", "r", "-T", "t", "-G", "g", "--", "extra"},
         "unexpected argument extra"},
        {"apache_svc_stop", {"-c", "-R", "r", "-T", "t", "-G", "g"}, "unknown option -c"},
        {"apache_svc_start",
         {"-R", "r", "-T", "t", "-G", "g", "-x", "Bin_dir=/x"},
         "unknown option -x"},
        {"apache_validate",
         {"--verbose", "-R", "r", "-T", "t", "-G", "g"},
         "unknown option --verbose"},
        {"apache_validate",
         {"-cu", "-R", "r", "-T", "t", "-G", "g", "-r"},
         "option -r needs a value"},
    };
    vela_test::PlatformRoot root;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program) + ": " + c.reason);
        std::vector<std::string> argv{program_path(c.program)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Outcome outcome = run(root.path(), argv);
        EXPECT_EQ(outcome.exit_code, 2);
        EXPECT_EQ(outcome.out, "");
        std::vector<std::string> lines = outcome.err_lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], std::string(c.program) + ": " + c.reason);
        EXPECT_EQ(lines[1].rfind(std::string("usage: ") + c.program + " ", 0), 0u);
    }
}

// A cluster of one node with a web server resource whose programs are the
// built ones, linked into the type's RT_basedir.
class ProgramsOnAStore : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.install_standins();
        ASSERT_TRUE(apache_test::make_programs_store(basedir_, group_, apache_test::free_port()));
    }
    void TearDown() override {
        root_.end_resource(group_, "web");
        unlink(socket_path().c_str());
    }
    static void must(const std::vector<std::string> &args) { apache_test::orva_must(args); }
    std::string tendctl() const { return root_.at("usr/cluster/bin/tendctl"); }
    std::string tag(const char *suffix) const { return group_ + ",web,0" + std::string(suffix); }
    std::string socket_path() const { return "/tmp/." + group_ + "_web.sock"; }
    bool tag_known(const char *suffix) const {
        return vela_test::run_program({tendctl(), "-q", tag(suffix)}) == 0;
    }
    Outcome method(const char *name, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{basedir_ + "/" + name, "-R", "web", "-T",
                                      "KOVA.apache",         "-G", group_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run(root_.path(), argv);
    }
    // The process listening on the fault monitor's socket, or 0.
    pid_t listener_pid() const {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path().c_str());
        pid_t pid = 0;
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            ucred cred{};
            socklen_t length = sizeof cred;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) pid = cred.pid;
        }
        close(fd);
        return pid;
    }

    // A raw connection to the fault monitor's socket, or -1.
    int connect_monitor() const {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path().c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    }
    // Sends text on a connection of its own and returns the answer.
    std::string exchange(const std::string &text) const {
        int fd = connect_monitor();
        if (fd < 0) return "no listener";
        std::string answer;
        if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
            char buf[64];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) answer.assign(buf, static_cast<std::size_t>(n));
        }
        close(fd);
        return answer;
    }
    Outcome action(const std::string &tag_text) {
        return run(root_.path(), {basedir_ + "/apache_pmf_action", "failed", tag_text});
    }

    vela_test::PlatformRoot root_;
    std::string basedir_ = root_.at("opt/agent/bin");
    std::string group_ = vela_test::unique_name("prog-rg");
};

TEST_F(ProgramsOnAStore, AFailurePrintsTheReasonItLoggedOnOneLine) {
    // The configuration changes while it is read: the retry that follows is
    // no reason of the failure.
    must({"fault", "set", "web", "Retry_count", "7", "1"});
    Outcome outcome = method("apache_validate");
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.out, "");
    const std::string reason =
        "Cannot access start script /nonexistent/apachectl: No such file or directory";
    EXPECT_EQ(outcome.err, "apache_validate: " + reason + "\n");
    if (vela_test::syslog_available()) {
        auto records =
            vela_test::syslog_records("KX[KOVA.apache," + group_ + ",web,apache_validate]", 1);
        bool logged = false;
        for (const auto &r : records)
            logged = logged || (r.message == reason && r.severity == LOG_ERR);
        EXPECT_TRUE(logged);
    }

    // A resource that the store does not know: the configuration cannot be
    // read.
    Outcome unknown = run(root_.path(), {basedir_ + "/apache_svc_stop", "-R", "nothing", "-T",
                                         "KOVA.apache", "-G", group_});
    EXPECT_EQ(unknown.exit_code, 3);
    ASSERT_EQ(unknown.err_lines().size(), 1u) << unknown.err;
    EXPECT_EQ(unknown.err_lines()[0].rfind("apache_svc_stop: Failed to retrieve the resource", 0),
              0u)
        << unknown.err;
}

TEST_F(ProgramsOnAStore, SuccessIsQuietUnlessAskedToTell) {
    Outcome quiet = method("apache_svc_stop");
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(apache_test::recorded_status("web", group_).message, "Resource is already stopped. ");

    // -v anywhere among the options, alone or with others, and the toolkit
    // still reads the rest.
    Outcome told = method("apache_svc_stop", {"-v"});
    EXPECT_EQ(told.exit_code, 0);
    EXPECT_EQ(told.out, "");
    EXPECT_EQ(told.err, "");  // nothing above the debug gate was logged
    root_.set_debug_level("KOVA.apache", "1");
    told = run(root_.path(),
               {basedir_ + "/apache_svc_stop", "-vR", "web", "-T", "KOVA.apache", "-G", group_});
    EXPECT_EQ(told.exit_code, 0);
    EXPECT_NE(told.err.find("apache_svc_stop: Debug Level is vela_syslog_debuglevel <1>\n"),
              std::string::npos)
        << told.err;
}

// A server that is launched but never answers fails the start, and the
// resource's status tells the failure, not the launch.
TEST_F(ProgramsOnAStore, AStartThatNeverAnswersFaultsTheResource) {
    root_.write_file("www/bin/apachectl", "#!/bin/sh\nexec /bin/sleep 300\n", 0755);
    // The deadline lies before the first pass ends: one pass on a port
    // where nothing listens.
    must({"resource", "set", "web", "-p", "Bin_dir=" + root_.at("www/bin"), "-p",
          "START_TIMEOUT=60", "-p", "Probe_timeout=60"});
    Outcome started = method("apache_svc_start");
    EXPECT_EQ(started.exit_code, 1);
    EXPECT_EQ(started.err, "apache_svc_start: Service not started\n");
    EXPECT_TRUE(tag_known(".svc"));  // the stop that follows a failed start ends it
    apache_test::RecordedStatus status = apache_test::recorded_status("web", group_);
    EXPECT_EQ(status.code, ORVA_STATUS_FAULTED);
    EXPECT_EQ(status.message, "Failed to start Apache Web Server.");
}

TEST_F(ProgramsOnAStore, UpdateRestartsTheMonitorAndLeavesTheServerRunning) {
    // A stand-in server under the service's tag.
    ASSERT_EQ(vela_test::run_program({tendctl(), "-c", tag(".svc"), "/bin/sleep", "300"}), 0);
    Outcome started = method("apache_monitor_start");
    ASSERT_EQ(started.exit_code, 0) << started.err;
    EXPECT_EQ(started.err, "");
    pid_t first = 0;
    ASSERT_TRUE(vela_test::eventually([&] { return (first = listener_pid()) > 0; }));

    // Long enough that no probe comes while the test runs: nothing answers
    // on the resource's port, and a failed probe would restart the server.
    must({"resource", "set", "web", "-p", "Thorough_probe_interval=120"});
    Outcome updated = method("apache_update");
    EXPECT_EQ(updated.exit_code, 0) << updated.err;
    EXPECT_EQ(updated.err, "");
    pid_t second = 0;
    EXPECT_TRUE(vela_test::eventually([&] {
        second = listener_pid();
        return second > 0 && second != first;
    }));
    EXPECT_FALSE(vela_test::process_alive(first));
    EXPECT_TRUE(tag_known(".svc"));
    EXPECT_TRUE(tag_known(".mon"));
    if (vela_test::syslog_available()) {
        // The new monitor read the changed interval.
        const std::string ident = "KX[KOVA.apache," + group_ + ",web,apache_probe]";
        EXPECT_FALSE(vela_test::syslog_records_of(ident, "probing every 120 seconds").empty());
    }

    // Where no fault monitor runs, none is started.
    EXPECT_EQ(method("apache_monitor_stop").exit_code, 0);
    Outcome idle = method("apache_update");
    EXPECT_EQ(idle.exit_code, 0) << idle.err;
    EXPECT_FALSE(tag_known(".mon"));
    ASSERT_EQ(method("apache_monitor_start").exit_code, 0);

    // A fault monitor that cannot be started again fails the update, with
    // the reason.
    std::filesystem::remove(basedir_ + "/apache_probe");
    Outcome failed = method("apache_update");
    EXPECT_EQ(failed.exit_code, 1);
    // (The process monitor says why on a line of its own before.)
    ASSERT_FALSE(failed.err_lines().empty());
    EXPECT_EQ(failed.err_lines().back(), "apache_update: Failed to start the fault monitor.");
    EXPECT_TRUE(tag_known(".svc"));
}

TEST_F(ProgramsOnAStore, TheMonitorCountsOnlyItsOwnEventsWhilePeersHangOn) {
    const std::string node = apache_test::local_node();
    must({"state", "status", "web", node, "degraded", "as set"});
    ASSERT_EQ(method("apache_monitor_start").exit_code, 0);
    // Peers that connect and say nothing stay connected throughout.
    std::vector<int> silent;
    for (int i = 0; i < 5; ++i) silent.push_back(connect_monitor());
    for (int fd : silent) ASSERT_GE(fd, 0);

    // Anything but this resource's own event is answered 0 and changes
    // nothing.
    for (const std::string &text :
         {std::string("garbage"), std::string("failed " + group_ + ",other,0.svc"),
          std::string("failed " + tag(".mon")), std::string("failed " + tag(".svc") + " extra"),
          std::string("failed " + tag(".svc")).substr(0, 12)}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(exchange(text), std::string("0\0", 2));
    }
    EXPECT_EQ(apache_test::recorded_status("web", group_).message, "as set");

    // The action program's real event counts, and is answered at once.
    Outcome first = action(tag(".svc"));
    EXPECT_EQ(first.exit_code, 0) << first.err;
    apache_test::RecordedStatus status = apache_test::recorded_status("web", group_);
    EXPECT_EQ(status.code, ORVA_STATUS_FAULTED);
    EXPECT_EQ(status.message, "Service daemon not running.");
    for (int fd : silent) close(fd);
    if (vela_test::syslog_available()) {
        EXPECT_FALSE(vela_test::syslog_records_containing(
                         "Ignored a message that is not a process exit of this resource's "
                         "server, answered 0: \"garbage\".")
                         .empty());
    }
}

TEST_F(ProgramsOnAStore, TheMonitorListensAgainWhenItsSocketFileGoes) {
    ASSERT_EQ(method("apache_monitor_start").exit_code, 0);
    pid_t monitor = listener_pid();
    ASSERT_GT(monitor, 0);
    ASSERT_EQ(unlink(socket_path().c_str()), 0);
    EXPECT_TRUE(vela_test::eventually([&] { return listener_pid() == monitor; }));
    EXPECT_EQ(exchange("garbage"), std::string("0\0", 2));
    if (vela_test::syslog_available()) {
        auto notices = vela_test::syslog_records_containing(
            "The fault monitor socket " + socket_path() + " was removed or replaced");
        EXPECT_EQ(notices.size(), 1u);
    }
}

TEST_F(ProgramsOnAStore, MonitorStartFailsWithTheReasonWhenTheMonitorCannotListen) {
    ASSERT_EQ(mkdir(socket_path().c_str(), 0700), 0);
    Outcome outcome = method("apache_monitor_start");
    rmdir(socket_path().c_str());
    EXPECT_EQ(outcome.exit_code, 1);
    ASSERT_FALSE(outcome.err_lines().empty());
    EXPECT_EQ(outcome.err_lines().back(),
              "apache_monitor_start: The fault monitor exited without listening on " +
                  socket_path() + "; " + socket_path() + " exists and is not a socket.");
    EXPECT_FALSE(tag_known(".mon"));
}

TEST_F(ProgramsOnAStore, ProbesKeepTheirScheduleWhileMessagesKeepComing) {
    vela_test::LoopbackServer server(vela_test::LoopbackServer::Mode::kAnswer,
                                     "HTTP/1.0 200 OK\r\n\r\n");
    must({"resource", "set", "web", "-p", "Port_list=" + std::to_string(server.port()) + "/tcp",
          "-p", "Thorough_probe_interval=1"});
    ASSERT_EQ(method("apache_monitor_start").exit_code, 0);
    int silent = connect_monitor();
    ASSERT_GE(silent, 0);
    // A message every 100 ms for 3 s: more often than the probe interval.
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(exchange("garbage"), std::string("0\0", 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    close(silent);
    EXPECT_GE(server.accepted(), 2);
}

}  // namespace
