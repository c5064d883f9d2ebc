// The timed TCP primitives and the simple probe against real loopback
// servers.  Every timed call must leave SIGALRM as it found it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "net_fixture.h"
#include "test_support.h"

namespace {

using vela_test::FullBacklog;
using vela_test::LogCapture;
using vela_test::LoopbackServer;
using vela_test::RefusedPort;
using vela_test::ScriptedClock;
using Mode = vela_test::LoopbackServer::Mode;

// Drives the timed TCP calls through the global descriptor vela_probe, in which 0 stands for no
// connection, against loopback peers that answer, stay silent, close or reset. Each test opens a
// connection with vela_connect, then checks return value, errno, log records and vela_probe
// together, because callers learn from these whether the connection is still theirs to close. A
// time-out closes it, while end of stream, a broken pipe or a refused time limit keeps it. The
// fixture clears vela_probe after each test, so no connection leaks into the next one. AlarmWatch
// adds the check that SIGALRM is left as it was found.
void sentinel_handler(int) {}

// Installs a handler of the test's own and arms a long alarm of the
// caller's; the probe calls must put the handler back and leave no alarm.
class AlarmWatch {
  public:
    AlarmWatch() {
        struct sigaction action {};
        action.sa_handler = sentinel_handler;
        sigemptyset(&action.sa_mask);
        // The flag gives expect_restored something to check besides the handler: a call that put
        // back the function but not its flags would be caught.
        action.sa_flags = SA_RESTART;
        sigaction(SIGALRM, &action, &saved_);
        alarm(500);
    }
    ~AlarmWatch() {
        // The alarm is cancelled before the old action returns; a SIGALRM delivered under the
        // default action would end the test process.
        alarm(0);
        sigaction(SIGALRM, &saved_, nullptr);
    }
    // Checks the state after a call; re-arms for the next one.
    void expect_restored(const std::string &what) {
        struct sigaction now {};
        sigaction(SIGALRM, nullptr, &now);
        EXPECT_EQ(now.sa_handler, &sentinel_handler) << what;
        EXPECT_EQ(now.sa_flags & SA_RESTART, SA_RESTART) << what;
        // alarm() returns the seconds left on the previous alarm, so 0 proves none was pending.
        // The same call arms 500 seconds again, which gives the next timed call an alarm to clear.
        EXPECT_EQ(alarm(500), 0u) << what << ": the alarm was left armed";
    }

  private:
    struct sigaction saved_ {};
};

// A listener that never accepts: connections complete in the kernel and
// the process gains no descriptor of the server's side.
class QuietListener {
  public:
    QuietListener() {
        fd_ = vela_test::bound_socket("127.0.0.1", &port_);
        listen(fd_, 16);
    }
    ~QuietListener() { close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

class Tcp : public ::testing::Test {
  protected:
    // An ASSERT that fails leaves the test before its vela_disconnect, so the descriptor is closed
    // here and set back to 0. Without the reset the next test would start with a stale number.
    void TearDown() override {
        if (vela_probe != 0) {
            close(vela_probe);
            vela_probe = 0;
        }
    }
};

TEST_F(Tcp, EveryTimedCallPutsTheAlarmHandlerBack) {
    LoopbackServer answering(Mode::kAnswer, "HTTP/1.0 200 OK\r\n\r\n");
    LoopbackServer silent(Mode::kNeverAnswer);
    RefusedPort refused;
    LogCapture log;
    AlarmWatch watch;

    ASSERT_EQ(vela_connect("127.0.0.1", answering.port(), 2), 0);
    watch.expect_restored("connect");
    EXPECT_EQ(vela_write("HEAD / HTTP/1.0\n\n", 17, 2), 17);
    watch.expect_restored("write");
    char buf[64];
    // The answer is 15 characters of status line plus two CR LF pairs, 19 bytes in all.
    EXPECT_EQ(vela_read(buf, sizeof buf, 2), 19);
    watch.expect_restored("read");
    EXPECT_EQ(vela_disconnect(2), 0);
    watch.expect_restored("disconnect");

    EXPECT_EQ(vela_connect("127.0.0.1", refused.port(), 2), -1);
    watch.expect_restored("refused connect");

    ASSERT_EQ(vela_connect("127.0.0.1", silent.port(), 2), 0);
    watch.expect_restored("second connect");
    // Here the alarm really fires, so the handler must be put back on the time-out path too, not
    // just after a call that returns in time.
    EXPECT_EQ(vela_read(buf, sizeof buf, 1), -1);
    watch.expect_restored("read that timed out");
    EXPECT_EQ(vela_simple_probe("127.0.0.1", silent.port(), 5), 0);
    watch.expect_restored("simple probe");
}

// A connect normally closes the connection already open, so the limit has to be tested before that
// step. Both zero and a negative limit are tried, and each logs one message, hence the two equal
// strings.
TEST_F(Tcp, ConnectWithoutTimeIsRefusedAndKeepsTheOpenConnection) {
    QuietListener server;
    ASSERT_EQ(vela_connect("127.0.0.1", server.port(), 2), 0);
    int open_fd = vela_probe;
    LogCapture log;
    for (int limit : {0, -3}) {
        EXPECT_EQ(vela_connect("127.0.0.1", server.port(), limit), -1);
        EXPECT_EQ(vela_probe, open_fd);
    }
    EXPECT_EQ(log.messages_at(LOG_ERR),
              std::vector<std::string>(
                  2, "INTERNAL ERROR: No time allocated for TCP connect operation.."));
    // Success here shows that the two refused connects left the descriptor usable, not merely the
    // number in vela_probe.
    EXPECT_EQ(vela_disconnect(1), 0);
}

TEST_F(Tcp, WithoutAConnectionReadWriteAndDisconnectFailSilently) {
    LogCapture log;
    char buf[16];
    EXPECT_EQ(vela_read(buf, sizeof buf, 1), -1);
    EXPECT_EQ(vela_write("x", 1, 1), -1);
    EXPECT_EQ(vela_disconnect(1), -1);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(Tcp, DisconnectWithoutTimeIsRefusedAndTheConnectionStays) {
    QuietListener server;
    ASSERT_EQ(vela_connect("127.0.0.1", server.port(), 2), 0);
    int open_fd = vela_probe;
    LogCapture log;
    EXPECT_EQ(vela_disconnect(0), -1);
    EXPECT_EQ(vela_probe, open_fd);
    // Asks the kernel about the descriptor itself: F_GETFD fails on a closed one, so this catches
    // a close that vela_probe does not show.
    EXPECT_NE(fcntl(open_fd, F_GETFD), -1);
    EXPECT_TRUE(
        log.has(LOG_ERR, "INTERNAL ERROR: No time allocated for TCP disconnect operation.."));
    EXPECT_EQ(vela_disconnect(1), 0);
    EXPECT_EQ(vela_probe, 0);
    EXPECT_EQ(fcntl(open_fd, F_GETFD), -1);
}

TEST_F(Tcp, ASilentPeerTimesTheReadOutAndClosesTheConnection) {
    LoopbackServer server(Mode::kNeverAnswer);
    ASSERT_EQ(vela_connect("127.0.0.1", server.port(), 2), 0);
    LogCapture log;
    char buf[64];
    // Cleared so that the EINTR below can only come from this read. The alarm interrupts the
    // blocked call, and EINTR is how a caller tells a time-out from other failures.
    errno = 0;
    EXPECT_EQ(vela_read(buf, sizeof buf, 1), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(vela_probe, 0);
    // Closed: the next read fails at once, without waiting for any alarm.
    EXPECT_EQ(vela_read(buf, sizeof buf, 100), -1);
    EXPECT_TRUE(log.records().empty()) << "a time-out is not logged here";
}

// A return of 0 means the peer finished sending, which differs from the -1 of a failure. The
// caller still owns the connection and must disconnect it.
TEST_F(Tcp, APeerThatClosesGivesEndOfStreamAndTheConnectionStaysOpen) {
    LoopbackServer server(Mode::kCloseAtOnce);
    ASSERT_EQ(vela_connect("127.0.0.1", server.port(), 2), 0);
    char buf[64];
    EXPECT_EQ(vela_read(buf, sizeof buf, 2), 0);
    EXPECT_NE(vela_probe, 0);
    EXPECT_EQ(vela_disconnect(2), 0);
    EXPECT_EQ(vela_probe, 0);
}

TEST_F(Tcp, ReadAndWriteCarryTheBytes) {
    // 1023 bytes plus 4 make 1027, more than the 1023-byte buffer below, so at least two reads are
    // needed and the text must join up across them.
    LoopbackServer server(Mode::kAnswer, std::string(1023, 'a') + "tail");
    ASSERT_EQ(vela_connect("127.0.0.1", server.port(), 2), 0);
    EXPECT_EQ(vela_write("HEAD / HTTP/1.0\n\n", 17, 2), 17);
    std::string got;
    char buf[1023];
    int n;
    while ((n = vela_read(buf, sizeof buf, 2)) > 0) got.append(buf, static_cast<size_t>(n));
    // The loop also ends on -1, so this tells a complete answer from one cut off by an error or a
    // time-out.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, std::string(1023, 'a') + "tail");
    EXPECT_EQ(server.last_request(), "HEAD / HTTP/1.0\n\n");
    EXPECT_EQ(vela_disconnect(2), 0);
}

TEST_F(Tcp, WritingToAResetConnectionFailsWithoutKillingTheProcess) {
    LoopbackServer server(Mode::kReset);
    ASSERT_EQ(vela_connect("127.0.0.1", server.port(), 2), 0);
    pollfd p{vela_probe, POLLIN, 0};
    // Without this wait the writes could both go out before the reset arrives and succeed. A reset
    // makes poll return 1 even though no data can be read.
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the reset never arrived";
    // The first send reports the reset, the next one a broken pipe, which
    // would raise SIGPIPE if the send asked for it.
    int first = vela_write("HEAD / HTTP/1.0\n\n", 17, 2);
    int second = vela_write("HEAD / HTTP/1.0\n\n", 17, 2);
    EXPECT_TRUE(first == -1 || second == -1);
    EXPECT_EQ(second, -1);
    EXPECT_NE(vela_probe, 0) << "a failure that is not a time-out keeps the connection";
    EXPECT_EQ(vela_disconnect(1), 0);
}

TEST_F(Tcp, ConnectFailuresLeaveNoConnection) {
    RefusedPort refused;
    LogCapture log;
    errno = 0;
    EXPECT_EQ(vela_connect("127.0.0.1", refused.port(), 2), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(vela_probe, 0);
    EXPECT_TRUE(log.records().empty()) << "a refused connect is not logged here";

    // Names under .invalid never resolve, so this fails in the lookup, before any connect. Unlike
    // the refusal above, a failed lookup is logged.
    EXPECT_EQ(vela_connect("nohost.invalid", 80, 2), -1);
    EXPECT_EQ(vela_probe, 0);
    ASSERT_EQ(log.messages_at(LOG_ERR).size(), 1u);
    // rfind with position 0 matches only at the start, so the resolver's own wording after the
    // colon may differ between systems.
    EXPECT_EQ(log.messages_at(LOG_ERR)[0].rfind("Failed to retrieve host information for "
                                                "nohost.invalid: ",
                                                0),
              0u);
}

TEST_F(Tcp, APortPastSixteenBitsIsNotCutToAnotherPort) {
    // Port_list takes ports above the largest TCP port; such a port must not
    // reach the listener whose port it equals in its low 16 bits.
    LoopbackServer server(Mode::kCloseAtOnce);
    QuietListener open_before;
    // With a connection already open, the zero expected in vela_probe below shows that a port out
    // of range still gives up the earlier connection, unlike a limit of zero, which keeps it.
    ASSERT_EQ(vela_connect("127.0.0.1", open_before.port(), 2), 0);
    LogCapture log;
    // For a listener on port 40000 these are 105536 and -25536; both have 40000 in their low 16
    // bits, so cutting either to a 16-bit port would reach the listener.
    for (int port : {server.port() + 65536, -65536 + server.port()}) {
        errno = 0;
        EXPECT_EQ(vela_connect("127.0.0.1", port, 2), -1) << port;
        EXPECT_EQ(errno, EINVAL) << port;
        EXPECT_EQ(vela_probe, 0) << port;
    }
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(vela_simple_probe("127.0.0.1", server.port() + 65536, 10), -1);
    // Counts on the server's side, so a connect that got through and was then reported as failed
    // would still show.
    EXPECT_EQ(server.accepted(), 0);
}

TEST_F(Tcp, ANameThatResolvesLocallyConnects) {
    LoopbackServer server(Mode::kCloseAtOnce);
    EXPECT_EQ(vela_connect("localhost", server.port(), 2), 0);
    EXPECT_EQ(vela_disconnect(2), 0);
}

TEST_F(Tcp, AConnectThatHangsEndsWithItsLimit) {
    FullBacklog server;
    // The test needs a handshake that stays pending; where the kernel completes it anyway, the
    // connect would succeed at once and there is no time-out to observe.
    if (!server.hangs()) GTEST_SKIP() << "this kernel completes handshakes past the backlog";
    AlarmWatch watch;
    errno = 0;
    EXPECT_EQ(vela_connect("127.0.0.1", server.port(), 1), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(vela_probe, 0);
    watch.expect_restored("connect that timed out");
}

// vela_probe holds a single descriptor, so a second connect that merely overwrote it would leak
// the first.
TEST_F(Tcp, ASecondConnectClosesTheFirst) {
    QuietListener server;
    ASSERT_EQ(vela_connect("127.0.0.1", server.port(), 2), 0);
    int first = vela_probe;
    ASSERT_EQ(vela_connect("127.0.0.1", server.port(), 2), 0);
    int second = vela_probe;
    // Either the first descriptor was free for reuse, or it is closed now.
    if (second != first) {
        errno = 0;
        EXPECT_EQ(fcntl(first, F_GETFD), -1);
        EXPECT_EQ(errno, EBADF);
    }
    EXPECT_EQ(vela_disconnect(2), 0);
}

TEST_F(Tcp, SimpleProbeNeedsMoreThanOneSecond) {
    QuietListener server;
    LogCapture log;
    EXPECT_EQ(vela_simple_probe("127.0.0.1", server.port(), 1), -1);
    EXPECT_EQ(vela_simple_probe("127.0.0.1", server.port(), 0), -1);
    // One message for each of the limits 1 and 0: the probe sets a second aside, and 1 leaves none
    // for the connect, just as 0 does.
    EXPECT_EQ(log.messages_at(LOG_ERR),
              std::vector<std::string>(2,
                                       "INTERNAL ERROR: Simple probe attempted to allocate no "
                                       "time for TCP connect operation.."));
    EXPECT_EQ(vela_probe, 0);
    // Two seconds leave one second for the connect.
    EXPECT_EQ(vela_simple_probe("127.0.0.1", server.port(), 2), 0);
    EXPECT_EQ(vela_probe, 0);
}

TEST_F(Tcp, SimpleProbeReportsAFailedConnect) {
    RefusedPort refused;
    EXPECT_EQ(vela_simple_probe("127.0.0.1", refused.port(), 10), -1);
    EXPECT_EQ(vela_probe, 0);
}

// The connect itself succeeds here; only the clock says that the budget is gone. With a limit of
// 10, a connect that took 10 seconds is over by 0 and one that took 13 is over by 3. Both fail, so
// the limit itself is already too late, while 9 passes.
TEST_F(Tcp, SimpleProbeWhoseConnectUsedTheWholeBudgetFails) {
    QuietListener server;
    struct Case {
        int64_t after_connect;  // seconds passed while connecting
        const char *message;
    } cases[] = {
        {10,
         "Simple probe used entire timeout of 10 seconds during connect operation and exceeded "
         "the timeout by 0 seconds. Attempting disconnect with 2 second timeout."},
        {13,
         "Simple probe used entire timeout of 10 seconds during connect operation and exceeded "
         "the timeout by 3 seconds. Attempting disconnect with 2 second timeout."},
    };
    // The expected text is logged at LOG_DEBUG, so the debug level is raised before the first
    // probe.
    vela_syslog_debuglevel = 1;
    for (const Case &c : cases) {
        // The two readings are the start and the end of the connect: 1000 and 1013 give 13 seconds
        // without any real waiting.
        ScriptedClock clock({1000, 1000 + c.after_connect});
        LogCapture log;
        EXPECT_EQ(vela_simple_probe("127.0.0.1", server.port(), 10), -1);
        EXPECT_EQ(vela_probe, 0) << "the connection is closed all the same";
        EXPECT_TRUE(log.has(LOG_DEBUG, c.message)) << c.message;
    }
    // With a second to spare the probe succeeds and says nothing.
    ScriptedClock clock({1000, 1009});
    LogCapture log;
    EXPECT_EQ(vela_simple_probe("127.0.0.1", server.port(), 10), 0);
    EXPECT_TRUE(log.records().empty());
}

}  // namespace
