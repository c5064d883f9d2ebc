// Groups that move between managers: the agent's requests, a restart whose
// START fails, giveovers on through the Nodelist, switches.
#include "orvad_test_fixture.h"

namespace {

using orvad_test::dump;
using orvad_test::lines;
using orvad_test::ManagerTest;
using orvad_test::orva;
using vela_test::ProgramOutput;

TEST_F(ManagerTest, TheAgentsRequestsAreDecidedAndCarriedOut) {
    start_manager(host_);
    // Not online anywhere: nothing to restart.
    EXPECT_EQ(orva_control("CHECK_RESTART", rg_.c_str(), "s1"), ORVA_ERR_ACCESS);
    EXPECT_EQ(orva_control("RESTART", rg_.c_str(), "s1"), ORVA_ERR_ACCESS);
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    EXPECT_EQ(orva_control("CHECK_RESTART", rg_.c_str(), "s1"), ORVA_OK);

    std::remove(root_.at("methods.log").c_str());
    EXPECT_EQ(orva_control("RESTART", rg_.c_str(), "s1"), ORVA_OK);
    ASSERT_TRUE(idle());
    EXPECT_EQ(method_log(), "MONITOR_STOP s1 " + host_ + "\nSTOP s1 " + host_ + "\nSTART s1 " +
                                host_ + "\nMONITOR_START s1 " + host_ + "\n");
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_ONLINE);
    // Once the request is done the store holds all of it: each run's event
    // in order, the state it passed through, and no run left recorded.
    std::string runs = method_events();
    const std::string restarted =
        "MONITOR_STOP: exit 0\nSTOP: exit 0\nSTART: exit 0\nMONITOR_START: exit 0\n";
    ASSERT_GE(runs.size(), restarted.size()) << runs;
    EXPECT_EQ(runs.substr(runs.size() - restarted.size()), restarted) << runs;
    std::string states = state_events();
    size_t offline = states.rfind("s1 offline");
    ASSERT_NE(offline, std::string::npos) << states;
    EXPECT_NE(states.find("s1 online", offline), std::string::npos) << states;
    EXPECT_EQ(recorded_runs(), 0);

    // One node with a manager: a giveover is refused and nothing moves.
    EXPECT_EQ(orva_control("GIVEOVER", rg_.c_str(), "s1"), ORVA_ERR_ACCESS);
    ASSERT_TRUE(idle());
    EXPECT_EQ(rg_state(host_), ORVA_RG_ONLINE);
    EXPECT_NE(state_events().find("group " + rg_ +
                                  " cannot be given over: no other node of its Nodelist is a "
                                  "member with a manager running"),
              std::string::npos)
        << state_events();

    // A second manager: granted, and the group moves to it.
    start_manager("node2");
    std::remove(root_.at("methods.log").c_str());
    EXPECT_EQ(orva_control("GIVEOVER", rg_.c_str(), "s1"), ORVA_OK);
    // A request on top of one in progress is refused.
    EXPECT_EQ(orva_control("GIVEOVER", rg_.c_str(), "s1"), ORVA_ERR_ACCESS);
    ASSERT_TRUE(vela_test::eventually([&] { return rg_state("node2") == ORVA_RG_ONLINE; }));
    EXPECT_EQ(rg_state(host_), ORVA_RG_OFFLINE);
    EXPECT_EQ(method_log(), "MONITOR_STOP s1 " + host_ + "\nSTOP s1 " + host_ +
                                "\nSTART s1 node2\nMONITOR_START s1 node2\n");
    // Faults injected on control requests still come first.
    must({"fault", "set", "s1", "RESTART", "11"});
    EXPECT_EQ(orva_control("RESTART", rg_.c_str(), "s1"), ORVA_ERR_MEMBER);
}

// A restart whose START fails does not leave the group online with that
// resource failed: the group goes offline here in reverse order and online
// on the next eligible node, on through the Nodelist as a giveover goes.
TEST_F(ManagerTest, ARestartWhoseStartFailsMovesTheGroupOn) {
    must({"node", "add", "node3"});
    must({"group", "set", rg_, "-p", "Nodelist=" + host_ + ",node2,node3"});
    start_managers({host_, "node2", "node3"});
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    // The START that ran fine once fails from now on, here and on node2.
    fail_method_on("START", host_);
    fail_method_on("START", "node2");
    std::remove(root_.at("methods.log").c_str());

    ProgramOutput restart = orva({"resource", "restart", "s1"});
    EXPECT_EQ(restart.exit_code, 0) << lines(restart);
    const std::string h = " " + host_ + "\n";
    EXPECT_EQ(method_log(), "MONITOR_STOP s1" + h + "STOP s1" + h + "START s1" + h + "STOP s1" + h +
                                "START s1 node2\nSTOP s1 node2\nSTART s1 node3\n"
                                "MONITOR_START s1 node3\n");
    // The address here is stopped after the failed START, before node2 starts.
    size_t lh_stop = restart.out.find("  STOP lh on " + host_);
    EXPECT_NE(lh_stop, std::string::npos) << restart.out;
    EXPECT_LT(lh_stop, restart.out.find("  START lh on node2")) << restart.out;
    EXPECT_NE(restart.out.find("restart of s1 failed on " + host_ + " (START of s1 failed on " +
                               host_ + ": START refused: the fail flag is set); " + rg_ +
                               " is offline on " + host_ + "; going on to node2"),
              std::string::npos)
        << restart.out;
    EXPECT_EQ(rg_state("node3"), ORVA_RG_ONLINE);
    for (const std::string &node : {host_, std::string("node2")}) {
        EXPECT_EQ(rg_state(node), ORVA_RG_OFFLINE) << node;
        EXPECT_EQ(rs_state("s1", node), ORVA_RS_START_FAILED) << node;
        EXPECT_EQ(rs_state("lh", node), ORVA_RS_OFFLINE) << node;
    }
    EXPECT_NE(state_events().find("failover of " + rg_ + " from " + host_ +
                                  " (restart of s1 failed): online on node2 failed (START of s1 "
                                  "failed on node2: START refused: the fail flag is set); trying "
                                  "node3"),
              std::string::npos)
        << state_events();
}

// The agent's RESTART with no node to take the group: it stays offline and
// its event says why.  A failed STOP on the way leaves the group in error
// and starts it nowhere else.
TEST_F(ManagerTest, ARestartWhoseStartFailsWithNoNodeLeftOrAFailedStop) {
    must({"resource", "create", "s2", "-t", "T.script", "-g", rg_});
    start_manager(host_);
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    fail_method_on("START", host_);
    std::remove(root_.at("methods.log").c_str());
    const std::string h = " " + host_ + "\n";

    ASSERT_EQ(orva_control("RESTART", rg_.c_str(), "s1"), ORVA_OK);
    ASSERT_TRUE(idle());
    EXPECT_EQ(method_log(), "MONITOR_STOP s1" + h + "STOP s1" + h + "START s1" + h + "STOP s1" + h +
                                "MONITOR_STOP s2" + h + "STOP s2" + h);
    EXPECT_EQ(rg_state(host_), ORVA_RG_OFFLINE);
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_START_FAILED);
    EXPECT_EQ(rs_state("s2", host_), ORVA_RS_OFFLINE);
    EXPECT_EQ(rs_state("lh", host_), ORVA_RS_OFFLINE);
    EXPECT_NE(state_events().find("restart of s1 failed on " + host_ + " (START of s1 failed on " +
                                  host_ +
                                  ": START refused: the fail flag is set); no other node "
                                  "can take " +
                                  rg_ + "; " + rg_ + " stays offline"),
              std::string::npos)
        << state_events();

    // Online again; now the STOP of s2 fails as the group leaves.
    mend_method("START");
    std::remove(root_.at(std::string("fail.START.") + host_).c_str());
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    start_manager("node2");
    fail_method_on("START", host_);
    root_.write_file("fail.STOP.s2." + host_, "");
    std::remove(root_.at("methods.log").c_str());
    ProgramOutput restart = orva({"resource", "restart", "s1"});
    EXPECT_EQ(restart.exit_code, 4) << lines(restart);
    EXPECT_NE(restart.err.find("STOP of s2 failed on " + host_), std::string::npos)
        << lines(restart);
    EXPECT_EQ(rg_state(host_), ORVA_RG_ERROR_STOP_FAILED);
    EXPECT_EQ(rs_state("s2", host_), ORVA_RS_STOP_FAILED);
    EXPECT_EQ(rg_state("node2"), ORVA_RG_OFFLINE);
    EXPECT_EQ(method_log().find("node2"), std::string::npos) << method_log();
}

// A giveover whose online fails on the next node goes on through the
// Nodelist, in order, one node at a time: past nodes without a manager,
// never back to the node it left; with none left the group stays offline
// and the events say why on each node.
TEST_F(ManagerTest, AGiveoverTriesTheNextNodesUntilOneTakesTheGroup) {
    must({"node", "add", "node3"});
    must({"node", "add", "node4"});
    must({"group", "set", rg_, "-p", "Nodelist=" + host_ + ",node2,node4,node3"});
    start_managers({host_, "node2", "node3"});
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    fail_method_on("START", "node2");
    std::remove(root_.at("methods.log").c_str());

    ASSERT_EQ(giveover_from(host_), ORVA_OK);
    ASSERT_TRUE(idle());
    EXPECT_EQ(method_log(), "MONITOR_STOP s1 " + host_ + "\nSTOP s1 " + host_ +
                                "\nSTART s1 node2\nSTOP s1 node2\nSTART s1 node3\n"
                                "MONITOR_START s1 node3\n");
    EXPECT_EQ(rg_state("node3"), ORVA_RG_ONLINE);
    for (const std::string &node : {host_, std::string("node2"), std::string("node4")}) {
        EXPECT_EQ(rg_state(node), ORVA_RG_OFFLINE) << node;
    }
    EXPECT_EQ(rs_state("s1", "node2"), ORVA_RS_START_FAILED);
    EXPECT_NE(state_events().find("giveover of " + rg_ + " from " + host_ +
                                  ": online on node2 failed (START of s1 failed on node2: START "
                                  "refused: the fail flag is set); trying node3"),
              std::string::npos)
        << state_events();

    // From node3 the order is the host, node2, node4 (no manager): every
    // online fails, node3 is not tried again, the group stays offline.
    fail_method_on("START", host_);
    std::remove(root_.at("methods.log").c_str());
    ASSERT_EQ(giveover_from("node3"), ORVA_OK);
    ASSERT_TRUE(idle());
    EXPECT_EQ(method_log(), "MONITOR_STOP s1 node3\nSTOP s1 node3\nSTART s1 " + host_ +
                                "\nSTOP s1 " + host_ + "\nSTART s1 node2\nSTOP s1 node2\n");
    for (const std::string &node : {host_, std::string("node2"), std::string("node3")}) {
        EXPECT_EQ(rg_state(node), ORVA_RG_OFFLINE) << node;
    }
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_START_FAILED);
    EXPECT_EQ(rs_state("s1", "node3"), ORVA_RS_OFFLINE);
    EXPECT_NE(state_events().find("giveover of " + rg_ + " from node3 found no node to take it (" +
                                  host_ + ": START of s1 failed on " + host_ +
                                  ": START refused: the fail flag is set; node2: START of s1 "
                                  "failed on node2: START refused: the fail flag is set); " +
                                  rg_ + " stays offline"),
              std::string::npos)
        << state_events();
}

// A giveover stops where a STOP failed: the group is in error there and
// starts nowhere else.  A switch names its node: when the online fails
// there, the command says so and the group is not moved on.
TEST_F(ManagerTest, AFailedStopEndsAGiveoverAndASwitchIsNotCarriedOn) {
    must({"node", "add", "node3"});
    must({"group", "set", rg_, "-p", "Nodelist=" + host_ + ",node2,node3"});
    start_managers({host_, "node2", "node3"});
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    fail_method_on("START", "node2");
    std::remove(root_.at("methods.log").c_str());

    ProgramOutput sw = orva({"group", "switch", rg_, "node2"});
    EXPECT_EQ(sw.exit_code, 4) << lines(sw);
    EXPECT_NE(sw.err.find("switch of " + rg_ +
                          " to node2 failed: START of s1 failed on node2: "
                          "START refused: the fail flag is set; " +
                          rg_ + " is offline"),
              std::string::npos)
        << lines(sw);
    EXPECT_EQ(method_log().find("node3"), std::string::npos) << method_log();
    for (const std::string &node : {host_, std::string("node2"), std::string("node3")}) {
        EXPECT_EQ(rg_state(node), ORVA_RG_OFFLINE) << node;
    }

    ASSERT_EQ(orva({"group", "online", rg_, host_}).exit_code, 0);
    fail_method_on("STOP", "node2");
    std::remove(root_.at("methods.log").c_str());
    ASSERT_EQ(giveover_from(host_), ORVA_OK);
    ASSERT_TRUE(idle());
    EXPECT_EQ(method_log(), "MONITOR_STOP s1 " + host_ + "\nSTOP s1 " + host_ +
                                "\nSTART s1 node2\nSTOP s1 node2\n");
    EXPECT_EQ(rg_state("node2"), ORVA_RG_ERROR_STOP_FAILED);
    EXPECT_EQ(rs_state("s1", "node2"), ORVA_RS_STOP_FAILED);
    EXPECT_EQ(rg_state("node3"), ORVA_RG_OFFLINE);
    EXPECT_NE(state_events().find("giveover of " + rg_ + " from " + host_ + " stopped on node2"),
              std::string::npos)
        << state_events();
}

// What runs in another group and needs one of the group's resources holds
// a switch and the agent's giveover as it holds an offline: refused with
// the dependent named, nothing changed.  The failover after a restart
// whose START failed is not held: the group comes online where it can,
// and the events name what was left without it.
TEST_F(ManagerTest, AnotherGroupsRunningDependentHoldsASwitchAndAGiveover) {
    const std::string other = dependent_group("Resource_dependencies");
    start_manager(host_);
    start_manager("node2");
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    ASSERT_EQ(orva({"group", "online", other}).exit_code, 0);
    const std::string log_before = method_log();
    const std::string store_before = dump(db());
    const std::string held = "s3 (Resource_dependencies, online on " + host_ + ") depends on s1";

    ProgramOutput sw = orva({"group", "switch", rg_, "node2"});
    EXPECT_EQ(sw.exit_code, 4) << lines(sw);
    EXPECT_NE(sw.err.find("group " + rg_ + " cannot be switched to node2: " + held),
              std::string::npos)
        << lines(sw);

    EXPECT_EQ(giveover_from(host_), ORVA_ERR_ACCESS);
    EXPECT_NE(state_events().find("group " + rg_ + " cannot be given over: " + held),
              std::string::npos)
        << state_events();
    ASSERT_TRUE(idle());
    EXPECT_EQ(dump(db()), store_before);
    EXPECT_EQ(method_log(), log_before) << "nothing was stopped";

    // The failover after a failed restart goes on all the same.
    fail_method_on("START", host_);
    ProgramOutput restart = orva({"resource", "restart", "s1"});
    EXPECT_EQ(restart.exit_code, 0) << lines(restart);
    EXPECT_EQ(rg_state("node2"), ORVA_RG_ONLINE);
    EXPECT_EQ(rg_state(host_), ORVA_RG_OFFLINE);
    EXPECT_NE(state_events().find(
                  rg_ + " is offline there; trying node2; without it until then: " + held),
              std::string::npos)
        << state_events();
    std::remove(root_.at("fail.START." + host_).c_str());

    // The dependent offline: nothing holds the group any more.
    ASSERT_EQ(orva({"group", "offline", other}).exit_code, 0);
    ProgramOutput back = orva({"group", "switch", rg_, host_});
    EXPECT_EQ(back.exit_code, 0) << lines(back);
    EXPECT_EQ(rg_state(host_), ORVA_RG_ONLINE);
    EXPECT_EQ(rg_state("node2"), ORVA_RG_OFFLINE);
}

// A switch or giveover queued behind a held method is checked again before
// anything stops: the dependent that came online meanwhile holds it.
TEST_F(ManagerTest, AMoveChecksItsDependentsAgainBeforeItStopsAnything) {
    const std::string other = dependent_group("Resource_dependencies_restart");
    start_manager(host_);
    start_manager("node2");
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    const std::string held =
        "s3 (Resource_dependencies_restart, online on " + host_ + ") depends on s1";
    struct Case {
        const char *kind;
        std::string refusal;
    };
    for (const Case &c : {Case{"switch", "group " + rg_ + " cannot be switched to node2: " + held},
                          Case{"giveover", "group " + rg_ + " cannot be given over: " + held}}) {
        SCOPED_TRACE(c.kind);
        std::remove(root_.at("methods.log").c_str());
        // The dependent's START is held while the move is queued behind it.
        root_.write_file("hold.START", "");
        ASSERT_EQ(orva({"group", "online", other, "--no-wait"}).exit_code, 0);
        ASSERT_TRUE(vela_test::eventually(
            [&] { return method_log().find("START s3") != std::string::npos; }));
        if (std::string(c.kind) == "switch") {
            ProgramOutput queued = orva({"group", "switch", rg_, "node2", "--no-wait"});
            ASSERT_EQ(queued.exit_code, 0) << lines(queued);
        } else {
            ASSERT_EQ(giveover_from(host_), ORVA_OK);
        }
        std::remove(root_.at("hold.START").c_str());
        ASSERT_TRUE(idle());
        EXPECT_EQ(rs_state("s3", host_), ORVA_RS_ONLINE);
        EXPECT_NE(
            query_text("SELECT message FROM requests ORDER BY id DESC LIMIT 1").find(c.refusal),
            std::string::npos);
        EXPECT_EQ(rg_state(host_), ORVA_RG_ONLINE);
        EXPECT_EQ(rg_state("node2"), ORVA_RG_OFFLINE);
        EXPECT_EQ(method_log().find("STOP"), std::string::npos) << method_log();
        ASSERT_EQ(orva({"group", "offline", other}).exit_code, 0);
    }
    // The agent's giveover says why in the group's events.
    EXPECT_NE(state_events().find("group " + rg_ + " cannot be given over: " + held),
              std::string::npos)
        << state_events();
}

}  // namespace
