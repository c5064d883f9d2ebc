// A manager killed and started again: what it was doing, method runs that
// outlive it, a server that runs on.
#include <poll.h>
#include <sys/syscall.h>

#include <future>

#include "orvad_test_fixture.h"

namespace {

using orvad_test::ApacheManagerTest;
using orvad_test::lines;
using orvad_test::ManagerTest;
using orvad_test::orva;
using vela_test::ProgramOutput;

// A store made before the managers kept their runs: the manager adds the
// table as a new store has it, and records its runs there.
TEST_F(ManagerTest, AStoreWithoutTheRunsTableGainsItAsANewStoreHasIt) {
    const char *table_sql = "SELECT sql FROM sqlite_master WHERE name = 'method_runs'";
    const std::string made = query_text(table_sql);
    ASSERT_NE(made, "");
    sqlite3 *h = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(h, "DROP TABLE method_runs", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
    ASSERT_EQ(query_text(table_sql), "");
    start_manager(host_);
    ASSERT_NO_FATAL_FAILURE(online_with_start_held());
    EXPECT_EQ(query_text(table_sql), made);
    std::remove(root_.at("hold.START").c_str());
    EXPECT_TRUE(idle());
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_ONLINE);
}

// A manager killed in the middle of a start: the command that waits for it
// ends, saying so; its successor stops what may have started and starts the
// group again; the request it was running ends as interrupted.
TEST_F(ManagerTest, AManagerKilledWhileStartingIsReconciled) {
    start_manager(host_);
    root_.write_file("hold.START", "");
    std::future<ProgramOutput> waiting = std::async(std::launch::async, [&] {
        return orva({"group", "online", rg_});
    });
    ASSERT_TRUE(vela_test::eventually([&] { return method_log() == "START s1 " + host_ + "\n"; }));
    ASSERT_TRUE(vela_test::eventually([&] { return recorded_runs() == 1; }));
    EXPECT_EQ(rg_state(host_), ORVA_RG_PENDING_ONLINE);
    kill(orva::manager_pid(host_), SIGKILL);
    ProgramOutput cut = waiting.get();
    EXPECT_EQ(cut.exit_code, 5) << lines(cut);
    EXPECT_NE(cut.err.find("the manager of " + host_ + " stopped before it finished"),
              std::string::npos)
        << lines(cut);
    EXPECT_NE(cut.out.find("  START lh on " + host_ + ": "), std::string::npos) << lines(cut);
    ASSERT_TRUE(vela_test::eventually([&] { return orva::manager_pid(host_) == 0; }));
    std::remove(root_.at("hold.START").c_str());
    ProgramOutput none = orva({"group", "online", rg_});
    EXPECT_EQ(none.exit_code, 5) << lines(none);

    start_manager(host_);
    ASSERT_TRUE(vela_test::eventually([&] { return rg_state(host_) == ORVA_RG_ONLINE; }));
    const std::string h = " " + host_ + "\n";
    EXPECT_EQ(method_log(), "START s1" + h + "MONITOR_STOP s1" + h + "STOP s1" + h + "START s1" +
                                h + "MONITOR_START s1" + h);
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_ONLINE);
    EXPECT_EQ(query_int("SELECT result FROM requests ORDER BY id LIMIT 1"), 4);
    EXPECT_NE(query_text("SELECT message FROM requests ORDER BY id LIMIT 1").find("interrupted"),
              std::string::npos);
}

// A START of a killed manager that still runs: its successor waits for it
// to end before it decides anything, then stops the resource and starts it
// again, and no method of the resource ever runs beside another.
TEST_F(ManagerTest, AMethodStillRunningFromAKilledManagerEndsBeforeItsSuccessorActs) {
    start_manager(host_);
    ASSERT_NO_FATAL_FAILURE(online_with_start_held());
    const std::string h = " " + host_ + "\n";
    kill(orva::manager_pid(host_), SIGKILL);
    ASSERT_TRUE(vela_test::eventually([&] { return orva::manager_pid(host_) == 0; }));

    start_manager(host_);
    ASSERT_TRUE(vela_test::eventually([&] {
        return state_events().find("still runs: waiting for it to end") != std::string::npos;
    })) << state_events();
    EXPECT_NE(state_events().find("START of s1 (runner pid "), std::string::npos) << state_events();
    EXPECT_EQ(method_log(), "START s1" + h) << "nothing runs before the START ended";
    std::remove(root_.at("hold.START").c_str());

    ASSERT_TRUE(vela_test::eventually([&] { return rg_state(host_) == ORVA_RG_ONLINE; }));
    EXPECT_EQ(method_log(), "START s1" + h + "MONITOR_STOP s1" + h + "STOP s1" + h + "START s1" +
                                h + "MONITOR_START s1" + h);
    EXPECT_NE(state_events().find(") ended"), std::string::npos) << state_events();
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_ONLINE);
    EXPECT_EQ(recorded_runs(), 0) << "every run that ended is forgotten";
}

// A restart cut off with its manager, whose START then fails when the
// successor runs it again: the group does not stay online here, it goes on
// to the next node as after a failed restart request.
TEST_F(ManagerTest, ARestartCutOffWhoseStartThenFailsMovesTheGroupOn) {
    start_manager(host_);
    start_manager("node2");
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    root_.write_file("hold.START", "");
    std::remove(root_.at("methods.log").c_str());
    ASSERT_EQ(orva({"resource", "restart", "s1", "--no-wait"}).exit_code, 0);
    const std::string h = " " + host_ + "\n";
    ASSERT_TRUE(vela_test::eventually(
        [&] { return method_log() == "MONITOR_STOP s1" + h + "STOP s1" + h + "START s1" + h; }));
    ASSERT_TRUE(vela_test::eventually([&] { return recorded_runs() == 1; }));
    kill(orva::manager_pid(host_), SIGKILL);
    ASSERT_TRUE(vela_test::eventually([&] { return orva::manager_pid(host_) == 0; }));
    fail_method_on("START", host_);
    std::remove(root_.at("hold.START").c_str());

    start_manager(host_);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(vela_test::eventually([&] { return rg_state("node2") == ORVA_RG_ONLINE; }));
    EXPECT_EQ(rg_state(host_), ORVA_RG_OFFLINE);
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_START_FAILED);
    EXPECT_EQ(method_log(), "MONITOR_STOP s1" + h + "STOP s1" + h + "START s1" + h +
                                "MONITOR_STOP s1" + h + "STOP s1" + h + "START s1" + h + "STOP s1" +
                                h + "START s1 node2\nMONITOR_START s1 node2\n");
    EXPECT_NE(state_events().find("restart of s1 failed on " + host_ + " (START of s1 failed on " +
                                  host_ + ": START refused: the fail flag is set); " + rg_ +
                                  " is offline there; trying node2"),
              std::string::npos)
        << state_events();
    // The manager's own restart is on record, with the online it handed on.
    EXPECT_EQ(query_int("SELECT count(*) FROM requests r JOIN requests n ON n.id = r.next_id"
                        " WHERE r.kind = 'restart' AND r.origin = 'manager' AND r.result = 4"
                        " AND n.node = 'node2' AND n.result = 0"),
              1);
}

// A run of a killed manager whose timed runner cannot end it (the runner is
// stopped) is waited for only up to its time-out, then ended.
TEST_F(ManagerTest, ARunOfAKilledManagerPastItsTimeOutIsEnded) {
    must({"resource", "set", "s1", "-p", "START_TIMEOUT=1"});
    start_manager(host_);
    ASSERT_NO_FATAL_FAILURE(online_with_start_held());
    const std::string h = " " + host_ + "\n";
    pid_t runner = recorded_runner();
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, runner, 0));
    ASSERT_GE(pidfd, 0) << "runner " << runner;
    // Whatever happens below, the stopped runner does not outlive the test.
    struct Reap {
        int fd;
        ~Reap() {
            (void)syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
            close(fd);
        }
    } reap{pidfd};
    kill(orva::manager_pid(host_), SIGKILL);
    ASSERT_TRUE(vela_test::eventually([&] { return orva::manager_pid(host_) == 0; }));
    ASSERT_EQ(syscall(SYS_pidfd_send_signal, pidfd, SIGSTOP, nullptr, 0), 0);
    // The START itself ends; its stopped runner cannot tell anyone.
    std::remove(root_.at("hold.START").c_str());

    start_manager(host_);
    ASSERT_TRUE(vela_test::eventually(
        [&] {
            return state_events().find("ran past its time-out of 1 s: ended") != std::string::npos;
        },
        30))
        << state_events();
    struct pollfd p = {pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << "the runner is gone";
    ASSERT_TRUE(vela_test::eventually([&] { return rg_state(host_) == ORVA_RG_ONLINE; }));
    EXPECT_EQ(method_log(), "START s1" + h + "MONITOR_STOP s1" + h + "STOP s1" + h + "START s1" +
                                h + "MONITOR_START s1" + h);
    EXPECT_EQ(recorded_runs(), 0);
}

TEST_F(ApacheManagerTest, AKilledManagerReconcilesWithoutStartingTwice) {
    start_manager(host_);
    ProgramOutput on = orva({"group", "online", rg_});
    ASSERT_EQ(on.exit_code, 0) << lines(on);
    ASSERT_TRUE(answers());
    int server = apache_.pid();
    ASSERT_GT(server, 0);

    // Killed and started again: the server runs, so nothing is started.
    kill(orva::manager_pid(host_), SIGKILL);
    ASSERT_TRUE(vela_test::eventually([&] { return orva::manager_pid(host_) == 0; }));
    ProgramOutput none = orva({"group", "offline", rg_});
    EXPECT_EQ(none.exit_code, 5) << lines(none);
    start_manager(host_);
    ASSERT_TRUE(idle());
    EXPECT_EQ(apache_.pid(), server);
    EXPECT_EQ(rg_state(host_), ORVA_RG_ONLINE);

    // Killed while the server's tag went away: the new manager restarts it.
    kill(orva::manager_pid(host_), SIGKILL);
    ASSERT_TRUE(vela_test::eventually([&] { return orva::manager_pid(host_) == 0; }));
    // The fault monitor would bring the server back on its own: stop it first.
    ASSERT_EQ(vela_test::run_program(
                  {root_.at("usr/cluster/bin/tendctl"), "-s", rg_ + ",web,0.mon", "-w", "10", "9"}),
              0);
    ASSERT_EQ(vela_test::run_program(
                  {root_.at("usr/cluster/bin/tendctl"), "-s", rg_ + ",web,0.svc", "-w", "10", "9"}),
              0);
    ASSERT_TRUE(vela_test::eventually([&] { return !answers(); }));
    start_manager(host_);
    ASSERT_TRUE(vela_test::eventually([&] { return answers() && apache_.pid() != server; }));
    // Then its fault monitor, and the resource is online again.
    EXPECT_TRUE(vela_test::eventually([&] {
        return rs_state("web", host_) == ORVA_RS_ONLINE &&
               vela_test::run_program(
                   {root_.at("usr/cluster/bin/tendctl"), "-q", rg_ + ",web,0.mon"}) == 0;
    }));

    ProgramOutput off = orva({"group", "offline", rg_});
    EXPECT_EQ(off.exit_code, 0) << lines(off);
    EXPECT_FALSE(answers());
}

}  // namespace
