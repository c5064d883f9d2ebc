// Start, wait, stop and the fault monitor's start and stop: the wait against
// real loopback servers with its deadline driven through the clock seam,
// and the methods against the real process monitor and a real Apache.
#include <arpa/inet.h>
#include <syslog.h>

#include <gtest/gtest.h>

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

TEST(SvcAccessors, ReadTheTable) {
    Table t;
    t.sysdef.START_TIMEOUT = 123;
    t.extprops.Probe_timeout = 45;
    EXPECT_EQ(svc_get_rs_start_timeout(&t.table), 123);
    EXPECT_EQ(svc_get_probe_timeout(&t.table), 45);
}

}  // namespace
