// Start, wait, stop and the fault monitor's start and stop: the wait against
// real loopback servers with its deadline driven through the clock seam,
// and the methods against the real process monitor and a real Apache.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "apache.h"
#include "apache_fixture.h"
#include "net_fixture.h"
#include "test_support.h"

namespace {

using apache_test::SteppedClock;
using apache_test::Table;
using vela_test::LogCapture;
using vela_test::LoopbackServer;
using vela_test::RefusedPort;
using Mode = vela_test::LoopbackServer::Mode;

std::string element(const std::string &address, int port) {
    return address + "/" + std::to_string(port) + "/tcp";
}

TEST(SvcWait, ReturnsOnceEveryAddressAnswers) {
    LoopbackServer first(Mode::kCloseAtOnce, "", "127.0.0.1");
    LoopbackServer second(Mode::kAnswer, "HTTP/1.0 200 OK\r\n\r\n", "127.0.0.2");
    Table t;
    ASSERT_EQ(
        t.set_port_list({element("127.0.0.1", first.port()), element("127.0.0.2", second.port())}),
        0);
    SteppedClock clock;
    vela_syslog_debuglevel = 1;
    LogCapture capture;
    EXPECT_EQ(svc_wait(&t.table), 0);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(first.accepted(), 1);
    EXPECT_EQ(second.accepted(), 1);
    EXPECT_EQ(second.last_request(), "HEAD / HTTP/1.0\n\n");
    EXPECT_TRUE(capture.has(LOG_DEBUG, "probe result for IP -->127.0.0.2<-- and port " +
                                           std::to_string(second.port()) + " was 0.000000."));
    EXPECT_TRUE(capture.messages_at(LOG_ERR).empty());
}

TEST(SvcWait, AnEmptyPortListNeedsNoProbe) {
    Table t;
    ASSERT_EQ(t.set_port_list({}), 0);
    SteppedClock clock;
    EXPECT_EQ(svc_wait(&t.table), 0);
    EXPECT_TRUE(clock.sleeps.empty());
}

TEST(SvcWait, GivesUpAtTheDeadline) {
    struct Case {
        int start_timeout, probe_timeout;
        size_t passes;  // one second apart after each failed pass
    } cases[] = {
        // 300 * 95 / 100 - 30: passes until 255 seconds after the start.
        {300, 30, 255},
        {100, 10, 85},
        // The first pass runs even when the deadline lies in the past.
        {10, 30, 1},
        {0, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.start_timeout) + "/" + std::to_string(c.probe_timeout));
        // Each pass connects, then the server resets: the probe answers 0.5.
        LoopbackServer server(Mode::kReset);
        Table t;
        ASSERT_EQ(t.set_port_list({element("127.0.0.1", server.port())}), 0);
        t.sysdef.START_TIMEOUT = c.start_timeout;
        t.extprops.Probe_timeout = c.probe_timeout;
        SteppedClock clock;
        LogCapture capture;
        EXPECT_EQ(svc_wait(&t.table), 1);
        EXPECT_EQ(static_cast<size_t>(server.accepted()), c.passes);
        EXPECT_EQ(clock.sleeps, std::vector<unsigned>(c.passes, 1u));
        EXPECT_EQ(capture.messages_at(LOG_ERR), std::vector<std::string>{"Service not started"});
    }
}

TEST(SvcWait, TheFirstUnhealthyAddressEndsThePass) {
    RefusedPort refused;
    LoopbackServer healthy(Mode::kCloseAtOnce);
    Table t;
    ASSERT_EQ(t.set_port_list(
                  {element("127.0.0.1", refused.port()), element("127.0.0.1", healthy.port())}),
              0);
    t.sysdef.START_TIMEOUT = 10;  // deadline already past: one pass
    SteppedClock clock;
    LogCapture capture;
    EXPECT_EQ(svc_wait(&t.table), 1);
    EXPECT_EQ(healthy.accepted(), 0);
    // The probes of the wait log no failures of their own.
    EXPECT_EQ(capture.messages_at(LOG_ERR), std::vector<std::string>{"Service not started"});
}

TEST(SvcWait, EntriesWithoutAHostTakeTheResourcesAddresses) {
    // A scalable resource without shared addresses has none to take.
    Table t;
    ASSERT_EQ(t.set_port_list({"8080/tcp"}), 0);
    t.sysdef.Scalable = 1;
    SteppedClock clock;
    {
        LogCapture capture;
        EXPECT_EQ(svc_wait(&t.table), 1);
        EXPECT_EQ(capture.messages_at(LOG_ERR).back(), "No network resources found for resource.");
        EXPECT_TRUE(clock.sleeps.empty());
    }
    // A group without resources gives no address that could answer: the
    // start cannot succeed.
    t.sysdef.Scalable = 0;
    t.resource_list.set({});
    t.rg_props.Resource_list = t.resource_list.get();
    LogCapture capture;
    EXPECT_EQ(svc_wait(&t.table), 1);
    EXPECT_EQ(t.entries[0].ips, nullptr);
    EXPECT_EQ(t.entries[0].ip_count, 0u);
    EXPECT_EQ(capture.messages_at(LOG_ERR).back(), "No network resources found for resource.");
    EXPECT_TRUE(clock.sleeps.empty());
}

// A type without Probe_timeout (-99) leaves no time for a last probe, but
// the wait must not run past the start's own limit: 95 % of START_TIMEOUT.
TEST(SvcWait, WithoutAProbeTimeoutTheWaitEndsWithinTheStartTimeLimit) {
    LoopbackServer server(Mode::kReset);
    Table t;
    ASSERT_EQ(t.set_port_list({element("127.0.0.1", server.port())}), 0);
    t.sysdef.START_TIMEOUT = 60;
    t.extprops.Probe_timeout = VELA_EXTPROP_NOT_SET;
    SteppedClock clock;
    const int64_t t0 = clock.now;
    LogCapture capture;
    EXPECT_EQ(svc_wait(&t.table), 1);
    EXPECT_EQ(clock.now - t0, 57);
    EXPECT_EQ(capture.messages_at(LOG_ERR).back(), "Service not started");
}

TEST(FaultMonitorSchedule, TheIntervalRunsFromProbeStartToProbeStart) {
    struct Case {
        const char *name;
        int64_t start, end, interval;
        int again;
        int64_t next;
    } cases[] = {
        {"a quick probe", 10'000, 10'004, 1000, 0, 11'000},
        {"a probe that timed out past the interval", 10'000, 12'000, 1000, 0, 12'000},
        {"a probe that timed out within the interval", 10'000, 12'000, 60'000, 0, 70'000},
        {"the immediate re-probe", 10'000, 10'300, 1000, 1, 10'300},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(svc_fm_next_probe(c.start, c.end, c.interval, c.again), c.next) << c.name;
    }
}

TEST(SvcAccessors, ReadTheTable) {
    Table t;
    t.sysdef.START_TIMEOUT = 123;
    t.extprops.Probe_timeout = 45;
    EXPECT_EQ(svc_get_rs_start_timeout(&t.table), 123);
    EXPECT_EQ(svc_get_probe_timeout(&t.table), 45);
}

// ---------------------------------------------------------------------------
// The methods against the store and the real process monitor.

class Service : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.install_standins();
        apache_test::make_store();
        apache_test::make_web_group(t_, rg_, web_, "127.0.0.1", root_.at("rt"));
        // The type's programs: the real action program and the real fault
        // monitor (its first probe is a minute away).
        vela_test::make_dirs(root_.at("rt"));
        std::filesystem::create_symlink(std::string(VELA_TEST_METHODS_DIR) + "/apache_probe",
                                        root_.at("rt/apache_probe"));
        std::filesystem::create_symlink(VELA_TEST_ACTION, root_.at("rt/apache_pmf_action"));
    }
    void TearDown() override {
        // Nothing started here may outlive the test.
        root_.end_resource(rg_, web_);
        if (!apache_.bin_dir.empty()) apache_.apachectl("stop");
    }
    static void must(const std::vector<std::string> &args) { apache_test::orva_must(args); }
    apache_test::RecordedStatus status() { return apache_test::recorded_status(web_, rg_); }
    bool tag_known(int type) { return vela_pmf_get_tag_status(type, &t_.table, 0) == 1; }

    // Names of this run only: the fault monitor's socket /tmp/.GROUP_RESOURCE.sock
    // is shared by every test on the machine.
    const std::string rg_ = vela_test::unique_name("rg");
    const std::string web_ = vela_test::unique_name("web");
    const std::string svc_tag_ = rg_ + "," + web_ + ",0.svc";
    vela_test::PlatformRoot root_;
    Table t_;
    apache_test::ApacheInstance apache_;
};

using apache_test::port_answers;

TEST_F(Service, StartsWaitsForAndStopsARealApache) {
    ASSERT_TRUE(apache_test::apache_available()) << "Debian's apache2 is not installed";
    // A folder name with a blank and a quote goes through the shell intact.
    const int port = apache_test::free_port();
    ASSERT_TRUE(apache_.make(root_.at("web server's home"), port));
    ASSERT_EQ(t_.set_port_list({std::to_string(port) + "/tcp"}), 0);
    svc_ext_props ext{apache_.bin_dir.data()};

    EXPECT_EQ(svc_start(&t_.table, &ext), 0);
    EXPECT_EQ(status().code, ORVA_STATUS_ONLINE);
    EXPECT_EQ(status().message, "Completed successfully.");
    EXPECT_TRUE(tag_known(VELA_PMF_SERVICE));

    // The entry without a host is probed on the logical host name's address.
    EXPECT_EQ(svc_wait(&t_.table), 0);
    ASSERT_EQ(t_.entries[0].ip_count, 1u);
    EXPECT_STREQ(t_.entries[0].ips[0].host, "127.0.0.1");
    EXPECT_TRUE(port_answers(port));
    const int pid = apache_.pid();
    ASSERT_GT(pid, 0);

    {
        LogCapture capture;
        EXPECT_EQ(svc_start(&t_.table, &ext), -1);
        EXPECT_EQ(capture.messages_at(LOG_ERR),
                  std::vector<std::string>{"Resource is already online."});
        EXPECT_EQ(status().code, ORVA_STATUS_FAULTED);
        EXPECT_EQ(status().message, "Failed to start Apache Web Server.");
        EXPECT_EQ(apache_.pid(), pid);  // the running server is left alone
    }

    EXPECT_EQ(svc_stop(&t_.table), 0);
    EXPECT_EQ(status().code, ORVA_STATUS_OFFLINE);
    EXPECT_EQ(status().message, "Successfully stopped Apache Web Server.");
    EXPECT_FALSE(tag_known(VELA_PMF_SERVICE));
    EXPECT_FALSE(port_answers(port));
    EXPECT_NE(kill(pid, 0), 0);

    apache_test::SteppedClock env;  // records the commands run
    EXPECT_EQ(svc_stop(&t_.table), 0);
    EXPECT_EQ(status().code, ORVA_STATUS_OFFLINE);
    EXPECT_EQ(status().message, "Resource is already stopped. ");
    ASSERT_EQ(env.commands.size(), 1u);  // the status query only
    EXPECT_NE(env.commands[0].find(" -q "), std::string::npos);
}

// The start's wait succeeds only once every address of the resource has
// answered: a network resource that cannot be read, or a host name that does
// not resolve, fails it without a probe; a configuration change is read
// again.
TEST_F(Service, AWaitNeedsEveryAddressOfTheResource) {
    LoopbackServer server(Mode::kCloseAtOnce);
    struct Case {
        std::vector<std::string> fault;  // orva fault set ... (none: empty)
        std::string hostnames;           // lh's HostnameList
        int result;
        std::string error;  // the reason, among the errors logged
    } cases[] = {
        {{}, "127.0.0.1", 0, ""},
        {{"lh", "Type", "7", "1"}, "127.0.0.1", 0, ""},
        {{"lh", "open", "7", "1"}, "127.0.0.1", 0, ""},
        {{"lh", "open", "13"},
         "127.0.0.1",
         1,
         std::string("Failed to retrieve the resource handle: ") + vela_error_string(13) + "."},
        {{"lh", "Type", "13"},
         "127.0.0.1",
         1,
         std::string("Failed to get the resource type name: ") + vela_error_string(13) + "."},
        {{"lh", "Extension/HostnameList", "13"},
         "127.0.0.1",
         1,
         std::string("Failed to retrieve the resource property HostnameList: ") +
             vela_error_string(13) + "."},
        {{}, "127.0.0.1,name-that-does-not-resolve.invalid", 1, "Conversion of hostnames failed."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.fault) + " " + c.hostnames);
        must({"fault", "clear"});
        must({"resource", "set", "lh", "-p", "HostnameList=" + c.hostnames});
        if (!c.fault.empty()) {
            std::vector<std::string> words{"fault", "set"};
            words.insert(words.end(), c.fault.begin(), c.fault.end());
            must(words);
        }
        ASSERT_EQ(t_.set_port_list({std::to_string(server.port()) + "/tcp"}), 0);
        t_.sysdef.START_TIMEOUT = 10;  // one pass
        const int probes = server.accepted();
        SteppedClock clock;
        LogCapture capture;
        EXPECT_EQ(svc_wait(&t_.table), c.result);
        if (c.result == 0) {
            EXPECT_TRUE(capture.messages_at(LOG_ERR).empty());
            EXPECT_EQ(server.accepted(), probes + 1);
            continue;
        }
        EXPECT_EQ(server.accepted(), probes);
        EXPECT_EQ(t_.entries[0].ips, nullptr);
        const auto errors = capture.messages_at(LOG_ERR);
        ASSERT_FALSE(errors.empty());
        EXPECT_NE(std::find(errors.begin(), errors.end(), c.error), errors.end())
            << testing::PrintToString(errors);
        EXPECT_EQ(errors.back(), "No network resources found for resource.");
    }
}

TEST_F(Service, StartFailuresFaultTheResource) {
    apache_test::SteppedClock env;
    // The process monitor knows no tag and refuses every start.
    env.shell = [](const char *) { return 1 << 8; };
    char bin[] = "/opt/web server/bin";
    svc_ext_props ext{bin};
    EXPECT_EQ(svc_start(&t_.table, &ext), 1);
    EXPECT_EQ(status().code, ORVA_STATUS_FAULTED);
    EXPECT_EQ(status().message, "Failed to start Apache Web Server.");
    ASSERT_EQ(env.commands.size(), 2u);
    EXPECT_EQ(env.commands[1], root_.at("usr/cluster/bin/tendctl") + " -c " + svc_tag_ + " -a " +
                                   root_.at("rt") + "/apache_pmf_action '/opt/web server/bin/" +
                                   "apachectl' start");

    // Refused before anything runs.
    env.commands.clear();
    must({"state", "status", web_, apache_test::local_node(), "online"});
    std::string long_dir = "/" + std::string(1020, 'b');
    svc_ext_props too_long{long_dir.data()};
    svc_ext_props unset{nullptr};
    LogCapture capture;
    EXPECT_EQ(svc_start(&t_.table, &too_long), -1);
    EXPECT_EQ(status().code, ORVA_STATUS_FAULTED);
    EXPECT_EQ(svc_start(&t_.table, &unset), -1);
    EXPECT_EQ(svc_start(&t_.table, nullptr), -1);
    EXPECT_TRUE(env.commands.empty());
    EXPECT_EQ(
        capture.messages_at(LOG_ERR),
        (std::vector<std::string>{"Property Bin_dir is too long.", "Property Bin_dir is not set.",
                                  "Property Bin_dir is not set."}));
}

TEST_F(Service, AStopThatLeavesProcessesFaultsTheResource) {
    apache_test::SteppedClock env;
    // The tag stays known whatever is sent.
    env.shell = [](const char *command) {
        return std::string(command).find(" -s ") != std::string::npos ? 4 << 8 : 0;
    };
    t_.sysdef.STOP_TIMEOUT = 100;
    EXPECT_EQ(svc_stop(&t_.table), -1);
    EXPECT_EQ(status().code, ORVA_STATUS_FAULTED);
    EXPECT_EQ(status().message, "Failed to stop Apache Web Server.");
    // SIGTERM within 80 % of the time limit, then SIGKILL within 15 %.
    int stops = 0;
    for (const auto &c : env.commands) {
        if (c.find(" -s " + svc_tag_ + " -w 80 15") != std::string::npos) ++stops;
        if (c.find(" -s " + svc_tag_ + " -w 15 9") != std::string::npos) ++stops;
    }
    EXPECT_EQ(stops, 2);
}

TEST_F(Service, FaultMonitorStartsOnceAndStops) {
    must({"state", "status", web_, apache_test::local_node(), "degraded", "as set"});
    {
        LogCapture capture;
        EXPECT_EQ(svc_fm_start(&t_.table), 0);
        EXPECT_EQ(capture.messages_at(LOG_INFO),
                  std::vector<std::string>{"Started the fault monitor."});
        EXPECT_TRUE(tag_known(VELA_PMF_MONITOR));
        // Started means listening: an event can be sent at once.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                      vela_fm_sockname(rg_.c_str(), web_.c_str()));
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        close(fd);
    }
    {
        LogCapture capture;
        EXPECT_EQ(svc_fm_start(&t_.table), -1);
        EXPECT_EQ(capture.messages_at(LOG_ERR),
                  (std::vector<std::string>{"Fault monitor is already running.",
                                            "Failed to start fault monitor."}));
    }
    {
        LogCapture capture;
        EXPECT_EQ(svc_fm_stop(&t_.table), 0);
        EXPECT_EQ(capture.messages_at(LOG_INFO),
                  std::vector<std::string>{"Stopped the fault monitor."});
        EXPECT_FALSE(tag_known(VELA_PMF_MONITOR));
        // Stopping a monitor that does not run is no failure.
        EXPECT_EQ(svc_fm_stop(&t_.table), 0);
    }
    {
        t_.extprops.Monitor_retry_interval = -99;
        LogCapture capture;
        EXPECT_EQ(svc_fm_start(&t_.table), -1);
        EXPECT_EQ(
            capture.messages_at(LOG_ERR),
            (std::vector<std::string>{"Monitor_retry_count or Monitor_retry_interval is not set.",
                                      "Failed to start fault monitor."}));
        EXPECT_FALSE(tag_known(VELA_PMF_MONITOR));
    }
    {
        apache_test::SteppedClock env;
        env.shell = [](const char *command) {
            return std::string(command).find(" -s ") != std::string::npos ? 4 << 8 : 0;
        };
        LogCapture capture;
        EXPECT_EQ(svc_fm_stop(&t_.table), -1);
        EXPECT_EQ(capture.messages_at(LOG_ERR).back(), "Failed to stop fault monitor.");
    }
    {
        // A monitor that cannot listen fails the start with the reason, and
        // is not left running.
        t_.extprops.Monitor_retry_interval = 2;
        const std::string path = vela_fm_sockname(rg_.c_str(), web_.c_str());
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        LogCapture capture;
        EXPECT_EQ(svc_fm_start(&t_.table), -1);
        rmdir(path.c_str());
        EXPECT_EQ(capture.messages_at(LOG_ERR),
                  (std::vector<std::string>{"The fault monitor exited without listening on " +
                                                path + "; " + path + " exists and is not a socket.",
                                            "Failed to start fault monitor."}));
        EXPECT_FALSE(tag_known(VELA_PMF_MONITOR));
    }
    // The monitor methods leave the resource's status alone.
    EXPECT_EQ(status().code, ORVA_STATUS_DEGRADED);
    EXPECT_EQ(status().message, "as set");
}

}  // namespace
