// Validation of a web server resource: the command runner, the property
// checks in their order, the Port_list checks (duplicates end the process),
// and the start script and configuration test against a real Apache
// instance made with the kit.
#include <arpa/inet.h>
#include <errno.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <cstring>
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
            vela_cmd_result result{7, 7, 7, 7};
            run_cmd(c.command, log, &result);
            EXPECT_EQ(result.not_executed, c.not_executed);
            EXPECT_EQ(result.not_completed, c.not_completed);
            EXPECT_EQ(result.exit_code, c.exit_code);
            EXPECT_EQ(vela::exit_code(result.raw_status), c.exit_code);
            if (log == 1 && c.message != nullptr) {
                EXPECT_EQ(capture.messages_at(LOG_ERR), std::vector<std::string>{c.message});
            } else {
                EXPECT_TRUE(capture.records().empty());
            }
        }
    }
}

TEST(RunCmd, AShellThatCannotStartIsNotExecuted) {
    SteppedClock env;
    env.shell = [](const char *) {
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
            expected.push_back(std::string("Cannot Execute apachectl configtest: ") +
                               std::strerror(EAGAIN) + ".");
        }
        EXPECT_EQ(capture.messages_at(LOG_ERR), expected);
    }
}

// ---------------------------------------------------------------------------
// The checks that come before the storage check.

TEST(SvcValidate, PropertyChecksComeFirstInOrder) {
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
        char bin[] = "/nonexistent/bin";
        svc_ext_props ext{bin};
        if (c.change) c.change(t, ext);
        LogCapture capture;
        EXPECT_EQ(svc_validate(&t.table, c.no_ext ? nullptr : &ext), -1);
        EXPECT_EQ(capture.messages_at(LOG_ERR), std::vector<std::string>{c.message});
    }
}

// ---------------------------------------------------------------------------
// Port_list against the network resources.

struct NetList {
    // Each inner list is one network resource's addresses (dotted text).
    explicit NetList(const std::vector<std::vector<std::string>> &resources) {
        for (const auto &r : resources) {
            std::vector<uint32_t> a;
            for (const auto &text : r) a.push_back(inet_addr(text.c_str()));
            addrs.push_back(std::move(a));
        }
        for (size_t i = 0; i < addrs.size(); ++i) {
            vela_net_resource entry{};
            entry.nodeid = 1;
            entry.num_ips = static_cast<int>(addrs[i].size());
            entry.ips = addrs[i].empty() ? nullptr : addrs[i].data();
            entries.push_back(entry);
        }
        list.entries = entries.data();
        list.num_entries = static_cast<int>(entries.size());
    }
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
        EXPECT_EQ(capture.messages_at(LOG_ERR), expected);
    }
}

TEST(PortListIpsAreHa, NoNetworkResourceOwnsAnAddress) {
    NetList empty(std::vector<std::vector<std::string>>{});
    Table t;
    ASSERT_EQ(t.set_port_list({"8080/tcp", "localhost/80/tcp"}), 0);
    LogCapture capture;
    EXPECT_EQ(validate_port_list_ips_are_ha(&t.table, &empty.list), -1);
    EXPECT_EQ(validate_port_list_ips_are_ha(&t.table, nullptr), -1);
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
    EXPECT_EQ(validate_port_list(&t.table, &net.list), 0);
    EXPECT_TRUE(capture.messages_at(LOG_ERR).empty());
}

// A regular expression that matches text literally.
std::string literally(const std::string &text) {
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
    SCOPED_TRACE(port_list[0] + " " + port_list[1]);
    Table t;
    ASSERT_EQ(t.set_port_list(port_list), 0);
    if (change) change(t);
    EXPECT_EXIT(
        {
            StderrLog log;
            validate_port_list_has_no_dups(&t.table);
        },
        ::testing::ExitedWithCode(1), literally("<3> " + message));
}

TEST(PortListHasNoDupsDeathTest, SamePortWithoutAHostIsListedTwice) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The protocol is not compared.
    expect_duplicate_exit({"80/tcp", "80/udp"},
                          "Port number 80 is listed twice in property Port_list, at entries 1 "
                          "and 2.");
    expect_duplicate_exit({"127.0.0.1/81/tcp", "127.0.0.1/80/tcp", "80/tcp"},
                          "Port number 80 is listed twice in property Port_list, at entries 2 "
                          "and 3.");
}

TEST(PortListHasNoDupsDeathTest, SameResolvedAddressAndPortDuplicate) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    expect_duplicate_exit({"localhost/80/tcp", "127.0.0.1/80/tcp"},
                          "IP address (hostname) and Port pairs localhost/80 and 127.0.0.1/80 in "
                          "property Port_list, at entries 1 and 2, effectively duplicate each "
                          "other.  The port numbers are the same and the resolved IP addresses "
                          "are the same.");
}

TEST(PortListHasNoDupsDeathTest, AHostThatNoLongerResolvesEndsTheProcess) {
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
    ASSERT_EQ(t.set_port_list({"127.0.0.1/80/tcp", "localhost/80/tcp"}), 0);
    NetList net({std::vector<std::string>{"127.0.0.1"}});
    EXPECT_EXIT(
        {
            StderrLog log;
            validate_port_list(&t.table, &net.list);
        },
        ::testing::ExitedWithCode(1), literally("effectively duplicate each other"));
}

}  // namespace
