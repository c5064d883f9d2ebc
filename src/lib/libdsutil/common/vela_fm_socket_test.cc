// The monitor socket at byte level: path, listener operations, the client,
// and the checks of who is at the other end.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_monitor.h"
#include "test_support.h"

namespace {

using vela_test::connect_unix;
using vela_test::FakeMonitor;
using vela_test::LogCapture;

// The uid that plays the other user in the peer checks. Two tests spell 65534 out in the log text
// they expect, so a new value must be changed there as well.
constexpr long kNobody = 65534;

// Collects bytes until the peer closes or recv fails, so on a blocking socket a return also shows
// that the other side let go. An empty result does not tell a clean close from an error.
std::string read_all(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

class Listener : public ::testing::Test {
  protected:
    void SetUp() override {
        group_ = vela_test::unique_name("rg");
        resource_ = vela_test::unique_name("rs");
        path_ = vela_fm_sockname(group_.c_str(), resource_.c_str());
        fd_ = vela_fm_opensock(path_.c_str());
        // A fatal failure here skips the test body, yet TearDown still runs, which is why it looks
        // at fd_ first.
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        if (fd_ >= 0) vela_fm_closesock(fd_, path_.c_str());
    }
    std::string group_, resource_, path_;
    // Negative means nothing for TearDown to close. A test that closes the listener itself must
    // put this back to -1 or store a new descriptor.
    int fd_ = -1;
};

TEST(SocketName, IsFormedUnderTmp) {
    EXPECT_STREQ(vela_fm_sockname("web-rg", "web-rs"), "/tmp/.web-rg_web-rs.sock");
}

TEST(SocketName, APathASocketAddressCannotHoldIsRefused) {
    // "/tmp/." "_" ".sock" take 12 bytes: 95 bytes of names give the
    // longest path that fits (107 and the NUL).
    const std::string fits(94, 'g');
    const char *path = vela_fm_sockname(fits.c_str(), "r");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::strlen(path), 107u);
    // With the one-byte resource "r", 95 gives 12 + 95 + 1 = 108, a single byte too many, and 2000
    // gives 2013. Hence the size + 13 in the expected message.
    for (std::size_t size : {95u, 2000u}) {
        const std::string group(size, 'g');
        LogCapture log;
        EXPECT_EQ(vela_fm_sockname(group.c_str(), "r"), nullptr);
        EXPECT_EQ(
            log.messages_at(LOG_ERR),
            std::vector<std::string>{"The fault monitor socket path for resource group " + group +
                                     " and resource r is " + std::to_string(size + 13) +
                                     " bytes long; a socket address holds at most 107."});
        // Neither side touches a socket for it.
        EXPECT_EQ(vela_fm_sendmsg(group.c_str(), "r", "m", 1), -1);
        EXPECT_EQ(vela_fm_sendmsg_timed(group.c_str(), "r", "m", 1, 1000), -1);
    }
    // Paths handed in whole are refused too, never cut.
    const std::string long_path = "/tmp/." + std::string(110, 'p');
    LogCapture log;
    EXPECT_EQ(vela_fm_opensock(long_path.c_str()), -1);
    EXPECT_EQ(vela_fm_listen(long_path.c_str(), nullptr), nullptr);
    EXPECT_EQ(log.count_containing("longer than the 107 bytes a socket address holds"), 2);
    // The path is 116 bytes. Had it been cut to fit, a socket file would now stand at its first
    // 107 bytes.
    EXPECT_NE(access(long_path.substr(0, 107).c_str(), F_OK), 0);
}

TEST(SocketName, NamesHoldingASlashAreRefused) {
    LogCapture log;
    EXPECT_EQ(vela_fm_sockname("../etc", "x"), nullptr);
    EXPECT_EQ(vela_fm_sockname("rg", "a/b"), nullptr);
    ASSERT_EQ(log.messages_at(LOG_ERR).size(), 2u);
    // rfind with position 0 can match only at the start, so this checks a prefix without depending
    // on the rest of the message.
    EXPECT_EQ(log.messages_at(LOG_ERR)[0].rfind("INTERNAL ERROR: ", 0), 0u);
    // The client refuses too, without touching any socket.
    EXPECT_EQ(vela_fm_sendmsg("../etc", "x", "m", 1), -1);
}

TEST_F(Listener, SocketFileIsTheOwnersOnly) {
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Listener, OpeningAgainOverTheSameOrAStaleFileSucceeds) {
    // A dead monitor's file is left behind: the next monitor replaces it.
    close(fd_);
    // Plain close, unlike vela_fm_closesock, leaves the file in place, and that is the stale state
    // the next open has to cope with.
    ASSERT_EQ(access(path_.c_str(), F_OK), 0);
    fd_ = vela_fm_opensock(path_.c_str());
    ASSERT_GE(fd_, 0);
    // Here the first listener is still open, so the path is taken over from a live socket and not
    // just from a leftover file.
    int second = vela_fm_opensock(path_.c_str());
    EXPECT_GE(second, 0);
    close(second);
}

TEST_F(Listener, CloseRemovesTheFile) {
    EXPECT_EQ(vela_fm_closesock(fd_, path_.c_str()), 0);
    // Keeps TearDown from closing the same number twice; by then it could belong to another
    // descriptor.
    fd_ = -1;
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(Listener, WaitTimesOutWithNothingPending) {
    EXPECT_EQ(vela_fm_waitsock(fd_, 0), -1);
}

TEST(Listener2, WaitOnADescriptorThatIsNotOpenFails) {
    // Opening and then closing a real socket yields a number that is valid in form but refers to
    // nothing.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(vela_fm_waitsock(fd, 0), -1);
}

TEST_F(Listener, OneExchangeAtByteLevel) {
    int client = connect_unix(path_);
    ASSERT_GE(client, 0);
    EXPECT_EQ(vela_fm_waitsock(fd_, 5), 0);
    // The 19 bytes go out without a NUL, so the string comparison below also shows that the
    // receiver terminates the message.
    ASSERT_EQ(send(client, "failed web,rs,0.svc", 19, 0), 19);
    const char *message = vela_fm_getmsg(fd_);
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message, "failed web,rs,0.svc");
    // Taken and not answered: the wait returns at once.
    EXPECT_EQ(vela_fm_waitsock(fd_, 0), 0);
    EXPECT_EQ(vela_fm_sendreply(fd_, 0), 2);
    // The length is given because a string built from the bare literal would end before the NUL.
    // That read_all comes back at all shows the reply also ends the connection.
    EXPECT_EQ(read_all(client), std::string("0\0", 2));
    close(client);
    // Answered: nothing is held any more.
    EXPECT_EQ(vela_fm_sendreply(fd_, 0), -1);
    EXPECT_EQ(vela_fm_waitsock(fd_, 0), -1);
}

TEST_F(Listener, ReplyIsDecimalTextAndOneNul) {
    for (int reply : {-1, 7, 123456}) {
        int client = connect_unix(path_);
        ASSERT_EQ(send(client, "x", 1, 0), 1);
        ASSERT_NE(vela_fm_getmsg(fd_), nullptr);
        std::string text = std::to_string(reply);
        // The return value counts the NUL: 2 for 7, 3 for -1 and 7 for 123456.
        EXPECT_EQ(vela_fm_sendreply(fd_, reply), static_cast<int>(text.size() + 1));
        EXPECT_EQ(read_all(client), text + std::string(1, '\0'));
        close(client);
    }
}

TEST_F(Listener, MessagesAreCutAt1023Bytes) {
    // 1023 is the longest message kept whole; of 2000 bytes the last 977 are dropped, so both
    // rounds expect the same text.
    for (size_t size : {1023u, 2000u}) {
        int client = connect_unix(path_);
        std::string sent(size, 'm');
        ASSERT_EQ(send(client, sent.data(), sent.size(), 0), static_cast<ssize_t>(size));
        const char *message = vela_fm_getmsg(fd_);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(std::string(message), std::string(1023, 'm'));
        // Answering releases the held connection, so the next round starts with none outstanding.
        vela_fm_sendreply(fd_, 0);
        close(client);
    }
}

TEST_F(Listener, PeerThatHangsUpIsAFailedReceive) {
    LogCapture log;
    int client = connect_unix(path_);
    close(client);
    EXPECT_EQ(vela_fm_getmsg(fd_), nullptr);
    ASSERT_EQ(log.messages_at(LOG_ERR).size(), 1u);
    EXPECT_EQ(log.messages_at(LOG_ERR)[0].rfind("Failed to communicate: ", 0), 0u);
    // The failed receive leaves no connection held, so there is nobody to reply to.
    EXPECT_EQ(vela_fm_sendreply(fd_, 0), -1);
}

TEST(Listener2, AcceptOnANonListeningSocketFails) {
    LogCapture log;
    EXPECT_EQ(vela_fm_getmsg(-1), nullptr);
    ASSERT_EQ(log.messages_at(LOG_ERR).size(), 1u);
    EXPECT_EQ(log.messages_at(LOG_ERR)[0].rfind("Failed to accept connection on socket: ", 0), 0u);
}

TEST(Listener2, BindFailureIsOnlyADebugLine) {
    LogCapture log;
    vela_syslog_debuglevel = 9;
    EXPECT_EQ(vela_fm_opensock("/nonexistent-dir/x.sock"), -1);
    EXPECT_TRUE(log.messages_at(LOG_ERR).empty());
    ASSERT_EQ(log.messages_at(LOG_DEBUG).size(), 1u);
    EXPECT_EQ(log.messages_at(LOG_DEBUG)[0],
              "Failed to bind socket to /nonexistent-dir/x.sock: No such file or directory.");
}

TEST_F(Listener, PeersOfAnotherUserAreClosedUnanswered) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The file is created with mode 0600, which would stop the other user at connect. Opening it
    // up lets the connection through, so that the refusal comes from the uid check.
    chmod(path_.c_str(), 0777);
    LogCapture log;
    // Root cannot be regained after setuid, so a child takes the other identity. It leaves through
    // _exit to avoid running the test framework's cleanup, and its status names the step that
    // failed: 2 setuid, 3 connect, 4 an unexpected answer.
    pid_t child = fork();
    if (child == 0) {
        if (setuid(kNobody) != 0) _exit(2);
        int fd = connect_unix(path_);
        if (fd < 0) _exit(3);
        (void)!send(fd, "x", 1, 0);
        _exit(read_all(fd).empty() ? 0 : 4);
    }
    EXPECT_EQ(vela_fm_getmsg(fd_), nullptr);
    EXPECT_TRUE(log.has(LOG_ERR, "Refused connection on socket from uid 65534."));
    int status;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The client against scripted monitors.
class Client : public ::testing::Test {
  protected:
    std::string group_ = vela_test::unique_name("rg");
    std::string resource_ = vela_test::unique_name("rs");
    // Members are initialised in the order they are declared, so this must stay below the two
    // names it is built from.
    std::string path_ = vela_fm_sockname(group_.c_str(), resource_.c_str());
    // Within the fixture this hides the socket call of the same name, which therefore has to be
    // written ::send.
    int send(const std::string &message) {
        return vela_fm_sendmsg(group_.c_str(), resource_.c_str(), message.data(),
                               static_cast<int>(message.size()));
    }
};

TEST_F(Client, ReplyValueIsReadAsByAtoi) {
    // A missing reply gives 1, which keeps it apart from the -1 of a failed connect. A monitor may
    // itself answer -1, though, so that value alone does not prove it was unreachable.
    struct {
        std::optional<std::string> reply;
        int result;
    } cases[] = {{std::string("7\0", 2), 7},
                 {std::string("0\0", 2), 0},
                 {std::string("-1\0", 3), -1},
                 {std::string("abc"), 0},
                 {std::string("  12xy"), 12},
                 {std::nullopt, 1},
                 // Beyond the int range the value is held at its ends.
                 {std::string("99999999999"), INT_MAX},
                 {std::string("-99999999999"), INT_MIN}};
    for (const auto &c : cases) {
        FakeMonitor monitor(path_, c.reply);
        EXPECT_EQ(send("failed tag"), c.result);
        EXPECT_EQ(monitor.received(), "failed tag");
    }
}

TEST_F(Client, SendsExactlyTheGivenBytes) {
    FakeMonitor monitor(path_, std::string("0\0", 2));
    // 6 + 1017 = 1023 bytes, the most the listener takes without cutting.
    std::string message = "event " + std::string(1017, 't');
    ASSERT_EQ(message.size(), 1023u);
    EXPECT_EQ(send(message), 0);
    EXPECT_EQ(monitor.received(), message);
}

TEST_F(Client, NoListenerIsAFailureToConnect) {
    LogCapture log;
    EXPECT_EQ(send("x"), -1);
    ASSERT_EQ(log.messages_at(LOG_ERR).size(), 1u);
    EXPECT_EQ(log.messages_at(LOG_ERR)[0],
              "Failed to connect to socket: No such file or directory.");
}

TEST_F(Client, StaleFileOfADeadMonitorIsAFailureToConnect) {
    int fd = vela_fm_opensock(path_.c_str());
    ASSERT_GE(fd, 0);
    close(fd);  // the monitor died; its file stays
    LogCapture log;
    EXPECT_EQ(send("x"), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "Failed to connect to socket: Connection refused."));
    // This fixture has no TearDown, so the file left on purpose is removed by hand.
    unlink(path_.c_str());
}

TEST_F(Client, ListenerOfAnotherUserCountsAsUnreachable) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The monitor is set to answer 5, so a result of -1 shows the answer was not accepted from a
    // foreign uid.
    FakeMonitor monitor(path_, std::string("5\0", 2), kNobody);
    LogCapture log;
    EXPECT_EQ(send("failed tag"), -1);
    EXPECT_EQ(log.count_containing("held by uid 65534"), 1);
}

}  // namespace

namespace {

// Empty, but needed: the default action of SIGUSR1 would end the process, and an ignored signal
// would not interrupt a blocking call.
void on_signal(int) {}

// A process with signal handlers of its own (installed without SA_RESTART)
// takes a signal while it waits for the answer: the wait goes on, and the
// answer is read, not taken as none.
TEST_F(Client, ASignalDuringTheWaitForTheAnswerIsNoLostAnswer) {
    // Opened before the fork so the child inherits a socket that already listens; the client
    // cannot connect too early.
    int fd = vela_fm_opensock(path_.c_str());
    ASSERT_GE(fd, 0);
    pid_t child = fork();
    if (child == 0) {
        int peer = accept(fd, nullptr, nullptr);
        char buffer[64];
        (void)recv(peer, buffer, sizeof buffer, 0);
        // The answer comes about 300 ms after the message, while the signal is sent after about
        // 100 ms, so it should land in the middle of the wait.
        usleep(300 * 1000);
        (void)::send(peer, "5", 2, MSG_NOSIGNAL);
        _exit(0);
    }
    // Leaves the child as the only holder of the listener.
    close(fd);
    // Zeroed, so sa_flags lacks SA_RESTART and the interrupted call returns EINTR instead of being
    // resumed by the kernel.
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = on_signal;
    sigaction(SIGUSR1, &action, &previous);
    // Taken outside the lambda, where pthread_self would name the interrupter thread instead of
    // the one that waits.
    pthread_t waiting = pthread_self();
    std::thread interrupter([waiting] {
        usleep(100 * 1000);
        pthread_kill(waiting, SIGUSR1);
    });
    EXPECT_EQ(send("failed tag"), 5);
    // Join before the old handler is restored: a signal arriving after that could meet the default
    // action and kill the test process.
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    int status;
    waitpid(child, &status, 0);
    unlink(path_.c_str());
}

}  // namespace
