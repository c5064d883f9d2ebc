// The process monitor commands, line by line: a recording stand-in takes the
// place of the process monitor, writes down the words it was given and exits
// with the code each test chose for its option; the environment seam keeps
// the exact line that went to the shell.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vela_pmf_fixture.h"

namespace {

using vela_test::LogCapture;
using vela_test::PlatformRoot;
using vela_test::PmfTable;

// Keeps every line given to the shell; lines that `fail` picks are not run
// and answer as a shell that cannot be started.
class RecordingEnv : public vela::Env {
  public:
    int run_shell(const char *command) override {
        lines.emplace_back(command);
        if (fail && fail(command)) {
            // The commands put the text of errno into their "Cannot execute" message, so a
            // simulated failure has to set it just before returning.
            errno = EAGAIN;
            return -1;
        }
        return vela::Env::run_shell(command);
    }
    std::vector<std::string> lines;
    // Empty by default, which tests as false and lets every line run. The fixture's reset() does
    // not clear it, so a predicate stays in force until the test replaces it.
    std::function<bool(const std::string &)> fail;
};

// The stand-in: appends its words, each in <>, one call a line, to argv.log,
// and exits with the first line of exit-OPTION ("exit-q" for -q), dropping
// that line while more follow; 0 when there is no such file.
// clang-format off
const char kStandin[] = R"SH(#!/bin/sh
dir=$(dirname "$0")
for a in "$@"; do printf '<%s>' "$a"; done >> "$dir/argv.log"
printf '\n' >> "$dir/argv.log"
f="$dir/exit$1"
code=0
if [ -f "$f" ]; then
  code=$(head -n 1 "$f")
  if [ "$(wc -l < "$f")" -gt 1 ]; then sed -i 1d "$f"; fi
fi
exit "$code"
)SH";
// clang-format on

class PmfCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.write_file("usr/cluster/bin/tendctl", kStandin, 0755);
        // The library now calls into env_, a member of this fixture. The old environment is kept
        // so that TearDown can put it back before env_ is destroyed.
        previous_ = vela::set_env(&env_);
        // Level 9 lets the detailed traces through to log_. Some tests lower it to 1, and setting
        // it here gives the next test of this fixture the full trace again.
        vela_syslog_debuglevel = 9;
    }
    void TearDown() override { vela::set_env(previous_); }

    // Sets the exit codes of the stand-in for one option, one call a line.
    void codes(const std::string &option, const std::string &lines) {
        root_.write_file("usr/cluster/bin/exit" + option, lines);
    }
    // The stand-in's calls, one string of <word>s each.
    std::vector<std::string> calls() const {
        std::istringstream in(vela_test::read_file(root_.at("usr/cluster/bin/argv.log")));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Clears what has been recorded, but not what has been set up: the exit code files, env_.fail,
    // the debug level and the property table carry over. A loop that calls this must set again
    // whatever its next case depends on.
    void reset() {
        env_.lines.clear();
        log_.clear();
        // The log may not exist yet, as on the first pass of a loop; remove then just fails, and
        // its result is not needed.
        std::remove(root_.at("usr/cluster/bin/argv.log").c_str());
    }
    // The line as run, with the process monitor command in front.
    std::string line(const std::string &rest) const { return tendctl_ + " " + rest; }
    static std::string words(const std::vector<std::string> &args) {
        std::string out;
        for (const auto &a : args) out += "<" + a + ">";
        return out;
    }

    PlatformRoot root_;
    // Initialized from root_, so it has to stay declared after it.
    const std::string tendctl_ = root_.at("usr/cluster/bin/tendctl");
    RecordingEnv env_;
    vela::Env *previous_ = nullptr;
    LogCapture log_;
    PmfTable table_;
};

// The number of SIGCONT differs between platforms, so the expected lines take it from the header,
// unlike 9 and 15, which are written out.
const std::string kCont = std::to_string(SIGCONT);

// --- Tags -------------------------------------------------------------------

TEST(PmfTagName, FormatsGroupResourceInstanceAndSuffix) {
    // Both service types share the .svc suffix, so they name the same tag, and the plain type adds
    // no suffix at all. The instance is printed as it is given, with its sign and without padding.
    struct Case {
        int type, instance;
        const char *tag;
    } cases[] = {
        {VELA_PMF_SERVICE, 0, "web-rg,web-rs,0.svc"},
        {VELA_PMF_SERVICE_LEVEL1, 0, "web-rg,web-rs,0.svc"},
        {VELA_PMF_MONITOR, 0, "web-rg,web-rs,0.mon"},
        {VELA_PMF_PLAIN, 0, "web-rg,web-rs,0"},
        {VELA_PMF_PLAIN, 12, "web-rg,web-rs,12"},
        {VELA_PMF_MONITOR, -3, "web-rg,web-rs,-3.mon"},
    };
    PmfTable table;
    LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        char buffer[1024];
        ASSERT_EQ(vela_pmf_get_tag_name(c.type, table.get(), c.instance, sizeof buffer, buffer), 0);
        EXPECT_STREQ(buffer, c.tag);
    }
    // The log is not cleared between the cases, so this covers all of them: building a tag that
    // fits is silent.
    EXPECT_TRUE(log.records().empty());
}

TEST(PmfTagName, RefusesBadArgumentsAndTagsThatDoNotFit) {
    PmfTable table;
    LogCapture log;
    char buffer[1024];
    // Types on both sides of the valid range are refused, and so is each missing pointer. The size
    // is a signed int: 0 and -5 must be reported as too small, where a conversion to an unsigned
    // size would turn -5 into a huge one.
    struct Case {
        const vela_ptable *table;
        char *buffer;
        int type, size;
        const char *error;
    } cases[] = {
        {nullptr, buffer, 0, 1024,
         "INTERNAL ERROR: Cannot create the tag: NULL property table passed ."},
        {table.get(), nullptr, 0, 1024,
         "INTERNAL ERROR: Cannot create the tag: NULL buffer passed."},
        {table.get(), buffer, 4, 1024,
         "INTERNAL ERROR: Cannot create the tag: Invalid type passed."},
        {table.get(), buffer, -1, 1024,
         "INTERNAL ERROR: Cannot create the tag: Invalid type passed."},
        // "web-rg,web-rs,0.svc" is 19 characters: it needs 20 bytes.
        {table.get(), buffer, 0, 19, "Resource group name or resource name is too long."},
        {table.get(), buffer, 0, 0, "Resource group name or resource name is too long."},
        {table.get(), buffer, 0, -5, "Resource group name or resource name is too long."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        log.clear();
        EXPECT_EQ(vela_pmf_get_tag_name(c.type, c.table, 0, c.size, c.buffer), -1);
        EXPECT_EQ(log.messages_at(LOG_ERR), std::vector<std::string>{c.error});
    }
    // One byte more than the refused 19 is enough, as the 19 characters and the terminating null
    // fill exactly 20.
    EXPECT_EQ(vela_pmf_get_tag_name(0, table.get(), 0, 20, buffer), 0);
    EXPECT_STREQ(buffer, "web-rg,web-rs,0.svc");
}

// A tag of 1023 characters fits the 1024-byte buffer and is queried; one of
// 1024 is refused and nothing runs.
TEST_F(PmfCommands, TagOfBufferSizeIsRefusedOneShorterIsQueried) {
    const std::string suffix = ",web-rs,0.svc";
    // The suffix has 13 characters, so the group gets 1010 and the tag comes to 1023, which leaves
    // one byte of a 1024-byte buffer for the null.
    table_.set_group(std::string(1023 - suffix.size(), 'g'));
    std::string tag = table_.group() + suffix;
    ASSERT_EQ(tag.size(), 1023u);
    codes("-q", "0\n");
    EXPECT_EQ(vela_pmf_get_tag_status(VELA_PMF_SERVICE, table_.get(), 0), VELA_PMF_RUNNING);
    EXPECT_EQ(env_.lines, std::vector<std::string>{line("-q " + tag)});

    reset();
    table_.set_group(table_.group() + "g");
    EXPECT_EQ(vela_pmf_get_tag_status(VELA_PMF_SERVICE, table_.get(), 0), VELA_PMF_STATUS_ERROR);
    EXPECT_TRUE(env_.lines.empty());
    // Two messages for one failure: the tag builder gives the reason, then the status query adds
    // that it has no tag.
    EXPECT_EQ(log_.messages_at(LOG_ERR),
              (std::vector<std::string>{"Resource group name or resource name is too long.",
                                        "Failed to retrieve process monitor facility tag."}));
}

// --- Start ------------------------------------------------------------------

TEST_F(PmfCommands, StartRunsTheLineOfEachTypeAndReturnsItsExitCode) {
    // The 4 and 2 after -n and -t are the retry limits that PmfTable sets. A null command is
    // accepted for the monitor type, which then builds its probe line from the base directory, the
    // svc_name and the three names in the table.
    struct Case {
        int type;
        const char *command;
        std::string tag, rest;
    } cases[] = {
        {VELA_PMF_SERVICE, "/srv/bin/apachectl start", "web-rg,web-rs,0.svc",
         "-a /opt/web/bin/web_pmf_action /srv/bin/apachectl start"},
        {VELA_PMF_SERVICE_LEVEL1, "/srv/bin/apachectl start", "web-rg,web-rs,0.svc",
         "-C 1 -a /opt/web/bin/web_pmf_action /srv/bin/apachectl start"},
        {VELA_PMF_MONITOR, "/opt/mon/probe -x", "web-rg,web-rs,0.mon",
         "-n 4 -t 2 -C 0 /opt/mon/probe -x"},
        {VELA_PMF_MONITOR, nullptr, "web-rg,web-rs,0.mon",
         "-n 4 -t 2 -C 0 /opt/web/bin/web_probe -R web-rs -T KOVA.web -G web-rg"},
        {VELA_PMF_PLAIN, "/bin/daemon -f", "web-rg,web-rs,0", "/bin/daemon -f"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rest);
        reset();
        // The query has to answer "not running" or the start would be refused. Code 3 for the
        // start shows that the exit code comes back unchanged, not folded into 0 or -1.
        codes("-q", "1\n");
        codes("-c", "3\n");
        std::string start = line("-c " + c.tag + " " + c.rest);
        EXPECT_EQ(vela_pmf_start(c.type, table_.get(), 0, c.command), 3);
        EXPECT_EQ(env_.lines, (std::vector<std::string>{line("-q " + c.tag), start}));
        EXPECT_TRUE(log_.has(LOG_DEBUG, "Starting command under pmf: " + start + "\n"));
        EXPECT_TRUE(log_.messages_at(LOG_ERR).empty());
        // The stand-in saw the same words.
        std::vector<std::string> args{"-c", c.tag};
        // Splitting at white space gives the same words as the shell here, because none of these
        // lines holds a quoted or special character.
        std::istringstream rest(c.rest);
        for (std::string w; rest >> w;) args.push_back(w);
        // The query was logged first, so the start is the last call.
        EXPECT_EQ(calls().back(), words(args));
    }
    // The query still answers 1 from the last pass of the loop, so this start runs too and its 0
    // comes through.
    codes("-c", "0\n");
    EXPECT_EQ(vela_pmf_start(VELA_PMF_PLAIN, table_.get(), 0, "/bin/true"), 0);
}

// The exact line of a default fault monitor start, with the debug level gate
// at 1 so that only the coarse trace is written.
TEST_F(PmfCommands, DefaultFaultMonitorLine) {
    vela_syslog_debuglevel = 1;
    codes("-q", "1\n");
    EXPECT_EQ(vela_pmf_start(VELA_PMF_MONITOR, table_.get(), 0, nullptr), 0);
    ASSERT_EQ(env_.lines.size(), 2u);
    EXPECT_EQ(env_.lines[1], tendctl_ +
                                 " -c web-rg,web-rs,0.mon -n 4 -t 2 -C 0 "
                                 "/opt/web/bin/web_probe -R web-rs -T KOVA.web -G web-rg");
    // messages() is compared whole, so the two status traces seen at level 9 must be absent here,
    // not merely unexpected.
    EXPECT_EQ(log_.messages(),
              std::vector<std::string>{"Starting command under pmf: " + env_.lines[1] + "\n"});
}

TEST_F(PmfCommands, StartRefusesWithoutRunningTheStartLine) {
    // The query code shows where each check sits. A null command for a service or plain start is
    // refused before any query, while missing retry limits are noticed after it, so one line has
    // run by then. The limits are required even when the monitor is given its own command.
    struct Case {
        int type;
        const char *command;
        const char *q_code;  // null: not even the query runs
        int retry_count, retry_interval;
        std::vector<std::string> errors;
    } cases[] = {
        {VELA_PMF_SERVICE, "x", "0\n", 4, 2, {"Resource is already online."}},
        {VELA_PMF_SERVICE_LEVEL1, "x", "0\n", 4, 2, {"Resource is already online."}},
        {VELA_PMF_MONITOR, "x", "0\n", 4, 2, {"Fault monitor is already running."}},
        {VELA_PMF_PLAIN, "x", "0\n", 4, 2, {"Fault monitor is already running."}},
        {VELA_PMF_MONITOR,
         nullptr,
         "1\n",
         4,
         VELA_EXTPROP_NOT_SET,
         {"Monitor_retry_count or Monitor_retry_interval is not set."}},
        {VELA_PMF_MONITOR,
         "x",
         "1\n",
         VELA_EXTPROP_NOT_SET,
         2,
         {"Monitor_retry_count or Monitor_retry_interval is not set."}},
        {VELA_PMF_SERVICE,
         nullptr,
         nullptr,
         4,
         2,
         {"INTERNAL ERROR: Unable to start the service: NULL command string passed."}},
        {VELA_PMF_PLAIN,
         nullptr,
         nullptr,
         4,
         2,
         {"INTERNAL ERROR: Unable to start the service: NULL command string passed."}},
        // No tag for type 4: the query cannot be formed, then neither can
        // the start.
        {4,
         "x",
         nullptr,
         4,
         2,
         {"INTERNAL ERROR: Cannot create the tag: Invalid type passed.",
          "Failed to retrieve process monitor facility tag.",
          "INTERNAL ERROR: Cannot create the tag: Invalid type passed.",
          "Failed to retrieve the process monitor facility tag."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.errors.back());
        reset();
        if (c.q_code != nullptr) codes("-q", c.q_code);
        // Both limits are set on each pass, because an unset one from an earlier case would
        // otherwise still be in the table.
        table_.ext().Monitor_retry_count = c.retry_count;
        table_.ext().Monitor_retry_interval = c.retry_interval;
        EXPECT_EQ(vela_pmf_start(c.type, table_.get(), 0, c.command), -1);
        EXPECT_EQ(log_.messages_at(LOG_ERR), c.errors);
        EXPECT_EQ(env_.lines.size(), c.q_code != nullptr ? 1u : 0u);
        if (!env_.lines.empty()) {
            // The one line that ran must be the query; a start line in its place would give the
            // same count.
            EXPECT_NE(env_.lines[0].find(" -q "), std::string::npos);
        }
    }
    reset();
    EXPECT_EQ(vela_pmf_start(VELA_PMF_SERVICE, nullptr, 0, "x"), -1);
    EXPECT_EQ(log_.messages_at(LOG_ERR),
              std::vector<std::string>{
                  "INTERNAL ERROR: Unable to start the service: NULL property table passed."});
    EXPECT_TRUE(env_.lines.empty());
}

// A line of 2047 characters runs; one of 2048 is refused and never runs.
TEST_F(PmfCommands, StartLineOf2048CharactersIsRefused) {
    codes("-q", "1\n");
    const std::string head = line("-c web-rg,web-rs,0 ");
    // The path of the test root is part of the head. This bound keeps the unsigned subtraction
    // below from wrapping: even a head of 1999 characters leaves 42 for the padding.
    ASSERT_LT(head.size(), 2000u);
    // The 6 is the length of "/bin/x", so head, path and padding add up to 2047.
    std::string command = "/bin/x" + std::string(2047 - head.size() - 6, 'a');
    ASSERT_EQ((head + command).size(), 2047u);
    EXPECT_EQ(vela_pmf_start(VELA_PMF_PLAIN, table_.get(), 0, command.c_str()), 0);
    ASSERT_EQ(env_.lines.size(), 2u);
    EXPECT_EQ(env_.lines[1], head + command);

    reset();
    // One more character makes 2048. The tag is unchanged and still fits, so the refusal comes
    // from the length of the whole line, although the message speaks of the names.
    command += "a";
    EXPECT_EQ(vela_pmf_start(VELA_PMF_PLAIN, table_.get(), 0, command.c_str()), -1);
    EXPECT_EQ(env_.lines.size(), 1u);  // the query only
    EXPECT_EQ(log_.messages_at(LOG_ERR),
              std::vector<std::string>{"Resource group name or resource name is too long."});
}

// --- Names that the shell must not interpret ----------------------------------

TEST_F(PmfCommands, NamesReachTheProcessMonitorAsOneWordEach) {
    const std::string marker = root_.at("pwned");
    // Each name carries shell syntax that would create the marker file if it were interpreted: a
    // semicolon, $( ) and a lone quote here, backquotes in the resource. The base directory has a
    // plain space, which would split the path in two.
    table_.set_group("web rg;touch " + marker + ";$(touch " + marker + ")'x");
    table_.set_basedir("/opt/my web/bin");
    table_.set_resource("rs `touch " + marker + "`");
    codes("-q", "1\n");
    const std::string tag = table_.group() + "," + table_.resource() + ",0.svc";

    // The command belongs to the caller and stays shell text, so "/srv/apachectl start" must
    // arrive as two words while the names around it arrive as one each.
    EXPECT_EQ(vela_pmf_start(VELA_PMF_SERVICE, table_.get(), 0, "/srv/apachectl start"), 0);
    EXPECT_EQ(vela_pmf_start(VELA_PMF_MONITOR, table_.get(), 0, nullptr), 0);
    EXPECT_EQ(vela_pmf_signal(VELA_PMF_SERVICE, table_.get(), 0, 15, 3), 0);
    // Drops the four characters of ".svc" to get the monitor's tag for the same instance.
    std::string mon_tag = tag.substr(0, tag.size() - 4) + ".mon";
    EXPECT_EQ(
        calls(),
        (std::vector<std::string>{
            words({"-q", tag}),
            words({"-c", tag, "-a", "/opt/my web/bin/web_pmf_action", "/srv/apachectl", "start"}),
            words({"-q", mon_tag}),
            words({"-c", mon_tag, "-n", "4", "-t", "2", "-C", "0", "/opt/my web/bin/web_probe",
                   "-R", table_.resource(), "-T", "KOVA.web", "-G", table_.group()}),
            words({"-k", tag, "-w", "3", "15"}),
        }));
    // access fails when the file is missing, which means that none of the touch commands ran.
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

// The limit counts the line as run: quoting can push a tag that fits its
// buffer past it.
TEST_F(PmfCommands, QuotingCountsTowardsTheLineLimit) {
    // The tag has 613 characters and fits its 1024-byte buffer. A quote written as '\'' takes four
    // characters, so the 600 quotes alone would grow to 2400, past the 2047 that a line may have.
    table_.set_group(std::string(600, '\''));
    EXPECT_EQ(vela_pmf_get_tag_status(VELA_PMF_SERVICE, table_.get(), 0), VELA_PMF_STATUS_ERROR);
    EXPECT_EQ(vela_pmf_signal(VELA_PMF_SERVICE, table_.get(), 0, 15, 3), -1);
    EXPECT_TRUE(env_.lines.empty());
    // One message from each of the two calls. The tag itself was built, so the status query does
    // not add its message about a missing tag.
    EXPECT_EQ(log_.messages_at(LOG_ERR),
              std::vector<std::string>(2, "Resource group name or resource name is too long."));
}

// --- Stop -------------------------------------------------------------------

TEST_F(PmfCommands, StopSequences) {
    const std::string tag = "web-rg,web-rs,0.svc";
    const std::string q = line("-q " + tag);
    const std::string cont = line("-k " + tag + " " + kCont);
    // The first wait is 80 percent of the timeout and the second 15 percent, both cut to whole
    // seconds: 300 gives 240 and 45, 99 gives 79, and 1 gives 0 and 0. Success is judged by the
    // query after a stop, not by the stop's own code: a code of 3 still ends in 0 once the tag is
    // gone, and a code of 0 still leads to the kill step while it runs. With signal -1 there is no
    // wait and no later query, so the stop's code is the result.
    struct Case {
        const char *name;
        int signal, timeout;
        const char *q_codes, *s_codes;
        std::vector<std::string> lines;
        int result;
        bool retry_logged;
    } cases[] = {
        {"survives the first stop",
         15,
         300,
         "0\n0\n1\n",
         "3\n",
         {q, cont, line("-s " + tag + " -w 240 15"), q, line("-s " + tag + " -w 45 9"), q},
         0,
         true},
        {"gone after the first stop",
         15,
         300,
         "0\n1\n",
         "3\n",
         {q, cont, line("-s " + tag + " -w 240 15"), q},
         0,
         false},
        {"survives both stops",
         15,
         300,
         "0\n",
         "3\n",
         {q, cont, line("-s " + tag + " -w 240 15"), q, line("-s " + tag + " -w 45 9"), q},
         -1,
         true},
        {"timeout 1 gives both waits 0",
         15,
         1,
         "0\n0\n1\n",
         "0\n",
         {q, cont, line("-s " + tag + " -w 0 15"), q, line("-s " + tag + " -w 0 9"), q},
         0,
         true},
        {"timeout 99 truncates",
         2,
         99,
         "0\n1\n",
         "0\n",
         {q, cont, line("-s " + tag + " -w 79 2"), q},
         0,
         false},
        {"signal -1 returns the plain stop's code",
         -1,
         300,
         "0\n",
         "4\n",
         {q, cont, line("-s " + tag)},
         4,
         false},
        {"not running", 15, 300, "1\n", "0\n", {q}, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        codes("-q", c.q_codes);
        codes("-s", c.s_codes);
        codes("-k", "5\n");  // the continue step's code does not matter
        EXPECT_EQ(vela_pmf_stop(VELA_PMF_SERVICE, table_.get(), 0, c.signal, c.timeout), c.result);
        EXPECT_EQ(env_.lines, c.lines);
        std::vector<std::string> info = log_.messages_at(LOG_INFO);
        if (c.retry_logged) {
            // Index 2 is the first stop line, after the query and the continue step. The message
            // names that line, not the kill line that follows.
            EXPECT_EQ(info, std::vector<std::string>{"Failed to stop the process with : " +
                                                     c.lines[2] + ". Retry with SIGKILL."});
        } else {
            EXPECT_TRUE(info.empty());
        }
        // This holds for the tree that survives both stops as well: the -1 is returned without an
        // error line.
        EXPECT_TRUE(log_.messages_at(LOG_ERR).empty());
    }
}

TEST_F(PmfCommands, StopTraceNamesTheTree) {
    codes("-q", "1\n");
    EXPECT_EQ(vela_pmf_stop(VELA_PMF_SERVICE_LEVEL1, table_.get(), 0, 15, 10), 0);
    EXPECT_EQ(vela_pmf_stop(VELA_PMF_MONITOR, table_.get(), 0, 15, 10), 0);
    EXPECT_EQ(vela_pmf_stop(VELA_PMF_PLAIN, table_.get(), 0, 15, 10), 0);
    // The search minds case, so "Resource <" does not match inside "Fault monitor of resource <".
    // The plain type is worded as a fault monitor, which makes the second count 2.
    EXPECT_EQ(log_.count_containing("Resource <web-rs> is not running\n"), 1);
    EXPECT_EQ(log_.count_containing("Fault monitor of resource <web-rs> is not running\n"), 2);

    reset();
    // Running at first and gone after one stop, so there is no kill step. At level 1 a single
    // trace remains: the queries and the continue step leave none. The wait of 8 is 80 percent of
    // 10.
    codes("-q", "0\n1\n");
    vela_syslog_debuglevel = 1;
    EXPECT_EQ(vela_pmf_stop(VELA_PMF_MONITOR, table_.get(), 0, 15, 10), 0);
    EXPECT_EQ(log_.messages(),
              std::vector<std::string>{
                  "Stopping command under pmf: " + line("-s web-rg,web-rs,0.mon -w 8 15") + "\n"});
    reset();
    codes("-q", "0\n");
    // With signal -1 the trace says "Stopping monitoring command", since this ends the watch
    // without a signal. The level is still 1 after the reset.
    EXPECT_EQ(vela_pmf_stop(VELA_PMF_MONITOR, table_.get(), 0, -1, 10), 0);
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"Stopping monitoring command under pmf: " +
                                                        line("-s web-rg,web-rs,0.mon") + "\n"});
}

TEST_F(PmfCommands, StopRefusals) {
    EXPECT_EQ(vela_pmf_stop(VELA_PMF_SERVICE, nullptr, 0, 15, 10), -1);
    EXPECT_EQ(log_.messages_at(LOG_ERR),
              std::vector<std::string>{
                  "INTERNAL ERROR: Can't stop the service: NULL property table passed."});
    EXPECT_TRUE(env_.lines.empty());

    // No tag: the failed query counts as running, then the stop cannot go on.
    reset();
    EXPECT_EQ(vela_pmf_stop(4, table_.get(), 0, 15, 10), -1);
    EXPECT_TRUE(env_.lines.empty());
    // Only the last message is checked; the failed query has logged its own errors before it.
    EXPECT_EQ(log_.messages_at(LOG_ERR).back(),
              "Failed to retrieve the process monitor facility tag.");
}

// --- Signal and status ---------------------------------------------------------

TEST_F(PmfCommands, SignalRunsOneLineAndReturnsItsCode) {
    codes("-k", "6\n");
    // The signal is sent without a query first, and the whole timeout goes to -w, with no share
    // held back for a second step.
    EXPECT_EQ(vela_pmf_signal(VELA_PMF_MONITOR, table_.get(), 0, 15, 30), 6);
    std::string expected = line("-k web-rg,web-rs,0.mon -w 30 15");
    EXPECT_EQ(env_.lines, std::vector<std::string>{expected});
    EXPECT_TRUE(log_.has(LOG_DEBUG, "Signaling command under pmf: " + expected + "\n"));

    reset();
    EXPECT_EQ(vela_pmf_signal(-1, table_.get(), 0, 15, 30), -1);
    EXPECT_EQ(vela_pmf_signal(VELA_PMF_SERVICE, nullptr, 0, 15, 30), -1);
    EXPECT_TRUE(env_.lines.empty());
    // The log is not cleared between the two refusals: the invalid type accounts for the first two
    // messages, the null table for the third.
    EXPECT_EQ(
        log_.messages_at(LOG_ERR),
        (std::vector<std::string>{
            "INTERNAL ERROR: Cannot create the tag: Invalid type passed.",
            "Failed to retrieve process monitor facility tag.",
            "INTERNAL ERROR: Failed to send signal to process: NULL property table passed.."}));
}

TEST_F(PmfCommands, StatusReadsTheQueryExitCode) {
    // Exit code 0 means running, and the nonzero codes tried, up to 255, the largest a process can
    // return, mean not running. They are not treated as errors.
    struct Case {
        const char *code;
        int status;
    } cases[] = {{"0\n", VELA_PMF_RUNNING},
                 {"1\n", VELA_PMF_NOT_RUNNING},
                 {"7\n", VELA_PMF_NOT_RUNNING},
                 {"255\n", VELA_PMF_NOT_RUNNING}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        reset();
        codes("-q", c.code);
        EXPECT_EQ(vela_pmf_get_tag_status(VELA_PMF_PLAIN, table_.get(), 0), c.status);
        std::string q = line("-q web-rg,web-rs,0");
        EXPECT_EQ(env_.lines, std::vector<std::string>{q});
        // The number in the trace is the exit code without the newline of the code file, so
        // "255\n" is expected as <255>.
        EXPECT_EQ(log_.messages(),
                  (std::vector<std::string>{
                      "Checking status of tag under pmf: " + q + "\n",
                      "The pmf tag status is <" + std::to_string(c.status) + ">. pmf returned <" +
                          std::string(c.code, std::strlen(c.code) - 1) + ">"}));
    }
    reset();
    EXPECT_EQ(vela_pmf_get_tag_status(VELA_PMF_PLAIN, nullptr, 0), VELA_PMF_STATUS_ERROR);
    EXPECT_EQ(log_.messages_at(LOG_ERR),
              std::vector<std::string>{
                  "INTERNAL ERROR: Cannot retrieve the process monitor facility tag status: NULL "
                  "property table passed."});
}

// --- A shell that cannot be started ------------------------------------------

TEST_F(PmfCommands, ShellThatCannotStart) {
    env_.fail = [](const std::string &) { return true; };
    const std::string tag = "web-rg,web-rs,0.svc";
    // The text is asked from the C library, as its wording can differ between systems.
    const std::string reason = std::strerror(EAGAIN);

    EXPECT_EQ(vela_pmf_get_tag_status(VELA_PMF_SERVICE, table_.get(), 0), -1);
    EXPECT_EQ(
        log_.messages_at(LOG_ERR),
        std::vector<std::string>{"Cannot execute " + line("-q " + tag) + ": " + reason + "."});

    // The failed query does not stop the start; the start line fails too.
    reset();
    EXPECT_EQ(vela_pmf_start(VELA_PMF_SERVICE, table_.get(), 0, "/bin/x"), -1);
    // Both lines are recorded although neither ran, because the recording comes before the
    // refusal.
    EXPECT_EQ(env_.lines.size(), 2u);
    EXPECT_EQ(log_.count_containing("Cannot execute "), 2);

    // For a stop it counts as running: the continue step fails silently,
    // and the stop that cannot run ends the stop.
    reset();
    EXPECT_EQ(vela_pmf_stop(VELA_PMF_SERVICE, table_.get(), 0, 15, 100), -1);
    EXPECT_EQ(env_.lines,
              (std::vector<std::string>{line("-q " + tag), line("-k " + tag + " " + kCont),
                                        line("-s " + tag + " -w 80 15")}));
    // Three lines failed but two are reported, the query and the stop; the next check confirms
    // that the continue step is the silent one.
    EXPECT_EQ(log_.count_containing("Cannot execute "), 2);
    EXPECT_EQ(log_.count_containing(" -k "), 0);

    reset();
    EXPECT_EQ(vela_pmf_signal(VELA_PMF_SERVICE, table_.get(), 0, 15, 100), -1);
    EXPECT_EQ(log_.count_containing("Cannot execute "), 1);
}

// Only one step of a stop cannot be run: the stop fails there and runs
// nothing more, though the tree might be gone by the time of a query.
TEST_F(PmfCommands, StopStepThatCannotRunFailsTheStop) {
    const std::string tag = "web-rg,web-rs,0.svc";
    const std::string q = line("-q " + tag);
    const std::string stop = line("-s " + tag + " -w 80 15");
    const std::string kill = line("-s " + tag + " -w 15 9");
    // With a timeout of 100 the waits are 80 and 15. The expected lines end with the failing one
    // in both cases, which shows that no query or kill step follows it.
    struct Case {
        std::string failing;  // the one line whose shell cannot start
        std::vector<std::string> lines;
    } cases[] = {
        {stop, {q, line("-k " + tag + " " + kCont), stop}},
        {kill, {q, line("-k " + tag + " " + kCont), stop, q, kill}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failing);
        reset();
        codes("-q", "0\n0\n1\n");  // running, still running, then gone
        // The lambda refers to the current case, so it is set again on each pass before the stop
        // runs.
        env_.fail = [&](const std::string &l) { return l == c.failing; };
        EXPECT_EQ(vela_pmf_stop(VELA_PMF_SERVICE, table_.get(), 0, 15, 100), -1);
        EXPECT_EQ(env_.lines, c.lines);
        EXPECT_EQ(log_.messages_at(LOG_ERR),
                  std::vector<std::string>{"Cannot execute " + c.failing + ": " +
                                           std::strerror(EAGAIN) + "."});
    }
}

}  // namespace
