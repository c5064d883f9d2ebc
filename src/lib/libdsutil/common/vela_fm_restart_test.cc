// Restarting a resource in place through its STOP and START methods under
// the timed runner, and the argument checks of the cluster requests.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "vela.h"
#include "vela_fm_fixture.h"
#include "vela_platform.h"

namespace {

using vela_fm_test::FakeEnv;
using vela_fm_test::Table;
using vela_test::LogCapture;
using vela_test::PlatformRoot;

// Full text of the refusal, final full stop included: both fixtures compare it with the whole list
// of LOG_ERR messages, so a changed word or a second error fails them.
const char kTooLong[] = "Resource group name or resource name is too long.";

// A newline ends a line and does not start another: "a\nb\n" gives {a, b}, "a\n\nb" gives an empty
// middle entry, and empty text gives no lines. The line counts checked further down depend on the
// final newline adding nothing.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Text left without a final newline still counts as a line; start then becomes size + 1,
        // which ends the loop.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// The command lines alone, the shell answering for the methods.
class RestartCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // The expected commands spell out /usr/cluster/bin/limitexec, so no other platform root
        // may be in force from the environment.
        unsetenv("VELA_PLATFORM_ROOT");
        vela_syslog_debuglevel = 9;
        // The returned number stands for the shell's wait status. With no answers queued each
        // command succeeds, so a test sets answers only when it wants a failure.
        env.shell = [this](const char *) { return answers.empty() ? 0 : next_answer(); };
    }
    // Needs a queued answer, since front() of an empty vector is undefined. The default shell
    // checks for that first; a test that installs its own shell must queue one answer per command.
    int next_answer() {
        int a = answers.front();
        answers.erase(answers.begin());
        return a;
    }

    LogCapture log;
    FakeEnv env;
    Table fixture;
    // These are not exit codes: exit code 3 would be 768 (3 << 8), a plain 9 means killed by
    // signal 9, and -1 means the shell could not be started.
    std::vector<int> answers;  // wait statuses of the shell, in order
};

TEST_F(RestartCommands, StopThenStartWithTheirOwnTimeouts) {
    // STOP keeps the fixture's 300, so a timeout used for the wrong method, or one shared by both,
    // would show in the commands.
    fixture.sysdef.START_TIMEOUT = 120;
    EXPECT_EQ(vela_svc_restart(&fixture.table), 0);
    const std::string stop =
        "/usr/cluster/bin/limitexec -t 300 /opt/x/bin/stop_it -R web-rs -T KOVA.apache -G web-rg";
    const std::string start =
        "/usr/cluster/bin/limitexec -t 120 /opt/x/bin/start_it -R web-rs -T KOVA.apache -G web-rg";
    // Comparing the whole list also proves the order and that no third command was run.
    EXPECT_EQ(env.commands, (std::vector<std::string>{stop, start}));
    EXPECT_EQ(log.messages_at(LOG_DEBUG),
              (std::vector<std::string>{"Restarting resource <web-rs>\n",
                                        "Calling stop method: " + stop + "\n",
                                        "Calling start method: " + start + "\n",
                                        "Successfully restarted resource <web-rs>\n"}));
    EXPECT_TRUE(log.messages_at(LOG_ERR).empty());
}

TEST_F(RestartCommands, StartEndedBySignalFailsWithExitCodeZero) {
    // The signal sits in the low bits of the status, so the exit code taken from 9 is 9 >> 8 = 0.
    // The message therefore says 0 although the restart fails: success cannot be judged by the
    // exit code alone.
    answers = {0, 9};  // the shell running START was killed by SIGKILL
    EXPECT_EQ(vela_svc_restart(&fixture.table), -1);
    EXPECT_EQ(log.messages_at(LOG_ERR),
              (std::vector<std::string>{"Start method failed. Error: 0."}));
}

TEST_F(RestartCommands, ShellThatCannotStart) {
    struct Case {
        std::vector<int> answers;
        size_t commands;
        const char *prefix;
    };
    // {-1} fails at STOP, after one command; {0, -1} lets STOP pass and fails at START, after two.
    // The prefixes differ only in the case of "Execute", which tells the two failures apart.
    for (const Case &c : {Case{{-1}, 1, "Cannot Execute "}, Case{{0, -1}, 2, "Cannot execute "}}) {
        SCOPED_TRACE(c.prefix);
        // The log and the commands are kept for the whole test, so each case must start from empty
        // ones.
        log.clear();
        env.commands.clear();
        answers = c.answers;
        env.shell = [this](const char *) {
            int a = next_answer();
            // The message carries the text of errno, so the fake has to set it just as a failed
            // call would.
            if (a == -1) errno = EAGAIN;
            return a;
        };
        EXPECT_EQ(vela_svc_restart(&fixture.table), -1);
        ASSERT_EQ(env.commands.size(), c.commands);
        EXPECT_EQ(log.messages_at(LOG_ERR),
                  (std::vector<std::string>{c.prefix + env.commands.back() + ": " +
                                            std::strerror(EAGAIN) + "."}));
    }
}

TEST_F(RestartCommands, FieldsThatNeedQuotingAreQuoted) {
    fixture.r_name = "it's";
    fixture.rg_name = "g;rm";
    fixture.basedir = "/opt/my dir";
    // Carries the changed strings into the table that the library reads.
    fixture.sync();
    EXPECT_EQ(vela_svc_restart(&fixture.table), 0);
    ASSERT_EQ(env.commands.size(), 2u);
    // A quote cannot stand inside single quotes, so it's becomes 'it'\''s': close, an escaped
    // quote, open again. Words without special characters, such as KOVA.apache, stay bare.
    EXPECT_EQ(
        env.commands[0],
        "/usr/cluster/bin/limitexec -t 300 '/opt/my dir/stop_it' -R 'it'\\''s' -T KOVA.apache "
        "-G 'g;rm'");
}

TEST_F(RestartCommands, EmptyFieldKeepsItsPlace) {
    fixture.r_name = "";
    fixture.sync();
    EXPECT_EQ(vela_svc_restart(&fixture.table), 0);
    ASSERT_EQ(env.commands.size(), 2u);
    // Without the '' the shell would drop the word, and -R would take -T as its value.
    EXPECT_EQ(
        env.commands[0],
        "/usr/cluster/bin/limitexec -t 300 /opt/x/bin/stop_it -R '' -T KOVA.apache -G web-rg");
}

TEST_F(RestartCommands, MissingResourceNameIsAnEmptyWordAndAnEmptyName) {
    // Set in the table itself and not followed by sync(), which would put the fixture's name back.
    fixture.table.r_name = nullptr;
    EXPECT_EQ(vela_svc_restart(&fixture.table), 0);
    ASSERT_EQ(env.commands.size(), 2u);
    EXPECT_EQ(
        env.commands[0],
        "/usr/cluster/bin/limitexec -t 300 /opt/x/bin/stop_it -R '' -T KOVA.apache -G web-rg");
    EXPECT_TRUE(log.has(LOG_DEBUG, "Restarting resource <>\n"));
    EXPECT_TRUE(log.has(LOG_DEBUG, "Successfully restarted resource <>\n"));
}

// The limit applies to the line as run, quotes included.
TEST_F(RestartCommands, LengthLimitCountsTheQuotes) {
    // The two blanks after -R are where the name goes, so this is the command's length with an
    // empty name: 81 characters.
    const std::string base =
        "/usr/cluster/bin/limitexec -t 300 /opt/x/bin/stop_it -R  -T KOVA.apache -G web-rg";
    struct Case {
        size_t length;  // of the command as it would run
        bool quoted;
        bool runs;
    };
    for (const Case &c : {Case{1023, false, true}, Case{1024, false, false}, Case{1023, true, true},
                          Case{1024, true, false}}) {
        SCOPED_TRACE(std::to_string(c.length) + (c.quoted ? " quoted" : " plain"));
        log.clear();
        env.commands.clear();
        // For 1023 characters a plain name gets 1023 - 81 = 942, a quoted one 940 because its two
        // quotes count as well.
        size_t name_length = c.length - base.size() - (c.quoted ? 2 : 0);
        fixture.r_name = std::string(name_length, 'r');
        // A blank forces the quotes without changing the length of the name.
        if (c.quoted) fixture.r_name[0] = ' ';
        fixture.stop = "stop_it";
        // With start_it, one character longer, the 1023 cases would pass STOP and be refused at
        // START.
        fixture.start = "stop_it";  // the same length for both runs
        fixture.sync();
        EXPECT_EQ(vela_svc_restart(&fixture.table), c.runs ? 0 : -1);
        if (c.runs) {
            ASSERT_EQ(env.commands.size(), 2u);
            EXPECT_EQ(env.commands[0].size(), c.length);
            EXPECT_FALSE(log.has(LOG_ERR, kTooLong));
        } else {
            // The refusal comes before the shell is called, so the resource is not stopped either.
            EXPECT_TRUE(env.commands.empty());
            EXPECT_EQ(log.messages_at(LOG_ERR), (std::vector<std::string>{kTooLong}));
        }
    }
}

TEST(Restart, NullTable) {
    LogCapture log;
    EXPECT_EQ(vela_svc_restart(nullptr), -1);
    EXPECT_EQ(log.messages_at(LOG_ERR),
              (std::vector<std::string>{
                  "INTERNAL ERROR: Cannot restart service: NULL property table passed."}));
}

// The methods run for real under the timed runner of a private platform.
class RestartRuns : public ::testing::Test {
  protected:
    void SetUp() override {
        root.install_standins();
        fixture.basedir = root.at("opt/x/bin");
        fixture.sync();
        // Must be set before set_method, which writes this path into the scripts.
        calls = root.at("calls");
        // Both methods succeed by default; a test replaces the one it wants to fail by writing the
        // script again.
        set_method("stop_it", "exit 0");
        set_method("start_it", "exit 0");
    }
    // A method that records its name and arguments, one a line, then runs body.
    void set_method(const std::string &name, const std::string &body) {
        // printf repeats its format for each argument, and >> lets both methods add to one file in
        // the order they ran. The body comes last, so a method that exits, execs or kills itself
        // has already been recorded.
        root.write_file(
            "opt/x/bin/" + name,
            "#!/bin/sh\nprintf '%s\\n' " + name + " \"$@\" >> '" + calls + "'\n" + body + "\n",
            0755);
    }
    // One call gives seven lines: the method's name, then -R, -T and -G, each followed by its
    // value. The values are thus at 2, 4 and 6.
    std::vector<std::string> recorded() const { return split_lines(vela_test::read_file(calls)); }

    PlatformRoot root;
    LogCapture log;
    FakeEnv env;  // the real shell, with the commands kept
    Table fixture;
    std::string calls;
};

TEST_F(RestartRuns, BothMethodsRunWithTheResourceArguments) {
    EXPECT_EQ(vela_svc_restart(&fixture.table), 0);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"stop_it", "-R", "web-rs", "-T", "KOVA.apache",
                                                    "-G", "web-rg", "start_it", "-R", "web-rs",
                                                    "-T", "KOVA.apache", "-G", "web-rg"}));
    ASSERT_FALSE(env.commands.empty());
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(env.commands[0].rfind(root.at("usr/cluster/bin/limitexec -t 300 "), 0), 0u);
    EXPECT_TRUE(log.messages_at(LOG_ERR).empty());
}

TEST_F(RestartRuns, StopExitingThreeNeverRunsStart) {
    set_method("stop_it", "exit 3");
    EXPECT_EQ(vela_svc_restart(&fixture.table), -1);
    EXPECT_EQ(log.messages_at(LOG_ERR),
              (std::vector<std::string>{"Stop method failed. Error: 3."}));
    std::vector<std::string> lines = recorded();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "stop_it");
    for (const std::string &line : lines) EXPECT_NE(line, "start_it");
}

TEST_F(RestartRuns, StopPastItsTimeoutIsEndedByTheRunner) {
    fixture.sysdef.STOP_TIMEOUT = 1;
    // exec puts sleep in the place of the shell, so the time limit ends the sleep itself and no
    // child of the script is left running.
    set_method("stop_it", "exec sleep 30");
    EXPECT_EQ(vela_svc_restart(&fixture.table), -1);
    // 124: the runner's code for a time limit reached.
    EXPECT_EQ(log.messages_at(LOG_ERR),
              (std::vector<std::string>{"Stop method failed. Error: 124."}));
    EXPECT_EQ(recorded().size(), 7u);  // start_it never ran
}

TEST_F(RestartRuns, StartKilledBySignal) {
    // $$ is the script's own process, so the runner survives and reports 128 + 9 = 137. Where the
    // shell itself is killed, as in RestartCommands, the code is 0.
    set_method("start_it", "kill -KILL $$");
    EXPECT_EQ(vela_svc_restart(&fixture.table), -1);
    // The runner reports a program ended by a signal as 128 + the signal.
    EXPECT_EQ(log.messages_at(LOG_ERR),
              (std::vector<std::string>{"Start method failed. Error: 137."}));
}

TEST_F(RestartRuns, CommandOf1023CharactersRunsAnd1024IsRefused) {
    // Same lengths but for the program: stop_it runs, start_it (one longer)
    // does not fit.
    std::string limitexec = vela::platform_path(VELA_PATH_LIMITEXEC);
    std::string without_name =
        limitexec + " -t 300 " + fixture.basedir + "/stop_it -R  -T KOVA.apache -G web-rg";
    // Keeps the unsigned subtraction below from wrapping round and leaves at least 24 characters
    // for the name.
    ASSERT_LT(without_name.size(), 1000u);
    fixture.r_name = std::string(1023 - without_name.size(), 'n');
    fixture.sync();
    // The restart fails although STOP has run: each command's length is checked only when its turn
    // comes.
    EXPECT_EQ(vela_svc_restart(&fixture.table), -1);
    ASSERT_EQ(env.commands.size(), 1u);
    EXPECT_EQ(env.commands[0].size(), 1023u);
    std::vector<std::string> lines = recorded();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "stop_it");
    EXPECT_EQ(lines[2], fixture.r_name);
    EXPECT_EQ(log.messages_at(LOG_ERR), (std::vector<std::string>{kTooLong}));
}

TEST_F(RestartRuns, HostileNamesReachTheMethodsAsPlainWords) {
    // Each name would create a file if the shell read it as code: through a semicolon, $( ) or
    // backquotes. The type also holds both kinds of quote and a backslash, which must arrive
    // unchanged.
    fixture.r_name = "x;touch " + root.at("pwned1");
    fixture.rg_name = "g$(touch " + root.at("pwned2") + ")";
    fixture.rt_name = "t`touch " + root.at("pwned3") + "` 'q' \"d\" \\";
    fixture.sync();
    EXPECT_EQ(vela_svc_restart(&fixture.table), 0);
    for (const char *f : {"pwned1", "pwned2", "pwned3"}) EXPECT_FALSE(exists(root.at(f))) << f;
    std::vector<std::string> lines = recorded();
    // Two calls of seven lines; a name split into several words would add more.
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[2], fixture.r_name);
    EXPECT_EQ(lines[4], fixture.rt_name);
    EXPECT_EQ(lines[6], fixture.rg_name);
}

TEST_F(RestartRuns, MethodDirectoryWithABlank) {
    fixture.basedir = root.at("opt/my dir");
    fixture.sync();
    root.write_file("opt/my dir/stop_it", "#!/bin/sh\nexit 0\n", 0755);
    // Written directly because set_method writes to opt/x/bin. Nothing else here creates the calls
    // file, so its existence proves that START ran from the directory with the blank.
    root.write_file("opt/my dir/start_it", "#!/bin/sh\ntouch '" + calls + "'\n", 0755);
    EXPECT_EQ(vela_svc_restart(&fixture.table), 0);
    EXPECT_TRUE(exists(calls));
}

// The request functions' argument checks, which never reach the cluster.
TEST(Requests, FailoverLogsTheRequestBeforeAnyCheck) {
    LogCapture log;
    Table fixture;
    EXPECT_EQ(vela_orva_failover(nullptr), -1);
    fixture.table.rg_name = nullptr;
    EXPECT_EQ(vela_orva_failover(&fixture.table), -1);
    // Puts the group name back, so that the next call gets past that check and fails on the
    // resource name.
    fixture.sync();
    fixture.table.r_name = nullptr;
    EXPECT_EQ(vela_orva_failover(&fixture.table), -1);
    // The announcement is logged at LOG_ERR too and comes before each error, even for a NULL
    // table. The blank before the full stop is part of the compared text.
    std::vector<vela_test::LogRecord> expected = {
        {LOG_ERR, "Issuing failover request."},
        {LOG_ERR, "INTERNAL ERROR: NULL property table passed to orva-api failover."},
        {LOG_ERR, "Issuing failover request."},
        {LOG_ERR, "INTERNAL ERROR: Unable to failover the service: resource group name is NULL ."},
        {LOG_ERR, "Issuing failover request."},
        {LOG_ERR, "INTERNAL ERROR: Unable to failover the service: resource name is NULL ."},
    };
    // Must stop the test on a mismatch, as the loop indexes the records by the expected count.
    ASSERT_EQ(log.records().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(log.records()[i].priority, expected[i].priority);
        EXPECT_EQ(log.records()[i].message, expected[i].message);
    }
}

TEST(Requests, RestartArgumentChecks) {
    LogCapture log;
    Table fixture;
    EXPECT_EQ(vela_orva_restart(nullptr), -1);
    fixture.table.rg_name = nullptr;
    EXPECT_EQ(vela_orva_restart(&fixture.table), -1);
    fixture.sync();
    fixture.table.r_name = nullptr;
    EXPECT_EQ(vela_orva_restart(&fixture.table), -1);
    EXPECT_EQ(log.messages_at(LOG_ERR),
              (std::vector<std::string>{
                  "INTERNAL ERROR: NULL property table passed to orva-api restart.",
                  "INTERNAL ERROR: Unable to restart the service: resource group name is NULL .",
                  "INTERNAL ERROR: Unable to restart the service: resource name is NULL ."}));
    // Counts records of every priority: unlike failover, a refused restart logs no announcement
    // before its error.
    EXPECT_EQ(log.records().size(), 3u);
}

}  // namespace
