// Tests of the process monitor's pure parts: state names, the restart
// window, signal names, request fields and /proc stat lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tend_core.h"
#include "test_support.h"

namespace {

// A dot is escaped only as the first character, so ".." becomes "%2E." and cannot name the parent
// directory. Escaping works byte by byte: the two bytes of a UTF-8 letter give two "%XX" groups.
// The percent sign is escaped too, which keeps distinct tags distinct.
TEST(TendCore, StateNamesStayInsideTheDirectory) {
    struct Case {
        std::string tag;
        std::string name;
    } cases[] = {
        {"web-rg,web-rs,0.svc", "web-rg%2Cweb-rs%2C0.svc"},
        {"rg_1,rs.2,0.mon", "rg_1%2Crs.2%2C0.mon"},
        {".", "%2E"},
        {"..", "%2E."},
        {"../etc/passwd", "%2E.%2Fetc%2Fpasswd"},
        {"a b%c", "a%20b%25c"},
        {"\xc3\xa9\n", "%C3%A9%0A"},
    };
    for (const Case &c : cases) EXPECT_EQ(tend::state_name(c.tag), c.name) << c.tag;
}

// Both long tags share their first 40 characters, so only the hash can tell them apart. Their
// names have 40 characters, '~' and 16 hex digits, 57 in all.
TEST(TendCore, LongTagsGetBoundedDistinctNames) {
    std::string base(200, 'x');
    std::string a = tend::state_name(base + "a");
    std::string b = tend::state_name(base + "b");
    // Each slash takes three characters, so the encoding is 300 long and the cut falls at 39, the
    // last whole "%2F" within 40.
    std::string slashes = tend::state_name(std::string(100, '/'));
    for (const std::string &name : {a, b, slashes}) {
        EXPECT_LE(name.size(), tend::kMaxStateName) << name;
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_NE(name.find('~'), std::string::npos) << name;
    }
    EXPECT_NE(a, b);
    // The cut never splits a "%XX".
    EXPECT_EQ(slashes.substr(0, slashes.find('~')).size() % 3, 0u) << slashes;
    // A name of exactly the longest plain length is kept as it is.
    std::string edge(tend::kMaxStateName, 'y');
    // The limit is inclusive: 64 plain characters need no hash.
    EXPECT_EQ(tend::state_name(edge), edge);
}

// With two restarts a minute at 0 and 10, the one at 0 still counts at 59 but is dropped at 60, as
// an age of exactly 60 seconds is outside the window.
TEST(TendCore, RestartWindowCountsRestartsInTheWindow) {
    struct Case {
        long retries, minutes;
        std::vector<std::int64_t> restarts;
        std::int64_t now;
        bool allowed;
    } cases[] = {
        {-1, -1, {0, 1, 2, 3, 4, 5}, 6, true},  // no limit
        {0, -1, {}, 0, false},                  // never restarted
        {2, -1, {0}, 1000000, true},
        {2, -1, {0, 10}, 1000000, false},  // whole life of the tag
        {2, 1, {0, 10}, 59, false},
        {2, 1, {0, 10}, 60, true},  // the first has left the minute
        {2, 1, {0, 10}, 70, true},
        {1, 0, {0}, 0, true},  // a window of no time holds nothing
    };
    for (const Case &c : cases) {
        tend::RestartWindow window(c.retries, c.minutes);
        // Times must be recorded in ascending order, because the window drops old entries from the
        // front and stops at the first one still inside.
        for (std::int64_t t : c.restarts) window.record(t);
        EXPECT_EQ(window.allows(c.now), c.allowed)
            << c.retries << " restarts in " << c.minutes << " min at " << c.now;
    }
}

// The refused rows cover both branches: "15x" starts with a digit and fails as a number, while
// "-15" and " TERM" are taken as names and match none. "SIG" has nothing left once its prefix is
// removed.
TEST(TendCore, SignalsByNumberOrName) {
    const struct {
        const char *text;
        int sig;  // 0: refused
    } cases[] = {
        {"15", SIGTERM},
        {"TERM", SIGTERM},
        {"SIGTERM", SIGTERM},
        {"sigkill", SIGKILL},
        {"Hup", SIGHUP},
        {"64", 64},
        {"CONT", SIGCONT},
        {"RTMIN", SIGRTMIN},
        {"RTMIN+1", SIGRTMIN + 1},
        {"SIGRTMAX-2", SIGRTMAX - 2},
        {"RTMAX", SIGRTMAX},
        {"0", 0},
        {"65", 0},
        {"", 0},
        {"SIG", 0},
        {"TERMX", 0},
        {"RTMIN-1", 0},
        {"RTMAX+1", 0},
        {"RTMIN+99", 0},
        {"RTMIN+", 0},
        {"15x", 0},
        {"-15", 0},
        {" TERM", 0},
    };
    for (const auto &c : cases) {
        int sig = 0;
        // A refusal is folded into 0, which no accepted signal can equal because numbers start at
        // 1.
        EXPECT_EQ(tend::parse_signal(c.text, &sig) ? sig : 0, c.sig) << "[" << c.text << "]";
    }
}

TEST(TendCore, ProcStatFieldsAfterTheCommandName) {
    pid_t ppid = 0;
    char state = 0;
    // The command name holds blanks and parentheses, so a parser that stopped at the first ')'
    // would read the wrong state and parent.
    ASSERT_TRUE(tend::parse_proc_stat("123 (a) (b) c) S 45 123 123 0", &ppid, &state));
    EXPECT_EQ(ppid, 45);
    EXPECT_EQ(state, 'S');
    EXPECT_EQ(tend::proc_stat_name("123 (a) (b) c) S 45 123 123 0"), "a) (b) c");
    // Here the last ')' comes before the first '(', so there is no name between them.
    EXPECT_EQ(tend::proc_stat_name("123 )x( S"), "");
    EXPECT_FALSE(tend::parse_proc_stat("123 (cut", &ppid, &state));
    EXPECT_FALSE(tend::parse_proc_stat("", &ppid, &state));
    // The start time is field 22.
    const std::string full =
        "6253 (x) y) R 6209 6209 2215 0 -1 4194304 97 0 0 0 0 0 0 0 20 0 1 0 540684 3133440 365\n";
    unsigned long long start = 0;
    ASSERT_TRUE(tend::parse_proc_stat(full, &ppid, &state, &start));
    EXPECT_EQ(ppid, 6209);
    EXPECT_EQ(state, 'R');
    EXPECT_EQ(start, 540684u);
    // Ends the line after field 21. It still parses when no start time is asked for, but fails
    // when one is, rather than giving back a wrong number.
    std::string cut = full.substr(0, full.find(" 540684"));
    EXPECT_TRUE(tend::parse_proc_stat(cut, &ppid, &state));
    EXPECT_FALSE(tend::parse_proc_stat(cut, &ppid, &state, &start));
    // This process's own start time is what /proc gives.
    std::string own = vela_test::read_file("/proc/self/stat");
    // Checks the field positions against a line from the running kernel, with getppid as an
    // independent source for the parent.
    ASSERT_TRUE(tend::parse_proc_stat(own, &ppid, &state, &start));
    EXPECT_EQ(ppid, getppid());
    EXPECT_GT(start, 0u);
}

// Empty fields must survive in the middle and at the end, as a field's position gives its meaning.
// A single empty field joins to an empty text, which splits back into one field.
TEST(TendCore, RequestFieldsComeBackAsSent) {
    const std::vector<std::vector<std::string>> cases = {
        {"query", "rg,rs,0.svc"},
        {"start", "a\nb", "", "-1", "x y", ""},
        {""},
    };
    for (const auto &fields : cases)
        EXPECT_EQ(tend::split_fields(tend::join_fields(fields)), fields) << fields.size();
    // The explicit length is needed because a plain literal would end at its first NUL.
    EXPECT_EQ(tend::split_fields(std::string("a\0\0b", 4)),
              (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
