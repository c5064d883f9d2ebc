// Logging: identity, options, the debug-level file and the gate.
#include <syslog.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "test_support.h"

namespace {

using vela_test::LogCapture;
using vela_test::PlatformRoot;

// Null arguments are covered too: each becomes an empty field while the commas stay, so every
// field keeps its position in the tag.
TEST(Log, IdentityNamesTypeGroupResourceMethodInThatOrder) {
    PlatformRoot root;
    LogCapture log;
    vela_syslog_init("web-rs", "web-rg", "KOVA.apache", "start");
    EXPECT_STREQ(vela_syslog_tag, "KX[KOVA.apache,web-rg,web-rs,start]");
    EXPECT_EQ(log.ident, "KX[KOVA.apache,web-rg,web-rs,start]");
    EXPECT_EQ(log.option, LOG_CONS);
    EXPECT_EQ(log.facility, LOG_LOCAL7);
    // LOG_LOCAL7 is facility 23 shifted left by three bits, and 23 * 8 = 184. The number pins the
    // value itself and not just the macro.
    EXPECT_EQ(log.facility, 184);

    vela_syslog_init(nullptr, nullptr, "KOVA.apache", nullptr);
    EXPECT_STREQ(vela_syslog_tag, "KX[KOVA.apache,,,]");
}

// The tag buffer holds 2048 bytes, so a 3000-character resource name leaves 2047 characters and
// the terminator. The type and group come first in the tag and therefore survive the cut.
TEST(Log, OverlongIdentityIsCutToItsBuffer) {
    PlatformRoot root;
    LogCapture log;
    std::string resource(3000, 'r');
    vela_syslog_init(resource.c_str(), "g", "T", "m");
    EXPECT_EQ(std::strlen(vela_syslog_tag), sizeof vela_syslog_tag - 1);
    EXPECT_EQ(std::string(vela_syslog_tag).substr(0, 8), "KX[T,g,r");
}

// One content of the debug-level file and the level that must result from it.
struct LevelCase {
    const char *content;  // null: no file at all
    int level;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the same namespace as LevelCase.
void PrintTo(const LevelCase &c, std::ostream *os) {
    if (c.content == nullptr) {
        *os << "(no file)";
        return;
    }
    // Newlines are spelled out as \n to keep a case's printed value on one line.
    for (const char *p = c.content; *p != '\0'; ++p)
        *os << (*p == '\n' ? "\\n" : std::string(1, *p));
}

class DebugLevelFile : public ::testing::TestWithParam<LevelCase> {};

TEST_P(DebugLevelFile, IsReadAsByPercentD) {
    PlatformRoot root;
    LogCapture log;
    // For a null content no file is written, which exercises the path where fopen fails and the
    // level stays 0.
    if (GetParam().content != nullptr) root.set_debug_level("KOVA.apache", GetParam().content);
    vela_syslog_init("rs", "rg", "KOVA.apache", "start");
    EXPECT_EQ(vela_syslog_debuglevel, GetParam().level);
    // The init line is a level-1 trace: written exactly when the level allows.
    std::string line =
        "Debug Level is vela_syslog_debuglevel <" + std::to_string(GetParam().level) + ">\n";
    EXPECT_EQ(log.has(LOG_DEBUG, line), GetParam().level >= 1);
}

// In "- 4" the character after the sign is a space, so no digit is read and the result is 0.
// "99999999999" stops growing once it has passed INT_MAX and is then held there. "-99999999999" is
// held at INT_MIN first and then raised to 0, as every negative level is.
INSTANTIATE_TEST_SUITE_P(Cases, DebugLevelFile,
                         ::testing::Values(LevelCase{nullptr, 0}, LevelCase{"9\n", 9},
                                           LevelCase{"-5\n", 0}, LevelCase{"  3 and more", 3},
                                           LevelCase{"letters", 0}, LevelCase{"", 0},
                                           LevelCase{"+1", 1}, LevelCase{"120", 120},
                                           LevelCase{"\n\t 6\n", 6}, LevelCase{"- 4", 0},
                                           // Past the int range: held at its ends.
                                           LevelCase{"99999999999", INT_MAX},
                                           LevelCase{"-99999999999", 0}));

// A type name reads only its own folder's file: a name that climbs out of
// the folder, or names none, keeps level 0 even where such a file exists.
TEST(Log, TypeNamesThatNameNoFolderOfTheirOwnReadNoFile) {
    // Each file below holds a different level, so a name that wrongly reached one would show
    // which. Taken from var/cluster/rgm/rt, ".." leads to the 5, "../x" to the 6, "../../../../x"
    // to the 7, and "a/" to the 8.
    PlatformRoot root;
    root.write_file("var/cluster/rgm/rt/loglevel", "4\n");
    root.write_file("var/cluster/rgm/loglevel", "5\n");
    root.write_file("var/cluster/rgm/x/loglevel", "6\n");
    root.write_file("x/loglevel", "7\n");
    root.set_debug_level("a", "8");
    for (const char *type : {"", ".", "..", "../x", "../../../../x", "a/.", "a/"}) {
        SCOPED_TRACE(type);
        LogCapture log;
        // Starts from a nonzero level, so that the 0 expected below proves a reset and not merely
        // an untouched variable.
        vela_syslog_debuglevel = 3;
        vela_syslog_init("rs", "rg", type, "m");
        EXPECT_EQ(vela_syslog_debuglevel, 0);
        // The whole list is compared: the refusal is the only record, because at level 0 the
        // level-1 init trace is held back.
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{"Resource type name <" + std::string(type) +
                                           "> names no folder of its own: "
                                           "debug level 0."});
        // Logged under the identity it belongs to.
        EXPECT_EQ(log.ident, "KX[" + std::string(type) + ",rg,rs,m]");
    }
    // A null type reads nothing and says nothing; init takes it as empty.
    LogCapture log;
    vela_syslog_debuglevel = 7;
    vela_syslog_set_debug_level(nullptr);
    EXPECT_EQ(vela_syslog_debuglevel, 0);
    EXPECT_TRUE(log.messages().empty());
    vela_syslog_init("rs", "rg", nullptr, "m");
    EXPECT_EQ(vela_syslog_debuglevel, 0);
    EXPECT_STREQ(vela_syslog_tag, "KX[,rg,rs,m]");
    // Dots inside a name are no climb.
    root.set_debug_level("KOVA..x", "2");
    vela_syslog_init("rs", "rg", "KOVA..x", "m");
    EXPECT_EQ(vela_syslog_debuglevel, 2);
}

// Changing the file has no effect on a running process until the next vela_syslog_init reads it
// again.
TEST(Log, LevelIsReadOncePerInit) {
    PlatformRoot root;
    LogCapture log;
    root.set_debug_level("T", "2");
    vela_syslog_init("rs", "rg", "T", "m");
    root.set_debug_level("T", "8");
    EXPECT_EQ(vela_syslog_debuglevel, 2);
    vela_syslog_init("rs", "rg", "T", "m");
    EXPECT_EQ(vela_syslog_debuglevel, 8);
}

// The gate drops a trace only when its level is greater than the debug level, so 3 passes at 3 and
// 4 does not. vela_syslog does not consult the level, which makes four records in all.
TEST(Log, GatePassesLevelsUpToTheDebugLevel) {
    LogCapture log;
    vela_syslog_debuglevel = 3;
    vela_syslog_debug(0, "zero %d", 0);
    vela_syslog_debug(3, "three %s", "x");
    vela_syslog_debug(4, "four %d", 4);
    vela_syslog(LOG_ERR, "error %d.", 5);
    vela_syslog(LOG_INFO, "%s", "info");
    ASSERT_EQ(log.records().size(), 4u);
    EXPECT_TRUE(log.has(LOG_DEBUG, "zero 0"));
    EXPECT_TRUE(log.has(LOG_DEBUG, "three x"));
    EXPECT_TRUE(log.has(LOG_ERR, "error 5."));
    EXPECT_TRUE(log.has(LOG_INFO, "info"));
    EXPECT_EQ(log.count_containing("four"), 0);
}

// The 5001 characters do not fit the 1024-byte buffer that is tried first, so this covers the
// second formatting into a string of the full length.
TEST(Log, LongMessagesAreWrittenWhole) {
    LogCapture log;
    std::string text(5000, 'x');
    vela_syslog(LOG_ERR, "%s.", text.c_str());
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, text + ".");
}

TEST(Log, LevelZeroTracesAlwaysPass) {
    LogCapture log;
    vela_syslog_debuglevel = 0;
    vela_syslog_debug(0, "always");
    vela_syslog_debug(1, "never");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"always"});
}

}  // namespace
