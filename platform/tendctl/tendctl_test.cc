// Tests of the real tendctl against real process trees in a private
// platform root.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tend_core.h"
#include "test_support.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

using vela_test::eventually;

std::vector<std::string> lines_of(const std::string &path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

bool alive(pid_t pid) {
    return vela_test::process_alive(pid);
}

pid_t parent_of(pid_t pid) {
    std::string stat = vela_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    pid_t ppid = -1;
    char state;
    tend::parse_proc_stat(stat, &ppid, &state);
    return ppid;
}

std::string exe_of(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

class TendctlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.install_standins();
        tendctl_ = root_.at("usr/cluster/bin/tendctl");
        work_ = root_.at("work");
        state_ = root_.at("var/cluster/run/tend");
        // Daemonizes: records its own pid, starts a child in a session of
        // its own that records its pid and sleeps, and exits at once.  With
        // "ignore-term" the whole tree ignores SIGTERM.
        root_.write_file("work/daemon.sh",
                         "#!/bin/sh\n"
                         "[ \"$2\" = ignore-term ] && trap '' TERM\n"
                         "echo $$ >> \"$1/runs\"\n"
                         "setsid sh -c 'echo $$ >> \"$1/pids\"; exec sleep 100000' sh \"$1\" &\n"
                         "exit 0\n",
                         0755);
        // Writes its arguments and exits with the number in action-rc (0 when absent).
        root_.write_file("work/action.sh",
                         "#!/bin/sh\n"
                         "echo \"$1 $2\" >> \"" +
                             work_ +
                             "/actions\"\n"
                             "exit $(cat \"" +
                             work_ + "/action-rc\" 2>/dev/null || echo 0)\n",
                         0755);
    }

    void TearDown() override {
        for (const std::string &tag : started_) tend({"-s", tag, "-w", "5", "9"});
        for (const std::string &line : lines_of(work_ + "/pids")) kill(std::stoi(line), SIGKILL);
    }

    // Runs tendctl; its exit code, or -1 when it did not exit.
    int tend(std::vector<std::string> args) {
        args.insert(args.begin(), tendctl_);
        int status = vela_test::run_program(args);
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    int start(const std::string &tag, std::vector<std::string> args) {
        started_.push_back(tag);
        args.insert(args.begin(), {"-c", tag});
        return tend(args);
    }

    std::vector<std::string> daemon_cmd(const char *mode = "plain") {
        return {work_ + "/daemon.sh", work_, mode};
    }

    std::vector<std::string> pids() { return lines_of(work_ + "/pids"); }
    // Pids that trees of the stop tests record in work/children: kept out of
    // work/pids, which TearDown kills blindly, since pids are soon reused.
    std::vector<std::string> children() { return lines_of(work_ + "/children"); }

    // The recorded children that still run sleep; they are killed, so that a
    // failed test leaves nothing behind.
    std::vector<pid_t> leftover_children() {
        std::vector<pid_t> out;
        for (const std::string &line : children()) {
            pid_t pid = std::stoi(line);
            if (alive(pid) && fs::path(exe_of(pid)).filename() == "sleep") out.push_back(pid);
        }
        for (pid_t pid : out) kill(pid, SIGKILL);
        return out;
    }
    std::vector<std::string> runs() { return lines_of(work_ + "/runs"); }
    std::vector<std::string> actions() { return lines_of(work_ + "/actions"); }

    // The n-th daemon (1-based), once it has written its pid.
    pid_t daemon_pid(std::size_t n) {
        EXPECT_TRUE(eventually([&] { return pids().size() >= n; })) << "daemon " << n;
        auto all = pids();
        return all.size() >= n ? std::stoi(all[n - 1]) : -1;
    }

    std::vector<std::string> state_files() {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(state_, ec))
            out.push_back(entry.path().filename().string());
        return out;
    }

    vela_test::PlatformRoot root_;
    std::string tendctl_;
    std::string work_;
    std::string state_;
    std::vector<std::string> started_;
};

TEST_F(TendctlTest, DaemonizingTreeStaysOneRunningTag) {
    const std::string tag = "web-rg,web-rs,0.svc";
    ASSERT_EQ(start(tag, {"-a", work_ + "/action.sh", work_ + "/daemon.sh", work_}), 0);
    pid_t daemon = daemon_pid(1);
    ASSERT_EQ(runs().size(), 1u);
    pid_t parent = std::stoi(runs()[0]);
    // The started command has exited; its daemon is the tree now, held by
    // the monitor (its parent is a tendctl process, not the system's reaper).
    ASSERT_TRUE(eventually([&] { return !alive(parent); }));
    EXPECT_TRUE(alive(daemon));
    EXPECT_EQ(exe_of(parent_of(daemon)), fs::canonical(VELA_TEST_TENDCTL).string());
    EXPECT_EQ(tend({"-q", tag}), 0);
    EXPECT_TRUE(actions().empty());
    // A second start of a known tag is refused.
    EXPECT_EQ(start(tag, daemon_cmd()), 3);
    EXPECT_EQ(runs().size(), 1u);
}

TEST_F(TendctlTest, DeathRunsTheActionAndRestartsOnZero) {
    // Characters that must not reach a path as they are.
    const std::string tag = "rg/../x,rs 1,0.svc";
    ASSERT_EQ(start(tag, {"-a", work_ + "/action.sh", work_ + "/daemon.sh", work_}), 0);
    pid_t first = daemon_pid(1);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return actions().size() == 1; }));
    EXPECT_EQ(actions()[0], "failed " + tag);
    pid_t second = daemon_pid(2);
    EXPECT_NE(second, first);
    EXPECT_TRUE(alive(second));
    EXPECT_EQ(tend({"-q", tag}), 0);
    EXPECT_EQ(runs().size(), 2u);
    // The tag's record is in the state directory, named by the encoded tag;
    // nothing else is there but the daemon's own files.
    std::string name = tend::state_name(tag);
    EXPECT_NE(vela_test::read_file(state_ + "/" + name + ".tag").find("\n" + tag + "\n"),
              std::string::npos);
    for (const std::string &file : state_files())
        EXPECT_TRUE(file == name + ".tag" || file.rfind("tend.", 0) == 0) << file;
    EXPECT_EQ(fs::exists(root_.at("var/cluster/x")), false);
    EXPECT_EQ(fs::exists(root_.at("var/cluster/run/x")), false);
}

// Files that the kernel cannot run directly still run as execvp runs them:
// a script without an interpreter line goes to the shell, as command and as
// action; an action that cannot be found counts as one that answered 127.
TEST_F(TendctlTest, ScriptsWithoutAnInterpreterLineAndMissingActions) {
    auto plain = [](std::string text) { return text.substr(text.find('\n') + 1); };
    root_.write_file("work/plain-daemon", plain(vela_test::read_file(work_ + "/daemon.sh")), 0755);
    root_.write_file("work/plain-action", plain(vela_test::read_file(work_ + "/action.sh")), 0755);
    const std::string tag = "rg,plain,0.svc";
    ASSERT_EQ(start(tag, {"-a", work_ + "/plain-action", work_ + "/plain-daemon", work_}), 0);
    pid_t first = daemon_pid(1);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return actions().size() == 1; }));
    EXPECT_EQ(actions()[0], "failed " + tag);
    EXPECT_NE(daemon_pid(2), first);
    EXPECT_EQ(tend({"-q", tag}), 0);

    const std::string lost = "rg,lost,0.svc";
    ASSERT_EQ(start(lost, {"-a", work_ + "/no-such-action", work_ + "/daemon.sh", work_}), 0);
    ASSERT_EQ(kill(daemon_pid(3), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return tend({"-q", lost}) == 1; }));
    EXPECT_EQ(runs().size(), 3u);
}

// While the action runs, the keeper of a restart waits ready, with no
// command: it starts the command after an answer of 0 and goes without one
// after any other answer.
TEST_F(TendctlTest, TheNextKeeperWaitsForTheActionsAnswer) {
    root_.write_file("work/slow-action",
                     "#!/bin/sh\n"
                     "echo \"$1 $2\" >> \"" +
                         work_ +
                         "/actions\"\n"
                         "while [ ! -e \"" +
                         work_ +
                         "/release\" ]; do sleep 0.01; done\n"
                         "exit $(cat \"" +
                         work_ + "/action-rc\")\n",
                     0755);
    // The daemon's children named as keepers, and how many children each has.
    auto keepers = [&] {
        std::vector<std::size_t> out;
        std::string daemon = vela_test::read_file(state_ + "/tend.pid");
        daemon.erase(daemon.find_last_not_of("\n") + 1);
        std::istringstream kids(
            vela_test::read_file("/proc/" + daemon + "/task/" + daemon + "/children"));
        for (std::string kid; kids >> kid;) {
            if (vela_test::read_file("/proc/" + kid + "/comm") != "tend:keeper\n") continue;
            std::istringstream below(
                vela_test::read_file("/proc/" + kid + "/task/" + kid + "/children"));
            std::size_t n = 0;
            for (std::string pid; below >> pid;) ++n;
            out.push_back(n);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    // Another tag keeps the daemon alive throughout.
    ASSERT_EQ(start("rg,other,0.svc", {"/bin/sleep", "100000"}), 0);
    const struct {
        const char *rc;
        std::size_t runs;
    } answers[] = {{"0", 2}, {"3", 1}};
    for (const auto &a : answers) {
        const std::string tag = std::string("rg,answer") + a.rc + ",0.svc";
        fs::remove(work_ + "/release");
        fs::remove(work_ + "/runs");
        fs::remove(work_ + "/pids");
        fs::remove(work_ + "/actions");
        root_.write_file("work/action-rc", std::string(a.rc) + "\n");
        ASSERT_EQ(start(tag, {"-a", work_ + "/slow-action", work_ + "/daemon.sh", work_}), 0);
        ASSERT_EQ(kill(daemon_pid(1), SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return actions().size() == 1; })) << a.rc;
        EXPECT_TRUE(eventually([&] {
            return keepers() == std::vector<std::size_t>{0, 1};
        })) << a.rc;
        EXPECT_EQ(runs().size(), 1u) << a.rc;
        root_.write_file("work/release", "");
        EXPECT_TRUE(eventually([&] { return runs().size() == a.runs; })) << a.rc;
        if (a.runs == 1) {
            EXPECT_TRUE(eventually([&] { return tend({"-q", tag}) == 1; })) << a.rc;
            EXPECT_TRUE(eventually([&] { return keepers() == std::vector<std::size_t>{1}; }))
                << a.rc;
            EXPECT_EQ(runs().size(), 1u) << a.rc;
        } else {
            daemon_pid(2);
            EXPECT_EQ(tend({"-q", tag}), 0);
            EXPECT_EQ(keepers(), (std::vector<std::size_t>{1, 1})) << a.rc;
            EXPECT_EQ(tend({"-s", tag, "-w", "5", "9"}), 0);
        }
    }
}

TEST_F(TendctlTest, NonZeroActionForgetsTheTag) {
    const std::string tag = "rg,rs,0.svc";
    root_.write_file("work/action-rc", "3\n");
    ASSERT_EQ(start(tag, {"-a", work_ + "/action.sh", work_ + "/daemon.sh", work_}), 0);
    ASSERT_EQ(kill(daemon_pid(1), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return tend({"-q", tag}) == 1; }));
    EXPECT_EQ(actions(), std::vector<std::string>{"failed " + tag});
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_TRUE(eventually([&] { return state_files().empty(); }));
}

TEST_F(TendctlTest, LevelZeroEndsTheTreeWithTheCommand) {
    const std::string tag = "rg,rs,0.mon";
    root_.write_file("work/action-rc", "1\n");
    ASSERT_EQ(start(tag, {"-C", "0", "-a", work_ + "/action.sh", work_ + "/daemon.sh", work_}), 0);
    pid_t daemon = daemon_pid(1);
    // The command exits at once: that is the tree's death, though its
    // daemon lives on.
    ASSERT_TRUE(eventually([&] { return actions().size() == 1; }));
    EXPECT_TRUE(eventually([&] { return tend({"-q", tag}) == 1; }));
    EXPECT_TRUE(alive(daemon));
}

TEST_F(TendctlTest, RetryLimitsEndTheTag) {
    struct Case {
        std::vector<std::string> options;
        bool with_action;
        std::size_t runs;
    } cases[] = {
        {{"-n", "0"}, false, 1},
        {{"-n", "2"}, false, 3},
        {{"-n", "2", "-t", "1"}, false, 3},
        {{"-n", "1", "-t", "-1"}, true, 2},
    };
    int i = 0;
    for (const Case &c : cases) {
        std::string dir = work_ + "/case" + std::to_string(i);
        vela_test::make_dirs(dir);
        std::string tag = "rg,retry" + std::to_string(i++) + ",0.mon";
        std::vector<std::string> args = c.options;
        if (c.with_action) args.insert(args.end(), {"-a", work_ + "/action.sh"});
        args.insert(args.end(), {"/bin/sh", "-c", "echo run >> \"$0/runs\"", dir});
        ASSERT_EQ(start(tag, args), 0) << tag;
        EXPECT_TRUE(eventually([&] { return tend({"-q", tag}) == 1; })) << tag;
        EXPECT_EQ(lines_of(dir + "/runs").size(), c.runs) << tag;
    }
    // The action ran after every death of the last case, the final one too.
    EXPECT_EQ(actions().size(), 2u);
}

TEST_F(TendctlTest, StopWaitsAndASecondSignalFinishes) {
    const std::string tag = "rg,rs,0.svc";
    ASSERT_EQ(start(tag, {"-a", work_ + "/action.sh", work_ + "/daemon.sh", work_, "ignore-term"}),
              0);
    pid_t daemon = daemon_pid(1);
    EXPECT_EQ(tend({"-s", tag, "-w", "0", "15"}), 4);
    EXPECT_EQ(tend({"-s", tag, "-w", "1", "15"}), 4);
    EXPECT_EQ(tend({"-q", tag}), 0);
    EXPECT_TRUE(alive(daemon));
    EXPECT_EQ(tend({"-s", tag, "-w", "5", "9"}), 0);
    EXPECT_FALSE(alive(daemon));
    EXPECT_EQ(tend({"-q", tag}), 1);
    // A stopped tree is neither reported to the action nor restarted.
    EXPECT_TRUE(actions().empty());
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_TRUE(state_files().empty());
}

// A stop must reach the processes that come into the tree after its scan
// of /proc.  Here the tree is at every moment one process that forks its
// successor and exits at once (a chain of daemonizing hops), so a scan that
// lists a hop often finds it gone when it reads it, and its successor, born
// after the listing, unseen.  The last hop outlives the wait.
TEST_F(TendctlTest, StopReachesATreeThatForksAndExitsWhileItScans) {
    root_.write_file("work/hop.sh",
                     "#!/bin/sh\n"
                     "if [ \"$2\" -gt 0 ]; then \"$0\" \"$1\" $(($2 - 1)) & exit 0; fi\n"
                     "echo $$ >> \"$1/children\"\n"
                     "exec sleep 7\n",
                     0755);
    for (int round = 0; round < 5; ++round) {
        const std::string tag = "rg,hop" + std::to_string(round) + ",0.svc";
        ASSERT_EQ(start(tag, {work_ + "/hop.sh", work_, "200"}), 0);
        EXPECT_EQ(tend({"-s", tag, "-w", "5", "9"}), 0) << tag;
        EXPECT_EQ(tend({"-q", tag}), 1) << tag;
        EXPECT_EQ(leftover_children(), std::vector<pid_t>{}) << tag;
    }
}

// A stop that comes while the tree is being restarted: the command dies at
// once and the action answers 0, so the supervisor restarts it again and
// again; once work/hold exists, a command daemonizes instead (its child
// sleeps).  A stop that meets a command just started must reach its child.
TEST_F(TendctlTest, StopDuringRestartsLeavesNothing) {
    root_.write_file("work/restarting.sh",
                     "#!/bin/sh\n"
                     "echo $$ >> \"$1/runs\"\n"
                     "[ -e \"$1/hold\" ] || exit 0\n"
                     "sh -c 'echo $$ >> \"$1/children\"; exec sleep 100000' sh \"$1\" &\n",
                     0755);
    const std::string hold = work_ + "/hold";
    for (int round = 0; round < 10; ++round) {
        const std::string tag = "rg,restart" + std::to_string(round) + ",0.svc";
        std::size_t before = runs().size();
        ASSERT_EQ(start(tag, {"-a", "/bin/true", work_ + "/restarting.sh", work_}), 0);
        ASSERT_TRUE(eventually([&] { return runs().size() >= before + 3; })) << tag;
        root_.write_file("work/hold", "");
        EXPECT_EQ(tend({"-s", tag, "-w", "5", "9"}), 0) << tag;
        EXPECT_EQ(tend({"-q", tag}), 1) << tag;
        EXPECT_EQ(leftover_children(), std::vector<pid_t>{}) << tag;
        fs::remove(hold);
    }
}

// A tag started from inside another tag's tree (as a fault monitor restarts
// its server) belongs to neither: a stop or kill of the outer tag never
// reaches the inner tag's processes or its supervision, and the outer tree
// dies when its own processes are gone.  The inner tag lives in the same
// platform root (its daemon is running) or in another one whose daemon the
// inner start makes, inside the outer tree.
TEST_F(TendctlTest, ATagStartedInsideAnotherTreeIsNotPartOfIt) {
    root_.write_file("work/outer.sh",
                     "#!/bin/sh\n"
                     "VELA_PLATFORM_ROOT=\"$4\" \"$1\" -c \"$3\" -a \"$2/action.sh\" "
                     "\"$2/daemon.sh\" \"$2\" || exit 9\n"
                     "echo $$ >> \"$2/children\"\n"
                     "exec sleep 100000\n",
                     0755);
    root_.write_file("work/action-rc", "1\n");
    const std::string other_root = work_ + "/other-root";
    vela_test::make_dirs(other_root + "/var/cluster/run/tend");
    struct Case {
        const char *how;
        std::vector<std::string> ends_outer;
        bool other_root;
    } cases[] = {
        {"stop", {"-s", "", "-w", "5", "9"}, false},
        {"kill", {"-k", "", "-w", "5", "9"}, false},
        {"own death", {}, false},
        {"stop, other root", {"-s", "", "-w", "5", "9"}, true},
        {"kill, other root", {"-k", "", "-w", "5", "9"}, true},
        {"own death, other root", {}, true},
    };
    std::size_t round = 0;
    for (const Case &c : cases) {
        const std::string outer = "rg,outer" + std::to_string(round) + ",0.mon";
        const std::string inner = "rg,inner" + std::to_string(round) + ",0.svc";
        const std::string inner_root = c.other_root ? other_root : root_.path();
        auto inner_tend = [&](std::vector<std::string> args) {
            args.insert(args.begin(),
                        {"/usr/bin/env", "VELA_PLATFORM_ROOT=" + inner_root, tendctl_});
            int status = vela_test::run_program(args);
            return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        };
        ++round;
        ASSERT_EQ(start(outer, {"-a", work_ + "/action.sh", work_ + "/outer.sh", tendctl_, work_,
                                inner, inner_root}),
                  0)
            << c.how;
        pid_t daemon = daemon_pid(round);
        ASSERT_TRUE(eventually([&] { return children().size() >= round; })) << c.how;
        pid_t outer_sleep = std::stoi(children()[round - 1]);
        EXPECT_EQ(inner_tend({"-q", inner}), 0) << c.how;
        if (c.ends_outer.empty()) {
            ASSERT_EQ(kill(outer_sleep, SIGKILL), 0);
        } else {
            std::vector<std::string> args = c.ends_outer;
            args[1] = outer;
            EXPECT_EQ(tend(args), 0) << c.how;
            EXPECT_FALSE(alive(outer_sleep)) << c.how;
        }
        // The outer tree's death was seen (the action answers 1: forgotten).
        EXPECT_TRUE(eventually([&] { return tend({"-q", outer}) == 1; })) << c.how;
        EXPECT_EQ(inner_tend({"-q", inner}), 0) << c.how;
        EXPECT_TRUE(alive(daemon)) << c.how;
        EXPECT_EQ(inner_tend({"-s", inner, "-w", "5", "9"}), 0) << c.how;
        EXPECT_FALSE(alive(daemon)) << c.how;
    }
    EXPECT_EQ(leftover_children(), std::vector<pid_t>{});
}

// A process of a tree that calls itself what a supervising daemon is called
// is still a process of the tree: the keeper does not count the tree dead
// while it lives, and a stop reaches it and its child.  The impostor is a
// script named tend:supervisor (its command name then) whose child sleeps;
// the command starts it and exits.
TEST_F(TendctlTest, ATreeProcessNamedLikeTheSupervisorIsStoppedWithTheTree) {
    root_.write_file("work/tend:supervisor",
                     "#!/bin/sh\n"
                     "echo $$ >> \"$1/impostors\"\n"
                     "sleep 100000 &\n"
                     "echo $! >> \"$1/children\"\n"
                     "wait\n",
                     0755);
    root_.write_file("work/spoof.sh",
                     "#!/bin/sh\n"
                     "echo $$ >> \"$1/runs\"\n"
                     "\"$1/tend:supervisor\" \"$1\" &\n"
                     "exit 0\n",
                     0755);
    const std::string tag = "rg,spoof,0.svc";
    ASSERT_EQ(start(tag, {"-a", work_ + "/action.sh", work_ + "/spoof.sh", work_}), 0);
    ASSERT_TRUE(eventually([&] { return children().size() == 1 && runs().size() == 1; }));
    pid_t command = std::stoi(runs()[0]);
    pid_t impostor = std::stoi(lines_of(work_ + "/impostors").at(0));
    pid_t child = std::stoi(children()[0]);
    ASSERT_EQ(vela_test::read_file("/proc/" + std::to_string(impostor) + "/comm"),
              "tend:supervisor\n");
    ASSERT_TRUE(eventually([&] { return !alive(command); }));
    // The command is gone; the impostor and its child are the tree.
    EXPECT_EQ(tend({"-q", tag}), 0);
    EXPECT_TRUE(actions().empty());
    EXPECT_EQ(tend({"-s", tag, "-w", "5", "15"}), 0);
    EXPECT_FALSE(alive(impostor));
    EXPECT_FALSE(alive(child));
    EXPECT_EQ(leftover_children(), std::vector<pid_t>{});
    EXPECT_TRUE(actions().empty());
    EXPECT_EQ(runs().size(), 1u);
    kill(impostor, SIGKILL);
}

// One daemon serves every tag of a state directory: it ends with its last
// tag or with SIGTERM, and when its directory is removed (a test's platform
// root torn down) it kills every tree it holds and ends.
TEST_F(TendctlTest, TheDaemonEndsWithItsLastTagOrItsDirectory) {
    ASSERT_EQ(start("rg,a,0.svc", daemon_cmd()), 0);
    pid_t a = daemon_pid(1);
    ASSERT_EQ(start("rg,b,0.svc", daemon_cmd()), 0);
    pid_t b = daemon_pid(2);
    pid_t supervisor = std::stoi(vela_test::read_file(state_ + "/tend.pid"));
    // Once their starting commands have exited, each daemon is its keeper's
    // child, and each keeper the supervisor's.
    for (pid_t pid : {a, b})
        EXPECT_TRUE(eventually([&] { return parent_of(parent_of(pid)) == supervisor; }));
    // ps tells them by their titles, not by the command line of the start
    // that made them.
    auto title = [](pid_t pid) {
        std::string text = vela_test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        return text.substr(0, text.find('\0'));
    };
    EXPECT_EQ(title(supervisor), "tendctl: supervising daemon of " + state_);
    EXPECT_EQ(title(parent_of(b)), "tendctl: keeper of rg,b,0.svc");
    EXPECT_EQ(tend({"-s", "rg,a,0.svc", "-w", "5", "9"}), 0);
    EXPECT_TRUE(alive(supervisor));
    EXPECT_TRUE(alive(b));
    EXPECT_EQ(tend({"-s", "rg,b,0.svc", "-w", "5", "9"}), 0);
    EXPECT_TRUE(eventually([&] { return !alive(supervisor); }));
    EXPECT_TRUE(state_files().empty());

    // SIGTERM: every tag is forgotten and its processes run on, unwatched.
    ASSERT_EQ(start("rg,d,0.svc", daemon_cmd()), 0);
    pid_t d = daemon_pid(3);
    supervisor = std::stoi(vela_test::read_file(state_ + "/tend.pid"));
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return !alive(supervisor); }));
    EXPECT_TRUE(alive(d));
    EXPECT_TRUE(state_files().empty());
    EXPECT_EQ(tend({"-q", "rg,d,0.svc"}), 1);

    ASSERT_EQ(start("rg,c,0.svc", daemon_cmd()), 0);
    pid_t c = daemon_pid(4);
    supervisor = std::stoi(vela_test::read_file(state_ + "/tend.pid"));
    vela_test::remove_tree(state_);
    EXPECT_TRUE(eventually([&] { return !alive(supervisor); }));
    EXPECT_TRUE(eventually([&] { return !alive(c); }));
    EXPECT_EQ(tend({"-q", "rg,c,0.svc"}), 1);
}

TEST_F(TendctlTest, StopWithoutSignalLeavesProcessesRunning) {
    const std::string tag = "rg,rs,0.svc";
    ASSERT_EQ(start(tag, daemon_cmd()), 0);
    pid_t daemon = daemon_pid(1);
    EXPECT_EQ(tend({"-s", tag}), 0);
    EXPECT_EQ(tend({"-q", tag}), 1);
    EXPECT_TRUE(alive(daemon));
    EXPECT_TRUE(state_files().empty());
    // Nothing of the monitor holds it any more.
    EXPECT_TRUE(eventually(
        [&] { return exe_of(parent_of(daemon)) != fs::canonical(VELA_TEST_TENDCTL).string(); }));
}

TEST_F(TendctlTest, KillSignalsAndKeepsWatching) {
    const std::string tag = "rg,rs,0.svc";
    ASSERT_EQ(start(tag, {"-a", work_ + "/action.sh", work_ + "/daemon.sh", work_, "ignore-term"}),
              0);
    pid_t first = daemon_pid(1);
    EXPECT_EQ(tend({"-k", tag, "-w", "1", "15"}), 4);
    EXPECT_TRUE(alive(first));
    EXPECT_EQ(tend({"-k", tag, "9"}), 0);
    ASSERT_TRUE(eventually([&] { return actions().size() == 1; }));
    pid_t second = daemon_pid(2);
    EXPECT_EQ(tend({"-q", tag}), 0);
    EXPECT_EQ(tend({"-k", tag, "-w", "5", "9"}), 0);
    EXPECT_FALSE(alive(second));
    // Still watched: the death is reported and the command started again.
    daemon_pid(3);
    EXPECT_EQ(actions().size(), 2u);
    EXPECT_EQ(tend({"-q", tag}), 0);
}

// COMMAND and ACTION run as if started by the client of their start: its
// environment (PATH for the search too) and its file mode creation mask,
// not those of the client that started the daemon (the first tag's).
TEST_F(TendctlTest, CommandsRunWithTheirStartersEnvironment) {
    root_.write_file("work/bin/report-env",
                     "#!/bin/sh\n"
                     "echo \"$TEND_TEST_VALUE $(umask) ${1:-command}\" >> \"$TEND_TEST_OUT\"\n"
                     "[ -n \"$1\" ] || exec sleep 100000\n"
                     "exit 1\n",
                     0755);
    const struct { const char *value, *mask; } starts[] = {{"first", "0022"}, {"second", "0027"}};
    for (const auto &c : starts) {
        const std::string tag = std::string("rg,") + c.value + ",0.svc";
        started_.push_back(tag);
        ASSERT_EQ(vela_test::run_program(
                      {"/bin/sh", "-c",
                       std::string("umask ") + c.mask +
                           "; exec /usr/bin/env PATH=\"$1/bin:/usr/bin:/bin\" TEND_TEST_VALUE=" +
                           c.value + " TEND_TEST_OUT=\"$1/seen-" + c.value + "\" \"$0\" -c " + tag +
                           " -a report-env report-env",
                       tendctl_, work_}),
                  0)
            << c.value;
    }
    for (const auto &c : starts) {
        const std::string tag = std::string("rg,") + c.value + ",0.svc";
        const std::string seen = work_ + "/seen-" + c.value;
        const std::string expected = std::string(c.value) + " " + c.mask;
        EXPECT_TRUE(eventually([&] { return lines_of(seen).size() == 1; })) << c.value;
        EXPECT_EQ(lines_of(seen), std::vector<std::string>{expected + " command"});
        // The tree dies: the action (found through the same PATH) reports too.
        ASSERT_EQ(tend({"-k", tag, "9"}), 0);
        EXPECT_TRUE(eventually([&] { return tend({"-q", tag}) == 1; })) << c.value;
        EXPECT_EQ(lines_of(seen).back(), expected + " failed") << c.value;
    }
}

TEST_F(TendctlTest, CallerSignalSettingsDoNotReachTheTree) {
    // A caller that ignores SIGCHLD and SIGTERM: the monitor must still see
    // deaths, and the tree must still die of SIGTERM.
    const std::string tag = "rg,rs,0.svc";
    started_.push_back(tag);
    ASSERT_EQ(vela_test::run_program({"/usr/bin/env", "--ignore-signal=CHLD",
                                      "--ignore-signal=TERM", tendctl_, "-c", tag, "-a",
                                      work_ + "/action.sh", work_ + "/daemon.sh", work_}),
              0);
    ASSERT_EQ(kill(daemon_pid(1), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return actions().size() == 1; }));
    pid_t second = daemon_pid(2);
    EXPECT_EQ(tend({"-s", tag, "-w", "5", "15"}), 0);
    EXPECT_FALSE(alive(second));
}

TEST_F(TendctlTest, LongTagsWork) {
    // 64 plain characters: the socket's path is too long for an address;
    // 300: the name is cut and hashed.
    for (const std::string &tag : {std::string(64, 'l'), std::string(300, 'm') + ",rs,0.svc"}) {
        ASSERT_EQ(start(tag, daemon_cmd()), 0) << tag.size();
        EXPECT_EQ(tend({"-q", tag}), 0) << tag.size();
        EXPECT_EQ(tend({"-q", tag + "x"}), 1) << tag.size();
        EXPECT_EQ(tend({"-s", tag, "-w", "5", "15"}), 0) << tag.size();
        EXPECT_EQ(tend({"-q", tag}), 1) << tag.size();
    }
    EXPECT_TRUE(state_files().empty());
}

TEST_F(TendctlTest, TwoStartsAtOnceOneWins) {
    for (int round = 0; round < 3; ++round) {
        std::string tag = "rg,race" + std::to_string(round) + ",0.svc";
        started_.push_back(tag);
        std::vector<std::string> words = {tendctl_, "-c", tag, work_ + "/daemon.sh", work_};
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t a, b;
        ASSERT_EQ(posix_spawn(&a, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        ASSERT_EQ(posix_spawn(&b, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        int sa = 0, sb = 0;
        waitpid(a, &sa, 0);
        waitpid(b, &sb, 0);
        std::multiset<int> codes = {WEXITSTATUS(sa), WEXITSTATUS(sb)};
        EXPECT_EQ(codes, (std::multiset<int>{0, 3})) << tag;
        EXPECT_EQ(tend({"-q", tag}), 0);
    }
    EXPECT_TRUE(eventually([&] { return pids().size() == 3; }));
    EXPECT_EQ(runs().size(), 3u);
}

TEST_F(TendctlTest, UnknownTagsAndAStaleState) {
    EXPECT_EQ(tend({"-q", "never,started,0.svc"}), 1);
    EXPECT_EQ(tend({"-s", "never,started,0.svc"}), 1);
    EXPECT_EQ(tend({"-s", "never,started,0.svc", "-w", "1", "9"}), 1);
    EXPECT_EQ(tend({"-k", "never,started,0.svc", "15"}), 1);

    // A supervising daemon that dies leaves files that the next call cleans;
    // its keepers die with it and its trees run on, unwatched.
    const std::string tag = "rg,stale,0.svc";
    ASSERT_EQ(start(tag, daemon_cmd()), 0);
    pid_t daemon = daemon_pid(1);
    std::string pidfile = state_ + "/tend.pid";
    pid_t supervisor = std::stoi(vela_test::read_file(pidfile));
    ASSERT_EQ(kill(supervisor, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !alive(supervisor); }));
    EXPECT_TRUE(eventually(
        [&] { return exe_of(parent_of(daemon)) != fs::canonical(VELA_TEST_TENDCTL).string(); }));
    EXPECT_TRUE(alive(daemon));
    EXPECT_EQ(tend({"-q", tag}), 1);
    EXPECT_TRUE(state_files().empty());
    EXPECT_EQ(start(tag, daemon_cmd()), 0);
    EXPECT_EQ(tend({"-q", tag}), 0);
}

TEST_F(TendctlTest, UsageErrorsAndCommandsThatCannotRun) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"-q"},
        {"-x", "t"},
        {"-c", "t"},
        {"-c", "", "/bin/true"},
        {"-q", "t", "extra"},
        {"-q", "a", "-s", "b"},
        {"-s", "t", "15"},
        {"-s", "t", "-w", "5"},
        {"-s", "t", "-w", "-1", "9"},
        {"-k", "t"},
        {"-k", "t", "0"},
        {"-k", "t", "65"},
        {"-k", "t", "9x"},
        {"-k", "t", "SIGNOTHING"},
        {"--help", "-q", "t"},
        {"-c", "t", "-n", "x", "/bin/true"},
        {"-c", "t", "-n", "-2", "/bin/true"},
        {"-c", "t", "-t", "-5", "/bin/true"},
        {"-c", "t", "-C", "-1", "/bin/true"},
        {"-c", "t", "-w", "5", "/bin/true"},
        {"-q", "t", "-a", "/bin/true"},
    };
    for (const auto &args : bad) {
        std::string shown;
        for (const auto &a : args) shown += "[" + a + "]";
        EXPECT_EQ(tend(args), 2) << shown;
    }
    EXPECT_TRUE(state_files().empty());

    EXPECT_EQ(start("rg,missing,0.svc", {work_ + "/no-such-program"}), 6);
    EXPECT_EQ(start("rg,missing,0.svc", {"/"}), 6);
    EXPECT_EQ(tend({"-q", "rg,missing,0.svc"}), 1);
    EXPECT_TRUE(state_files().empty());
}

TEST_F(TendctlTest, AnUnusablePlatformRootIsASystemFailure) {
    const std::string good = root_.path();
    for (const std::string &bad : {std::string("relative-tend-root"), root_.at("missing")}) {
        setenv("VELA_PLATFORM_ROOT", bad.c_str(), 1);
        for (const auto &args : std::vector<std::vector<std::string>>{
                 {"-q", "t"}, {"-c", "t", "/bin/sleep", "30"}, {"-s", "t"}}) {
            std::vector<std::string> argv{tendctl_};
            argv.insert(argv.end(), args.begin(), args.end());
            vela_test::ProgramOutput run = vela_test::run_program_output(argv);
            EXPECT_EQ(run.exit_code, 5) << bad << " " << args[0];
            EXPECT_NE(run.err.find("tendctl: VELA_PLATFORM_ROOT"), std::string::npos) << run.err;
        }
        EXPECT_FALSE(fs::exists(bad)) << "the bad root was made";
    }
    setenv("VELA_PLATFORM_ROOT", good.c_str(), 1);
    EXPECT_EQ(tend({"-q", "t"}), 1);  // nothing was started
}

TEST_F(TendctlTest, HelpVersionAndSignalNames) {
    auto run = [&](const std::string &args, std::string *out, std::string *err) {
        int status = vela_test::run_program({"/bin/sh", "-c",
                                             "exec \"$0\" " + args + " >\"$1/out\" 2>\"$1/err\"",
                                             tendctl_, work_});
        *out = vela_test::read_file(work_ + "/out");
        *err = vela_test::read_file(work_ + "/err");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string out, err;
    EXPECT_EQ(run("--help", &out, &err), 0);
    EXPECT_EQ(out.rfind("usage: tendctl -c TAG", 0), 0u) << out;
    EXPECT_NE(out.find("exit codes: 0 success, 1 unknown tag, 2 usage error"), std::string::npos);
    EXPECT_EQ(err, "");
    EXPECT_EQ(run("--version", &out, &err), 0);
    EXPECT_EQ(out, std::string("tendctl ") + VELA_VERSION + "\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(run("-k some,tag,0.svc NOSUCHSIGNAL", &out, &err), 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("tendctl: SIGNAL must be", 0), 0u) << err;

    // Names reach the tree as the signals they name: TERM is ignored, KILL is not.
    const std::string tag = "rg,rs,0.svc";
    ASSERT_EQ(start(tag, daemon_cmd("ignore-term")), 0);
    pid_t daemon = daemon_pid(1);
    EXPECT_EQ(tend({"-k", tag, "-w", "1", "TERM"}), 4);
    EXPECT_TRUE(alive(daemon));
    EXPECT_EQ(tend({"-s", tag, "-w", "5", "SIGKILL"}), 0);
    EXPECT_FALSE(alive(daemon));
}

TEST_F(TendctlTest, EventsReachTheSystemLog) {
    if (!vela_test::syslog_available()) GTEST_SKIP() << "no readable system log listener";
    const std::string tag = vela_test::unique_name("rg") + ",rs,0.svc";
    ASSERT_EQ(start(tag, {"-a", work_ + "/action.sh", work_ + "/daemon.sh", work_}), 0);
    ASSERT_EQ(kill(daemon_pid(1), SIGKILL), 0);
    daemon_pid(2);
    ASSERT_EQ(tend({"-s", tag, "-w", "5", "15"}), 0);
    // started, died, action, restarting, signal, died, forgotten
    const std::string prefix = "tag " + tag + ": ";
    auto records = vela_test::syslog_records_containing(prefix, 7);
    ASSERT_EQ(records.size(), 7u);
    for (const auto &r : records) {
        EXPECT_EQ(r.ident, "tendctl");
        EXPECT_EQ(r.facility, LOG_DAEMON);
    }
    const char *events[] = {"started",    "process tree died",  "action",
                            "restarting", "sent signal 15 to ", "process tree died",
                            "forgotten"};
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_EQ(records[i].message.rfind(prefix + events[i], 0), 0u) << records[i].message;
}

}  // namespace
