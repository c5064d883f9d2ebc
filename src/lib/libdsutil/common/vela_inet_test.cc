// Addresses of both families: the resolver's choice of family, Port_list
// hosts written as IPv6, network resources with IPv6 host names read from
// a real store, and the probe connection over IPv6.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apache_fixture.h"
#include "net_fixture.h"
#include "orva_in_process.h"
#include "test_support.h"

namespace {

using vela_test::LogCapture;

std::string text_of(const vela_ip_entry &entry) {
    char text[64];
    EXPECT_EQ(vela_ip_entry_text(&entry, text, sizeof text), 0);
    return text;
}

TEST(Inet, NamesResolveToIpv4FirstAndOtherwiseToIpv6) {
    struct Case {
        const char *name;
        int family;        // 0: does not resolve
        const char *text;  // the address found
    } cases[] = {
        {"127.0.0.2", AF_INET, "127.0.0.2"},
        {"::1", AF_INET6, "::1"},
        {"[::1]", AF_INET6, "::1"},
        {"[fe80::1:2]", AF_INET6, "fe80::1:2"},
        // A name with both kinds of address keeps its IPv4 one, as before.
        {"localhost", AF_INET, "127.0.0.1"},
        {"[127.0.0.1]", 0, nullptr},
        {"[::1", 0, nullptr},
        {"no-such-host.invalid", 0, nullptr},
    };
    for (const Case &c : cases) {
        vela_ip_entry entry{};
        LogCapture log;
        int rc = vela_host_to_ip_entry(c.name, &entry);
        if (c.family == 0) {
            EXPECT_EQ(rc, -1) << c.name;
            ASSERT_EQ(log.messages_at(LOG_ERR).size(), 1u) << c.name;
            // The same reason as the IPv4-only conversion gives.
            EXPECT_EQ(
                log.messages_at(LOG_ERR)[0].rfind(
                    std::string("Failed to retrieve the host information for ") + c.name + ": ", 0),
                0u)
                << c.name;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.name;
        EXPECT_EQ(entry.family, c.family) << c.name;
        EXPECT_EQ(text_of(entry), c.text) << c.name;
        EXPECT_TRUE(log.messages_at(LOG_ERR).empty()) << c.name;
    }
    vela_ip_entry a{}, b{}, c{};
    ASSERT_EQ(vela_host_to_ip_entry("::1", &a), 0);
    ASSERT_EQ(vela_host_to_ip_entry("[::1]", &b), 0);
    ASSERT_EQ(vela_host_to_ip_entry("127.0.0.1", &c), 0);
    EXPECT_EQ(vela_ip_entry_equal(&a, &b), 1);
    EXPECT_EQ(vela_ip_entry_equal(&a, &c), 0);
}

TEST(Inet, PortListHostsMayBeIpv6) {
    apache_test::Table t;
    ASSERT_EQ(t.set_port_list({"[::1]/8080/tcp", "127.0.0.1/8081/tcp", "::1/8082/tcp"}), 0);
    ASSERT_EQ(t.entries.size(), 3u);
    EXPECT_STREQ(t.entries[0].ips[0].host, "[::1]");
    EXPECT_EQ(t.entries[0].ips[0].family, AF_INET6);
    EXPECT_EQ(text_of(t.entries[0].ips[0]), "::1");
    EXPECT_EQ(t.entries[0].port, 8080);
    EXPECT_EQ(t.entries[1].ips[0].family, AF_INET);
    EXPECT_EQ(t.entries[1].ips[0].addr, inet_addr("127.0.0.1"));
    EXPECT_EQ(t.entries[2].ips[0].family, AF_INET6);
    EXPECT_EQ(t.entries[2].port, 8082);
}

TEST(Inet, TheProbeConnectionReachesIpv6Listeners) {
    using Mode = vela_test::LoopbackServer::Mode;
    vela_test::LoopbackServer server(Mode::kCloseAtOnce, "", "::1");
    for (const char *host : {"::1", "ip6-localhost"}) {
        if (std::strcmp(host, "ip6-localhost") == 0) {
            // Only where the machine's hosts file names it with IPv6 alone.
            addrinfo hints{};
            hints.ai_family = AF_INET;
            addrinfo *found = nullptr;
            bool has_v4 = getaddrinfo(host, nullptr, &hints, &found) == 0;
            if (found != nullptr) freeaddrinfo(found);
            hints.ai_family = AF_INET6;
            bool has_v6 = getaddrinfo(host, nullptr, &hints, &found) == 0;
            if (found != nullptr) freeaddrinfo(found);
            if (has_v4 || !has_v6) continue;
        }
        // A bound, not a pace: the probe ends as soon as the server has
        // closed, and a loaded machine may take seconds to schedule it.
        EXPECT_EQ(vela_simple_probe(host, server.port(), 60), 0) << host;
        EXPECT_EQ(vela_probe, 0) << host;
    }
    EXPECT_TRUE(vela_test::eventually([&] { return server.accepted() >= 1; }, 60));
}

// A store with one web server resource in a group with a logical host name
// of both families.
class Inet6Store : public ::testing::Test {
  protected:
    static void orva(const std::vector<std::string> &args) { vela_test::orva_in_process(args); }
    void SetUp() override {
        orva({"init"});
        for (const char *type : {"KOVA.apache", "KOVA.LogicalHostname"}) {
            orva({"type", "register", apache_test::type_file(type)});
        }
        orva({"group", "create", "rg", "-p", "Nodelist=" + apache_test::local_node()});
        orva({"resource", "create", "lh", "-t", "KOVA.LogicalHostname", "-g", "rg", "-p",
              "HostnameList=127.0.0.2,::1,[::2]"});
        orva({"state", "group", "rg", apache_test::local_node(), "online"});
        t_.network_resources.set({"lh"});
        t_.sysdef.Network_resources_used = t_.network_resources.get();
    }

    vela_test::PlatformRoot root_;
    apache_test::Table t_;
};

TEST_F(Inet6Store, IPv6HostNamesAreReadBesideTheIpv4Ones) {
    // The IPv4 list is what it was, without an error for the IPv6 names.
    LogCapture log;
    vela_net_resource_list *list = nullptr;
    ASSERT_EQ(vela_get_ipaddrs_to_use(&t_.table, &list), 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->num_entries, 1);
    ASSERT_EQ(list->entries[0].num_ips, 1);
    EXPECT_EQ(list->entries[0].ips[0], inet_addr("127.0.0.2"));
    vela_free_net_resource_list(list);
    EXPECT_TRUE(log.messages_at(LOG_ERR).empty());

    vela_ip_entry *six = nullptr;
    uint32_t six_count = 0;
    ASSERT_EQ(vela_get_ip6addrs_to_use(&t_.table, &six, &six_count), 0);
    ASSERT_EQ(six_count, 2u);
    EXPECT_STREQ(six[0].host, "::1");
    EXPECT_STREQ(six[1].host, "::2");
    std::free(six);

    // Every address, IPv4 first.
    vela_ip_entry *all = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(vela_get_all_ip_for_r(&t_.table, &all, &count), 0);
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(all[0].host, "127.0.0.2");
    EXPECT_EQ(all[0].family, 0);
    EXPECT_STREQ(all[1].host, "::1");
    EXPECT_EQ(all[1].family, AF_INET6);
    EXPECT_EQ(text_of(all[2]), "::2");
    std::free(all);
}

}  // namespace
