// The resource group manager's end-to-end tests share this fixture: the
// real orvad and orva programs, the store, limitexec and tendctl; method
// programs that are small scripts (which log each run and fail on demand)
// and, for the main paths, the agent's own methods with a real Apache.
#ifndef ORVAD_TEST_FIXTURE_H
#define ORVAD_TEST_FIXTURE_H

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "apache_fixture.h"
#include "orva.h"
#include "orva_manager.h"
#include "orva_test_util.h"
#include "test_support.h"

namespace orvad_test {

using apache_test::local_node;
using vela_test::ProgramOutput;

inline ProgramOutput orva(const std::vector<std::string> &args) {
    std::vector<std::string> argv{VELA_TEST_ORVA};
    argv.insert(argv.end(), args.begin(), args.end());
    return vela_test::run_program_output(argv);
}

inline std::string lines(const ProgramOutput &p) {
    return "exit " + std::to_string(p.exit_code) + "\nout:\n" + p.out + "err:\n" + p.err;
}

// Every row of the configuration and state tables, as text.
inline std::string dump(const std::string &path) {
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

    void start_managers(const std::vector<std::string> &nodes) {
        for (const std::string &node : nodes) start_manager(node);
    }
    // Another group, on the host alone, whose resource s3 needs s1 through
    // the dependency property named; its name.
    std::string dependent_group(const std::string &property) {
        const std::string other = vela_test::unique_name("rg");
        must({"group", "create", other, "-p", "Nodelist=" + host_});
        must({"resource", "create", "s3", "-t", "T.script", "-g", other, "-p", property + "=s1"});
        return other;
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
    // Queues the group's online with its START held, and waits until the
    // START runs and the manager has recorded the run, as it does beside
    // the method itself (wrap in ASSERT_NO_FATAL_FAILURE).
    void online_with_start_held() {
        root_.write_file("hold.START", "");
        ASSERT_EQ(orva({"group", "online", rg_, "--no-wait"}).exit_code, 0);
        ASSERT_TRUE(
            vela_test::eventually([&] { return method_log() == "START s1 " + host_ + "\n"; }));
        ASSERT_TRUE(vela_test::eventually([&] { return recorded_runs() == 1; }));
    }
    // The method runs the managers have recorded as under way.
    int64_t recorded_runs() { return query_int("SELECT count(*) FROM method_runs"); }
    pid_t recorded_runner() {
        return static_cast<pid_t>(query_int("SELECT pid FROM method_runs LIMIT 1"));
    }
    std::string query_text(const char *sql) {
        std::string value;
        query_row(sql, [&](sqlite3_stmt *st) {
            if (sqlite3_column_text(st, 0) != nullptr) {
                value = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
            }
        });
        return value;
    }
    int64_t query_int(const char *sql) {
        int64_t value = -1;
        query_row(sql, [&](sqlite3_stmt *st) { value = sqlite3_column_int64(st, 0); });
        return value;
    }
    // Hands the first row of sql, if there is one, to row; the store is
    // opened read-only for the one query.
    template <class Row>
    void query_row(const char *sql, Row row) {
        sqlite3 *h = nullptr;
        if (sqlite3_open_v2(db().c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt *st = nullptr;
            if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW) {
                row(st);
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(h);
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
        return vela_test::eventually(
            [&] { return query_int("SELECT count(*) FROM requests WHERE state != 2") == 0; });
    }

    const std::string rg_ = vela_test::unique_name("rg");
    vela_test::PlatformRoot root_;
    std::string host_;
    apache_test::ApacheInstance apache_;
};

// With the agent's methods and a real Apache.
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
    bool answers() { return apache_test::port_answers(port_); }
    int port_ = 0;
};

}  // namespace orvad_test

#endif  // ORVAD_TEST_FIXTURE_H
