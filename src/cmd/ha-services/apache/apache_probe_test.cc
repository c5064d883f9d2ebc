// The web server probe against real loopback servers, with the budget
// arithmetic driven through the clock seam.
#include <arpa/inet.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apache.h"
#include "net_fixture.h"
#include "probe_table.h"
#include "test_support.h"

namespace {

using vela_test::LogCapture;
using vela_test::LoopbackServer;
using vela_test::RefusedPort;
using vela_test::ScriptedClock;
using Mode = vela_test::LoopbackServer::Mode;

using vela_test::ProbeTable;

// inet_addr yields the address in network byte order, the form in which every test here hands it
// to svc_probe.
const uint32_t kLoopback = inet_addr("127.0.0.1");

// Builds the debug line expected at the end of a probe that got past its connect. The result is
// passed as text because the expected line shows one decimal, such as 0.5.
std::string summary(int port, int remaining, const char *result) {
    return "Probe for resource web-rs with port " + std::to_string(port) +
           ", probe_remaining_time " + std::to_string(remaining) + ", returned " + result + ".";
}

// The tests share two process-wide variables: the debug level, raised so that the LOG_DEBUG
// records they read are produced, and vela_probe, which has to be 0 again once a probe is over.
class Probe : public ::testing::Test {
  protected:
    void SetUp() override { vela_syslog_debuglevel = 9; }
    // Runs once per test, so a test that loops over cases is checked here only after its last one.
    void TearDown() override { EXPECT_EQ(vela_probe, 0) << "the probe left its connection open"; }
};

TEST_F(Probe, AnswersOfAnyLengthThatEndInTimeAreHealthy) {
    struct Case {
        const char *name;
        Mode mode;
        std::string answer;
        // A read that fills the 1023-byte buffer calls for another, which here returns 0 at the
        // end of the stream. The 19-byte answer leaves room in the buffer, so the probe stops
        // after one read.
        std::vector<int> reads;  // sizes of the reads the probe makes
    } cases[] = {
        {"closed at once", Mode::kCloseAtOnce, "", {0}},
        {"a short answer", Mode::kAnswer, "HTTP/1.0 200 OK\r\n\r\n", {19}},
        {"exactly one buffer", Mode::kAnswer, std::string(1023, 'h'), {1023, 0}},
    };
    for (const Case &c : cases) {
        LoopbackServer server(c.mode, c.answer);
        // The scripted time stands still, so nothing is taken from the budget of 5 and the summary
        // below must show 5 remaining.
        ScriptedClock clock({5000});
        ProbeTable t(5);
        LogCapture log;
        EXPECT_EQ(svc_probe(kLoopback, server.port(), &t.table, 1), 0.0f) << c.name;
        EXPECT_TRUE(log.messages_at(LOG_ERR).empty()) << c.name;
        std::vector<int> reads;
        for (const std::string &m : log.messages_at(LOG_DEBUG)) {
            int n;
            // Other debug lines do not match the format and are skipped, so the sizes stay in the
            // order in which the reads happened.
            if (std::sscanf(m.c_str(), "Received %d bytes", &n) == 1) reads.push_back(n);
        }
        EXPECT_EQ(reads, c.reads) << c.name;
        EXPECT_TRUE(log.has(LOG_DEBUG, summary(server.port(), 5, "0.0"))) << c.name;
        EXPECT_TRUE(log.has(LOG_DEBUG, "Successfully connected to 127.0.0.1 port " +
                                           std::to_string(server.port()) + " for resource web-rs."))
            << c.name;
    }
}

TEST_F(Probe, SendsTheHeadRequest) {
    LoopbackServer server(Mode::kAnswer, "HTTP/1.0 200 OK\r\n\r\n");
    ProbeTable t(5);
    EXPECT_EQ(svc_probe(kLoopback, server.port(), &t.table, 1), 0.0f);
    EXPECT_EQ(server.last_request(), "HEAD / HTTP/1.0\n\n");
}

TEST_F(Probe, ALongAnswerIsReadInPiecesAndIsHealthy) {
    LoopbackServer server(Mode::kAnswer, std::string(50000, 'b'));
    ProbeTable t(5);
    ScriptedClock clock({5000});
    LogCapture log;
    EXPECT_EQ(svc_probe(kLoopback, server.port(), &t.table, 1), 0.0f);
    // Only one full read is required: TCP does not fix how 50000 bytes are split over the reads,
    // so an exact count would be unreliable.
    EXPECT_GE(log.count_containing("Received 1023 bytes"), 1);
}

TEST_F(Probe, AServerThatNeverAnswersGivesHalf) {
    LoopbackServer server(Mode::kNeverAnswer);
    ScriptedClock clock({5000});
    ProbeTable t(1);
    LogCapture log;
    EXPECT_EQ(svc_probe(kLoopback, server.port(), &t.table, 1), 0.5f);
    EXPECT_EQ(
        log.messages_at(LOG_ERR),
        std::vector<std::string>{"Failed to communicate with server 127.0.0.1 port " +
                                 std::to_string(server.port()) + ": Interrupted system call."});
    // The scripted clock did not advance during the wait, so the whole budget of 1 is still shown
    // as remaining.
    EXPECT_TRUE(log.has(LOG_DEBUG, summary(server.port(), 1, "0.5")));

    // The start-up wait asks for silence: the same outcome, no error line.
    log.clear();
    EXPECT_EQ(svc_probe(kLoopback, server.port(), &t.table, 0), 0.5f);
    EXPECT_TRUE(log.messages_at(LOG_ERR).empty());
}

TEST_F(Probe, AnUnreachableServerFailsWithoutASummary) {
    RefusedPort refused;
    ProbeTable t(5);
    for (int log_errors : {1, 0}) {
        LogCapture log;
        EXPECT_EQ(svc_probe(kLoopback, refused.port(), &t.table, log_errors), 1.0f);
        // Stays empty when log_errors is 0: the result is still 1.0, but no error line may appear.
        std::vector<std::string> expected;
        if (log_errors) {
            expected.push_back("Failed to connect to 127.0.0.1 port " +
                               std::to_string(refused.port()) + ".");
        }
        EXPECT_EQ(log.messages_at(LOG_ERR), expected);
        EXPECT_EQ(log.count_containing("Probe for resource"), 0);
    }
}

TEST_F(Probe, ABudgetOfZeroIsRefusedByTheConnect) {
    LoopbackServer server(Mode::kCloseAtOnce);
    ProbeTable t(0);
    LogCapture log;
    EXPECT_EQ(svc_probe(kLoopback, server.port(), &t.table, 0), 1.0f);
    // This error is expected although the last argument of svc_probe is 0, so that argument does
    // not silence it.
    EXPECT_TRUE(log.has(LOG_ERR, "INTERNAL ERROR: No time allocated for TCP connect operation.."));
    EXPECT_EQ(log.count_containing("Probe for resource"), 0);
}

TEST_F(Probe, RunningOutOfTimeScoresByWhereItHappens) {
    // The clock is read at the start, after the connect, and before each
    // read (and once more before the closing disconnect).
    struct Case {
        const char *name;
        Mode mode;
        std::string answer;
        // With the budget of 5, {100, 105} leaves 5 - (105 - 100) = 0 right after the connect,
        // while a last reading of 104 leaves 1.
        std::vector<int64_t> clock;
        // Time gone before the request, or after a full buffer with more to read, scores 1.0; gone
        // before the first read, it scores 0.5.
        float result;
        int remaining;  // the value shown in the summary
        int reads;      // reads the probe made
    } cases[] = {
        {"no second left before the request", Mode::kAnswer, "x", {100, 105}, 1.0f, 0, 0},
        {"no second left before the first read", Mode::kAnswer, "x", {100, 100, 105}, 0.5f, 0, 0},
        {"no second left after a full buffer",
         Mode::kAnswerOpen,
         std::string(1023, 'z'),
         {100, 100, 100, 105},
         1.0f,
         0,
         1},
        {"a second left after a short answer",
         Mode::kAnswer,
         "x",
         {100, 100, 100, 104},
         0.0f,
         1,
         1},
    };
    for (const Case &c : cases) {
        LoopbackServer server(c.mode, c.answer);
        ScriptedClock clock(c.clock);
        ProbeTable t(5);
        LogCapture log;
        EXPECT_EQ(svc_probe(kLoopback, server.port(), &t.table, 1), c.result) << c.name;
        // Running out of budget logs no error even with error logging on, unlike a server that
        // stays silent during a read.
        EXPECT_TRUE(log.messages_at(LOG_ERR).empty()) << c.name;
        EXPECT_TRUE(log.has(LOG_DEBUG, summary(server.port(), c.remaining,
                                               c.result == 0.0f   ? "0.0"
                                               : c.result == 0.5f ? "0.5"
                                                                  : "1.0")))
            << c.name;
        // Checked for each case, since TearDown would see only what the last one left.
        EXPECT_EQ(vela_probe, 0) << c.name;
        EXPECT_EQ(log.count_containing("Waiting to receive data"), c.reads) << c.name;
    }
}

}  // namespace
