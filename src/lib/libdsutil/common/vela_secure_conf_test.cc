// The Security setting of a server configuration file.
#include <syslog.h>

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

using vela_test::LogCapture;
using vela_test::PlatformRoot;

struct Case {
    const char *name;
    std::string content;
    int secure;
};

// Each row is a whole file and the flag expected from it. The call must return 0 for all of them,
// since a missing setting is an answer and not a failure.
TEST(SecureConf, TheFirstSecurityLineWithAValueDecides) {
    const Case cases[] = {
        {"no Security line", "ServerName www\nPort 80\n", 0},
        {"empty file", "", 0},
        {"on", "Port 80\nSecurity on\n", 1},
        {"any case, tab separated", "\tsEcUrItY\tyes\n", 1},
        {"any value but off", "Security maybe\n", 1},
        {"off", "Security off\n", 0},
        {"off in any case", "SECURITY OfF\n", 0},
        {"off as a prefix only", "Security offline\n", 1},
        {"the bare word is passed over", "Security\nSecurity on\n", 1},
        {"a comment mark joins the word", "#Security on\n", 0},
        {"a longer keyword does not match", "SecurityLevel on\n", 0},
        {"the first of two decides (off)", "Security off\nSecurity on\n", 0},
        {"the first of two decides (on)", "Security on\nSecurity off\n", 1},
        {"no final newline", "Security on", 1},
        {"extra words are ignored", "Security on please\n", 1},
    };
    PlatformRoot root;
    for (const Case &c : cases) {
        root.write_file("conf/server.conf", c.content);
        // The function stores only 0 or 1, so -7 would show that it left the result unwritten.
        int secure = -7;
        EXPECT_EQ(vela_ns_is_secure(root.at("conf/server.conf").c_str(), &secure), 0) << c.name;
        EXPECT_EQ(secure, c.secure) << c.name;
    }
}

TEST(SecureConf, ALongLineIsReadInPiecesAndEachPieceIsALine) {
    PlatformRoot root;
    // 1023 characters fill one read; the next piece starts a "line" of its
    // own that reads "Security on".
    std::string line = "Comment" + std::string(1016, 'x');
    // The reader's buffer holds 1024 bytes, one of them for the terminator: 7 + 1016 = 1023
    // characters use up the first fgets. That piece is a single word and is skipped.
    ASSERT_EQ(line.size(), 1023u);
    root.write_file("a.conf", line + "Security on\n");
    int secure = 0;
    EXPECT_EQ(vela_ns_is_secure(root.at("a.conf").c_str(), &secure), 0);
    EXPECT_EQ(secure, 1);

    // A Security line whose value lies past the first piece: that piece has
    // only one word and is passed over, the rest is a line of its own.
    std::string padded = "Security" + std::string(1015, ' ') + "on\nSecurity off\n";
    root.write_file("b.conf", padded);
    // Starts at 1 so that the 0 expected below must be written by the call. The pieces are
    // "Security" with 1015 blanks (8 + 1015 = 1023), then "on", a lone word, then "Security off",
    // which decides.
    secure = 1;
    EXPECT_EQ(vela_ns_is_secure(root.at("b.conf").c_str(), &secure), 0);
    EXPECT_EQ(secure, 0);
}

TEST(SecureConf, TheResultIsLoggedAtLevelNine) {
    PlatformRoot root;
    root.write_file("on.conf", "Security on\n");
    root.write_file("none.conf", "Port 80\n");
    vela_syslog_debuglevel = 9;
    LogCapture log;
    int secure = 0;
    std::string on = root.at("on.conf"), none = root.at("none.conf");
    vela_ns_is_secure(on.c_str(), &secure);
    vela_ns_is_secure(none.c_str(), &secure);
    // The whole list is compared, so each call must log exactly one debug message, in call order.
    // The second file has no Security line and gets its message from the end-of-file path.
    EXPECT_EQ(log.messages_at(LOG_DEBUG),
              (std::vector<std::string>{
                  "Netscape service with config file <" + on + "> is secure\n",
                  "Netscape service with config file <" + none + "> is insecure\n"}));
}

TEST(SecureConf, AnUnreadableFileFailsWithSecureZero) {
    PlatformRoot root;
    LogCapture log;
    std::string missing = root.at("missing.conf");
    int secure = 1;
    EXPECT_EQ(vela_ns_is_secure(missing.c_str(), &secure), -1);
    // The 1 set before the call is gone because the result is cleared before the file is opened.
    EXPECT_EQ(secure, 0);
    EXPECT_TRUE(
        log.has(LOG_ERR, "File " + missing + " is not readable: No such file or directory."));

    // A directory opens but cannot be read: -1 without a message.
    log.clear();
    secure = 1;
    // Here fopen succeeds and the first fgets fails, so ferror is what separates this from an
    // empty file, which would return 0 and log the insecure message.
    EXPECT_EQ(vela_ns_is_secure(root.path().c_str(), &secure), -1);
    EXPECT_EQ(secure, 0);
    EXPECT_TRUE(log.records().empty());
}

}  // namespace
