// The web server on IPv6: a real Apache listening on [::1] started, waited
// for and checked through the store and the process monitor, and the
// validation of IPv6 Port_list hosts against the network resources.
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apache.h"
#include "apache_fixture.h"
#include "test_support.h"

namespace {

using vela_test::LogCapture;

class Ipv6 : public ::testing::Test {
  protected:
    void SetUp() override {
        chmod(root_.path().c_str(), 0755);  // the workers read the pages
        root_.install_standins();
        apache_test::make_store();
        apache_test::make_web_group(t_, rg_, web_, "::1", root_.at("rt"));
        must({"state", "group", rg_, apache_test::local_node(), "online"});
        root_.write_file("rt/apache_probe", "#!/bin/sh\nexec sleep 300\n", 0755);
        std::filesystem::create_symlink(VELA_TEST_ACTION, root_.at("rt/apache_pmf_action"));
    }
    void TearDown() override {
        root_.end_resource(rg_, web_);
        if (!apache_.bin_dir.empty()) apache_.apachectl("stop");
    }
    static void must(const std::vector<std::string> &args) { apache_test::orva_must(args); }

    // Names of this run only: the fault monitor's socket /tmp/.GROUP_RESOURCE.sock
    // is shared by every test on the machine.
    const std::string rg_ = vela_test::unique_name("v6-rg");
    const std::string web_ = vela_test::unique_name("v6-web");
    vela_test::PlatformRoot root_;
    apache_test::Table t_;
    apache_test::ApacheInstance apache_;
};

// A check of path (with an optional pattern), released at the end.
struct PathCheck {
    PathCheck(std::string p, std::string m) : path(std::move(p)), match(std::move(m)) {
        svc_check_props props;
        svc_check_props_init(&props);
        props.Probe_path = path.data();
        props.Probe_match = match.empty() ? nullptr : match.data();
        props.Probe_timeout_ms = 2000;
        EXPECT_EQ(svc_check_create(&props, &check), 0);
    }
    ~PathCheck() { svc_check_destroy(check); }
    std::string path, match;
    svc_check *check = nullptr;
};

TEST_F(Ipv6, AnApacheOnIpv6LoopbackStartsAndAnswersEveryProbe) {
    ASSERT_TRUE(apache_test::apache_available()) << "Debian's apache2 is not installed";
    const int port = apache_test::free_port();
    ASSERT_TRUE(apache_.make(root_.at("web6"), port, "::1"));
    const std::string port_text = std::to_string(port);

    // An entry with the address written out, and one that takes the
    // logical host name's IPv6 address.
    for (const std::string &element : {"[::1]/" + port_text + "/tcp", port_text + "/tcp"}) {
        SCOPED_TRACE(element);
        ASSERT_EQ(t_.set_port_list({element}), 0);
        svc_ext_props ext{apache_.bin_dir.data()};
        LogCapture log;
        ASSERT_EQ(svc_start(&t_.table, &ext), 0);
        EXPECT_EQ(svc_wait(&t_.table), 0);
        ASSERT_EQ(t_.entries[0].ip_count, 1u);
        EXPECT_EQ(t_.entries[0].ips[0].family, AF_INET6);

        PathCheck good("/", "private instance on ::1");
        EXPECT_EQ(svc_wait_check(&t_.table, good.check), 0);
        EXPECT_EQ(svc_probe_address(&t_.entries[0].ips[0], port, &t_.table, good.check, 1), 0.0f);

        // A path the server does not have fails the wait at its deadline.
        PathCheck missing("/missing", "");
        {
            apache_test::SteppedClock clock;
            EXPECT_EQ(svc_wait_check(&t_.table, missing.check), 1);
            EXPECT_GT(clock.sleeps.size(), 1u);  // probed again until the deadline
        }
        EXPECT_EQ(svc_stop(&t_.table), 0);
        EXPECT_TRUE(log.messages_at(LOG_ERR) == std::vector<std::string>{"Service not started"})
            << testing::PrintToString(log.messages_at(LOG_ERR));
    }
}

TEST_F(Ipv6, ValidationFindsIpv6HostsAmongTheNetworkResources) {
    struct Case {
        std::vector<std::string> port_list;
        int result;
        std::string message;
    } cases[] = {
        {{"[::1]/80/tcp", "::1/81/tcp"}, 0, ""},
        {{"[::2]/80/tcp"},
         -1,
         "IP address (hostname) [::2] from [::2]/80/tcp at entry 1 in list property Port_list "
         "does not belong to any network resource used by resource " +
             web_ + "."},
        // The IPv4 loopback is not the IPv6 one.
        {{"127.0.0.1/80/tcp"}, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port_list[0]);
        ASSERT_EQ(t_.set_port_list(c.port_list), 0);
        vela_net_resource_list *list = nullptr;
        ASSERT_EQ(vela_get_ipaddrs_to_use(&t_.table, &list), 0);
        LogCapture log;
        EXPECT_EQ(validate_port_list_ips_are_ha(&t_.table, list), c.result);
        vela_free_net_resource_list(list);
        if (!c.message.empty()) {
            EXPECT_EQ(log.messages_at(LOG_ERR), std::vector<std::string>{c.message});
        }
    }
    ASSERT_EQ(t_.set_port_list({"[::1]/80/tcp", "::1/80/tcp"}), 0);
    EXPECT_EXIT(
        {
            apache_test::StderrLog log;
            validate_port_list_has_no_dups(&t_.table);
        },
        ::testing::ExitedWithCode(1), "effectively duplicate each other");
}

}  // namespace
