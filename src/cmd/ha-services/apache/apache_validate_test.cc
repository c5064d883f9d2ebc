// Validation of a web server resource: the command runner, the property
// checks in their order, the Port_list checks (duplicates end the process),
// and the start script and configuration test against a real Apache
// instance made with the kit.
#include <arpa/inet.h>
#include <errno.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "apache.h"
#include "apache_fixture.h"
#include "test_support.h"

namespace {

using apache_test::StderrLog;
using apache_test::SteppedClock;
using apache_test::Table;
using vela_test::LogCapture;

// ---------------------------------------------------------------------------
// run_cmd

TEST(RunCmd, ClassifiesWhatTheShellReturns) {
    // Each command runs in a real shell, once with logging off and once with it on. "kill -KILL
    // $$" makes the shell kill itself, which gives a status with a signal and no exit code; 255 is
    // the largest code an exit status can hold.
    struct Case {
        const char *command;
        int not_executed, not_completed, exit_code;
        const char *message;  // logged at LOG_ERR with log 1, or null
    } cases[] = {
        {"exit 0", 0, 0, 0, nullptr},
        {"exit 3", 0, 0, 3, nullptr},
        {"exit 255", 0, 0, 255, nullptr},
        {"kill -KILL $$", 0, 1, 0, "kill -KILL $$ failed to complete."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        for (int log : {0, 1}) {
            LogCapture capture;
            // The fields start at 7, a value no case expects, so a field that run_cmd forgets to
            // set shows up as a failure.
            vela_cmd_result result{7, 7, 7, 7};
            run_cmd(c.command, log, &result);
            EXPECT_EQ(result.not_executed, c.not_executed);
            EXPECT_EQ(result.not_completed, c.not_completed);
            EXPECT_EQ(result.exit_code, c.exit_code);
            // The raw status must be the one the exit code was taken from, not a leftover or a
            // second reading.
            EXPECT_EQ(vela::exit_code(result.raw_status), c.exit_code);
            if (log == 1 && c.message != nullptr) {
                EXPECT_EQ(capture.messages_at(LOG_ERR), std::vector<std::string>{c.message});
            } else {
                // Looks at records of every level: a command that ended by itself, even with code
                // 3, logs nothing, and neither does a killed one with log 0.
                EXPECT_TRUE(capture.records().empty());
            }
        }
    }
}

// A real shell that fails to start is hard to arrange, so env.shell takes the place of the run and
// returns -1 itself.
TEST(RunCmd, AShellThatCannotStartIsNotExecuted) {
    SteppedClock env;
    env.shell = [](const char *) {
        // run_cmd reads errno after a result of -1, so the replacement has to set it as a real
        // failure would.
        errno = EAGAIN;
        return -1;
    };
    for (int log : {0, 1}) {
        LogCapture capture;
        vela_cmd_result result{};
        run_cmd("apachectl configtest", log, &result);
        EXPECT_EQ(result.not_executed, 1);
        EXPECT_EQ(result.not_completed, 0);
        EXPECT_EQ(result.raw_status, -1);
        EXPECT_EQ(result.exit_code, 0);
        std::vector<std::string> expected;
        if (log == 1) {
            // Built with strerror, so the expected text follows the C library's wording instead of
            // fixing it here.
            expected.push_back(std::string("Cannot Execute apachectl configtest: ") +
                               std::strerror(EAGAIN) + ".");
        }
        EXPECT_EQ(capture.messages_at(LOG_ERR), expected);
    }
}

// ---------------------------------------------------------------------------
// The checks that come before the storage check.

TEST(SvcValidate, PropertyChecksComeFirstInOrder) {
    // Each case spoils one thing in a table that is otherwise good up to the storage check. The
    // case with two faults shows which of them is reported.
    struct Case {
        const char *name;
        std::function<void(Table &, svc_ext_props &)> change;
        bool no_ext;
        const char *message;
    } cases[] = {
        {"no record", nullptr, true, "Property Bin_dir is not set."},
        {"no Bin_dir", [](Table &, svc_ext_props &e) { e.Bin_dir = nullptr; }, false,
         "Property Bin_dir is not set."},
        // Bin_dir is checked before the probe values.
        {"no Bin_dir, bad probe values",
         [](Table &t, svc_ext_props &e) {
             e.Bin_dir = nullptr;
             t.sysdef.Retry_count = 100;
         },
         false, "Property Bin_dir is not set."},
        {"probe values that do not fit the retry window",
         [](Table &t, svc_ext_props &) { t.sysdef.Retry_count = 6; }, false,
         "Invalid probe values."},
        {"no Port_list", [](Table &t, svc_ext_props &) { t.sysdef.Port_list = nullptr; }, false,
         "Property Port_list is not set."},
        {"empty Port_list", [](Table &t, svc_ext_props &) { t.set_port_list({}); }, false,
         "Property Port_list is not set."},
        {"failover resource in a scalable group",
         [](Table &t, svc_ext_props &) { t.rg_props.RG_mode = 2; }, false,
         "Failover Apache Web Server data services must be in a failover resource group."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Table t;
        ASSERT_EQ(t.set_port_list({"127.0.0.1/8080/tcp"}), 0);
        // The directory does not exist, yet no message about a start script is expected: every
        // case must be refused before the script is looked at.
        char bin[] = "/nonexistent/bin";
        // ext points into bin and does not own it, so bin is declared in the same scope and
        // outlives the call.
        svc_ext_props ext{bin};
        // A null change gives an empty std::function, and calling that would throw, hence the
        // test.
        if (c.change) c.change(t, ext);
        LogCapture capture;
        EXPECT_EQ(svc_validate(&t.table, c.no_ext ? nullptr : &ext), -1);
        // Comparing the whole list, not searching it, proves that validation stopped at the first
        // fault and logged just one error.
        EXPECT_EQ(capture.messages_at(LOG_ERR), std::vector<std::string>{c.message});
    }
}

// ---------------------------------------------------------------------------
// Port_list against the network resources.

struct NetList {
    // Each inner list is one network resource's addresses (dotted text).
    explicit NetList(const std::vector<std::vector<std::string>> &resources) {
        // Works in two passes: first all address texts become numbers, then the records are made
        // to point into the finished vectors.
        for (const auto &r : resources) {
            std::vector<uint32_t> a;
            for (const auto &text : r) a.push_back(inet_addr(text.c_str()));
            addrs.push_back(std::move(a));
        }
        for (size_t i = 0; i < addrs.size(); ++i) {
            vela_net_resource entry{};
            entry.nodeid = 1;
            entry.num_ips = static_cast<int>(addrs[i].size());
            // A resource without addresses gets a null pointer and a count of 0, which the code
            // under test has to step over.
            entry.ips = addrs[i].empty() ? nullptr : addrs[i].data();
            entries.push_back(entry);
        }
        // Taken after the last push_back, because a growing vector moves its elements and would
        // leave this pointer dangling.
        list.entries = entries.data();
        list.num_entries = static_cast<int>(entries.size());
    }
    // Owns the numbers that entries points to, as entries owns the records that list points to. A
    // copy of a NetList would still point into the original, so the tests build it in place and
    // pass the address of list.
    std::vector<std::vector<uint32_t>> addrs;
    std::vector<vela_net_resource> entries;
    vela_net_resource_list list{};
};

TEST(PortListIpsAreHa, EveryNamedHostMustBelongToANetworkResource) {
    NetList net({{"127.0.0.5"}, {}, {"127.0.0.1", "127.0.0.2"}});
    struct Case {
        std::vector<std::string> port_list;
        int result;
        const char *message;
    } cases[] = {
        {{"127.0.0.2/80/tcp", "8080/tcp", "127.0.0.5/81/tcp"}, 0, nullptr},
        // Elements without a host are not examined here.
        {{"9090/tcp"}, 0, nullptr},
        {{"127.0.0.1/80/tcp", "10.9.9.9/81/tcp"},
         -1,
         "IP address (hostname) 10.9.9.9 from 10.9.9.9/81/tcp at entry 2 in list property "
         "Port_list does not belong to any network resource used by resource web-rs."},
        // The host text is reported as written.
        {{"localhost/80/TCP"}, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port_list[0]);
        Table t;
        ASSERT_EQ(t.set_port_list(c.port_list), 0);
        LogCapture capture;
        EXPECT_EQ(validate_port_list_ips_are_ha(&t.table, &net.list), c.result);
        std::vector<std::string> expected;
        if (c.message != nullptr) expected.push_back(c.message);
        // With no message the expected list is empty, so a case that passes must also log no
        // error.
        EXPECT_EQ(capture.messages_at(LOG_ERR), expected);
    }
}

TEST(PortListIpsAreHa, NoNetworkResourceOwnsAnAddress) {
    NetList empty(std::vector<std::vector<std::string>>{});
    Table t;
    ASSERT_EQ(t.set_port_list({"8080/tcp", "localhost/80/tcp"}), 0);
    LogCapture capture;
    // The first entry names no host and is skipped, so the failure comes from localhost at entry
    // 2.
    EXPECT_EQ(validate_port_list_ips_are_ha(&t.table, &empty.list), -1);
    // A null list must behave like an empty one: same refusal, no crash.
    EXPECT_EQ(validate_port_list_ips_are_ha(&t.table, nullptr), -1);
    // Two messages, one from each call above, since each call stops at its first unmatched host.
    EXPECT_EQ(capture.count_containing("localhost from localhost/80/tcp at entry 2"), 2);
}

TEST(PortListHasNoDups, DistinctPortsOrAddressesPass) {
    Table t;
    ASSERT_EQ(t.set_port_list({"127.0.0.1/80/tcp", "127.0.0.2/80/tcp", "127.0.0.1/81/tcp",
                               "8080/tcp", "8081/udp"}),
              0);
    NetList net({std::vector<std::string>{"127.0.0.1", "127.0.0.2"}});
    LogCapture capture;
    EXPECT_EQ(validate_port_list_has_no_dups(&t.table), 0);
    // The combined check needs both addresses in net, or it would fail on ownership before it
    // looked for duplicates.
    EXPECT_EQ(validate_port_list(&t.table, &net.list), 0);
    EXPECT_TRUE(capture.messages_at(LOG_ERR).empty());
}

// A regular expression that matches text literally.
std::string literally(const std::string &text) {
    // EXPECT_EXIT takes a regular expression, and the messages hold characters with a special
    // meaning there. "(hostname)" becomes "\(hostname\)"; without the backslashes the parentheses
    // would form a group and match nothing in the text.
    std::string out;
    for (char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
        out += c;
    }
    return out;
}

// A duplicate ends the process with status 1 after its message.
void expect_duplicate_exit(const std::vector<std::string> &port_list, const std::string &message,
                           const std::function<void(Table &)> &change = nullptr) {
    // Reads two elements, so callers must pass at least two.
    SCOPED_TRACE(port_list[0] + " " + port_list[1]);
    Table t;
    ASSERT_EQ(t.set_port_list(port_list), 0);
    // Applied after the parse, so a test can alter the parsed entries while the Port_list text
    // stays as it was.
    if (change) change(t);
    // The check ends its process, so it runs in a child. The child's log has to reach standard
    // error to be matched here, which is why StderrLog is made inside the statement. The <3> in
    // front is the number of LOG_ERR. A check that returned instead of exiting would fail the
    // test.
    EXPECT_EXIT(
        {
            StderrLog log;
            validate_port_list_has_no_dups(&t.table);
        },
        ::testing::ExitedWithCode(1), literally("<3> " + message));
}

TEST(PortListHasNoDupsDeathTest, SamePortWithoutAHostIsListedTwice) {
    // In this style the child starts the test program again and runs the test from its beginning,
    // so whatever comes before the death statement must give the same result a second time.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The protocol is not compared.
    expect_duplicate_exit({"80/tcp", "80/udp"},
                          "Port number 80 is listed twice in property Port_list, at entries 1 "
                          "and 2.");
    // Entry 1 has the same host but port 81, so it clashes with nothing. Entry 2 names a host and
    // entry 3 does not, which shows that one missing host is enough for a clash.
    expect_duplicate_exit({"127.0.0.1/81/tcp", "127.0.0.1/80/tcp", "80/tcp"},
                          "Port number 80 is listed twice in property Port_list, at entries 2 "
                          "and 3.");
}

TEST(PortListHasNoDupsDeathTest, SameResolvedAddressAndPortDuplicate) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The texts differ and the addresses agree, so this passes only if localhost is really
    // resolved.
    expect_duplicate_exit({"localhost/80/tcp", "127.0.0.1/80/tcp"},
                          "IP address (hostname) and Port pairs localhost/80 and 127.0.0.1/80 in "
                          "property Port_list, at entries 1 and 2, effectively duplicate each "
                          "other.  The port numbers are the same and the resolved IP addresses "
                          "are the same.");
}

TEST(PortListHasNoDupsDeathTest, AHostThatNoLongerResolvesEndsTheProcess) {
    // Both entries must share port 80, or the pair would be skipped before any host was resolved.
    // The first host still resolves, so the message names entry 2. Names under .invalid are
    // reserved and never exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The check resolves the text afresh: a name gone since the parse fails.
    expect_duplicate_exit(
        {"127.0.0.1/80/tcp", "localhost/80/tcp"},
        "IP address (hostname) string no-such-host.invalid in property Port_list, entry 2 could "
        "not be resolved to an IP address.",
        [](Table &t) { std::strcpy(t.entries[1].ips[0].host, "no-such-host.invalid"); });
}

TEST(PortListDeathTest, ValidatePortListEndsTheProcessOnADuplicate) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Table t;
    // Both hosts belong to the network resource below, so the ownership check passes and the
    // duplicate check is the one that ends the process.
    ASSERT_EQ(t.set_port_list({"127.0.0.1/80/tcp", "localhost/80/tcp"}), 0);
    NetList net({std::vector<std::string>{"127.0.0.1"}});
    EXPECT_EXIT(
        {
            StderrLog log;
            validate_port_list(&t.table, &net.list);
        },
        ::testing::ExitedWithCode(1), literally("effectively duplicate each other"));
}

// ---------------------------------------------------------------------------
// The whole validation against the store, start scripts and real Apache.

class Validate : public ::testing::Test {
  protected:
    // Builds the same group twice: in the store for the lookups made there, and in the table that
    // is handed to svc_validate. Groups come before the resource that is placed in one. The
    // resource web has just its table here; the test that needs it in the store creates it.
    void SetUp() override {
        apache_test::make_store();
        node_ = apache_test::local_node();
        // The second node gives the storage tests a place to be online other than this one.
        must({"group", "create", "rg", "-p", "Nodelist=" + node_ + ",node2"});
        must({"group", "create", "other"});
        must({"resource", "create", "lh", "-t", "KOVA.LogicalHostname", "-g", "rg", "-p",
              "HostnameList=127.0.0.1,127.0.0.2"});
        t_.r_name = "web";
        t_.rg_name = "rg";
        t_.sync();
        t_.nodelist.set({node_, "node2"});
        t_.rg_props.Nodelist = t_.nodelist.get();
        // The table gets these pointers once. Later tests change the lists through set() alone and
        // rely on the table seeing the new contents.
        t_.resource_list.set({"lh"});
        t_.rg_props.Resource_list = t_.resource_list.get();
        t_.sysdef.Resource_dependencies = t_.dependencies.get();
        // One entry with a host owned by lh and one without, so the Port_list passes unless a test
        // replaces it.
        ASSERT_EQ(t_.set_port_list({"127.0.0.2/8080/tcp", "8081/tcp"}), 0);
    }
    // Static, so that a lambda without captures can call it.
    static void must(const std::vector<std::string> &args) { apache_test::orva_must(args); }

    // A Bin_dir whose apachectl is the given script with the given mode.
    std::string script_dir(const std::string &name, const std::string &body, int mode = 0700) {
        std::string dir = "scripts/" + name;
        // The default mode 0700 has the owner's execute bit that validation asks for; a test
        // passes 0644 to be refused. The script gets configtest as its first argument.
        root_.write_file(dir + "/apachectl", "#!/bin/sh\n" + body + "\n", mode);
        return root_.at(dir);
    }

    // Runs svc_validate with the given Bin_dir (null: none).
    int validate(const std::string &bin_dir) {
        // Bin_dir is a pointer to writable characters, so a local copy provides them and lives
        // until svc_validate has returned.
        std::string copy = bin_dir;
        svc_ext_props ext{copy.data()};
        return svc_validate(&t_.table, &ext);
    }

    vela_test::PlatformRoot root_;
    Table t_;
    std::string node_;
};

TEST_F(Validate, StartScriptAndConfigurationTest) {
    ASSERT_TRUE(apache_test::apache_available()) << "Debian's apache2 is not installed";
    apache_test::ApacheInstance good, broken;
    ASSERT_TRUE(good.make(root_.at("good"), apache_test::free_port()));
    ASSERT_TRUE(broken.make(root_.at("broken"), apache_test::free_port()));
    // An unknown directive added to a working configuration makes the real configtest fail, with
    // nothing else changed.
    root_.write_file(
        "broken/conf/httpd.conf",
        vela_test::read_file(root_.at("broken/conf/httpd.conf")) + "NoSuchDirective on\n");
    const std::string exits0 = script_dir("exits0", "exit 0");
    const std::string exits8 = script_dir("exits8", "exit 8");
    const std::string mode644 = script_dir("mode644", "exit 0", 0644);
    const std::string empty = root_.at("empty");
    // The directory exists but holds no apachectl, so stat fails with ENOENT. No resource depends
    // on storage here, so that is an error.
    vela_test::make_dirs(empty);
    // Repeats the command text that validation logs. The path stands without quotes because it
    // holds nothing the shell treats specially.
    auto configtest = [](const std::string &bin) {
        return bin + "/apachectl configtest >/dev/null 2>&1";
    };
    // The scripts that exit 0 and 8 show that just the exit code decides. Results of 1 belong to
    // the script itself, missing or not executable, and results of -1 to a configuration test that
    // failed.
    struct Case {
        std::string bin_dir;
        int result;
        std::vector<std::string> errors;
    } cases[] = {
        {good.bin_dir, 0, {}},
        {exits0, 0, {}},
        {broken.bin_dir,
         -1,
         {"Command {" + configtest(broken.bin_dir) + "} failed: httpd cannot parse httpd.conf."}},
        {exits8,
         -1,
         {"Command {" + configtest(exits8) + "} failed: httpd cannot parse httpd.conf."}},
        {empty,
         1,
         {"Cannot access start script " + empty + "/apachectl: No such file or directory"}},
        {mode644, 1, {"Incorrect permissions set for " + mode644 + "/apachectl."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bin_dir);
        LogCapture capture;
        EXPECT_EQ(validate(c.bin_dir), c.result);
        // The case with mode 0644 has a single message, so the configuration test was not tried
        // after the permissions were refused.
        EXPECT_EQ(capture.messages_at(LOG_ERR), c.errors);
    }
}

TEST_F(Validate, StorageOutcomesDecideWhatIsChecked) {
    vela_test::PlatformRoot &root = root_;
    std::filesystem::remove(root.at("etc/mnttab"));
    // Lists /global/web alone, so a DiskWarden resource with that mount point counts as available
    // here and one with /global/gone does not.
    root.write_file("etc/mnttab", "/dev/sdb1 /global/web ext4 rw 0 0\n");
    auto disk = [](const std::string &name, const std::string &mounts, const std::string &group) {
        must({"resource", "create", name, "-t", "KOVA.DiskWarden", "-g", group, "-p",
              "FilesystemMountPoints=" + mounts});
    };
    disk("mounted", "/global/web", "rg");
    disk("there", "/global/gone", "rg");
    // Sets there apart from nowhere: both name the same unmounted directory, but this one is
    // online on node2.
    must({"state", "resource", "there", "node2", "online"});
    disk("nowhere", "/global/gone", "rg");
    // Its mount point is available, so it is refused for its group and for nothing else.
    disk("foreign", "/global/web", "other");

    const std::string exits0 = script_dir("exits0", "exit 0");
    const std::string exits8 = script_dir("exits8", "exit 8");
    const std::string mode644 = script_dir("mode644", "exit 0", 0644);
    const std::string absent = root.at("absent");
    // A path through a regular file: stat fails, but not with ENOENT.
    const std::string through_file = root.at("scripts/exits0/apachectl");
    const std::string skip = "Skipping checks dependant on DiskWarden resources on this node.";
    // Each outcome of the storage check has a case; ghost is never created, so the check itself
    // fails on it. For there, the script that exits 8 expects 0, which can hold only if the
    // configuration test is not run.
    struct Case {
        const char *dependency;
        std::string bin_dir;
        int result;
        std::vector<std::string> errors;
        std::vector<std::string> infos;
    } cases[] = {
        {"mounted", exits0, 0, {}, {}},
        // Available here: the configuration test runs.
        {"mounted",
         exits8,
         -1,
         {"Command {" + exits8 +
          "/apachectl configtest >/dev/null 2>&1} failed: httpd cannot "
          "parse httpd.conf."},
         {}},
        {"nowhere",
         exits0,
         -1,
         {"Resource depends on a KOVA.DiskWarden type resource that is not online anywhere."},
         {"Resource nowhere is not online anywhere."}},
        {"foreign",
         exits0,
         -1,
         {"Resource <foreign> must be in the same resource group as <web>."},
         {}},
        {"ghost",
         exits0,
         -1,
         {std::string("Failed to retrieve the resource handle: ") +
          vela_error_string(ORVA_ERR_RSRC) + "."},
         {}},
        // Online on another node only: a missing script is no error and the
        // configuration is not tested, but the permissions still count.
        {"there", absent, 0, {}, {skip}},
        {"there", exits8, 0, {}, {}},
        {"there", mode644, 1, {"Incorrect permissions set for " + mode644 + "/apachectl."}, {}},
        {"there",
         through_file,
         1,
         {"Cannot access start script " + through_file + "/apachectl: Not a directory"},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dependency) + " " + c.bin_dir);
        // Replaces the dependency of the case before, so each run sees exactly one.
        t_.dependencies.set({c.dependency});
        LogCapture capture;
        EXPECT_EQ(validate(c.bin_dir), c.result);
        EXPECT_EQ(capture.messages_at(LOG_ERR), c.errors);
        // Information messages are compared too: the skip message must appear when the script is
        // absent and must not when it was found.
        EXPECT_EQ(capture.messages_at(LOG_INFO), c.infos);
    }
}

TEST_F(Validate, PropertiesCheckedAfterTheStartScript) {
    // A script that passes lets each case get beyond the start script to the checks that follow
    // it.
    const std::string exits0 = script_dir("exits0", "exit 0");
    const std::string no_network = "No network resources found for resource.";
    // The changes work on the fixture's own table. -99 is the value that counts as not set. The
    // scalable case expects two errors, one from the lookup of addresses and then the one
    // svc_validate adds for its failure.
    struct Case {
        const char *name;
        std::function<void()> change;
        std::vector<std::string> errors;
    } cases[] = {
        {"Monitor_retry_count",
         [this] { t_.extprops.Monitor_retry_count = -99; },
         {"Property Monitor_retry_count is not set."}},
        {"Monitor_retry_interval",
         [this] { t_.extprops.Monitor_retry_interval = -99; },
         {"Property Monitor_retry_interval is not set."}},
        {"Probe_timeout",
         [this] { t_.extprops.Probe_timeout = -99; },
         {"Property Probe_timeout is not set."}},
        {"no network resource in the group", [this] { t_.resource_list.set({}); }, {no_network}},
        {"a scalable resource without shared addresses",
         [this] { t_.sysdef.Scalable = 1; },
         {"INTERNAL ERROR: No SharedAddress resources were specified for property "
          "Network_resources_used for a scalable resource..",
          no_network}},
        {"an address of no network resource",
         [this] {
             // A failed ASSERT here leaves the lambda, not the test. The entry without a host
             // comes first, so the message has to count it and name entry 2.
             ASSERT_EQ(t_.set_port_list({"8081/tcp", "10.9.9.9/80/tcp"}), 0);
         },
         {"IP address (hostname) 10.9.9.9 from 10.9.9.9/80/tcp at entry 2 in list property "
          "Port_list does not belong to any network resource used by resource web."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one table, so everything a case may change is put back first. Otherwise
        // the missing Monitor_retry_count of the first case would be the error found in all the
        // later ones.
        t_.extprops.Monitor_retry_count = 4;
        t_.extprops.Monitor_retry_interval = 2;
        t_.extprops.Probe_timeout = 30;
        t_.sysdef.Scalable = 0;
        t_.resource_list.set({"lh"});
        ASSERT_EQ(t_.set_port_list({"127.0.0.2/8080/tcp", "8081/tcp"}), 0);
        c.change();
        // Begins after the change, so it holds the messages of the validation alone.
        LogCapture capture;
        EXPECT_EQ(validate(exits0), -1);
        EXPECT_EQ(capture.messages_at(LOG_ERR), c.errors);
    }
}

TEST_F(Validate, BinDirReachesTheShellAsOneWord) {
    // Blanks, a quote and an expansion: all part of the directory's name.
    const std::string marker = root_.at("ran");
    // Unquoted, the semicolon would end the command and $(touch pwned) would run; inside plain
    // single quotes, the apostrophe would end the word early. The script writes its first argument
    // to the marker file.
    const std::string odd =
        script_dir("it's a $(touch pwned) dir;", "echo \"$1\" > '" + marker + "'");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // An expansion that did run would create pwned in the current directory. Moving to the root
    // puts it where the last check looks.
    ASSERT_EQ(chdir(root_.path().c_str()), 0);
    LogCapture capture;
    int rc = validate(odd);
    // Moves back before the other checks, so the tests that follow start from the usual directory
    // whatever the result.
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(capture.messages_at(LOG_ERR).empty());
    // Shows that the script in the oddly named directory was run, and that configtest arrived as
    // its first argument.
    EXPECT_EQ(vela_test::read_file(marker), "configtest\n");
    // Shows that the expansion in the name was not carried out.
    EXPECT_FALSE(std::filesystem::exists(root_.at("pwned")));
}

TEST_F(Validate, ABinDirTooLongForTheCommandIsRefused) {
    // A script whose path fits 1024 characters while its test command does
    // not, and a Bin_dir too long for even the script path.
    // root/scripts/NAME/apachectl is 1010 characters long.
    size_t wanted = 1010 - root_.path().size() - std::string("/scripts//apachectl").size();
    // Built from parts of 200 characters, because a single file name may hold no more than 255 on
    // the usual file systems. With 960 wanted, four rounds give 804 characters and the last part
    // gets 156.
    std::string name;
    while (name.size() + 201 < wanted) name += std::string(200, 'd') + "/";
    name += std::string(wanted - name.size(), 'd');
    const std::string fits = script_dir(name, "exit 0");
    ASSERT_LE(fits.size() + 11, 1023u);
    // The script path of 1010 characters fits its buffer, but the 27 characters of " configtest
    // >/dev/null 2>&1" bring the command to at least 1037. So the second length check must refuse
    // it, not the first.
    ASSERT_GT(fits.size() + 11 + 27, 1023u);
    SteppedClock env;  // records every command run
    LogCapture capture;
    EXPECT_EQ(validate(fits), -1);
    // 1021 characters and "/apachectl" make 1031, too long for the script path itself. The
    // directory need not exist, since the length is checked before stat.
    EXPECT_EQ(validate("/" + std::string(1020, 'd')), -1);
    EXPECT_EQ(capture.messages_at(LOG_ERR),
              (std::vector<std::string>{"Property Bin_dir is too long.",
                                        "Property Bin_dir is too long."}));
    // No command was recorded, so the test was refused before the shell was asked and no shortened
    // command was run.
    EXPECT_TRUE(env.commands.empty());
}

TEST_F(Validate, AResourceFromTheStoreValidates) {
    ASSERT_TRUE(apache_test::apache_available()) << "Debian's apache2 is not installed";
    apache_test::ApacheInstance www;
    int port = apache_test::free_port();
    ASSERT_TRUE(www.make(root_.at("www"), port));
    // Unlike the other tests, this one puts web in the store and lets the library build the table
    // from the arguments, as the validate program's command line would.
    must({"resource", "create", "web", "-t", "KOVA.apache", "-g", "rg", "-p",
          "Port_list=127.0.0.1/" + std::to_string(port) + "/tcp," + std::to_string(port + 1) +
              "/tcp",
          "-p", "Bin_dir=" + www.bin_dir, "-p", "Confdir_list=" + www.dir + "/conf"});
    const char *args[] = {"apache_validate", "-R", "web", "-T", "KOVA.apache", "-G", "rg"};
    // The library takes pointers to writable characters, so the words are copied into strings.
    // argv points into them, and words must not change from here on.
    std::vector<std::string> words(std::begin(args), std::end(args));
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    // An argument vector ends with a null pointer, which is not part of the count; the calls below
    // pass words.size().
    argv.push_back(nullptr);
    vela_ptable *table = nullptr;
    ASSERT_EQ(vela_initialize(static_cast<int>(words.size()), argv.data(), &table), 0);
    orva_extprop_value *bin = nullptr;
    ASSERT_EQ(vela_get_ext_prop(static_cast<int>(words.size()), argv.data(), "Bin_dir",
                                ORVA_PROP_STRING, &bin),
              0);
    // ext borrows the text held by bin and has to be set again whenever bin is read anew.
    svc_ext_props ext{bin->val.val_str};
    LogCapture capture;
    EXPECT_EQ(svc_validate(table, &ext), 0);
    EXPECT_TRUE(capture.messages_at(LOG_ERR).empty());

    // The same resource with a duplicate pair: the validation ends the process.
    must({"resource", "set", "web", "-p",
          "Port_list=127.0.0.1/" + std::to_string(port) + "/tcp,localhost/" + std::to_string(port) +
              "/tcp"});
    // This table was read before the change and still holds the old Port_list, so it is released
    // and a new one is read.
    vela_cleanup(table);
    table = nullptr;
    ASSERT_EQ(vela_initialize(static_cast<int>(words.size()), argv.data(), &table), 0);
    ASSERT_EQ(vela_get_ext_prop(static_cast<int>(words.size()), argv.data(), "Bin_dir",
                                ORVA_PROP_STRING, &bin),
              0);
    // Points ext at the value just read instead of the earlier one.
    ext.Bin_dir = bin->val.val_str;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit happens in the child, so the parent still owns the table and cleans it up
    // afterwards. The text looked for leaves out the port, which may differ when the child runs
    // the test again and asks for a free one.
    EXPECT_EXIT(
        {
            StderrLog log;
            svc_validate(table, &ext);
        },
        ::testing::ExitedWithCode(1), literally("effectively duplicate each other"));
    vela_cleanup(table);
}

}  // namespace
