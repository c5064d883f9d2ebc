// The monitor socket served to many peers at once: what makes a message
// whole, deadlines (driven through the clock seam), the peer limit, a
// socket file that is removed or replaced, and the time-bounded client.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vela_test::connect_unix;
using vela_test::LogCapture;

void write_text(const std::string &path, const std::string &text) {
    FILE *file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

void send_text(int fd, const std::string &text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// What a client's end holds now: "open" while the monitor keeps the
// connection without writing, "closed" once it hung up, else the bytes.
std::string client_sees(int fd) {
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN ? "open" : "error";
    if (n == 0) return "closed";
    return std::string(buf, static_cast<std::size_t>(n));
}

// A clock that stands still until the test moves it.
class ManualClock : public vela::Env {
  public:
    ManualClock() : previous_(vela::set_env(this)) {}
    ~ManualClock() override { vela::set_env(previous_); }
    int64_t now_millis() override { return now; }
    int64_t now = 1'000'000;

  private:
    vela::Env *previous_;
};

class Served : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = vela_fm_sockname(group_.c_str(), resource_.c_str());
        event_ = "failed " + group_ + "," + resource_ + ",0.svc";
        listener_ = vela_fm_listen(path_.c_str(), event_.c_str());
        ASSERT_NE(listener_, nullptr);
    }
    void TearDown() override {
        for (int fd : clients_) close(fd);
        if (listener_ != nullptr) vela_fm_unlisten(listener_);
        unlink(path_.c_str());
    }
    int client() {
        int fd = connect_unix(path_);
        EXPECT_GE(fd, 0);
        clients_.push_back(fd);
        return fd;
    }
    // The next whole message within the time, or "" when none came.
    std::string next(int timeout_ms, vela_fm_message *message) {
        int rc = vela_fm_next(listener_, timeout_ms, message);
        EXPECT_GE(rc, 0);
        return rc == 1 ? std::string(message->text, static_cast<std::size_t>(message->length))
                       : std::string();
    }

    std::string group_ = vela_test::unique_name("rg");
    std::string resource_ = vela_test::unique_name("rs");
    std::string path_, event_;
    vela_fm_listener *listener_ = nullptr;
    std::vector<int> clients_;
};

TEST_F(Served, AnEventIsServedBehindSilentDepartedAndGarbagePeers) {
    std::vector<int> silent, garbage;
    for (int i = 0; i < 10; ++i) silent.push_back(client());
    for (int i = 0; i < 5; ++i) close(connect_unix(path_));
    for (int i = 0; i < 5; ++i) {
        garbage.push_back(client());
        send_text(garbage.back(), std::string("garbage\n\x01", 9));
    }
    // The real sender, as the action program sends.
    pid_t sender = fork();
    if (sender == 0) {
        int result = vela_fm_sendmsg_timed(group_.c_str(), resource_.c_str(), event_.data(),
                                           static_cast<int>(event_.size()), 10000);
        _exit(result == 7 ? 0 : 1);
    }
    int others = 0;
    bool served = false;
    vela_fm_message message;
    for (int turn = 0; turn < 20 && !served; ++turn) {
        std::string text = next(5000, &message);
        if (text == event_) {
            served = true;
            EXPECT_EQ(vela_fm_answer(listener_, message.connection, 7), 2);
        } else if (!text.empty()) {
            EXPECT_EQ(text, std::string("garbage\n\x01", 9));
            ++others;
            EXPECT_EQ(vela_fm_answer(listener_, message.connection, 0), 2);
        }
    }
    EXPECT_TRUE(served);
    int status = 0;
    ASSERT_EQ(waitpid(sender, &status, 0), sender);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the sender did not get 7";
    // Every garbage message was answered once, before or after the event.
    while (others < 5 && !next(1000, &message).empty()) {
        ++others;
        vela_fm_answer(listener_, message.connection, 0);
    }
    EXPECT_EQ(others, 5);
    for (int fd : garbage) EXPECT_EQ(client_sees(fd), std::string("0\0", 2));
    for (int fd : silent) EXPECT_EQ(client_sees(fd), "open");
    // An answered connection is gone: answering it again fails.
    EXPECT_EQ(vela_fm_answer(listener_, message.connection, 0), -1);
}

TEST_F(Served, AMessageIsWholeOnceItCanNoLongerBecomeTheEvent) {
    // "=" stands for the event; "<" for its first 7 bytes, ">" for the rest.
    struct Case {
        std::vector<std::string> pieces;  // sent one by one, a serving turn between
        bool hang_up;                     // the client then stops sending
        std::string got;
    } cases[] = {
        {{"="}, false, "="},   {{"<", ">"}, false, "="},
        {{"=X"}, false, "=X"}, {{"failed X"}, false, "failed X"},
        {{"<"}, true, "<"},    {{std::string(2000, 'm')}, false, std::string(1023, 'm')},
    };
    auto expand = [&](const std::string &text) {
        if (text.empty()) return text;
        std::string head = text.substr(0, 1), tail = text.substr(1);
        if (head == "=") return event_ + tail;
        if (head == "<") return event_.substr(0, 7) + tail;
        if (head == ">") return event_.substr(7) + tail;
        return text;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.got.substr(0, 40));
        int fd = client();
        vela_fm_message message;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            // A beginning of the event waits for the rest.
            if (i > 0) {
                EXPECT_EQ(next(50, &message), "");
            }
            send_text(fd, expand(c.pieces[i]));
        }
        if (c.hang_up) {
            EXPECT_EQ(next(50, &message), "");
            shutdown(fd, SHUT_WR);
        }
        EXPECT_EQ(next(2000, &message), expand(c.got));
        EXPECT_EQ(vela_fm_answer(listener_, message.connection, 0), 2);
    }
}

TEST_F(Served, APeersTimeEndsAtItsDeadline) {
    ManualClock clock;
    int silent = client();
    int partial = client();
    send_text(partial, "failed ");
    vela_fm_message message;
    EXPECT_EQ(next(0, &message), "");
    clock.now += VELA_FM_PEER_DEADLINE_MS - 1;
    EXPECT_EQ(next(0, &message), "");
    EXPECT_EQ(client_sees(silent), "open");
    EXPECT_EQ(client_sees(partial), "open");
    // Then the silent one is closed, and what the other sent is its
    // message.
    clock.now += 1;
    EXPECT_EQ(next(0, &message), "failed ");
    EXPECT_EQ(client_sees(silent), std::string("0\0", 2));
    EXPECT_EQ(vela_fm_answer(listener_, message.connection, 0), 2);
    EXPECT_EQ(client_sees(partial), std::string("0\0", 2));
    // A whole message waiting for its answer has no deadline.
    int sender = client();
    send_text(sender, event_);
    EXPECT_EQ(next(0, &message), event_);
    clock.now += 10 * VELA_FM_PEER_DEADLINE_MS;
    EXPECT_EQ(next(0, &message), "");
    EXPECT_EQ(vela_fm_answer(listener_, message.connection, 3), 2);
    EXPECT_EQ(client_sees(sender), std::string("3\0", 2));
}

TEST_F(Served, ThePeerLimitClosesTheOldestUnfinishedConnection) {
    std::vector<int> silent;
    for (int i = 0; i < VELA_FM_MAX_PEERS; ++i) silent.push_back(client());
    vela_fm_message message;
    EXPECT_EQ(next(100, &message), "");
    for (int fd : silent) ASSERT_EQ(client_sees(fd), "open");
    int sender = client();
    send_text(sender, event_);
    EXPECT_EQ(next(2000, &message), event_);
    vela_fm_answer(listener_, message.connection, 0);
    EXPECT_EQ(client_sees(silent[0]), std::string("0\0", 2));
    for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_EQ(client_sees(silent[i]), "open");
}

// Only peers still sending count towards the limit, and the one that would
// make room is read once more first: a peer whose message came after it was
// taken, or that waits behind a queue of messages, is served and never
// closed unanswered (its sender would read that as 1 for an event nobody
// weighed).
TEST_F(Served, PeersThatSentTheirMessageAreNeverPushedOut) {
    vela_fm_message message;
    // The oldest peer sends only once it has been taken; then the peers
    // still sending fill the limit and one more arrives.
    int late = client();
    EXPECT_EQ(next(100, &message), "");
    std::vector<int> silent;
    for (int i = 1; i < VELA_FM_MAX_PEERS; ++i) silent.push_back(connect_unix(path_));
    EXPECT_EQ(next(100, &message), "");
    send_text(late, event_);
    silent.push_back(connect_unix(path_));
    EXPECT_EQ(next(2000, &message), event_);
    EXPECT_EQ(vela_fm_answer(listener_, message.connection, 5), 2);
    EXPECT_EQ(client_sees(late), std::string("5\0", 2));
    for (int fd : silent) close(fd);

    // A queue of messages taken and not yet answered, then a peer that
    // connects and sends nothing yet, and one more.
    std::vector<vela_fm_message> taken;
    for (int i = 0; i < VELA_FM_MAX_PEERS; ++i) send_text(client(), event_);
    while (taken.size() < static_cast<std::size_t>(VELA_FM_MAX_PEERS) &&
           next(2000, &message) == event_)
        taken.push_back(message);
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(VELA_FM_MAX_PEERS));
    int slow = client();
    EXPECT_EQ(next(100, &message), "");
    client();
    EXPECT_EQ(next(100, &message), "");
    EXPECT_EQ(client_sees(slow), "open");
    send_text(slow, event_);
    EXPECT_EQ(next(2000, &message), event_);
    EXPECT_EQ(vela_fm_answer(listener_, message.connection, 6), 2);
    EXPECT_EQ(client_sees(slow), std::string("6\0", 2));
    for (const vela_fm_message &m : taken) EXPECT_EQ(vela_fm_answer(listener_, m.connection, 0), 2);
}

TEST_F(Served, ARemovedOrReplacedSocketFileIsListenedOnAgain) {
    LogCapture log;
    EXPECT_EQ(vela_fm_listener_check(listener_), 0);

    // Removed: the next serving turn notices and listens again.
    ASSERT_EQ(unlink(path_.c_str()), 0);
    vela_fm_message message;
    EXPECT_EQ(next(0, &message), "");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int sender = client();
    send_text(sender, event_);
    EXPECT_EQ(next(2000, &message), event_);
    vela_fm_answer(listener_, message.connection, 0);
    EXPECT_EQ(vela_fm_listener_check(listener_), 0);
    const std::string notice =
        "The fault monitor socket " + path_ + " was removed or replaced; listening on it again.";
    EXPECT_EQ(log.messages_at(LOG_INFO), std::vector<std::string>{notice});

    // Replaced by another socket: taken back.
    ASSERT_EQ(unlink(path_.c_str()), 0);
    int other = vela_fm_opensock(path_.c_str());
    ASSERT_GE(other, 0);
    EXPECT_EQ(vela_fm_listener_check(listener_), 1);
    close(other);
    sender = client();
    send_text(sender, event_);
    EXPECT_EQ(next(2000, &message), event_);
    vela_fm_answer(listener_, message.connection, 0);

    // Replaced by a file that is not a socket: left alone, said once, and
    // listened on again once the path is free.
    log.clear();
    ASSERT_EQ(unlink(path_.c_str()), 0);
    write_text(path_, "not a socket");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(vela_fm_listener_check(listener_), -1);
    EXPECT_EQ(vela_test::read_file(path_), "not a socket");
    EXPECT_EQ(log.messages_at(LOG_ERR),
              std::vector<std::string>{"Cannot listen on the fault monitor socket " + path_ +
                                       " again: the path exists and is not a socket."});
    ASSERT_EQ(unlink(path_.c_str()), 0);
    EXPECT_EQ(vela_fm_listener_check(listener_), 1);
    EXPECT_TRUE(log.has(LOG_INFO, "Listening on " + path_ + " again."));
    EXPECT_EQ(log.count_containing("was removed or replaced"), 1);
}

TEST_F(Served, UnlistenAnswersWhatWasNotTakenAndRemovesOnlyItsOwnFile) {
    int first = client();
    send_text(first, event_);
    int second = client();
    send_text(second, event_);
    vela_fm_message message;
    EXPECT_EQ(next(2000, &message), event_);
    // Both were read in the same turn: the second is whole and waiting.
    vela_fm_unlisten(listener_);
    listener_ = nullptr;
    EXPECT_EQ(client_sees(first), "closed");
    EXPECT_EQ(client_sees(second), std::string("0\0", 2));
    EXPECT_NE(access(path_.c_str(), F_OK), 0);

    // A file someone else put in its place stays.
    listener_ = vela_fm_listen(path_.c_str(), nullptr);
    ASSERT_NE(listener_, nullptr);
    ASSERT_EQ(unlink(path_.c_str()), 0);
    write_text(path_, "theirs");
    vela_fm_unlisten(listener_);
    listener_ = nullptr;
    EXPECT_EQ(vela_test::read_file(path_), "theirs");
}

TEST_F(Served, WithoutAnExpectedTextOneReceiveIsTheMessage) {
    vela_fm_unlisten(listener_);
    listener_ = vela_fm_listen(path_.c_str(), nullptr);
    ASSERT_NE(listener_, nullptr);
    int fd = client();
    send_text(fd, "failed ");
    vela_fm_message message;
    EXPECT_EQ(next(2000, &message), "failed ");
    EXPECT_EQ(vela_fm_answer(listener_, message.connection, -1), 3);
    EXPECT_EQ(client_sees(fd), std::string("-1\0", 3));
}

TEST(ListenerRefusals, AnythingButASocketAtThePathIsLeftAlone) {
    const std::string path = vela_fm_sockname(vela_test::unique_name("rg").c_str(),
                                              vela_test::unique_name("rs").c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    LogCapture log;
    EXPECT_EQ(vela_fm_listen(path.c_str(), nullptr), nullptr);
    EXPECT_EQ(log.messages_at(LOG_ERR),
              std::vector<std::string>{"Cannot listen on the fault monitor socket " + path +
                                       ": the path exists and is not a socket."});
    EXPECT_EQ(rmdir(path.c_str()), 0);
    vela_fm_message message;
    EXPECT_EQ(vela_fm_next(nullptr, 0, &message), -1);
    EXPECT_EQ(vela_fm_answer(nullptr, 0, 0), -1);
    EXPECT_EQ(vela_fm_listener_check(nullptr), -1);
    vela_fm_unlisten(nullptr);
}

class TimedClient : public ::testing::Test {
  protected:
    void TearDown() override {
        if (listener_ >= 0) close(listener_);
        for (int fd : clients_) close(fd);
        unlink(path_.c_str());
    }
    int send_timed(int timeout_ms) {
        return vela_fm_sendmsg_timed(group_.c_str(), resource_.c_str(), "failed x", 8, timeout_ms);
    }
    std::string group_ = vela_test::unique_name("rg");
    std::string resource_ = vela_test::unique_name("rs");
    std::string path_ = vela_fm_sockname(group_.c_str(), resource_.c_str());
    int listener_ = -1;
    std::vector<int> clients_;
};

TEST_F(TimedClient, AMonitorThatNeverAnswersIsUnreachable) {
    // It listens, but never takes the connection.
    listener_ = vela_fm_opensock(path_.c_str());
    ASSERT_GE(listener_, 0);
    LogCapture log;
    EXPECT_EQ(send_timed(200), -1);
    EXPECT_EQ(log.messages_at(LOG_ERR),
              std::vector<std::string>{"The fault monitor did not answer within 200 ms."});
}

TEST_F(TimedClient, AFullBacklogIsWaitedOnOnlyUntilTheTimeRunsOut) {
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener_, 0), 0);
    // Fill the backlog with connections nobody takes.
    for (int i = 0; i < 16; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        clients_.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) break;
    }
    LogCapture log;
    EXPECT_EQ(send_timed(200), -1);
    EXPECT_EQ(log.messages_at(LOG_ERR),
              std::vector<std::string>{"The fault monitor did not answer within 200 ms."});
}

TEST_F(TimedClient, AnAnswerInTimeIsTheResult) {
    vela_fm_listener *listener = vela_fm_listen(path_.c_str(), nullptr);
    ASSERT_NE(listener, nullptr);
    pid_t child = fork();
    if (child == 0) _exit(send_timed(10000) == 5 ? 0 : 1);
    vela_fm_message message;
    ASSERT_EQ(vela_fm_next(listener, 10000, &message), 1);
    EXPECT_STREQ(message.text, "failed x");
    vela_fm_answer(listener, message.connection, 5);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    vela_fm_unlisten(listener);
}

}  // namespace
