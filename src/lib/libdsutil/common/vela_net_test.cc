// Network resources, their addresses, node ids and group primaries, read
// through the real cluster store in a private platform root.
#include <arpa/inet.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apache_fixture.h"
#include "orva_in_process.h"
#include "test_support.h"

namespace {

using apache_test::StrArray;
using apache_test::Table;
using vela_test::LogCapture;

using vela_test::local_node;

// Runs the store's admin command in-process and fails the test when it
// does not succeed.
void orva(const std::vector<std::string> &args) {
    vela_test::orva_in_process(args);
}

// inet_addr gives the address in network byte order, the same form the code under test stores in
// an entry's ips, so the two compare directly. It reports a malformed string as INADDR_NONE, so
// pass dotted literals, not host names.
uint32_t ip(const char *dotted) {
    return inet_addr(dotted);
}

using FailingAlloc = vela_test::FailingAllocation;

// A store with the network types and the web server type; member nodes
// local (id 1) and node2 (id 7), node3 (id 9) that is no member; group
// net-rg on local and node2 holding web, lh1 and sa1 in that order; group
// far-rg holding sa2.
class NetStore : public ::testing::Test {
  protected:
    // The steps build on one another: a group's Nodelist names nodes, a resource names its type
    // and its group, and the online states come last because they name both a group and a node.
    // Keep that order when adding objects.
    void SetUp() override {
        orva({"init"});
        for (const char *type : {"KOVA.apache", "KOVA.LogicalHostname", "KOVA.SharedAddress"}) {
            orva({"type", "register",
                  std::string(VELA_TEST_SOURCE_DIR) + "/platform/orva/types/" + type + ".json"});
        }
        // The ids 7 and 9 do not match the nodes' positions in any list, so a test that received
        // an index instead of a node id would fail.
        orva({"node", "add", "node2", "-i", "7"});
        orva({"node", "add", "node3", "-i", "9", "--member", "no"});
        orva({"group", "create", "net-rg", "-p", "Nodelist=" + local_node() + ",node2"});
        orva({"group", "create", "far-rg", "-p", "Nodelist=node2"});
        orva({"resource", "create", "web", "-t", "KOVA.apache", "-g", "net-rg", "-p",
              "Port_list=80/tcp", "-p", "Bin_dir=/srv/www/bin", "-p", "Confdir_list=/srv/www"});
        orva({"resource", "create", "lh1", "-t", "KOVA.LogicalHostname", "-g", "net-rg", "-p",
              "HostnameList=127.0.0.2,localhost"});
        orva({"resource", "create", "sa1", "-t", "KOVA.SharedAddress", "-g", "net-rg", "-p",
              "HostnameList=127.0.0.3"});
        orva({"resource", "create", "sa2", "-t", "KOVA.SharedAddress", "-g", "far-rg", "-p",
              "HostnameList=127.0.0.4"});
        // These two states decide the node ids the tests expect: resources of net-rg report the
        // local node's id 1, and those of far-rg report node2's id 7.
        orva({"state", "group", "net-rg", local_node(), "online"});
        orva({"state", "group", "far-rg", "node2", "online"});
        // The table points at arrays owned by t_. Several tests call set() later without fetching
        // the pointer again, so they rely on get() staying valid across set().
        // Network_resources_used gets no names here, which leaves the group's Resource_list as the
        // default source.
        t_.sysdef.Network_resources_used = t_.network_resources.get();
        t_.rg_props.Resource_list = t_.resource_list.get();
        t_.resource_list.set({"web", "lh1", "sa1"});
    }
    // Releases whatever the test left in list_, including null. Tests that first fill list_ with a
    // bogus pointer depend on the call under test overwriting it, or this would free an address
    // that was not a list.
    void TearDown() override { vela_free_net_resource_list(list_); }

    // The entry of the list named name, or null.
    const vela_net_resource *entry(const char *name) const {
        // The null check lets a test look up entries even when a call produced no list. The
        // returned pointer points into list_ and is dead once that list is freed or replaced.
        for (int i = 0; list_ != nullptr && i < list_->num_entries; ++i) {
            if (std::string(list_->entries[i].name) == name) return &list_->entries[i];
        }
        return nullptr;
    }
    // Keeps the list's order, so comparing the result also checks the order of entries. A null
    // list and a list with no entries both give an empty vector; a test that must tell them apart
    // checks list_ itself.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (int i = 0; list_ != nullptr && i < list_->num_entries; ++i) {
            out.push_back(list_->entries[i].name);
        }
        return out;
    }
    // A missing entry and an entry without addresses both give an empty vector. Check entry() or
    // num_ips as well where that difference matters.
    std::vector<uint32_t> ips(const char *name) const {
        const vela_net_resource *e = entry(name);
        if (e == nullptr) return {};
        return std::vector<uint32_t>(e->ips, e->ips + e->num_ips);
    }

    // Members are built in the order declared, so the private root exists before the table and
    // before SetUp runs its first store command, and it is destroyed after the table.
    vela_test::PlatformRoot root_;
    Table t_;
    // Owned by the fixture and freed in TearDown. A test that calls a list-building function twice
    // has to free the first result itself.
    vela_net_resource_list *list_ = nullptr;
};

// ---------------------------------------------------------------------------
// Which names are examined

TEST_F(NetStore, WithoutNetworkResourcesUsedTheGroupsNetworkResourcesServe) {
    // Lets the debug messages through that are checked below; they show how each name was
    // classified, including web, which leaves no trace in the list.
    vela_syslog_debuglevel = 9;
    LogCapture log;
    ASSERT_EQ(vela_get_ipaddrs_to_use(&t_.table, &list_), 0);
    ASSERT_NE(list_, nullptr);
    EXPECT_EQ(names(), (std::vector<std::string>{"lh1", "sa1"}));
    EXPECT_EQ(ips("lh1"), (std::vector<uint32_t>{ip("127.0.0.2"), ip("127.0.0.1")}));
    EXPECT_EQ(ips("sa1"), (std::vector<uint32_t>{ip("127.0.0.3")}));
    EXPECT_EQ(entry("lh1")->nodeid, 1);
    EXPECT_EQ(entry("sa1")->nodeid, 1);
    EXPECT_TRUE(log.has(LOG_DEBUG, "Resource <web> is not a network resource\n"));
    EXPECT_TRUE(log.has(LOG_DEBUG, "Resource <lh1> is a network resource\n"));
    EXPECT_TRUE(log.has(LOG_DEBUG, "Returning <0> from get ip address to use\n"));
    EXPECT_TRUE(log.messages_at(LOG_ERR).empty());
}

TEST_F(NetStore, TheGroupsResourceListComesFromTheStore) {
    // Takes the group by name and reads its Resource_list from the store, so the table t_ plays no
    // part here, yet the result matches the one built from the table's list.
    ASSERT_EQ(vela_get_ipaddrs_from_rg("net-rg", &list_), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"lh1", "sa1"}));

    LogCapture log;
    // A non-null filler that is not a real list. It is not dereferenced; it makes the null check
    // afterwards prove that the failing call wrote to the result.
    vela_net_resource_list *none = reinterpret_cast<vela_net_resource_list *>(&log);
    EXPECT_EQ(vela_get_ipaddrs_from_rg("no-such-rg", &none), -1);
    EXPECT_EQ(none, nullptr);
    ASSERT_EQ(log.messages_at(LOG_ERR).size(), 1u);
    // rfind with position 0 matches at the start of the string alone, so this is a prefix test.
    // The tail of the message is left open.
    EXPECT_EQ(
        log.messages_at(LOG_ERR)[0].rfind("Failed to retrieve the resource group handle: ", 0), 0u);
    none = reinterpret_cast<vela_net_resource_list *>(&log);
    EXPECT_EQ(vela_get_ipaddrs_from_rg(nullptr, &none), -1);
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(log.has(LOG_ERR,
                        "INTERNAL ERROR: Failed to retrieve host names: Null argument passed for "
                        "resource group name."));
}

TEST_F(NetStore, AScalableResourceNeverFallsBackToItsGroup) {
    // Resource_list in the table still names lh1 and sa1, so the failure shows that the scalable
    // setting blocks the fallback that succeeds when Scalable is 0.
    t_.sysdef.Scalable = 1;
    LogCapture log;
    EXPECT_EQ(vela_get_ipaddrs_to_use(&t_.table, &list_), -1);
    EXPECT_EQ(list_, nullptr);
    EXPECT_EQ(log.messages_at(LOG_ERR),
              std::vector<std::string>{
                  "INTERNAL ERROR: No SharedAddress resources were specified for property "
                  "Network_resources_used for a scalable resource.."});
}

TEST_F(NetStore, NetworkResourcesUsedIsTakenAsItIs) {
    // Another group's shared address and a logical host name, in this order.
    t_.network_resources.set({"sa2", "lh1"});
    // Explicit names are taken without regard to Scalable: lh1 is a logical host name and is still
    // accepted in the scalable pass. The first pass frees a null list, the second frees the list
    // left by the first.
    for (int scalable : {0, 1}) {
        t_.sysdef.Scalable = scalable;
        vela_free_net_resource_list(list_);
        ASSERT_EQ(vela_get_ipaddrs_to_use(&t_.table, &list_), 0) << scalable;
        EXPECT_EQ(names(), (std::vector<std::string>{"sa2", "lh1"})) << scalable;
        // sa2 belongs to far-rg, which is online on node2, so its id is 7 although the table
        // describes net-rg. The node id follows each resource's own group.
        EXPECT_EQ(entry("sa2")->nodeid, 7);
        EXPECT_EQ(ips("sa2"), (std::vector<uint32_t>{ip("127.0.0.4")}));
    }
}

TEST_F(NetStore, NoNamesOrNoNetworkResourcesGiveNoListOrAnEmptyOne) {
    vela_syslog_debuglevel = 1;
    // Two kinds of "nothing" are told apart, both with result 0. Without any names the list is
    // null; with names of which none is a network resource, a list is allocated with num_entries 0
    // and null entries. Callers have to cope with both.
    t_.rg_props.Resource_list = nullptr;
    LogCapture log;
    list_ = reinterpret_cast<vela_net_resource_list *>(&log);
    EXPECT_EQ(vela_get_ipaddrs_to_use(&t_.table, &list_), 0);
    EXPECT_EQ(list_, nullptr);
    EXPECT_TRUE(log.has(LOG_DEBUG, "There were no resources found\n"));

    t_.rg_props.Resource_list = t_.resource_list.get();
    t_.resource_list.set({"web"});
    ASSERT_EQ(vela_get_ipaddrs_to_use(&t_.table, &list_), 0);
    ASSERT_NE(list_, nullptr);
    EXPECT_EQ(list_->num_entries, 0);
    EXPECT_EQ(list_->entries, nullptr);
}

TEST_F(NetStore, MissingArgumentsFail) {
    EXPECT_EQ(vela_get_ipaddrs_to_use(&t_.table, nullptr), -1);
    // Filler again: with a null table the call still has to clear the result, which also keeps
    // TearDown from freeing the address of t_.
    list_ = reinterpret_cast<vela_net_resource_list *>(&t_);
    EXPECT_EQ(vela_get_ipaddrs_to_use(nullptr, &list_), -1);
    EXPECT_EQ(list_, nullptr);
    EXPECT_EQ(vela_get_ipaddrs_from_rlist(t_.resource_list.get(), nullptr), -1);
}

// ---------------------------------------------------------------------------
// Building the list

TEST_F(NetStore, AHostNameThatDoesNotResolveCostsOnlyItsOwnAddress) {
    // The failing name stands in the middle, so the result shows that later names are still
    // resolved and that no gap is left: three names give two adjacent addresses. The .invalid
    // domain is reserved and does not resolve.
    orva({"resource", "set", "lh1", "-p", "HostnameList=127.0.0.5,nohost.invalid,127.0.0.6"});
    orva({"resource", "set", "sa1", "-p", "HostnameList=nohost.invalid"});
    LogCapture log;
    ASSERT_EQ(vela_get_ipaddrs_to_use(&t_.table, &list_), 0);
    EXPECT_EQ(ips("lh1"), (std::vector<uint32_t>{ip("127.0.0.5"), ip("127.0.0.6")}));
    ASSERT_NE(entry("sa1"), nullptr) << "a resource whose names all fail stays in the list";
    EXPECT_EQ(entry("sa1")->num_ips, 0);
    EXPECT_EQ(log.count_containing("Conversion of hostnames failed."), 2);
}

TEST_F(NetStore, AGroupOnlineNowhereGivesNodeIdMinusOne) {
    // Being online nowhere is not an error: the call succeeds and the entries stay in the list
    // with node id -1, so callers must check nodeid before using it.
    orva({"state", "group", "net-rg", local_node(), "offline"});
    ASSERT_EQ(vela_get_ipaddrs_to_use(&t_.table, &list_), 0);
    EXPECT_EQ(entry("lh1")->nodeid, -1);
    EXPECT_EQ(entry("sa1")->nodeid, -1);
}

TEST_F(NetStore, ResourcesThatCannotBeReadAreLeftOut) {
    // Two ways to be skipped: ghost does not exist and fails at opening, which logs one message,
    // while sa1 opens but its Type cannot be read, which logs two. That makes the three errors
    // below, and the result is still 0.
    t_.resource_list.set({"ghost", "lh1", "sa1"});
    orva({"fault", "set", "sa1", "Type", "8"});
    LogCapture log;
    ASSERT_EQ(vela_get_ipaddrs_to_use(&t_.table, &list_), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"lh1"}));
    std::vector<std::string> errors = log.messages_at(LOG_ERR);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].rfind("Failed to retrieve the resource handle: ", 0), 0u);
    EXPECT_EQ(errors[1],
              std::string("Failed to get the resource type name: ") + vela_error_string(8) + ".");
    EXPECT_EQ(errors[2], "Failed to check whether the resource is a network address resource.");
}

TEST_F(NetStore, AnUnreadableHostnameListOrPrimaryFailsTheWholeList) {
    // Once a resource is known to be a network resource, a failed read of its data fails the whole
    // call, unlike a failed classification, which drops one name. The errors run from the
    // innermost read outwards, so the net-rg case has one more line for the primary search.
    struct Case {
        const char *object, *tag;
        std::vector<std::string> errors;
    } cases[] = {
        {"lh1",
         "Extension/HostnameList",
         {std::string("Failed to retrieve the resource property HostnameList: ") +
              vela_error_string(8) + ".",
          "Failed to get host names from the resource."}},
        {"sa1",
         "Group",
         {std::string("Failed to retrieve the resource property Group: ") + vela_error_string(8) +
              ".",
          "Failed to get host names from the resource."}},
        {"net-rg",
         "RG_state_Node/node2",
         {std::string("Failed to retrieve the resource group property RG_state_Node: ") +
              vela_error_string(8) + ".",
          "Failed to retrieve the current primary node.",
          "Failed to get host names from the resource."}},
    };
    for (const Case &c : cases) {
        orva({"fault", "set", c.object, c.tag, "8"});
        LogCapture log;
        list_ = reinterpret_cast<vela_net_resource_list *>(&log);
        // In the sa1 case lh1 comes earlier in the list and can be read, yet the result is null: a
        // partly built list is not handed out.
        EXPECT_EQ(vela_get_ipaddrs_to_use(&t_.table, &list_), -1) << c.tag;
        EXPECT_EQ(list_, nullptr) << c.tag;
        EXPECT_EQ(log.messages_at(LOG_ERR), c.errors) << c.tag;
        // Without this the fault would carry over to the next case and could stop the call before
        // it reached the read that case is about.
        orva({"fault", "clear"});
    }
}

TEST_F(NetStore, ConfigurationChangesDuringEveryReadAreReadAgain) {
    // Each read answers "changed" twice before it answers plainly.
    orva({"fault", "set", "lh1", "Type", "7", "2"});
    orva({"fault", "set", "KOVA.LogicalHostname", "Is_Logical_hostname", "7", "2"});
    orva({"fault", "set", "KOVA.SharedAddress", "Is_Shared_address", "7", "2"});
    orva({"fault", "set", "lh1", "Extension/HostnameList", "7", "2"});
    orva({"fault", "set", "sa1", "Group", "7", "2"});
    orva({"fault", "set", "net-rg", "Resource_list", "7", "2"});
    // From here on the last argument is 1, one "changed" answer per read. The four group reads add
    // 4 retries to the 2 of Resource_list, which gives the 6 counted below.
    orva({"fault", "set", "net-rg", "Maximum_primaries", "7", "1"});
    orva({"fault", "set", "net-rg", "Desired_primaries", "7", "1"});
    orva({"fault", "set", "net-rg", "Nodelist", "7", "1"});
    orva({"fault", "set", "net-rg", "RG_state_Node/node2", "7", "1"});
    orva({"fault", "set", "cluster", "NodeId_Nodename", "7", "1"});
    LogCapture log;
    ASSERT_EQ(vela_get_ipaddrs_from_rg("net-rg", &list_), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"lh1", "sa1"}));
    EXPECT_EQ(ips("lh1"), (std::vector<uint32_t>{ip("127.0.0.2"), ip("127.0.0.1")}));
    EXPECT_EQ(entry("lh1")->nodeid, 1);
    EXPECT_EQ(entry("sa1")->nodeid, 1);
    EXPECT_TRUE(log.messages_at(LOG_ERR).empty());
    // Type and HostnameList of lh1, Group of sa1: twice each.
    EXPECT_EQ(log.count_containing("Retrying to retrieve the resource information."), 6);
    // Is_Logical_hostname twice, Is_Shared_address twice.
    EXPECT_EQ(log.count_containing("Retrying to retrieve the resource type information."), 4);
    // Resource_list twice, then the four group reads of the primary search.
    EXPECT_EQ(log.count_containing("Retrying to retrieve the resource group information."), 6);
    // The node id lookup treats a configuration change differently from the other reads: it logs
    // that the change is ignored instead of a retry message, and the ids checked above are still
    // right.
    EXPECT_EQ(log.count_containing("Ignoring the ORVA_ERR_SEQID while retrieving NodeId_Nodename"),
              1);
}

TEST_F(NetStore, RunningOutOfMemoryAnywhereFailsCleanly) {
    int failures = 0;
    // Each round makes a later allocation fail, until a round ends without reaching the chosen
    // one; that round must succeed and ends the loop. The limit of 100 keeps the loop finite
    // should failures never stop.
    for (int n = 1; n < 100; ++n) {
        FailingAlloc alloc(n);
        LogCapture log;
        vela_net_resource_list *list = reinterpret_cast<vela_net_resource_list *>(&log);
        int rc = vela_get_ipaddrs_to_use(&t_.table, &list);
        if (!alloc.failed()) {
            ASSERT_EQ(rc, 0);
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(list->num_entries, 2);
            // This list is local to the round, so TearDown does not know of it.
            vela_free_net_resource_list(list);
            break;
        }
        // With one record and three allocations for each of lh1 and sa1, rounds 1 to 7 fail (1 + 2
        // * 3) and round 8 succeeds. An allocation added to or removed from this path changes the
        // number expected below.
        ++failures;
        EXPECT_EQ(rc, -1) << "allocation " << n;
        EXPECT_EQ(list, nullptr) << "allocation " << n;
        EXPECT_TRUE(log.has(LOG_ERR, "Out of memory.")) << "allocation " << n;
    }
    // The record, and per resource its addresses, the grown array, the name.
    EXPECT_EQ(failures, 7);
}

TEST_F(NetStore, ClassifyingAndFillingRefuseMissingArguments) {
    LogCapture log;
    // Starts with a different value from the expected one, so the later check shows that the call
    // wrote VELA_NET_NOT_NETWORK.
    vela_net_resource_type type = VELA_NET_LOGICAL_HOSTNAME;
    EXPECT_EQ(vela_get_net_resource_type(nullptr, &type), -1);
    orva_resource_t handle = nullptr;
    // A real handle is needed to get past the null-handle check and reach the check of the return
    // buffer. It is opened here and so has to be closed here.
    ASSERT_EQ(orva_resource_open("web", nullptr, &handle), 0);
    EXPECT_EQ(vela_get_net_resource_type(handle, nullptr), -1);
    ASSERT_EQ(vela_get_net_resource_type(handle, &type), 0);
    EXPECT_EQ(type, VELA_NET_NOT_NETWORK);
    orva_resource_close(handle);
    // With both arguments null the message is about the entry, so the entry is checked before the
    // handle.
    EXPECT_EQ(vela_get_ipaddrs_from_r(nullptr, nullptr), -1);
    // Filled with values that must not survive: the entry is reset to no name, node id -1 and no
    // addresses even when the handle is null, so a caller can examine it after a failure.
    vela_net_resource entry{reinterpret_cast<char *>(&log), 5, 5, nullptr};
    EXPECT_EQ(vela_get_ipaddrs_from_r(nullptr, &entry), -1);
    EXPECT_EQ(entry.name, nullptr);
    EXPECT_EQ(entry.nodeid, -1);
    EXPECT_EQ(entry.num_ips, 0);
    EXPECT_EQ(log.messages_at(LOG_ERR),
              (std::vector<std::string>{
                  "INTERNAL ERROR: Failed to retrieve the resource type name: Network resource "
                  "handle is null.",
                  "INTERNAL ERROR: Failed to get the resource type name: No space allocated for "
                  "the return buffer.",
                  "INTERNAL ERROR: No memory allocated for the network resource.",
                  "INTERNAL ERROR: Cannot retrieve hostnames: NULL resource handle ."}));
}

// ---------------------------------------------------------------------------
// All addresses of a resource

TEST_F(NetStore, AllAddressesAreNumberedAcrossEntries) {
    vela_syslog_debuglevel = 1;
    // lh1 contributes numbers 0 and 1 and sa1 continues with 2; the counter does not restart at
    // each resource.
    t_.network_resources.set({"lh1", "sa1"});
    LogCapture log;
    vela_ip_entry *entries = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(vela_get_all_ip_for_r(&t_.table, &entries, &count), 0);
    ASSERT_EQ(count, 3u);
    const char *hosts[] = {"127.0.0.2", "127.0.0.1", "127.0.0.3"};
    for (int k = 0; k < 3; ++k) {
        EXPECT_STREQ(entries[k].host, hosts[k]);
        EXPECT_EQ(entries[k].addr, ip(hosts[k]));
        EXPECT_TRUE(
            log.has(LOG_DEBUG, "Service IP #" + std::to_string(k) + " name = " + hosts[k] + "."));
    }
    EXPECT_TRUE(log.has(LOG_DEBUG, "Found 3 IPs for this service entry"));
    // The caller owns the returned array and releases it with free().
    std::free(entries);
}

TEST_F(NetStore, WithoutNetworkResourcesNoAddressesAreWritten) {
    vela_ip_entry sentinel{};
    // The sentinel and the count of 77 show that neither output is touched, even when the result
    // is 0. A caller therefore has to initialise both before the call and cannot take a result of
    // 0 as proof that addresses were returned.
    vela_ip_entry *entries = &sentinel;
    uint32_t count = 77;
    struct Case {
        const char *name;
        std::vector<std::string> resources;
        int scalable;
        int result;
    } cases[] = {
        {"empty group", {}, 0, 0},
        {"no network resource", {"web"}, 0, 0},
        {"failure", {"web"}, 1, -1},
    };
    for (const Case &c : cases) {
        t_.resource_list.set(c.resources);
        // The empty case passes a null list, which yields no list at all, while {"web"} yields a
        // list without entries. Both paths end in the same message.
        t_.rg_props.Resource_list = c.resources.empty() ? nullptr : t_.resource_list.get();
        t_.sysdef.Scalable = c.scalable;
        LogCapture log;
        EXPECT_EQ(vela_get_all_ip_for_r(&t_.table, &entries, &count), c.result) << c.name;
        EXPECT_EQ(entries, &sentinel) << c.name;
        EXPECT_EQ(count, 77u) << c.name;
        EXPECT_TRUE(log.has(LOG_ERR, "No network resources found for resource.")) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Node ids and group primaries

TEST_F(NetStore, NodeNamesTurnIntoNodeIds) {
    int id = 0;
    EXPECT_EQ(vela_get_nodeid(local_node().c_str(), &id), 0);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(vela_get_nodeid("node3", &id), 0) << "a node that is no member still has its id";
    EXPECT_EQ(id, 9);
    EXPECT_EQ(vela_nodename_to_nodeid("node2"), 7);

    LogCapture log;
    id = 5;
    EXPECT_EQ(vela_get_nodeid("ghost", &id), -1);
    EXPECT_EQ(id, -1);
    // This variant returns the id itself and answers 1 when the lookup fails. That is also the
    // local node's id, so a caller that has to notice failures needs vela_get_nodeid, which
    // returns its status separately.
    EXPECT_EQ(vela_nodename_to_nodeid("ghost"), 1);
    id = 5;
    EXPECT_EQ(vela_get_nodeid(nullptr, &id), -1);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(vela_get_nodeid("node2", nullptr), -1);
    std::string unknown = vela_error_string(ORVA_ERR_NODE);
    EXPECT_EQ(log.messages_at(LOG_ERR),
              (std::vector<std::string>{
                  "Failed to retrieve the property NodeId_Nodename for ghost: " + unknown + ".",
                  "Failed to retrieve the node id for node ghost : " + unknown + ".",
                  "INTERNAL ERROR: Cannot convert nodename to nodeid; Nodename is null.",
                  "INTERNAL ERROR: Cannot convert the nodename to nodeid; No space allocated for "
                  "the node id."}));
}

TEST_F(NetStore, NodeLookupsReportAClusterThatCannotBeOpened) {
    // The count of 2 covers the two lookups below, each of which opens the cluster once. Each
    // reports the failure in its own words.
    orva({"fault", "set", "cluster", "open", "8", "2"});
    LogCapture log;
    int id = 5;
    EXPECT_EQ(vela_get_nodeid("node2", &id), -1);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(vela_nodename_to_nodeid("node2"), 1);
    std::string text = vela_error_string(8);
    EXPECT_EQ(log.messages_at(LOG_ERR),
              (std::vector<std::string>{"Failed to retrieve the cluster handle : " + text + ".",
                                        "Failed to initialize the cluster handle: " + text + "."}));
}

TEST_F(NetStore, ThePrimaryIsTheNodeWhereTheGroupIsOnline) {
    vela_syslog_debuglevel = 9;
    struct Case {
        const char *name;
        std::string nodelist;
        std::vector<std::string> online;
        // The nodes are searched in Nodelist order and a later online node replaces an earlier
        // one. With "node2" before the local node and both online, 7 is found first and 1 is the
        // answer.
        int expected;
        bool twice;
    } cases[] = {
        {"online here", local_node() + ",node2", {local_node()}, 1, false},
        {"online on node2", local_node() + ",node2", {"node2"}, 7, false},
        {"online nowhere", local_node() + ",node2", {}, -1, false},
        {"two nodes: the later one", local_node() + ",node2", {local_node(), "node2"}, 7, true},
        {"two nodes, other order", "node2," + local_node(), {local_node(), "node2"}, 1, true},
        {"a node that is no member", "node3,node2", {"node2"}, 7, false},
    };
    for (const Case &c : cases) {
        // All cases share one store, so each needs a group name of its own.
        std::string group = vela_test::unique_name("p-rg");
        orva({"group", "create", group, "-p", "Nodelist=" + c.nodelist});
        for (const std::string &node : c.online) orva({"state", "group", group, node, "online"});
        LogCapture log;
        int id = 42;
        EXPECT_EQ(vela_get_rg_primary_node(group.c_str(), &id), 0) << c.name;
        EXPECT_EQ(id, c.expected) << c.name;
        // Being online on two nodes is logged as an error, but the call still returns 0 with an
        // id.
        EXPECT_EQ(log.has(LOG_ERR, "Resource group is online on more than one node."), c.twice)
            << c.name;
        EXPECT_EQ(log.has(LOG_DEBUG, "RG <" + group + "> is not online on any of its primaries\n"),
                  c.expected == -1)
            << c.name;
        if (c.expected != -1) {
            EXPECT_TRUE(log.has(LOG_DEBUG, "RG <" + group + "> is online on nodeid <" +
                                               std::to_string(c.expected) + ">\n"))
                << c.name;
        }
        // node3 was added with "--member no". It is skipped with a debug message and the search
        // goes on to node2, so the case still finds 7.
        EXPECT_EQ(log.has(LOG_DEBUG, "node <node3> is not in the cluster\n"),
                  c.nodelist.rfind("node3", 0) == 0)
            << c.name;
    }
}

TEST_F(NetStore, AFailedNodeIdLookupLeavesNoPrimary) {
    // SetUp already put net-rg online on the local node, so now both nodes are online and node2
    // comes later in the Nodelist.
    orva({"state", "group", "net-rg", "node2", "online"});
    // Naming node2 in the tag limits the fault to that node's lookup; the local node's id can
    // still be read.
    orva({"fault", "set", "cluster", "NodeId_Nodename/node2", "8"});
    LogCapture log;
    int id = 42;
    EXPECT_EQ(vela_get_rg_primary_node("net-rg", &id), 0);
    EXPECT_EQ(id, -1) << "the later node's failed lookup overrides the earlier find";
    EXPECT_TRUE(log.has(LOG_ERR, "Failed to retrieve nodeid."));
}

TEST_F(NetStore, OnlyASinglePrimaryGroupWithNodesHasAPrimary) {
    // Each group is online on the local node only.
    struct Case {
        // Maximum and Desired are checked separately: the second case passes the first check and
        // fails the second. Values above 1 are refused, while 0 for both is accepted and the local
        // node is found with id 1.
        std::vector<std::string> properties;
        int result;
        std::vector<std::string> errors;
    } cases[] = {
        {{"Maximum_primaries=2"}, -1, {"Maximum Primaries is 2. It should be 1."}},
        {{"Maximum_primaries=1", "Desired_primaries=2"},
         -1,
         {"Desired Primaries is 2. It should be 1."}},
        {{"Maximum_primaries=0", "Desired_primaries=0"}, 0, {}},
        {{"Nodelist="}, -1, {"Resource group nodelist is empty."}},
    };
    for (const Case &c : cases) {
        std::string group = vela_test::unique_name("m-rg");
        std::vector<std::string> args = {"group", "create", group};
        for (const std::string &p : c.properties) {
            args.push_back("-p");
            args.push_back(p);
        }
        orva(args);
        // A group without nodes has no node on which it could be set online.
        if (c.properties[0] != "Nodelist=") orva({"state", "group", group, local_node(), "online"});
        LogCapture log;
        int id = 42;
        EXPECT_EQ(vela_get_rg_primary_node(group.c_str(), &id), c.result) << c.properties[0];
        // The id starts at 42, so this also shows that a refused group resets it to -1.
        EXPECT_EQ(id, c.result == 0 ? 1 : -1) << c.properties[0];
        EXPECT_EQ(log.messages_at(LOG_ERR), c.errors) << c.properties[0];
    }
}

TEST_F(NetStore, PrimarySearchRefusesMissingArgumentsAndUnknownGroups) {
    LogCapture log;
    int id = 42;
    EXPECT_EQ(vela_get_rg_primary_node("net-rg", nullptr), -1);
    EXPECT_EQ(vela_get_rg_primary_node(nullptr, &id), -1);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(vela_get_rg_primary_node("no-such-rg", &id), -1);
    std::vector<std::string> errors = log.messages_at(LOG_ERR);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0],
              "INTERNAL ERROR: Failed to retrieve the primary node;No space allocated for the node "
              "id.");
    EXPECT_EQ(errors[1], "INTERNAL ERROR: Can't get primary node; Resource group name is NULL.");
    EXPECT_EQ(errors[2].rfind("Failed to open the resource group handle: ", 0), 0u);
}

// ---------------------------------------------------------------------------
// The debug dump

TEST(NetPrint, TheDumpShowsEveryEntryAndAddress) {
    // The lists here are built by hand on the stack, so no store is needed and they must not be
    // passed to vela_free_net_resource_list.
    vela_syslog_debuglevel = 3;
    uint32_t addrs[] = {inet_addr("127.0.0.2"), inet_addr("10.1.2.3")};
    char name[] = "lh1";
    vela_net_resource entries[] = {{name, 7, 2, addrs}, {nullptr, -1, 0, nullptr}};
    vela_net_resource_list list{entries, 2};
    // A count of 3 with no array behind it: the dump has to report the mismatch instead of walking
    // three entries.
    vela_net_resource_list broken{nullptr, 3};
    LogCapture log;
    vela_print_snrl(3, &list);
    vela_print_snrl(3, &broken);
    vela_print_snrl(3, nullptr);
    vela_print_snrl(4, &list);  // above the debug level: nothing
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "Net Resource List contains <2> entries:\n",
                                  "[0]\tName <lh1>\tNodeId <7>\tNumIP <2>:\n",
                                  "\t\t\t<2130706434>\t<127.0.0.2>\n",
                                  "\t\t\t<167838211>\t<10.1.2.3>\n",
                                  "[1]\tName <NULL>\tNodeId <-1>\tNumIP <0>:\n",
                                  "\t\t\tIP list is NULL\n",
                                  "Net Resource List contains <3> entries:\n",
                                  "\tThe Net Resource List is NULL",
                                  "ERROR: The number of Net Resources is <3> but list is NULL!\n",
                                  "NULL value passed to network resource print\n",
                              }));
    // Freeing null succeeds. TearDown relies on this after each test that ends without a list.
    EXPECT_EQ(vela_free_net_resource_list(nullptr), 0);
}

}  // namespace
