// Tests of the timed runner, run for real on real programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

extern char **environ;

namespace {

using vela_test::eventually;
bool alive(pid_t pid) {
    return vela_test::process_alive(pid);
}

class LimitexecTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.install_standins();
        limitexec_ = root_.at("usr/cluster/bin/limitexec");
        work_ = root_.at("work");
        vela_test::make_dirs(work_);
    }

    void TearDown() override {
        std::string child = vela_test::read_file(work_ + "/child");
        if (!child.empty()) kill(std::stoi(child), SIGKILL);
    }

    int run(std::vector<std::string> args) {
        args.insert(args.begin(), limitexec_);
        int status = vela_test::run_program(args);
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t child() { return std::stoi(vela_test::read_file(work_ + "/child")); }

    vela_test::PlatformRoot root_;
    std::string limitexec_;
    std::string work_;
};

TEST_F(LimitexecTest, PassesTheProgramsOutcomeThrough) {
    root_.write_file("work/not-executable", "#!/bin/sh\nexit 0\n", 0644);
    // No interpreter line: the shell runs it, as execvp does.
    root_.write_file("work/plain", "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && exit 4\n", 0755);
    struct Case {
        std::vector<std::string> program;
        int code;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 0"}, 0},
        {{"/bin/sh", "-c", "exit 3"}, 3},
        {{"sh", "-c", "exit 7"}, 7},  // found through PATH
        {{"/bin/sh", "-c", "kill -9 $$"}, 128 + 9},
        {{"/bin/sh", "-c", "kill -15 $$"}, 128 + 15},
        // The program leads a process group of its own.
        {{"/bin/sh", "-c", "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ]"}, 0},
        {{work_ + "/no-such-program"}, 127},
        {{"no-such-program-on-the-path"}, 127},
        {{work_ + "/not-executable"}, 126},
        {{work_ + "/plain"}, 4},  // leading its own group too
        {{"/"}, 126},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-t", "30"};
        args.insert(args.end(), c.program.begin(), c.program.end());
        EXPECT_EQ(run(args), c.code) << c.program.back();
    }
}

TEST_F(LimitexecTest, WorksForACallerIgnoringSigchld) {
    EXPECT_EQ(vela_test::run_program({"/usr/bin/env", "--ignore-signal=CHLD", limitexec_, "-t", "5",
                                      "/bin/sh", "-c", "exit 3"}),
              3 << 8);
}

TEST_F(LimitexecTest, UsageErrors) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"-t"},
        {"-t", "5"},
        {"-x", "5", "/bin/true"},
        {"-t", "0", "/bin/true"},
        {"-t", "-3", "/bin/true"},
        {"-t", "5s", "/bin/true"},
        {"-t", "5", ""},
    };
    for (const auto &args : bad) EXPECT_EQ(run(args), 125) << args.size();
}

// Each script starts a child in its own process group, records the child's
// pid and waits; the limit of 1 second always runs out first.
TEST_F(LimitexecTest, TimeOutTerminatesTheGroupAndKillsWhatStays) {
    struct Case {
        const char *name;
        const char *script;
        bool term_seen;
    } cases[] = {
        {"term",
         "sleep 100000 &\necho $! > \"$1/child\"\n"
         "trap 'echo term >> \"$1/out\"; exit 0' TERM\nwait\n",
         true},
        // The whole group ignores SIGTERM: only SIGKILL ends it.
        {"ignored", "trap '' TERM\nsleep 100000 &\necho $! > \"$1/child\"\nwait\n", false},
        // The program ends on SIGTERM, a child that ignores it stays behind.
        {"straggler",
         "(trap '' TERM; exec sleep 100000) &\necho $! > \"$1/child\"\n"
         "trap 'echo term >> \"$1/out\"; exit 0' TERM\nwait\n",
         true},
    };
    for (const Case &c : cases) {
        std::remove((work_ + "/out").c_str());
        std::remove((work_ + "/child").c_str());
        root_.write_file(std::string("work/") + c.name, std::string("#!/bin/sh\n") + c.script,
                         0755);
        EXPECT_EQ(run({"-t", "1", work_ + "/" + c.name, work_}), 124) << c.name;
        pid_t pid = child();
        EXPECT_TRUE(eventually([&] { return !alive(pid); })) << c.name;
        EXPECT_EQ(vela_test::read_file(work_ + "/out"), c.term_seen ? "term\n" : "") << c.name;
    }
}

TEST_F(LimitexecTest, PassesItsOwnTermOnToTheGroup) {
    root_.write_file("work/wait",
                     "#!/bin/sh\ntrap 'exit 5' TERM\n"
                     "sleep 100000 &\necho $! > \"$1/child\"\nwait\n",
                     0755);
    std::vector<std::string> words = {limitexec_, "-t", "60", work_ + "/wait", work_};
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(eventually([&] { return !vela_test::read_file(work_ + "/child").empty(); }));
    // Until the background child has become sleep it still runs the shell's
    // trap handler, which would take the signal and lose it at the exec.
    const std::string cmdline = "/proc/" + std::to_string(child()) + "/cmdline";
    ASSERT_TRUE(eventually([&] { return vela_test::read_file(cmdline).rfind("sleep", 0) == 0; }));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
    pid_t sleeper = child();
    EXPECT_TRUE(eventually([&] { return !alive(sleeper); }));
}

}  // namespace
