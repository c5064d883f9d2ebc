// The resource group manager on one node: online and offline in order,
// failed starts and stops, validation, the switches and what holds them,
// bad input.
#include <syslog.h>

#include "orvad_test_fixture.h"

namespace {

using orvad_test::ApacheManagerTest;
using orvad_test::dump;
using orvad_test::lines;
using orvad_test::ManagerTest;
using orvad_test::orva;
using vela_test::ProgramOutput;

// Runs managers, drives them with the orva command and compares what each step leaves behind: exit
// code and output, the states in the store, the log written by the test resources' methods and,
// for refusals, a dump of the store. Most cases use one group in which s1 runs on top of the
// address lh, and a second manager for node2 where a group has to move. Methods are made to fail
// with fail_method and put right with mend_method. The method log grows through a test, so an
// expected text repeats everything since its start.
TEST_F(ManagerTest, OnlineAndOfflineRunTheMethodsInDependencyOrder) {
    start_manager(host_);
    ProgramOutput on = orva({"group", "online", rg_});
    ASSERT_EQ(on.exit_code, 0) << lines(on);
    // One progress line per method: the address first, then what uses it.
    std::istringstream progress(on.out);
    // Each line is cut at its first colon, which drops the run time and the result and leaves the
    // method, the resource and the node to compare.
    std::vector<std::string> got;
    for (std::string line; std::getline(progress, line);)
        got.push_back(line.substr(0, line.find(':')));
    EXPECT_EQ(
        got, (std::vector<std::string>{"  START lh on " + host_, "  MONITOR_START lh on " + host_,
                                       "  START s1 on " + host_, "  MONITOR_START s1 on " + host_}))
        << on.out;
    EXPECT_NE(on.out.find(" ms, ok"), std::string::npos);
    EXPECT_EQ(rg_state(host_), ORVA_RG_ONLINE);
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_ONLINE);
    EXPECT_EQ(rs_state("lh", host_), ORVA_RS_ONLINE);
    // Only s1 shows up here: the methods of lh do not write to this log, so its steps are checked
    // through the progress output.
    EXPECT_EQ(method_log(), "START s1 " + host_ + "\nMONITOR_START s1 " + host_ + "\n");

    // Bringing an online group online is a success that runs no method, hence exit code 0 with no
    // progress lines.
    ProgramOutput again = orva({"group", "online", rg_});
    EXPECT_EQ(again.exit_code, 0) << lines(again);
    EXPECT_EQ(again.out, "") << "an online group is not started twice";

    ProgramOutput off = orva({"group", "offline", rg_});
    ASSERT_EQ(off.exit_code, 0) << lines(off);
    EXPECT_EQ(method_log(), "START s1 " + host_ + "\nMONITOR_START s1 " + host_ +
                                "\nMONITOR_STOP s1 " + host_ + "\nSTOP s1 " + host_ + "\n");
    // The stopping of s1 begins before that of lh, the reverse of the order in which they started.
    EXPECT_LT(off.out.find("STOP s1"), off.out.find("MONITOR_STOP lh")) << off.out;
    EXPECT_EQ(rg_state(host_), ORVA_RG_OFFLINE);
    EXPECT_EQ(rs_state("lh", host_), ORVA_RS_OFFLINE);
}

TEST_F(ManagerTest, AFailedStartTakesBackWhatStartedAndTheGroupStaysOffline) {
    start_manager(host_);
    // From here on START of the test type refuses with the text that the checks below look for,
    // until mend_method is called.
    fail_method("START");
    ProgramOutput on = orva({"group", "online", rg_});
    // Code 4 is what the command returns when the request was valid but could not be carried out.
    EXPECT_EQ(on.exit_code, 4) << lines(on);
    EXPECT_NE(
        on.err.find("START of s1 failed on " + host_ + ": START refused: the fail flag is set"),
        std::string::npos)
        << lines(on);
    EXPECT_NE(on.out.find("  START s1 on " + host_), std::string::npos) << on.out;
    EXPECT_NE(on.out.find("failed (1): START refused"), std::string::npos) << on.out;
    // Its STOP cleans up what half started; the address is taken back.
    EXPECT_EQ(method_log(), "START s1 " + host_ + "\nSTOP s1 " + host_ + "\n");
    EXPECT_NE(on.out.find("  STOP lh on " + host_), std::string::npos) << on.out;
    EXPECT_EQ(rg_state(host_), ORVA_RG_OFFLINE);
    // The failure stays visible on s1 although its STOP ran, while lh, which had started properly,
    // goes back to plain offline.
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_START_FAILED);
    EXPECT_EQ(rs_state("lh", host_), ORVA_RS_OFFLINE);

    // An address that is not on this machine fails the network method.
    mend_method("START");
    // The address is from a range reserved for documentation, so the test machine should not have
    // it. The running manager accepts the change, and the fault shows only when the group is
    // brought online.
    must({"resource", "set", "lh", "-p", "HostnameList=192.0.2.77"});
    ProgramOutput lh = orva({"group", "online", rg_});
    EXPECT_EQ(lh.exit_code, 4) << lines(lh);
    EXPECT_NE(lh.err.find("192.0.2.77 is not configured on this machine"), std::string::npos)
        << lines(lh);
    EXPECT_EQ(rg_state(host_), ORVA_RG_OFFLINE);
}

TEST_F(ManagerTest, AFailedStopLeavesTheGroupInErrorAndStartedNowhereElse) {
    start_manager(host_);
    start_manager("node2");
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    // Set only after the group is online, so the switch is the first operation to meet the failing
    // STOP.
    fail_method("STOP");
    ProgramOutput sw = orva({"group", "switch", rg_, "node2"});
    EXPECT_EQ(sw.exit_code, 4) << lines(sw);
    EXPECT_NE(sw.err.find("STOP of s1 failed on " + host_), std::string::npos) << lines(sw);
    EXPECT_NE(sw.err.find("orva resource clear s1"), std::string::npos) << lines(sw);
    // The group is in error on the node it could not leave, and node2 stays offline: starting it
    // there as well could have s1 running twice.
    EXPECT_EQ(rg_state(host_), ORVA_RG_ERROR_STOP_FAILED);
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_STOP_FAILED);
    EXPECT_EQ(rg_state("node2"), ORVA_RG_OFFLINE);

    // Nothing moves the group until the administrator clears the resource.
    for (const std::vector<std::string> &cmd :
         {std::vector<std::string>{"group", "online", rg_, "node2"},
          std::vector<std::string>{"group", "switch", rg_, "node2"}}) {
        ProgramOutput p = orva(cmd);
        // Both commands are refused with code 4, and the message names the node that holds the
        // group in error rather than the target.
        EXPECT_EQ(p.exit_code, 4) << lines(p);
        EXPECT_NE(p.err.find("is in error on " + host_), std::string::npos) << lines(p);
    }
    // The library call is held to the same rule as the commands: a giveover asked for on behalf of
    // s1 is refused too.
    EXPECT_EQ(orva_control("GIVEOVER", rg_.c_str(), "s1"), ORVA_ERR_ACCESS);
    // No method ran on node2 at any point so far, neither for the failed switch nor for the
    // refused commands.
    EXPECT_EQ(method_log().find("node2"), std::string::npos) << method_log();

    mend_method("STOP");
    // STOP is mended first, because clearing only resets the failed state and the later switch has
    // to stop the group for real.
    ProgramOutput clear = orva({"resource", "clear", "s1"});
    EXPECT_EQ(clear.exit_code, 0) << lines(clear);
    EXPECT_NE(clear.out.find("stop-failed cleared"), std::string::npos) << clear.out;
    // The address still runs here, so the group is online until stopped.
    EXPECT_EQ(rg_state(host_), ORVA_RG_ONLINE);
    // With the error cleared the same switch that failed above goes through, which shows that
    // nothing else was left holding the group.
    ProgramOutput moved = orva({"group", "switch", rg_, "node2"});
    EXPECT_EQ(moved.exit_code, 0) << lines(moved);
    EXPECT_EQ(rg_state(host_), ORVA_RG_OFFLINE);
    EXPECT_EQ(rg_state("node2"), ORVA_RG_ONLINE);
    EXPECT_NE(method_log().find("START s1 node2\n"), std::string::npos) << method_log();
}

TEST_F(ManagerTest, ValidationRefusesABadChangeAndChangesNothing) {
    // Without a manager the store takes what it is given.
    ProgramOutput unchecked = orva({"resource", "set", "s1", "-p", "Level=bad"});
    // The bad value is stored because no manager is running to validate it. The next line puts a
    // good value back, so that the later dump starts from a valid resource.
    EXPECT_EQ(unchecked.exit_code, 0) << lines(unchecked);
    must({"resource", "set", "s1", "-p", "Level=ok"});

    start_manager(host_);
    // One snapshot serves the three refusals that follow: a bad set, a create with a bad property
    // and a host name that cannot be resolved.
    std::string before = dump(db());
    ProgramOutput set = orva({"resource", "set", "s1", "-p", "Level=bad"});
    EXPECT_EQ(set.exit_code, 2) << lines(set);
    EXPECT_NE(set.err.find("Level bad is not allowed"), std::string::npos) << lines(set);
    ProgramOutput create =
        orva({"resource", "create", "s2", "-t", "T.script", "-g", rg_, "-p", "Level=bad"});
    EXPECT_EQ(create.exit_code, 2) << lines(create);
    EXPECT_NE(create.err.find("Level bad is not allowed"), std::string::npos) << lines(create);
    // The .invalid domain is reserved and never resolves, so the outcome does not depend on the
    // name service of the test machine.
    ProgramOutput lh = orva({"resource", "set", "lh", "-p", "HostnameList=no-such-host.invalid"});
    EXPECT_EQ(lh.exit_code, 2) << lines(lh);
    EXPECT_NE(lh.err.find("no-such-host.invalid does not resolve"), std::string::npos) << lines(lh);
    // The refused create must not leave a half-made s2 behind any more than the refused sets may
    // change s1 or lh.
    EXPECT_EQ(dump(db()), before);

    // A good change of a resource that is online runs its UPDATE there.
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    // Unlike the refused changes, this one reaches the manager as an update, and its progress line
    // comes back through the command.
    ProgramOutput good = orva({"resource", "set", "s1", "-p", "Level=fine"});
    EXPECT_EQ(good.exit_code, 0) << lines(good);
    EXPECT_NE(good.out.find("  UPDATE s1 on " + host_), std::string::npos) << good.out;
    EXPECT_NE(method_log().find("UPDATE s1 " + host_), std::string::npos);
    // So does a change of its group (the address updates too).
    ProgramOutput group = orva({"group", "set", rg_, "-p", "Pingpong_interval=600"});
    EXPECT_EQ(group.exit_code, 0) << lines(group);
    // Both resources are told, although the property belongs to the group and neither of them was
    // changed.
    EXPECT_NE(group.out.find("  UPDATE lh on " + host_), std::string::npos) << group.out;
    EXPECT_NE(group.out.find("  UPDATE s1 on " + host_), std::string::npos) << group.out;
}

TEST_F(ManagerTest, EnableDisableAndMonitorSwitches) {
    // Offline group: only the switch changes.
    ProgramOutput off = orva({"resource", "disable", "s1"});
    // Works with no manager running, since the group is offline and there is no method to run.
    EXPECT_EQ(off.exit_code, 0) << lines(off);
    start_manager(host_);
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    // The group goes online without the disabled s1: its state stays offline and its method log
    // empty, while lh runs alone.
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_OFFLINE);
    EXPECT_EQ(method_log(), "");
    // The group is already online here, so enabling starts s1 at once instead of only setting the
    // switch.
    ProgramOutput on = orva({"resource", "enable", "s1"});
    EXPECT_EQ(on.exit_code, 0) << lines(on);
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_ONLINE);
    ProgramOutput un = orva({"resource", "unmonitor", "s1"});
    EXPECT_EQ(un.exit_code, 0) << lines(un);
    ProgramOutput mon = orva({"resource", "monitor", "s1"});
    EXPECT_EQ(mon.exit_code, 0) << lines(mon);
    // A resource that is online cannot be deleted. The refusal runs no method, so it adds nothing
    // to the log compared below.
    ProgramOutput del = orva({"resource", "delete", "s1"});
    EXPECT_EQ(del.exit_code, 2) << lines(del);
    EXPECT_NE(del.err.find("is online on " + host_), std::string::npos) << lines(del);
    ProgramOutput dis = orva({"resource", "disable", "s1"});
    EXPECT_EQ(dis.exit_code, 0) << lines(dis);
    // Read in pairs: enable gives START and MONITOR_START, unmonitor and monitor give one method
    // each, and disable gives MONITOR_STOP and STOP.
    EXPECT_EQ(method_log(), "START s1 " + host_ + "\nMONITOR_START s1 " + host_ +
                                "\nMONITOR_STOP s1 " + host_ + "\nMONITOR_START s1 " + host_ +
                                "\nMONITOR_STOP s1 " + host_ + "\nSTOP s1 " + host_ + "\n");
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_OFFLINE);
    // With --no-wait the command returns once the request is queued, so its exit code says nothing
    // about the START.
    ProgramOutput q = orva({"resource", "enable", "s1", "--no-wait"});
    EXPECT_EQ(q.exit_code, 0) << lines(q);
    EXPECT_NE(q.out.find("queued for the manager of " + host_), std::string::npos) << q.out;
    // The state may be read only when the queue has been worked off; before that s1 could still be
    // starting.
    ASSERT_TRUE(idle());
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_ONLINE);

    // An enable whose START fails leaves the group online without it: the
    // resource stays disabled.
    ASSERT_EQ(orva({"resource", "disable", "s1"}).exit_code, 0);
    // s1 has just been disabled, so the enable below really has to run START and meets the
    // failure.
    fail_method("START");
    ProgramOutput failed = orva({"resource", "enable", "s1"});
    EXPECT_EQ(failed.exit_code, 4) << lines(failed);
    EXPECT_NE(failed.err.find("START of s1 failed on " + host_), std::string::npos)
        << lines(failed);
    EXPECT_NE(failed.err.find("s1 stays disabled"), std::string::npos) << lines(failed);
    // A failed enable differs from a failed online: the group keeps running without s1 instead of
    // being taken back.
    EXPECT_EQ(rg_state(host_), ORVA_RG_ONLINE);
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_START_FAILED);
    // Read straight from the store, because the manager turns the switch on before START and has
    // to turn it off again when START fails.
    EXPECT_EQ(query_text("SELECT value FROM resource_props WHERE resource = 's1' AND scope = 0 AND"
                         " name = 'On_off_switch'"),
              "0");
}

// What runs on a resource keeps it: a disable is refused while an enabled
// resource that depends on it strongly is online, and allowed once that
// dependent is disabled or offline; a weak dependency never holds it.
TEST_F(ManagerTest, DisableIsRefusedWhileAnOnlineDependentNeedsTheResource) {
    // s2 needs s1 strongly, while s3 below depends on it only weakly, so the refusal must name the
    // first and not the second.
    must({"resource", "create", "s2", "-t", "T.script", "-g", rg_, "-p",
          "Resource_dependencies=s1"});
    must({"resource", "create", "s3", "-t", "T.script", "-g", rg_, "-p",
          "Resource_dependencies_weak=s1"});
    start_manager(host_);
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    // Both snapshots are taken with everything online, so any stop or write caused by a refused
    // disable would show against them.
    const std::string log_before = method_log();
    const std::string store_before = dump(db());

    ProgramOutput s1 = orva({"resource", "disable", "s1"});
    EXPECT_EQ(s1.exit_code, 4) << lines(s1);
    EXPECT_NE(s1.err.find("resource s1 cannot be disabled: s2 (Resource_dependencies, online on " +
                          host_ + ") depends on it"),
              std::string::npos)
        << lines(s1);
    EXPECT_EQ(s1.err.find("s3"), std::string::npos) << "a weak dependent holds nothing\n"
                                                    << lines(s1);
    ProgramOutput lh = orva({"resource", "disable", "lh"});
    EXPECT_EQ(lh.exit_code, 4) << lines(lh);
    // The address is held by s1 through Network_resources_used, a property this test never sets
    // itself.
    EXPECT_NE(lh.err.find("s1 (Network_resources_used, online on " + host_ + ")"),
              std::string::npos)
        << lines(lh);
    EXPECT_EQ(dump(db()), store_before);
    EXPECT_EQ(method_log(), log_before) << "nothing was stopped";
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_ONLINE);

    // The dependent disabled: the resource may go.
    ProgramOutput s2 = orva({"resource", "disable", "s2"});
    ASSERT_EQ(s2.exit_code, 0) << lines(s2);
    ProgramOutput again = orva({"resource", "disable", "s1"});
    EXPECT_EQ(again.exit_code, 0) << lines(again);
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_OFFLINE);
    // The weak dependent keeps running after s1 has gone.
    EXPECT_EQ(rs_state("s3", host_), ORVA_RS_ONLINE);

    // The dependent enabled but offline with its group: the switch alone changes.
    ASSERT_EQ(orva({"group", "offline", rg_}).exit_code, 0);
    // With the group offline, enabling s1 and s2 sets their switches and starts nothing.
    ASSERT_EQ(orva({"resource", "enable", "s1"}).exit_code, 0);
    ASSERT_EQ(orva({"resource", "enable", "s2"}).exit_code, 0);
    ProgramOutput offline = orva({"resource", "disable", "s1"});
    // s2 is enabled again but not online, and only a dependent that is both holds the resource, so
    // this disable is accepted.
    EXPECT_EQ(offline.exit_code, 0) << lines(offline);
    EXPECT_NE(offline.out.find("is offline: no method to run"), std::string::npos) << offline.out;
}

// A dependency names its resource as the store does, without regard to case.
TEST_F(ManagerTest, ADependencyNamedInAnotherCaseHoldsTheResource) {
    // The resource is called s1; the dependency writes it as S1 and must still be matched to it.
    must({"resource", "create", "s2", "-t", "T.script", "-g", rg_, "-p",
          "Resource_dependencies=S1"});
    start_manager(host_);
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    ProgramOutput s1 = orva({"resource", "disable", "s1"});
    EXPECT_EQ(s1.exit_code, 4) << lines(s1);
    EXPECT_NE(s1.err.find("s2 (Resource_dependencies, online on " + host_ + ") depends on it"),
              std::string::npos)
        << lines(s1);
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_ONLINE);
}

// A group is not taken offline under a resource of another group that
// runs and needs one of its resources; the manager looks again before it
// stops anything, since the dependent may have come online meanwhile.
TEST_F(ManagerTest, GroupOfflineIsRefusedWhileAnotherGroupsDependentRuns) {
    // The helper sets up a second group whose resource s3 depends on s1 through the property named
    // here.
    const std::string other = dependent_group("Resource_dependencies_restart");
    start_manager(host_);
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    // The dependent's START is held while the offline is queued behind it.
    root_.write_file("hold.START", "");
    // Has to return without waiting, because the START it causes is held until the file is
    // removed.
    ASSERT_EQ(orva({"group", "online", other, "--no-wait"}).exit_code, 0);
    ASSERT_TRUE(
        vela_test::eventually([&] { return method_log().find("START s3") != std::string::npos; }));
    // s3 is starting but not yet online, so the command itself finds no reason to refuse and
    // queues the offline.
    ProgramOutput queued = orva({"group", "offline", rg_, "--no-wait"});
    ASSERT_EQ(queued.exit_code, 0) << lines(queued);
    // Lets the held START finish. The manager works its queue in order, so s3 is online by the
    // time it takes up the offline and looks again.
    std::remove(root_.at("hold.START").c_str());
    ASSERT_TRUE(idle());
    const std::string refusal = "group " + rg_ +
                                " cannot be taken offline: s3 "
                                "(Resource_dependencies_restart, online on " +
                                host_ + ") depends on s1";
    // The command returned before the request was worked, so the refusal can only be read from the
    // request's row; the newest id is the offline.
    EXPECT_NE(query_text("SELECT message FROM requests ORDER BY id DESC LIMIT 1").find(refusal),
              std::string::npos);
    EXPECT_EQ(rg_state(host_), ORVA_RG_ONLINE);
    // The second look comes before the first STOP, so the refused offline has not touched s1 or
    // lh.
    EXPECT_EQ(method_log().find("STOP"), std::string::npos) << method_log();

    // The command itself refuses while the dependent runs, and changes nothing.
    const std::string before = dump(db());
    ProgramOutput off = orva({"group", "offline", rg_});
    // This time s3 is online when the command looks, so the same text arrives on its error output.
    EXPECT_EQ(off.exit_code, 4) << lines(off);
    EXPECT_NE(off.err.find(refusal), std::string::npos) << lines(off);
    EXPECT_EQ(dump(db()), before);
    EXPECT_EQ(method_log().find("STOP"), std::string::npos) << method_log();

    // The dependent's group offline: the group may go.
    ASSERT_EQ(orva({"group", "offline", other}).exit_code, 0);
    // The same command succeeds once the dependent's group is down, so the refusal left nothing
    // that blocks the group.
    ProgramOutput now = orva({"group", "offline", rg_});
    EXPECT_EQ(now.exit_code, 0) << lines(now);
    EXPECT_EQ(rg_state(host_), ORVA_RG_OFFLINE);
}

TEST_F(ManagerTest, BadInputIsRefusedWithItsCodeAndChangesNothing) {
    // One command line with the exit code it must give and a piece of text its error output must
    // contain.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    // The codes fall into groups: 1 for a malformed command line, 2 for a name or node that cannot
    // be used, 4 for a state that forbids the operation and 5 for a node without a running
    // manager.
    std::vector<Case> before_manager{
        {{"group", "online", rg_}, 5, "orva manager start " + host_},
        {{"group", "online", "nosuch"}, 2, "no resource group named \"nosuch\""},
        {{"group", "online", rg_, "node9"}, 2, "no node named \"node9\""},
        {{"group", "online", rg_, "node3"}, 2, "node3 is not a cluster member"},
        {{"group", "online"}, 1, "missing arguments"},
        {{"group", "offline", rg_, "extra"}, 1, "unexpected argument"},
        {{"group", "switch", rg_}, 1, "missing arguments"},
        {{"group", "switch", rg_, "node2"}, 5, "orva manager start node2"},
        {{"resource", "restart", "nosuch"}, 2, "no resource named \"nosuch\""},
        {{"resource", "restart", "s1"}, 4, "is not online on any node"},
        {{"resource", "clear", "nosuch"}, 2, "no resource named"},
        {{"resource", "enable", "s1", "--now"}, 1, "unknown option --now"},
        {{"manager", "start", "nosuch"}, 2, "no node named"},
        {{"manager", "start", "--no-wait"}, 1, "does not belong"},
        {{"manager", "stop", "a", "b"}, 1, "unexpected argument"},
    };
    must({"node", "add", "node3", "--member", "no"});
    // node3 is listed for the group but is no cluster member, so it is refused for its membership
    // and not for being absent from the list.
    must({"group", "set", rg_, "-p", "Nodelist=" + host_ + ",node2,node3"});
    std::string before = dump(db());
    for (const Case &c : before_manager) {
        ProgramOutput p = orva(c.args);
        EXPECT_EQ(p.exit_code, c.code) << testing::PrintToString(c.args) << "\n" << lines(p);
        EXPECT_NE(p.err.find(c.message), std::string::npos)
            << testing::PrintToString(c.args) << "\n"
            << lines(p);
    }
    start_manager(host_);
    for (const Case &c : std::vector<Case>{
             {{"group", "switch", rg_, "node3"}, 2, "node3 is not a cluster member"},
             {{"group", "online", rg_, "node4"}, 2, "no node named"},
         }) {
        ProgramOutput p = orva(c.args);
        EXPECT_EQ(p.exit_code, c.code) << testing::PrintToString(c.args) << "\n" << lines(p);
        EXPECT_NE(p.err.find(c.message), std::string::npos) << lines(p);
    }
    // The snapshot dates from before the manager was started, so this also requires the start
    // itself to leave the dump as it was.
    EXPECT_EQ(dump(db()), before);

    // The daemon's own command line.
    ProgramOutput twice = vela_test::run_program_output({VELA_TEST_ORVAD, "-f"});
    // The manager started above is still running, and a second one for the same node must refuse
    // to work beside it.
    EXPECT_EQ(twice.exit_code, 2) << lines(twice);
    EXPECT_NE(twice.err.find("a manager runs for node " + host_ + " already"), std::string::npos);
    ProgramOutput unknown = vela_test::run_program_output({VELA_TEST_ORVAD, "-n", "nosuch", "-f"});
    EXPECT_EQ(unknown.exit_code, 2) << lines(unknown);
    ProgramOutput wrong = vela_test::run_program_output({VELA_TEST_ORVAD, "-x"});
    // An unknown option ends with 1 and the usage text, whereas a usable command line that names
    // an unknown node ends with 2.
    EXPECT_EQ(wrong.exit_code, 1) << lines(wrong);
    EXPECT_NE(wrong.err.find("usage: orvad"), std::string::npos);
}

// A deferred write that the store refuses every time (each method event
// here, through a trigger, as a bad row or a drifted schema would): the
// manager gives it up, at LOG_ERR, and every other write goes through.
TEST_F(ManagerTest, AWriteTheStoreAlwaysRefusesIsGivenUpAndHoldsBackNothing) {
    sqlite3 *h = nullptr;
    // The trigger goes in through a connection of the test's own before the manager starts, so the
    // very first method event already meets it. State events have another kind and pass.
    ASSERT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(h,
                           "CREATE TRIGGER refuse_method_events BEFORE INSERT ON events WHEN"
                           " NEW.kind = 'method' BEGIN SELECT RAISE(ABORT, 'a row it refuses');"
                           " END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(h);
    sqlite3_close(h);
    start_manager(host_);
    ProgramOutput on = orva({"group", "online", rg_});
    // The methods themselves ran well, so losing their events must not turn the online into a
    // failure.
    ASSERT_EQ(on.exit_code, 0) << lines(on);
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_ONLINE);
    ProgramOutput off = orva({"group", "offline", rg_});
    ASSERT_EQ(off.exit_code, 0) << lines(off);
    EXPECT_EQ(rg_state(host_), ORVA_RG_OFFLINE);
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_OFFLINE);
    EXPECT_EQ(method_log(), "START s1 " + host_ + "\nMONITOR_START s1 " + host_ +
                                "\nMONITOR_STOP s1 " + host_ + "\nSTOP s1 " + host_ + "\n");
    // The runs' records went, the state events are there.
    EXPECT_EQ(recorded_runs(), 0);
    EXPECT_EQ(method_events(), "");
    const std::string states = state_events();
    // State events are still written while every method event is refused, so one bad write does
    // not block those queued with it.
    EXPECT_NE(states.find("s1 online"), std::string::npos) << states;
    EXPECT_NE(states.find("s1 offline"), std::string::npos) << states;
    const std::string given_up = "cannot write the event of START of s1 in " + rg_;
    const std::string log = vela_test::read_file(root_.at("var/cluster/orvad/" + host_ + ".log"));
    EXPECT_NE(log.find(given_up), std::string::npos) << log;
    EXPECT_NE(log.find("a row it refuses; given up"), std::string::npos) << log;
    // Syslog is checked only where the machine offers it; the manager's own log file is checked in
    // any case.
    if (vela_test::syslog_available()) {
        auto records = vela_test::syslog_records_containing(given_up);
        // Exactly one record for this START: the write is reported when it is given up, not at
        // each attempt.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].severity, LOG_ERR);
    }
}

TEST_F(ApacheManagerTest, TheServerMovesBetweenTwoManagers) {
    // Both managers must be up before the switch, since each node's manager works only the
    // requests queued for its own node.
    start_manager(host_);
    start_manager("node2");
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    // Shows that the server answers before the move, so that the same check after the switch means
    // something.
    ASSERT_TRUE(answers());
    ProgramOutput sw = orva({"group", "switch", rg_, "node2"});
    ASSERT_EQ(sw.exit_code, 0) << lines(sw);
    EXPECT_NE(sw.out.find("  START web on node2"), std::string::npos) << sw.out;
    EXPECT_TRUE(answers());
    // The server answering does not tell which node runs it, so the states of both nodes are
    // checked as well.
    EXPECT_EQ(rs_state("web", "node2"), ORVA_RS_ONLINE);
    EXPECT_EQ(rs_state("web", host_), ORVA_RS_OFFLINE);
    // The process monitor of node2 has the server, the host's has nothing.
    EXPECT_EQ(
        vela_test::run_program({root_.at("usr/cluster/bin/tendctl"), "-q", rg_ + ",web,0.svc"}) >>
            8,
        1);
    // The group now runs on node2, so this offline has to take the server down there; the silence
    // checked afterwards shows that no instance is left answering.
    ProgramOutput off = orva({"group", "offline", rg_});
    EXPECT_EQ(off.exit_code, 0) << lines(off);
    EXPECT_FALSE(answers());
}

}  // namespace
