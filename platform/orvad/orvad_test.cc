// The resource group manager end to end: the real orvad and orva programs,
// the store, limitexec and tendctl; method programs that are small scripts
// (which log each run and fail on demand) and, for the main paths, the
// agent's own methods with a real Apache.
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "apache_fixture.h"
#include "orva.h"
#include "orva_manager.h"
#include "orva_test_util.h"
#include "test_support.h"

namespace {

using apache_test::local_node;
using vela_test::ProgramOutput;

ProgramOutput orva(const std::vector<std::string> &args) {
    std::vector<std::string> argv{VELA_TEST_ORVA};
    argv.insert(argv.end(), args.begin(), args.end());
    return vela_test::run_program_output(argv);
}

std::string lines(const ProgramOutput &p) {
    return "exit " + std::to_string(p.exit_code) + "\nout:\n" + p.out + "err:\n" + p.err;
}

// Every row of the configuration and state tables, as text.
std::string dump(const std::string &path) {
    return orva_test::dump_store(path, {"resources", "resource_props", "resource_nodes", "groups",
                                        "group_props", "group_nodes", "requests", "nodes"});
}

// A store with the host and node2, a group rg_ (named for this run: the
// fault monitor sockets in /tmp are every test's) on both holding a logical
// host name "lh" and a resource "s1" of a scripted type.  The scripts log
// "METHOD RESOURCE NODE" to ROOT/methods.log; METHOD fails with a reason
// while ROOT/fail.METHOD (on one node: ROOT/fail.METHOD.NODE, of one
// resource there: ROOT/fail.METHOD.RESOURCE.NODE) exists; VALIDATE refuses
// Level=bad.
class ManagerTest : public testing::Test {
  protected:
    void SetUp() override {
        root_.install_standins();
        apache_test::make_store();
        host_ = local_node();
        std::string dir = root_.at("script");
        std::string log = root_.at("methods.log");
        // Each run also marks itself in ROOT/running while it lasts; a run
        // that starts while another runs says so in the log.
        const std::string script = R"(#!/bin/sh
res=; while [ $# -gt 0 ]; do case $1 in -R) res=$2; shift;;
  *Level=bad*) echo "Level bad is not allowed" >&2; exit 1;; esac; shift; done
for f in @ROOT@/running/*; do
  [ -e "$f" ] && echo "@M@ $res $ORVA_NODE overlaps ${f##*/}" >> @LOG@
done
echo "@M@ $res $ORVA_NODE" >> @LOG@
mark=@ROOT@/running/@M@.$res.$ORVA_NODE.$$
: > $mark; trap 'rm -f $mark' EXIT; trap 'exit 143' TERM
i=0; while [ -e @ROOT@/hold.@M@ ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
if [ -e @ROOT@/fail.@M@ ] || [ -e @ROOT@/fail.@M@.$ORVA_NODE ] ||
   [ -e @ROOT@/fail.@M@.$res.$ORVA_NODE ]; then
  echo "@M@ refused: the fail flag is set" >&2; exit 1
fi
)";
        std::filesystem::create_directories(root_.at("running"));
        for (const char *m :
             {"START", "STOP", "VALIDATE", "UPDATE", "MONITOR_START", "MONITOR_STOP"}) {
            std::string body = script;
            for (const auto &[key, value] :
                 {std::pair<std::string, std::string>{"@ROOT@", root_.path()},
                  {"@LOG@", log},
                  {"@M@", m}}) {
                for (size_t at; (at = body.find(key)) != std::string::npos;) {
                    body.replace(at, key.size(), value);
                }
            }
            root_.write_file(std::string("script/") + m, body, 0755);
        }
        root_.write_file("types/T.script.json",
                         R"({"name": "T.script", "RT_basedir": ")" + dir + R"(",
  "methods": {"START": "START", "STOP": "STOP", "VALIDATE": "VALIDATE", "UPDATE": "UPDATE",
              "MONITOR_START": "MONITOR_START", "MONITOR_STOP": "MONITOR_STOP"},
  "system_properties": {"Network_resources_used": {"default": []},
                        "Resource_dependencies": {"default": []},
                        "Resource_dependencies_weak": {"default": []},
                        "START_TIMEOUT": {"default": 300}},
  "extension_properties": {"Level": {"type": "string", "default": "ok"}}})");
        must({"type", "register", root_.at("types/T.script.json")});
        must({"group", "create", rg_, "-p", "Nodelist=" + host_ + ",node2"});
        must({"resource", "create", "lh", "-t", "KOVA.LogicalHostname", "-g", rg_, "-p",
              "HostnameList=127.0.0.1"});
        must({"resource", "create", "s1", "-t", "T.script", "-g", rg_, "-p",
              "Network_resources_used=lh"});
        std::remove(log.c_str());
    }

    void TearDown() override {
        // Nothing started here outlives the test, whatever it did.
        for (const char *m : {"START", "STOP"}) {
            std::remove(root_.at(std::string("hold.") + m).c_str());
        }
        for (const std::string &node :
             {host_, std::string("node2"), std::string("node3"), std::string("node4")}) {
            pid_t pid = orva::manager_pid(node);
            if (pid > 1) {
                kill(pid, SIGTERM);
                if (!vela_test::eventually([&] { return orva::manager_pid(node) == 0; }, 30)) {
                    kill(pid, SIGKILL);
                }
            }
        }
        for (const std::string &tend_root : {root_.path(), root_.at("var/cluster/nodes/node2")}) {
            for (const char *suffix : {",0.mon", ",0.svc"}) {
                std::string tag = rg_ + ",web" + suffix;
                std::string cmd = "VELA_PLATFORM_ROOT=" + tend_root + " " +
                                  root_.at("usr/cluster/bin/tendctl") + " -s " + tag +
                                  " -w 10 9 >/dev/null 2>&1";
                if (std::filesystem::exists(tend_root)) (void)!system(cmd.c_str());
            }
        }
        if (!apache_.bin_dir.empty()) apache_.apachectl("stop");
    }

    static void must(const std::vector<std::string> &args) { apache_test::orva_must(args); }

    void start_manager(const std::string &node) {
        ProgramOutput p = orva({"manager", "start", node});
        ASSERT_EQ(p.exit_code, 0) << lines(p);
    }

    std::string method_log() { return vela_test::read_file(root_.at("methods.log")); }
    void fail_method(const char *m) { root_.write_file(std::string("fail.") + m, ""); }
    void fail_method_on(const char *m, const std::string &node) {
        root_.write_file(std::string("fail.") + m + "." + node, "");
    }
    // The manager's state events of the group, one a line.
    std::string state_events() {
        ProgramOutput p = orva({"events"});
        std::string found;
        std::istringstream in(p.out);
        for (std::string line; std::getline(in, line);) {
            if (line.find(" state: ") != std::string::npos) found += line + "\n";
        }
        return found;
    }
    // The method run events of the group: "METHOD: exit N" of each, a line
    // each, in order.
    std::string method_events() {
        ProgramOutput p = orva({"events"});
        std::string found;
        std::istringstream in(p.out);
        for (std::string line; std::getline(in, line);) {
            size_t at = line.find(" method: ");
            if (at == std::string::npos) continue;
            std::string text = line.substr(at + 9);
            found += text.substr(0, text.find(" in ")) + "\n";
        }
        return found;
    }
    // The method runs the managers have recorded as under way.
    int64_t recorded_runs() { return query_int("SELECT count(*) FROM method_runs"); }
    pid_t recorded_runner() {
        return static_cast<pid_t>(query_int("SELECT pid FROM method_runs LIMIT 1"));
    }
    std::string query_text(const char *sql) {
        sqlite3 *h = nullptr;
        std::string value;
        if (sqlite3_open_v2(db().c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt *st = nullptr;
            if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
                value = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(h);
        return value;
    }
    int64_t query_int(const char *sql) {
        sqlite3 *h = nullptr;
        int64_t value = -1;
        if (sqlite3_open_v2(db().c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt *st = nullptr;
            if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW) {
                value = sqlite3_column_int64(st, 0);
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(h);
        return value;
    }
    // A GIVEOVER as the fault monitor of the node asks it.
    int giveover_from(const std::string &node) {
        setenv("ORVA_NODE", node.c_str(), 1);
        int rc = orva_control("GIVEOVER", rg_.c_str(), "s1");
        unsetenv("ORVA_NODE");
        return rc;
    }
    void mend_method(const char *m) { std::remove(root_.at(std::string("fail.") + m).c_str()); }

    std::string db() { return root_.at("var/cluster/orva/cluster.db"); }

    int rg_state(const std::string &node) {
        orva_resourcegroup_t g = nullptr;
        int state = -1;
        if (orva_resourcegroup_open(rg_.c_str(), &g) != ORVA_OK) return -1;
        orva_resourcegroup_get(g, "RG_state_Node", node.c_str(), &state);
        orva_resourcegroup_close(g);
        return state;
    }
    int rs_state(const std::string &resource, const std::string &node) {
        orva_resource_t r = nullptr;
        int state = -1;
        if (orva_resource_open(resource.c_str(), nullptr, &r) != ORVA_OK) return -1;
        orva_resource_get(r, "Resource_state_Node", node.c_str(), &state);
        orva_resource_close(r);
        return state;
    }

    // Waits until no request is queued or running.
    bool idle() {
        return vela_test::eventually([&] {
            sqlite3 *h = nullptr;
            sqlite3_open_v2(db().c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
            sqlite3_stmt *st = nullptr;
            sqlite3_prepare_v2(h, "SELECT count(*) FROM requests WHERE state != 2", -1, &st,
                               nullptr);
            bool none = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 0;
            sqlite3_finalize(st);
            sqlite3_close(h);
            return none;
        });
    }

    const std::string rg_ = vela_test::unique_name("rg");
    vela_test::PlatformRoot root_;
    std::string host_;
    apache_test::ApacheInstance apache_;
};

TEST_F(ManagerTest, OnlineAndOfflineRunTheMethodsInDependencyOrder) {
    start_manager(host_);
    ProgramOutput on = orva({"group", "online", rg_});
    ASSERT_EQ(on.exit_code, 0) << lines(on);
    // One progress line per method: the address first, then what uses it.
    std::istringstream progress(on.out);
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
    EXPECT_EQ(method_log(), "START s1 " + host_ + "\nMONITOR_START s1 " + host_ + "\n");

    ProgramOutput again = orva({"group", "online", rg_});
    EXPECT_EQ(again.exit_code, 0) << lines(again);
    EXPECT_EQ(again.out, "") << "an online group is not started twice";

    ProgramOutput off = orva({"group", "offline", rg_});
    ASSERT_EQ(off.exit_code, 0) << lines(off);
    EXPECT_EQ(method_log(), "START s1 " + host_ + "\nMONITOR_START s1 " + host_ +
                                "\nMONITOR_STOP s1 " + host_ + "\nSTOP s1 " + host_ + "\n");
    EXPECT_LT(off.out.find("STOP s1"), off.out.find("MONITOR_STOP lh")) << off.out;
    EXPECT_EQ(rg_state(host_), ORVA_RG_OFFLINE);
    EXPECT_EQ(rs_state("lh", host_), ORVA_RS_OFFLINE);
}

TEST_F(ManagerTest, AFailedStartTakesBackWhatStartedAndTheGroupStaysOffline) {
    start_manager(host_);
    fail_method("START");
    ProgramOutput on = orva({"group", "online", rg_});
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
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_START_FAILED);
    EXPECT_EQ(rs_state("lh", host_), ORVA_RS_OFFLINE);

    // An address that is not on this machine fails the network method.
    mend_method("START");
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
    fail_method("STOP");
    ProgramOutput sw = orva({"group", "switch", rg_, "node2"});
    EXPECT_EQ(sw.exit_code, 4) << lines(sw);
    EXPECT_NE(sw.err.find("STOP of s1 failed on " + host_), std::string::npos) << lines(sw);
    EXPECT_NE(sw.err.find("orva resource clear s1"), std::string::npos) << lines(sw);
    EXPECT_EQ(rg_state(host_), ORVA_RG_ERROR_STOP_FAILED);
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_STOP_FAILED);
    EXPECT_EQ(rg_state("node2"), ORVA_RG_OFFLINE);

    // Nothing moves the group until the administrator clears the resource.
    for (const std::vector<std::string> &cmd :
         {std::vector<std::string>{"group", "online", rg_, "node2"},
          std::vector<std::string>{"group", "switch", rg_, "node2"}}) {
        ProgramOutput p = orva(cmd);
        EXPECT_EQ(p.exit_code, 4) << lines(p);
        EXPECT_NE(p.err.find("is in error on " + host_), std::string::npos) << lines(p);
    }
    EXPECT_EQ(orva_control("GIVEOVER", rg_.c_str(), "s1"), ORVA_ERR_ACCESS);
    EXPECT_EQ(method_log().find("node2"), std::string::npos) << method_log();

    mend_method("STOP");
    ProgramOutput clear = orva({"resource", "clear", "s1"});
    EXPECT_EQ(clear.exit_code, 0) << lines(clear);
    EXPECT_NE(clear.out.find("stop-failed cleared"), std::string::npos) << clear.out;
    // The address still runs here, so the group is online until stopped.
    EXPECT_EQ(rg_state(host_), ORVA_RG_ONLINE);
    ProgramOutput moved = orva({"group", "switch", rg_, "node2"});
    EXPECT_EQ(moved.exit_code, 0) << lines(moved);
    EXPECT_EQ(rg_state(host_), ORVA_RG_OFFLINE);
    EXPECT_EQ(rg_state("node2"), ORVA_RG_ONLINE);
    EXPECT_NE(method_log().find("START s1 node2\n"), std::string::npos) << method_log();
}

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
    for (const std::string &node : {host_, std::string("node2"), std::string("node3")}) {
        start_manager(node);
    }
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
    for (const std::string &node : {host_, std::string("node2"), std::string("node3")}) {
        start_manager(node);
    }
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
    for (const std::string &node : {host_, std::string("node2"), std::string("node3")}) {
        start_manager(node);
    }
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

TEST_F(ManagerTest, ValidationRefusesABadChangeAndChangesNothing) {
    // Without a manager the store takes what it is given.
    ProgramOutput unchecked = orva({"resource", "set", "s1", "-p", "Level=bad"});
    EXPECT_EQ(unchecked.exit_code, 0) << lines(unchecked);
    must({"resource", "set", "s1", "-p", "Level=ok"});

    start_manager(host_);
    std::string before = dump(db());
    ProgramOutput set = orva({"resource", "set", "s1", "-p", "Level=bad"});
    EXPECT_EQ(set.exit_code, 2) << lines(set);
    EXPECT_NE(set.err.find("Level bad is not allowed"), std::string::npos) << lines(set);
    ProgramOutput create =
        orva({"resource", "create", "s2", "-t", "T.script", "-g", rg_, "-p", "Level=bad"});
    EXPECT_EQ(create.exit_code, 2) << lines(create);
    EXPECT_NE(create.err.find("Level bad is not allowed"), std::string::npos) << lines(create);
    ProgramOutput lh = orva({"resource", "set", "lh", "-p", "HostnameList=no-such-host.invalid"});
    EXPECT_EQ(lh.exit_code, 2) << lines(lh);
    EXPECT_NE(lh.err.find("no-such-host.invalid does not resolve"), std::string::npos) << lines(lh);
    EXPECT_EQ(dump(db()), before);

    // A good change of a resource that is online runs its UPDATE there.
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    ProgramOutput good = orva({"resource", "set", "s1", "-p", "Level=fine"});
    EXPECT_EQ(good.exit_code, 0) << lines(good);
    EXPECT_NE(good.out.find("  UPDATE s1 on " + host_), std::string::npos) << good.out;
    EXPECT_NE(method_log().find("UPDATE s1 " + host_), std::string::npos);
    // So does a change of its group (the address updates too).
    ProgramOutput group = orva({"group", "set", rg_, "-p", "Pingpong_interval=600"});
    EXPECT_EQ(group.exit_code, 0) << lines(group);
    EXPECT_NE(group.out.find("  UPDATE lh on " + host_), std::string::npos) << group.out;
    EXPECT_NE(group.out.find("  UPDATE s1 on " + host_), std::string::npos) << group.out;
}

TEST_F(ManagerTest, EnableDisableAndMonitorSwitches) {
    // Offline group: only the switch changes.
    ProgramOutput off = orva({"resource", "disable", "s1"});
    EXPECT_EQ(off.exit_code, 0) << lines(off);
    start_manager(host_);
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_OFFLINE);
    EXPECT_EQ(method_log(), "");
    ProgramOutput on = orva({"resource", "enable", "s1"});
    EXPECT_EQ(on.exit_code, 0) << lines(on);
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_ONLINE);
    ProgramOutput un = orva({"resource", "unmonitor", "s1"});
    EXPECT_EQ(un.exit_code, 0) << lines(un);
    ProgramOutput mon = orva({"resource", "monitor", "s1"});
    EXPECT_EQ(mon.exit_code, 0) << lines(mon);
    ProgramOutput del = orva({"resource", "delete", "s1"});
    EXPECT_EQ(del.exit_code, 2) << lines(del);
    EXPECT_NE(del.err.find("is online on " + host_), std::string::npos) << lines(del);
    ProgramOutput dis = orva({"resource", "disable", "s1"});
    EXPECT_EQ(dis.exit_code, 0) << lines(dis);
    EXPECT_EQ(method_log(), "START s1 " + host_ + "\nMONITOR_START s1 " + host_ +
                                "\nMONITOR_STOP s1 " + host_ + "\nMONITOR_START s1 " + host_ +
                                "\nMONITOR_STOP s1 " + host_ + "\nSTOP s1 " + host_ + "\n");
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_OFFLINE);
    ProgramOutput q = orva({"resource", "enable", "s1", "--no-wait"});
    EXPECT_EQ(q.exit_code, 0) << lines(q);
    EXPECT_NE(q.out.find("queued for the manager of " + host_), std::string::npos) << q.out;
    ASSERT_TRUE(idle());
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_ONLINE);

    // An enable whose START fails leaves the group online without it: the
    // resource stays disabled.
    ASSERT_EQ(orva({"resource", "disable", "s1"}).exit_code, 0);
    fail_method("START");
    ProgramOutput failed = orva({"resource", "enable", "s1"});
    EXPECT_EQ(failed.exit_code, 4) << lines(failed);
    EXPECT_NE(failed.err.find("START of s1 failed on " + host_), std::string::npos)
        << lines(failed);
    EXPECT_NE(failed.err.find("s1 stays disabled"), std::string::npos) << lines(failed);
    EXPECT_EQ(rg_state(host_), ORVA_RG_ONLINE);
    EXPECT_EQ(rs_state("s1", host_), ORVA_RS_START_FAILED);
    EXPECT_EQ(query_text("SELECT value FROM resource_props WHERE resource = 's1' AND scope = 0 AND"
                         " name = 'On_off_switch'"),
              "0");
}

// What runs on a resource keeps it: a disable is refused while an enabled
// resource that depends on it strongly is online, and allowed once that
// dependent is disabled or offline; a weak dependency never holds it.
TEST_F(ManagerTest, DisableIsRefusedWhileAnOnlineDependentNeedsTheResource) {
    must({"resource", "create", "s2", "-t", "T.script", "-g", rg_, "-p",
          "Resource_dependencies=s1"});
    must({"resource", "create", "s3", "-t", "T.script", "-g", rg_, "-p",
          "Resource_dependencies_weak=s1"});
    start_manager(host_);
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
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
    EXPECT_EQ(rs_state("s3", host_), ORVA_RS_ONLINE);

    // The dependent enabled but offline with its group: the switch alone changes.
    ASSERT_EQ(orva({"group", "offline", rg_}).exit_code, 0);
    ASSERT_EQ(orva({"resource", "enable", "s1"}).exit_code, 0);
    ASSERT_EQ(orva({"resource", "enable", "s2"}).exit_code, 0);
    ProgramOutput offline = orva({"resource", "disable", "s1"});
    EXPECT_EQ(offline.exit_code, 0) << lines(offline);
    EXPECT_NE(offline.out.find("is offline: no method to run"), std::string::npos) << offline.out;
}

// A group is not taken offline under a resource of another group that
// runs and needs one of its resources; the manager looks again before it
// stops anything, since the dependent may have come online meanwhile.
TEST_F(ManagerTest, GroupOfflineIsRefusedWhileAnotherGroupsDependentRuns) {
    const std::string other = vela_test::unique_name("rg");
    must({"group", "create", other, "-p", "Nodelist=" + host_});
    must({"resource", "create", "s3", "-t", "T.script", "-g", other, "-p",
          "Resource_dependencies_restart=s1"});
    start_manager(host_);
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    // The dependent's START is held while the offline is queued behind it.
    root_.write_file("hold.START", "");
    ASSERT_EQ(orva({"group", "online", other, "--no-wait"}).exit_code, 0);
    ASSERT_TRUE(
        vela_test::eventually([&] { return method_log().find("START s3") != std::string::npos; }));
    ProgramOutput queued = orva({"group", "offline", rg_, "--no-wait"});
    ASSERT_EQ(queued.exit_code, 0) << lines(queued);
    std::remove(root_.at("hold.START").c_str());
    ASSERT_TRUE(idle());
    const std::string refusal = "group " + rg_ +
                                " cannot be taken offline: s3 "
                                "(Resource_dependencies_restart, online on " +
                                host_ + ") depends on s1";
    EXPECT_NE(query_text("SELECT message FROM requests ORDER BY id DESC LIMIT 1").find(refusal),
              std::string::npos);
    EXPECT_EQ(rg_state(host_), ORVA_RG_ONLINE);
    EXPECT_EQ(method_log().find("STOP"), std::string::npos) << method_log();

    // The command itself refuses while the dependent runs, and changes nothing.
    const std::string before = dump(db());
    ProgramOutput off = orva({"group", "offline", rg_});
    EXPECT_EQ(off.exit_code, 4) << lines(off);
    EXPECT_NE(off.err.find(refusal), std::string::npos) << lines(off);
    EXPECT_EQ(dump(db()), before);
    EXPECT_EQ(method_log().find("STOP"), std::string::npos) << method_log();

    // The dependent's group offline: the group may go.
    ASSERT_EQ(orva({"group", "offline", other}).exit_code, 0);
    ProgramOutput now = orva({"group", "offline", rg_});
    EXPECT_EQ(now.exit_code, 0) << lines(now);
    EXPECT_EQ(rg_state(host_), ORVA_RG_OFFLINE);
}

TEST_F(ManagerTest, BadInputIsRefusedWithItsCodeAndChangesNothing) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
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
    EXPECT_EQ(dump(db()), before);

    // The daemon's own command line.
    ProgramOutput twice = vela_test::run_program_output({VELA_TEST_ORVAD, "-f"});
    EXPECT_EQ(twice.exit_code, 2) << lines(twice);
    EXPECT_NE(twice.err.find("a manager runs for node " + host_ + " already"), std::string::npos);
    ProgramOutput unknown = vela_test::run_program_output({VELA_TEST_ORVAD, "-n", "nosuch", "-f"});
    EXPECT_EQ(unknown.exit_code, 2) << lines(unknown);
    ProgramOutput wrong = vela_test::run_program_output({VELA_TEST_ORVAD, "-x"});
    EXPECT_EQ(wrong.exit_code, 1) << lines(wrong);
    EXPECT_NE(wrong.err.find("usage: orvad"), std::string::npos);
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
    sqlite3 *h_db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db().c_str(), &h_db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(h_db, "SELECT result, message FROM requests ORDER BY id LIMIT 1", -1, &st,
                       nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 4);
    const unsigned char *message = sqlite3_column_text(st, 1);
    EXPECT_NE(
        std::string(message ? reinterpret_cast<const char *>(message) : "").find("interrupted"),
        std::string::npos);
    sqlite3_finalize(st);
    sqlite3_close(h_db);
}

// A START of a killed manager that still runs: its successor waits for it
// to end before it decides anything, then stops the resource and starts it
// again, and no method of the resource ever runs beside another.
TEST_F(ManagerTest, AMethodStillRunningFromAKilledManagerEndsBeforeItsSuccessorActs) {
    start_manager(host_);
    root_.write_file("hold.START", "");
    ASSERT_EQ(orva({"group", "online", rg_, "--no-wait"}).exit_code, 0);
    const std::string h = " " + host_ + "\n";
    ASSERT_TRUE(vela_test::eventually([&] { return method_log() == "START s1" + h; }));
    // The manager records the run as it starts it, beside the method itself.
    ASSERT_TRUE(vela_test::eventually([&] { return recorded_runs() == 1; }));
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

// A run of a killed manager whose timed runner cannot end it (the runner is
// stopped) is waited for only up to its time-out, then ended.
TEST_F(ManagerTest, ARunOfAKilledManagerPastItsTimeOutIsEnded) {
    must({"resource", "set", "s1", "-p", "START_TIMEOUT=1"});
    start_manager(host_);
    root_.write_file("hold.START", "");
    ASSERT_EQ(orva({"group", "online", rg_, "--no-wait"}).exit_code, 0);
    const std::string h = " " + host_ + "\n";
    ASSERT_TRUE(vela_test::eventually([&] { return method_log() == "START s1" + h; }));
    ASSERT_TRUE(vela_test::eventually([&] { return recorded_runs() == 1; }));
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

// ---- with the agent's methods and a real Apache ---------------------------

class ApacheManagerTest : public ManagerTest {
  protected:
    void SetUp() override {
        if (!apache_test::apache_available()) GTEST_SKIP() << "no apache2 here";
        ManagerTest::SetUp();
        port_ = apache_test::free_port();
        ASSERT_TRUE(apache_.make(root_.at("apache"), port_));
        must({"type", "set", "KOVA.apache", "-p",
              std::string("RT_basedir=") + VELA_TEST_METHODS_DIR});
        must({"resource", "delete", "s1"});
        must({"resource", "create", "web", "-t", "KOVA.apache", "-g", rg_, "-p",
              "Port_list=" + std::to_string(port_) + "/tcp", "-p", "Network_resources_used=lh",
              "-p", "Bin_dir=" + apache_.bin_dir, "-p", "Confdir_list=" + root_.at("apache/conf")});
    }
    bool answers() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }
    int port_ = 0;
};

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

TEST_F(ApacheManagerTest, TheServerMovesBetweenTwoManagers) {
    start_manager(host_);
    start_manager("node2");
    ASSERT_EQ(orva({"group", "online", rg_}).exit_code, 0);
    ASSERT_TRUE(answers());
    ProgramOutput sw = orva({"group", "switch", rg_, "node2"});
    ASSERT_EQ(sw.exit_code, 0) << lines(sw);
    EXPECT_NE(sw.out.find("  START web on node2"), std::string::npos) << sw.out;
    EXPECT_TRUE(answers());
    EXPECT_EQ(rs_state("web", "node2"), ORVA_RS_ONLINE);
    EXPECT_EQ(rs_state("web", host_), ORVA_RS_OFFLINE);
    // The process monitor of node2 has the server, the host's has nothing.
    EXPECT_EQ(
        vela_test::run_program({root_.at("usr/cluster/bin/tendctl"), "-q", rg_ + ",web,0.svc"}) >>
            8,
        1);
    ProgramOutput off = orva({"group", "offline", rg_});
    EXPECT_EQ(off.exit_code, 0) << lines(off);
    EXPECT_FALSE(answers());
}

}  // namespace
