// The cluster HA API against a real store: values and their kinds, codes
// 7, 11, 15, handles and what they own, faults, status and control requests.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "orva_test_util.h"

namespace {

using orva_test::Admin;
using orva_test::local_node;
using orva_test::must;

// Nothing is added to the shared fixture; the class gives the suite its name. The tests take for
// granted what they do not create: group "rg" with the local node and node2 in its Nodelist, a
// node3 in the cluster but outside that group, and a resource "web" of type KOVA.apache in "rg".
class ApiTest : public orva_test::StoreTest {};

// Copies the strings, so the result stays usable after the handle that owns the array is closed. A
// null array and an array without elements both give an empty vector; where the difference
// matters, a test checks the pointer itself.
std::vector<std::string> items(const orva_str_array *a) {
    std::vector<std::string> v;
    if (a == nullptr) return v;
    for (unsigned i = 0; i < a->array_cnt; ++i) v.push_back(a->str_array[i]);
    return v;
}

// One row of a table of integer properties. The loops print the tag with a failed expectation,
// since the line number alone would not tell which row failed.
struct IntCase {
    const char *tag;
    int expected;
};

// The type of the out pointer follows the tag: int for numbers, switches and enumerations, char *
// for strings, orva_str_array * for lists, orva_extprop_value * for extension properties. A caller
// has to know the kind of a tag before asking for it.
TEST_F(ApiTest, ResourceValuesHaveTheirKindsAndTypeDefaults) {
    orva_resource_t h = nullptr;
    ASSERT_EQ(orva_resource_open("web", "rg", &h), ORVA_OK);
    for (IntCase c : std::vector<IntCase>{{"On_off_switch", 1},
                                          {"Monitored_switch", 1},
                                          {"Failover_mode", 2},  // SOFT
                                          {"Retry_count", 2},
                                          {"Retry_interval", 300},
                                          {"Thorough_probe_interval", 60},
                                          {"Cheap_probe_interval", 30},
                                          {"START_TIMEOUT", 300},
                                          {"STOP_TIMEOUT", 300},
                                          {"MONITOR_STOP_TIMEOUT", 300},
                                          {"Scalable", 0},
                                          {"retry_COUNT", 2}}) {
        // Reset in each round to a number that no row expects, so a get that answers ORVA_OK
        // without writing the value fails here instead of passing on the previous row's result.
        int value = -1;
        EXPECT_EQ(orva_resource_get(h, c.tag, &value), ORVA_OK) << c.tag;
        EXPECT_EQ(value, c.expected) << c.tag;
    }
    char *text = nullptr;
    ASSERT_EQ(orva_resource_get(h, "Type", &text), ORVA_OK);
    EXPECT_STREQ(text, "KOVA.apache");
    ASSERT_EQ(orva_resource_get(h, "Group", &text), ORVA_OK);
    EXPECT_STREQ(text, "rg");

    orva_str_array *array = nullptr;
    ASSERT_EQ(orva_resource_get(h, "Port_list", &array), ORVA_OK);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->is_ALL_value, 0);
    EXPECT_EQ(items(array), (std::vector<std::string>{"localhost/8080/tcp", "127.0.0.1/8081/tcp"}));
    // Declared, without elements: a null array.
    array = reinterpret_cast<orva_str_array *>(&array);
    // The pointer holds its own address at this point, a non-null marker that must not be
    // dereferenced. Null afterwards therefore proves that the get wrote it, which a pointer that
    // started as null could not show.
    ASSERT_EQ(orva_resource_get(h, "Network_resources_used", &array), ORVA_OK);
    EXPECT_EQ(array, nullptr);

    // "Extension" takes the property name as an extra argument before the out pointer. The answer
    // carries its kind in ext_type, and that decides which member of val may be read, so each
    // check looks at the kind first.
    orva_extprop_value *ext = nullptr;
    ASSERT_EQ(orva_resource_get(h, "Extension", "Probe_timeout", &ext), ORVA_OK);
    EXPECT_EQ(ext->ext_type, ORVA_PROP_INT);
    EXPECT_EQ(ext->val.val_int, 30);
    ASSERT_EQ(orva_resource_get(h, "Extension", "Bin_dir", &ext), ORVA_OK);
    EXPECT_EQ(ext->ext_type, ORVA_PROP_STRING);
    EXPECT_STREQ(ext->val.val_str, "/srv/www/bin");
    ASSERT_EQ(orva_resource_get(h, "Extension", "Confdir_list", &ext), ORVA_OK);
    EXPECT_EQ(ext->ext_type, ORVA_PROP_STRINGARRAY);
    EXPECT_EQ(items(ext->val.val_strarray), std::vector<std::string>{"/srv/www/conf"});
    EXPECT_EQ(orva_resource_close(h), ORVA_OK);
}

TEST_F(ApiTest, ChangedValuesAndEveryExtensionKindReadBack) {
    // A type made for this test, with one extension property of each kind. It also declares two
    // system properties with defaults: Port_list as an empty list and Scalable as false.
    root_.write_file("types/all.json", R"({
        "name": "X.kinds", "RT_basedir": "/opt/kinds",
        "system_properties": {"Port_list": {"default": []}, "Scalable": {"default": false}},
        "extension_properties": {
            "S": {"type": "string", "default": "text"},
            "I": {"type": "int", "default": -3},
            "B": {"type": "boolean", "default": true},
            "E": {"type": "enum", "values": ["LOW", "HIGH"], "default": "LOW"},
            "A": {"type": "stringarray", "default": ["x", "y"]}}})");
    // The type has to be registered before a resource can be created from it.
    must({"type", "register", root_.at("types/all.json")});
    // The spellings differ from the declared ones on purpose: "e=high" has to find property E and
    // its value HIGH, "hard", "Disabled" and "yes" have to be understood as 1, 0 and 1. S, I, B
    // and A are left out, so they show the defaults of the type.
    must({"resource", "create", "k", "-t", "X.kinds", "-g", "rg", "-p", "e=high", "-p",
          "Failover_mode=hard", "-p", "On_off_switch=Disabled", "-p", "Scalable=yes"});
    orva_resource_t h = nullptr;
    ASSERT_EQ(orva_resource_open("k", "rg", &h), ORVA_OK);
    orva_extprop_value *ext = nullptr;
    ASSERT_EQ(orva_resource_get(h, "Extension", "S", &ext), ORVA_OK);
    EXPECT_EQ(ext->ext_type, ORVA_PROP_STRING);
    EXPECT_STREQ(ext->val.val_str, "text");
    ASSERT_EQ(orva_resource_get(h, "Extension", "I", &ext), ORVA_OK);
    EXPECT_EQ(ext->ext_type, ORVA_PROP_INT);
    EXPECT_EQ(ext->val.val_int, -3);
    ASSERT_EQ(orva_resource_get(h, "Extension", "B", &ext), ORVA_OK);
    EXPECT_EQ(ext->ext_type, ORVA_PROP_BOOLEAN);
    EXPECT_EQ(ext->val.val_boolean, 1);
    ASSERT_EQ(orva_resource_get(h, "Extension", "E", &ext), ORVA_OK);
    EXPECT_EQ(ext->ext_type, ORVA_PROP_ENUM);
    // The value was given as "high" and comes back in the spelling of the type's list of values.
    EXPECT_STREQ(ext->val.val_enum, "HIGH");
    ASSERT_EQ(orva_resource_get(h, "Extension", "A", &ext), ORVA_OK);
    EXPECT_EQ(ext->ext_type, ORVA_PROP_STRINGARRAY);
    EXPECT_EQ(items(ext->val.val_strarray), (std::vector<std::string>{"x", "y"}));
    int value = -1;
    for (IntCase c :
         std::vector<IntCase>{{"Failover_mode", 1}, {"On_off_switch", 0}, {"Scalable", 1}}) {
        EXPECT_EQ(orva_resource_get(h, c.tag, &value), ORVA_OK) << c.tag;
        EXPECT_EQ(value, c.expected) << c.tag;
    }
    // The same non-null marker as for Network_resources_used above: a declared list with an empty
    // default must be written as null, not left alone.
    orva_str_array *list = reinterpret_cast<orva_str_array *>(&list);
    ASSERT_EQ(orva_resource_get(h, "Port_list", &list), ORVA_OK);
    EXPECT_EQ(list, nullptr);
    orva_resource_close(h);

    // Values that are set later: an emptied string is no value, an emptied
    // array has no elements.
    must({"resource", "set", "k", "-p", "S=", "-p", "A=", "-p", "Failover_mode=NONE"});
    // A new handle, opened after the change. One opened before it would answer ORVA_ERR_SEQID, and
    // the ORVA_OK asserted below would fail.
    ASSERT_EQ(orva_resource_open("k", "rg", &h), ORVA_OK);
    ASSERT_EQ(orva_resource_get(h, "Extension", "S", &ext), ORVA_OK);
    // The orva_extprop_value itself is there and the call succeeds; what is null is the string
    // inside it. Callers have to check both levels before they use the text.
    EXPECT_EQ(ext->val.val_str, nullptr);
    ASSERT_EQ(orva_resource_get(h, "Extension", "A", &ext), ORVA_OK);
    EXPECT_EQ(ext->val.val_strarray, nullptr);
    ASSERT_EQ(orva_resource_get(h, "Failover_mode", &value), ORVA_OK);
    EXPECT_EQ(value, 0);
    orva_resource_close(h);
}

TEST_F(ApiTest, UndeclaredPropertiesAnswerFifteen) {
    must({"resource", "create", "lh", "-t", "KOVA.LogicalHostname", "-g", "rg", "-p",
          "HostnameList=localhost"});
    orva_resource_t h = nullptr;
    // With a null group the resource is found by its name alone.
    ASSERT_EQ(orva_resource_open("lh", nullptr, &h), ORVA_OK);
    orva_str_array *array = nullptr;
    int value = 0;
    orva_extprop_value *ext = nullptr;
    // The logical host name type declares neither Port_list nor Scalable.
    EXPECT_EQ(orva_resource_get(h, "Port_list", &array), ORVA_ERR_PROP);
    // The same tag answers ORVA_OK with 0 for "web", so whether a system property exists depends
    // on the resource's type and not on the tag alone.
    EXPECT_EQ(orva_resource_get(h, "Scalable", &value), ORVA_ERR_PROP);
    EXPECT_EQ(orva_resource_get(h, "Network_resources_used", &array), ORVA_ERR_PROP);
    EXPECT_EQ(orva_resource_get(h, "No_such_property", &value), ORVA_ERR_PROP);
    EXPECT_EQ(orva_resource_get(h, "Extension", "Probe_timeout", &ext), ORVA_ERR_PROP);
    // The refused get left the pointer as it was, null from its initialisation.
    EXPECT_EQ(ext, nullptr);
    ASSERT_EQ(orva_resource_get(h, "Extension", "HostnameList", &ext), ORVA_OK);
    EXPECT_EQ(items(ext->val.val_strarray), std::vector<std::string>{"localhost"});
    // Every resource has the switches and the dependencies.
    EXPECT_EQ(orva_resource_get(h, "Failover_mode", &value), ORVA_OK);
    // The default differs by type: 0 (NONE) for the logical host name, 2 (SOFT) for the apache
    // resource in the first test.
    EXPECT_EQ(value, 0);
    EXPECT_EQ(orva_resource_get(h, "Resource_dependencies", &array), ORVA_OK);
    orva_resource_close(h);

    orva_resourcetype_t t = nullptr;
    ASSERT_EQ(orva_resourcetype_open("KOVA.apache", &t), ORVA_OK);
    // Types and groups use the same code for a property they do not have, each through its own get
    // function.
    EXPECT_EQ(orva_resourcetype_get(t, "Pkglist", &array), ORVA_ERR_PROP);
    orva_resourcetype_close(t);
    orva_resourcegroup_t g = nullptr;
    ASSERT_EQ(orva_resourcegroup_open("rg", &g), ORVA_OK);
    EXPECT_EQ(orva_resourcegroup_get(g, "Auto_start", &value), ORVA_ERR_PROP);
    orva_resourcegroup_close(g);
}

TEST_F(ApiTest, PerNodeQueriesNameMembersOnly) {
    // States are set for node2 alone. The local node keeps the offline state it started with, so
    // an answer for the wrong node would show in the checks below.
    must({"state", "resource", "web", "node2", "online"});
    must({"state", "group", "rg", "node2", "online"});
    orva_resource_t h = nullptr;
    ASSERT_EQ(orva_resource_open("web", "rg", &h), ORVA_OK);
    int state = -1;
    ASSERT_EQ(orva_resource_get(h, "Resource_state_Node", "node2", &state), ORVA_OK);
    EXPECT_EQ(state, ORVA_RS_ONLINE);
    ASSERT_EQ(orva_resource_get(h, "Resource_state_Node", local_node().c_str(), &state), ORVA_OK);
    EXPECT_EQ(state, ORVA_RS_OFFLINE);
    // Without a node name the answer is the local node's state: offline, although node2 is online.
    ASSERT_EQ(orva_resource_get(h, "Resource_state", &state), ORVA_OK);
    EXPECT_EQ(state, ORVA_RS_OFFLINE);
    // Node names compare without regard to case.
    ASSERT_EQ(orva_resource_get(h, "Resource_state_Node", "NODE2", &state), ORVA_OK);
    EXPECT_EQ(state, ORVA_RS_ONLINE);

    orva_status_value *status = nullptr;
    // Two different refusals: node3 is known to the cluster but is not in the group's Nodelist,
    // which gives ORVA_ERR_MEMBER; "nosuch" is not a node at all, which gives ORVA_ERR_NODE.
    EXPECT_EQ(orva_resource_get(h, "Resource_state_Node", "node3", &state), ORVA_ERR_MEMBER);
    EXPECT_EQ(orva_resource_get(h, "Status_Node", "node3", &status), ORVA_ERR_MEMBER);
    EXPECT_EQ(orva_resource_get(h, "Resource_state_Node", "nosuch", &state), ORVA_ERR_NODE);
    EXPECT_EQ(status, nullptr);
    orva_resource_close(h);

    orva_resourcegroup_t g = nullptr;
    ASSERT_EQ(orva_resourcegroup_open("rg", &g), ORVA_OK);
    ASSERT_EQ(orva_resourcegroup_get(g, "RG_state_Node", "node2", &state), ORVA_OK);
    EXPECT_EQ(state, ORVA_RG_ONLINE);
    ASSERT_EQ(orva_resourcegroup_get(g, "RG_state_Node", local_node().c_str(), &state), ORVA_OK);
    EXPECT_EQ(state, ORVA_RG_OFFLINE);
    EXPECT_EQ(orva_resourcegroup_get(g, "RG_state_Node", "node3", &state), ORVA_ERR_MEMBER);
    EXPECT_EQ(orva_resourcegroup_get(g, "RG_state_Node", "nosuch", &state), ORVA_ERR_NODE);
    // A member that leaves the cluster.
    must({"node", "set", "node2", "--member", "no"});
    // The handle was opened before node2 left, and node2 is still in the Nodelist. The answer is
    // nevertheless the member code, neither the old state nor ORVA_ERR_SEQID.
    EXPECT_EQ(orva_resourcegroup_get(g, "RG_state_Node", "node2", &state), ORVA_ERR_MEMBER);
    orva_resourcegroup_close(g);
}

TEST_F(ApiTest, GroupAndTypeValues) {
    // Created after "web", so that the order of Resource_list can be checked below.
    must({"resource", "create", "lh", "-t", "KOVA.LogicalHostname", "-g", "rg", "-p",
          "HostnameList=localhost"});
    // These changes come before the open; on a handle that was already open the gets below would
    // answer ORVA_ERR_SEQID.
    must({"group", "set", "rg", "-p", "RG_mode=Scalable", "-p", "Maximum_primaries=2", "-p",
          "Pathprefix=/srv/rg"});
    orva_resourcegroup_t g = nullptr;
    ASSERT_EQ(orva_resourcegroup_open("rg", &g), ORVA_OK);
    orva_str_array *array = nullptr;
    ASSERT_EQ(orva_resourcegroup_get(g, "Nodelist", &array), ORVA_OK);
    EXPECT_EQ(items(array), (std::vector<std::string>{local_node(), "node2"}));
    ASSERT_EQ(orva_resourcegroup_get(g, "Resource_list", &array), ORVA_OK);
    // The order is that of creation; sorted by name, "lh" would come first.
    EXPECT_EQ(items(array), (std::vector<std::string>{"web", "lh"}));
    ASSERT_EQ(orva_resourcegroup_get(g, "Global_resources_used", &array), ORVA_OK);
    EXPECT_EQ(array, nullptr);
    int value = 0;
    // RG_mode reads 2 for Scalable, where Failover reads 1. Desired_primaries stays 1 although
    // Maximum_primaries was raised to 2: setting one does not move the other.
    for (IntCase c : std::vector<IntCase>{{"RG_mode", 2},
                                          {"Maximum_primaries", 2},
                                          {"Desired_primaries", 1},
                                          {"Implicit_network_dependencies", 1},
                                          {"Pingpong_interval", 3600}}) {
        EXPECT_EQ(orva_resourcegroup_get(g, c.tag, &value), ORVA_OK) << c.tag;
        EXPECT_EQ(value, c.expected) << c.tag;
    }
    char *text = nullptr;
    ASSERT_EQ(orva_resourcegroup_get(g, "Pathprefix", &text), ORVA_OK);
    EXPECT_STREQ(text, "/srv/rg");
    orva_resourcegroup_close(g);

    orva_resourcetype_t t = nullptr;
    ASSERT_EQ(orva_resourcetype_open("KOVA.apache", &t), ORVA_OK);
    ASSERT_EQ(orva_resourcetype_get(t, "RT_basedir", &text), ORVA_OK);
    EXPECT_STREQ(text, "/opt/KOVAapache/bin");
    ASSERT_EQ(orva_resourcetype_get(t, "START", &text), ORVA_OK);
    EXPECT_STREQ(text, "apache_svc_start");
    ASSERT_EQ(orva_resourcetype_get(t, "RT_version", &text), ORVA_OK);
    EXPECT_STREQ(text, "4");
    ASSERT_EQ(orva_resourcetype_get(t, "Installed_nodes", &array), ORVA_OK);
    ASSERT_NE(array, nullptr);
    // The flag says that the list stands for all nodes, and the array still spells them out. node3
    // is among them though it is not in the group's Nodelist, because the list of a type covers
    // the cluster.
    EXPECT_EQ(array->is_ALL_value, 1);
    EXPECT_EQ(items(array), (std::vector<std::string>{local_node(), "node2", "node3"}));
    for (IntCase c : std::vector<IntCase>{{"Single_instance", 0},
                                          {"Failover", 0},
                                          {"API_version", 2},
                                          {"Init_nodes", 0},
                                          {"Is_Logical_hostname", 0},
                                          {"Is_Shared_address", 0}}) {
        EXPECT_EQ(orva_resourcetype_get(t, c.tag, &value), ORVA_OK) << c.tag;
        EXPECT_EQ(value, c.expected) << c.tag;
    }
    orva_resourcetype_close(t);

    ASSERT_EQ(orva_resourcetype_open("KOVA.SharedAddress", &t), ORVA_OK);
    ASSERT_EQ(orva_resourcetype_get(t, "Is_Shared_address", &value), ORVA_OK);
    EXPECT_EQ(value, 1);
    // A method the type does not name is a null string.
    text = reinterpret_cast<char *>(&text);
    // MONITOR_START is a known property without a value, hence ORVA_OK and null. That differs from
    // RT_version of the bare type below, which is refused with ORVA_ERR_PROP.
    ASSERT_EQ(orva_resourcetype_get(t, "MONITOR_START", &text), ORVA_OK);
    EXPECT_EQ(text, nullptr);
    orva_resourcetype_close(t);

    // A type file without RT_version: the type has no such property.
    root_.write_file("types/bare.json", R"({"name": "X.bare", "RT_basedir": "/opt/bare"})");
    must({"type", "register", root_.at("types/bare.json")});
    ASSERT_EQ(orva_resourcetype_open("X.bare", &t), ORVA_OK);
    EXPECT_EQ(orva_resourcetype_get(t, "RT_version", &text), ORVA_ERR_PROP);
    orva_resourcetype_close(t);
}

TEST_F(ApiTest, OpenAnswersWhatIsMissing) {
    // Starts as a non-null marker, so the null check after the failed open proves that
    // orva_resource_open clears the handle and does not just leave it untouched.
    orva_resource_t h = reinterpret_cast<orva_resource_t>(&h);
    EXPECT_EQ(orva_resource_open("nosuch", nullptr, &h), ORVA_ERR_RSRC);
    EXPECT_EQ(h, nullptr);
    // The group is judged before the resource: an unknown group gives ORVA_ERR_RG even though
    // "web" exists. Once the group exists but does not hold "web", the answer turns to
    // ORVA_ERR_RSRC.
    EXPECT_EQ(orva_resource_open("web", "nogroup", &h), ORVA_ERR_RG);
    must({"group", "create", "other"});
    EXPECT_EQ(orva_resource_open("web", "other", &h), ORVA_ERR_RSRC);
    // The compiler accepts the same variable for group and type handles, so a mix-up of handle
    // kinds has to be caught at run time; ClosedNullAndForeignHandles covers that.
    EXPECT_EQ(orva_resourcegroup_open("nogroup", &h), ORVA_ERR_RG);
    EXPECT_EQ(orva_resourcetype_open("KOVA.none", &h), ORVA_ERR_RT);
    // A missing name and a missing place for the handle are both errors of the caller and are
    // answered with ORVA_ERR_INVAL.
    EXPECT_EQ(orva_resource_open(nullptr, nullptr, &h), ORVA_ERR_INVAL);
    EXPECT_EQ(orva_resource_open("web", nullptr, nullptr), ORVA_ERR_INVAL);

    // A resource deleted under an open handle.
    ASSERT_EQ(orva_resource_open("web", nullptr, &h), ORVA_OK);
    must({"resource", "delete", "web"});
    int value = 0;
    // A get looks at the store as it is now, not at a copy taken by the open. A deleted resource
    // answers ORVA_ERR_RSRC and not ORVA_ERR_SEQID, since there is no current value left to hand
    // over. The handle still has to be closed.
    EXPECT_EQ(orva_resource_get(h, "Retry_count", &value), ORVA_ERR_RSRC);
    orva_resource_close(h);
}

TEST_F(ApiTest, HandlesOwnTheirValuesUntilClosed) {
    orva_resource_t a = nullptr, b = nullptr;
    ASSERT_EQ(orva_resource_open("web", "rg", &a), ORVA_OK);
    ASSERT_EQ(orva_resource_open("web", "rg", &b), ORVA_OK);
    std::vector<char *> types;
    std::vector<orva_str_array *> lists;
    // The same two properties are fetched again and again and all pointers are kept. Storage that
    // was reused or moved by a later get would show as a repeated address or a damaged early
    // value.
    for (int i = 0; i < 50; ++i) {
        char *type = nullptr;
        orva_str_array *list = nullptr;
        ASSERT_EQ(orva_resource_get(a, "Type", &type), ORVA_OK);
        ASSERT_EQ(orva_resource_get(a, "Port_list", &list), ORVA_OK);
        types.push_back(type);
        lists.push_back(list);
    }
    // Closing another handle leaves these values alone; every earlier value
    // is still intact.
    orva_extprop_value *ext = nullptr;
    orva_status_value *status = nullptr;
    // Gives the second handle values of its own, so that closing it has something to release while
    // those of the first handle must survive.
    ASSERT_EQ(orva_resource_get(b, "Extension", "Bin_dir", &ext), ORVA_OK);
    ASSERT_EQ(orva_resource_get(b, "Status", &status), ORVA_OK);
    EXPECT_EQ(orva_resource_close(b), ORVA_OK);
    // A set of char * compares addresses, not text. Fifty equal strings thus have to sit at fifty
    // different addresses for the sizes to match.
    EXPECT_EQ(std::set<char *>(types.begin(), types.end()).size(), types.size());
    // These reads have to come before the close of a, which ends the life of the strings and
    // lists.
    for (size_t i = 0; i < types.size(); ++i) {
        EXPECT_STREQ(types[i], "KOVA.apache");
        EXPECT_EQ(items(lists[i]).size(), 2u);
    }
    EXPECT_EQ(orva_resource_close(a), ORVA_OK);
}

TEST_F(ApiTest, ClosedNullAndForeignHandles) {
    // Closing null succeeds for each of the four kinds, so clean-up code may close a handle that
    // was never opened. A get on null, in contrast, is refused with ORVA_ERR_HANDLE.
    EXPECT_EQ(orva_resource_close(nullptr), ORVA_OK);
    EXPECT_EQ(orva_resourcegroup_close(nullptr), ORVA_OK);
    EXPECT_EQ(orva_resourcetype_close(nullptr), ORVA_OK);
    EXPECT_EQ(orva_cluster_close(nullptr), ORVA_OK);
    int value = 0;
    EXPECT_EQ(orva_resource_get(nullptr, "Retry_count", &value), ORVA_ERR_HANDLE);

    orva_resourcegroup_t g = nullptr;
    ASSERT_EQ(orva_resourcegroup_open("rg", &g), ORVA_OK);
    // A group handle is no resource handle.
    EXPECT_EQ(orva_resource_get(g, "Retry_count", &value), ORVA_ERR_HANDLE);
    // The refused close must not harm the group handle: the calls after it still use g and close
    // it properly.
    EXPECT_EQ(orva_resource_close(g), ORVA_ERR_HANDLE);
    // The handle is good and the tag is known; the null out pointer alone leads to ORVA_ERR_INVAL.
    EXPECT_EQ(orva_resourcegroup_get(g, "Maximum_primaries", nullptr), ORVA_ERR_INVAL);
    EXPECT_EQ(orva_resourcegroup_close(g), ORVA_OK);
    // Closed: refused, and a second close is refused too.
    EXPECT_EQ(orva_resourcegroup_get(g, "Maximum_primaries", &value), ORVA_ERR_HANDLE);
    EXPECT_EQ(orva_resourcegroup_close(g), ORVA_ERR_HANDLE);
}

TEST_F(ApiTest, ConfigurationChangesAnswerSevenWithTheCurrentValue) {
    orva_resource_t h = nullptr;
    orva_resourcegroup_t g = nullptr;
    orva_cluster_t c = nullptr;
    // All three handles are opened before any change, because a change is judged against what the
    // handle saw when it was opened.
    ASSERT_EQ(orva_resource_open("web", "rg", &h), ORVA_OK);
    ASSERT_EQ(orva_resourcegroup_open("rg", &g), ORVA_OK);
    ASSERT_EQ(orva_cluster_open(&c), ORVA_OK);
    int value = 0;
    unsigned id = 0;
    orva_status_value *status = nullptr;

    // Status and state updates are no configuration changes.
    ASSERT_EQ(orva_resource_setstatus("web", "rg", ORVA_STATUS_ONLINE, "up"), ORVA_OK);
    must({"state", "resource", "web", "node2", "online"});
    must({"state", "group", "rg", "node2", "online"});
    must({"state", "status", "web", "node2", "degraded", "slow"});
    EXPECT_EQ(orva_resource_get(h, "Retry_count", &value), ORVA_OK);
    EXPECT_EQ(orva_resource_get(h, "Status", &status), ORVA_OK);
    EXPECT_EQ(orva_resourcegroup_get(g, "RG_mode", &value), ORVA_OK);
    EXPECT_EQ(orva_cluster_get(c, "NodeId_Nodename", "node2", &id), ORVA_OK);

    // The value is set back to 0 after this, so the 5 read below must come from the get that
    // answers ORVA_ERR_SEQID. That code is thus no plain failure: the out value is filled and
    // current, and the caller is told that its handle is stale.
    must({"resource", "set", "web", "-p", "Retry_count=5"});
    value = 0;
    EXPECT_EQ(orva_resource_get(h, "Retry_count", &value), ORVA_ERR_SEQID);
    EXPECT_EQ(value, 5);
    // Every later get on the stale handle also says so; a new handle does not.
    EXPECT_EQ(orva_resource_get(h, "Type", &status), ORVA_ERR_SEQID);
    orva_resource_t fresh = nullptr;
    // Opened while the stale handle is still open: staleness belongs to the handle, not to the
    // resource.
    ASSERT_EQ(orva_resource_open("web", "rg", &fresh), ORVA_OK);
    EXPECT_EQ(orva_resource_get(fresh, "Retry_count", &value), ORVA_OK);
    orva_resource_close(fresh);
    // The resource's change is no change of its group.
    EXPECT_EQ(orva_resourcegroup_get(g, "RG_mode", &value), ORVA_OK);

    // A new resource changes the group's Resource_list.
    must({"resource", "create", "lh", "-t", "KOVA.LogicalHostname", "-g", "rg", "-p",
          "HostnameList=localhost"});
    orva_str_array *list = nullptr;
    // The group handle was good one call earlier. Creating a resource makes it stale, while
    // setting a property of a resource did not.
    EXPECT_EQ(orva_resourcegroup_get(g, "Resource_list", &list), ORVA_ERR_SEQID);
    EXPECT_EQ(items(list), (std::vector<std::string>{"web", "lh"}));

    // Nodes are the cluster's configuration.
    must({"node", "add", "node4", "-i", "9"});
    EXPECT_EQ(orva_cluster_get(c, "NodeId_Nodename", "node4", &id), ORVA_ERR_SEQID);
    // The id is the one given with -i, so here too the current value comes along with the code.
    EXPECT_EQ(id, 9u);

    orva_resource_close(h);
    orva_resourcegroup_close(g);
    orva_cluster_close(c);
}

TEST_F(ApiTest, SetStatusRecordsTheLocalNodesStatus) {
    // Takes names and no handle, so a status can be reported without an open. There is no node
    // argument either: the record goes to the local node.
    ASSERT_EQ(orva_resource_setstatus("web", "rg", ORVA_STATUS_DEGRADED, "Service is degraded."),
              ORVA_OK);
    orva_resource_t h = nullptr;
    ASSERT_EQ(orva_resource_open("web", nullptr, &h), ORVA_OK);
    orva_status_value *status = nullptr;
    ASSERT_EQ(orva_resource_get(h, "Status", &status), ORVA_OK);
    EXPECT_EQ(status->status, ORVA_STATUS_DEGRADED);
    EXPECT_STREQ(status->status_msg, "Service is degraded.");
    ASSERT_EQ(orva_resource_get(h, "Status_Node", local_node().c_str(), &status), ORVA_OK);
    EXPECT_EQ(status->status, ORVA_STATUS_DEGRADED);
    // Nothing has reported a status for node2 here, so it shows offline and a null message. Code
    // that prints status_msg has to allow for that null.
    ASSERT_EQ(orva_resource_get(h, "Status_Node", "node2", &status), ORVA_OK);
    EXPECT_EQ(status->status, ORVA_STATUS_OFFLINE);
    EXPECT_EQ(status->status_msg, nullptr);
    orva_resource_close(h);

    // The store keeps the time with it.
    sqlite3 *db = nullptr;
    // The database file is opened directly because the test reads status_time from the table
    // itself, not through the API.
    ASSERT_EQ(sqlite3_open(root_.at("var/cluster/orva/cluster.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT status_time FROM resource_nodes WHERE resource='web'",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // The stored time is in seconds since the epoch. A minute of tolerance keeps a slow run from
    // failing, while a zero or a time in milliseconds would still be caught.
    EXPECT_NEAR(static_cast<double>(sqlite3_column_int64(stmt, 0)),
                static_cast<double>(time(nullptr)), 60.0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);

    // Nothing in this test creates the group "other", yet the answer is ORVA_ERR_RSRC.
    // orva_resource_open answers ORVA_ERR_RG for an unknown group, so the two calls differ here.
    EXPECT_EQ(orva_resource_setstatus("web", "other", ORVA_STATUS_ONLINE, "x"), ORVA_ERR_RSRC);
    EXPECT_EQ(orva_resource_setstatus("nosuch", nullptr, ORVA_STATUS_ONLINE, "x"), ORVA_ERR_RSRC);
    EXPECT_EQ(orva_resource_setstatus("web", "rg", 17, "x"), ORVA_ERR_INVAL);
    // The message is optional; a null one is accepted.
    EXPECT_EQ(orva_resource_setstatus("web", "rg", ORVA_STATUS_FAULTED, nullptr), ORVA_OK);
}

TEST_F(ApiTest, FaultsAnswerTheNextCallsAndRunOut) {
    // The arguments are the object, the tag, the code to answer and how often. With code 8 and a
    // count of 2 the first two gets answer ORVA_ERR_STORE and the third one works again.
    must({"fault", "set", "web", "Retry_count", "8", "2"});
    orva_resource_t h = nullptr;
    ASSERT_EQ(orva_resource_open("web", "rg", &h), ORVA_OK);
    int value = -1;
    EXPECT_EQ(orva_resource_get(h, "Retry_count", &value), ORVA_ERR_STORE);
    EXPECT_EQ(orva_resource_get(h, "Retry_count", &value), ORVA_ERR_STORE);
    // An injected error other than 7 leaves the out value alone: still the -1 from before.
    EXPECT_EQ(value, -1);
    EXPECT_EQ(orva_resource_get(h, "Retry_count", &value), ORVA_OK);
    EXPECT_EQ(value, 2);

    // An injected 7 comes with the value.
    must({"fault", "set", "*", "Retry_interval", "7"});
    EXPECT_EQ(orva_resource_get(h, "Retry_interval", &value), ORVA_ERR_SEQID);
    EXPECT_EQ(value, 300);
    EXPECT_EQ(orva_resource_get(h, "Retry_interval", &value), ORVA_OK);

    // One extension property, and one node of a per-node tag; the more
    // specific fault wins over the wildcard one.
    must({"fault", "set", "web", "Extension/Probe_timeout", "10", "forever"});
    // This one matches any extension property of any object. Probe_timeout keeps answering 10 from
    // the more specific fault, while Bin_dir, which has none of its own, gets the 4.
    must({"fault", "set", "*", "Extension", "4", "forever"});
    orva_extprop_value *ext = nullptr;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(orva_resource_get(h, "Extension", "Probe_timeout", &ext), ORVA_ERR_INTERNAL);
    }
    EXPECT_EQ(orva_resource_get(h, "Extension", "Bin_dir", &ext), ORVA_ERR_RSRC);
    // Without arguments, clear drops the faults that are set, including those marked "forever".
    must({"fault", "clear"});
    EXPECT_EQ(orva_resource_get(h, "Extension", "Probe_timeout", &ext), ORVA_OK);
    orva_resource_close(h);

    must({"fault", "set", "rg", "RG_state_Node/node2", "11"});
    orva_resourcegroup_t g = nullptr;
    ASSERT_EQ(orva_resourcegroup_open("rg", &g), ORVA_OK);
    // Asks for the other node first: that get must neither see the fault for node2 nor use up its
    // single strike.
    EXPECT_EQ(orva_resourcegroup_get(g, "RG_state_Node", local_node().c_str(), &value), ORVA_OK);
    EXPECT_EQ(orva_resourcegroup_get(g, "RG_state_Node", "node2", &value), ORVA_ERR_MEMBER);
    EXPECT_EQ(orva_resourcegroup_get(g, "RG_state_Node", "node2", &value), ORVA_OK);
    orva_resourcegroup_close(g);

    // Opens, the node name, status updates.
    must({"fault", "set", "web", "open", "8"});
    must({"fault", "set", "cluster", "getnodename", "10"});
    must({"fault", "set", "web", "setstatus", "9"});
    EXPECT_EQ(orva_resource_open("web", "rg", &h), ORVA_ERR_STORE);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(orva_resource_open("web", "rg", &h), ORVA_OK);
    orva_resource_close(h);
    char *name = nullptr;
    EXPECT_EQ(orva_cluster_getnodename(&name), ORVA_ERR_INTERNAL);
    EXPECT_EQ(name, nullptr);
    ASSERT_EQ(orva_cluster_getnodename(&name), ORVA_OK);
    EXPECT_EQ(name, local_node());
    // The name is handed over to the caller, who has to free it. No handle is involved that could
    // own it, unlike the strings from the get functions.
    std::free(name);
    EXPECT_EQ(orva_resource_setstatus("web", "rg", 0, "x"), ORVA_ERR_ACCESS);
    EXPECT_EQ(orva_resource_setstatus("web", "rg", 0, "x"), ORVA_OK);
}

TEST_F(ApiTest, FaultsArePickedMostSpecificFirst) {
    // All four candidates of one get at once: removing the winner each time
    // shows the next in rank.  Tags match without regard to case.
    must({"fault", "set", "*", "Extension", "4", "forever"});
    must({"fault", "set", "*", "extension/probe_timeout", "12", "forever"});
    must({"fault", "set", "web", "EXTENSION", "11", "forever"});
    must({"fault", "set", "web", "Extension/Probe_timeout", "10", "forever"});
    orva_resource_t h = nullptr;
    ASSERT_EQ(orva_resource_open("web", "rg", &h), ORVA_OK);
    orva_extprop_value *ext = nullptr;
    // The code expected while the listed fault is still set, and the object and tag to clear
    // afterwards so that the next in rank comes up.
    struct Step {
        orva_err_t expected;
        std::vector<std::string> clear;
    };
    const Step steps[] = {{ORVA_ERR_INTERNAL, {"web", "Extension/Probe_timeout"}},
                          {ORVA_ERR_MEMBER, {"web", "EXTENSION"}},
                          {ORVA_ERR_NODE, {"*", "extension/probe_timeout"}},
                          {ORVA_ERR_RSRC, {"*", "Extension"}},
                          {ORVA_OK, {}}};
    for (const Step &step : steps) {
        EXPECT_EQ(orva_resource_get(h, "Extension", "Probe_timeout", &ext), step.expected);
        // The last step has nothing to clear, and the line below would index an empty vector.
        if (step.clear.empty()) break;
        must({"fault", "clear", step.clear[0], step.clear[1]});
    }
    orva_resource_close(h);

    // A control request sees the faults of its resource and of its group;
    // between the two at the same rank, the lesser name wins, and the
    // wildcard loses to both.
    must({"fault", "set", "*", "RESTART", "8", "forever"});
    must({"fault", "set", "web", "RESTART", "11", "1"});
    must({"fault", "set", "rg", "RESTART", "9", "1"});
    // "rg" sorts before "web", so the group's 9 comes first. A request uses up one fault at most:
    // the 11 for "web" is still there for the second call, and the wildcard's 8 is left for the
    // third.
    EXPECT_EQ(orva_control("RESTART", "rg", "web"), ORVA_ERR_ACCESS);
    EXPECT_EQ(orva_control("RESTART", "rg", "web"), ORVA_ERR_MEMBER);
    EXPECT_EQ(orva_control("RESTART", "rg", "web"), ORVA_ERR_STORE);
}

// The defaulted comparison lets a whole log be compared with a vector of expected rows in one
// expectation.
struct LogRow {
    std::string request, group, resource;
    int answer;
    bool operator==(const LogRow &) const = default;
};

// Reads the log in the order in which the requests came, by ascending id. If the database cannot
// be opened the result is empty, which then fails the comparison with the expected rows.
std::vector<LogRow> control_log(const std::string &db_path) {
    sqlite3 *db = nullptr;
    std::vector<LogRow> rows;
    if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return rows;
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT request, grp, resource, answer FROM control_log ORDER BY id", -1,
                       &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        auto text = [&](int i) {
            // SQL NULL arrives as a null pointer and is turned into "(null)", so that a missing
            // name can be told from an empty one. The text is copied because SQLite may drop it at
            // the next step.
            const unsigned char *t = sqlite3_column_text(stmt, i);
            return std::string(t ? reinterpret_cast<const char *>(t) : "(null)");
        };
        rows.push_back({text(0), text(1), text(2), sqlite3_column_int(stmt, 3)});
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

TEST_F(ApiTest, ControlRequestsAreAnsweredAndLogged) {
    // Set on the group, while the CHECK_RESTART fault is set on the resource. Both reach the
    // request, since a control request names the two.
    must({"fault", "set", "rg", "GIVEOVER", "9"});
    must({"fault", "set", "web", "CHECK_RESTART", "9", "1"});
    EXPECT_EQ(orva_control("CHECK_RESTART", "rg", "web"), ORVA_ERR_ACCESS);
    EXPECT_EQ(orva_control("CHECK_RESTART", "rg", "web"), ORVA_OK);
    EXPECT_EQ(orva_control("RESTART", "rg", "web"), ORVA_OK);
    EXPECT_EQ(orva_control("GIVEOVER", "rg", "web"), ORVA_ERR_ACCESS);
    EXPECT_EQ(orva_control("GIVEOVER", "rg", "web"), ORVA_OK);
    EXPECT_EQ(orva_control("REBOOT", "rg", "web"), ORVA_ERR_INVAL);
    EXPECT_EQ(orva_control("RESTART", "rg", "nosuch"), ORVA_ERR_RSRC);
    EXPECT_EQ(orva_control("RESTART", nullptr, "web"), ORVA_ERR_INVAL);
    // Eight calls give eight rows: requests refused by a fault, an unknown request, an unknown
    // resource and a null group are logged as well, each with the code the caller got (9 for
    // access, 3 for invalid, 4 for no such resource).
    std::vector<LogRow> expected{
        {"CHECK_RESTART", "rg", "web", 9}, {"CHECK_RESTART", "rg", "web", 0},
        {"RESTART", "rg", "web", 0},       {"GIVEOVER", "rg", "web", 9},
        {"GIVEOVER", "rg", "web", 0},      {"REBOOT", "rg", "web", 3},
        {"RESTART", "rg", "nosuch", 4},    {"RESTART", "(null)", "web", 3}};
    EXPECT_EQ(control_log(root_.at("var/cluster/orva/cluster.db")), expected);

    // The admin command has to show the same log in readable form, with the text of the code next
    // to its number.
    Admin admin;
    ASSERT_EQ(admin({"log"}), 0) << admin.err;
    EXPECT_NE(admin.out.find("GIVEOVER"), std::string::npos) << admin.out;
    EXPECT_NE(admin.out.find("9 (request refused by the resource group manager)"),
              std::string::npos)
        << admin.out;
}

TEST_F(ApiTest, ClusterNodesAndTheLocalName) {
    orva_cluster_t c = nullptr;
    ASSERT_EQ(orva_cluster_open(&c), ORVA_OK);
    unsigned id = 0;
    ASSERT_EQ(orva_cluster_get(c, "NodeId_Nodename", local_node().c_str(), &id), ORVA_OK);
    EXPECT_EQ(id, 1u);
    ASSERT_EQ(orva_cluster_get(c, "NodeId_Nodename", "node3", &id), ORVA_OK);
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(orva_cluster_get(c, "NodeId_Nodename", "nosuch", &id), ORVA_ERR_NODE);
    char *name = nullptr;
    // The lookup in the other direction: the extra argument is the id and the answer is a string.
    // It is not freed here, whereas the name from orva_cluster_getnodename below is.
    ASSERT_EQ(orva_cluster_get(c, "Nodename_Nodeid", 2u, &name), ORVA_OK);
    EXPECT_STREQ(name, "node2");
    // An unknown tag on a cluster handle gives ORVA_ERR_TAG, where resource, type and group
    // handles answer ORVA_ERR_PROP.
    EXPECT_EQ(orva_cluster_get(c, "No_such_tag", &id), ORVA_ERR_TAG);
    orva_cluster_close(c);

    ASSERT_EQ(orva_cluster_getnodename(&name), ORVA_OK);
    EXPECT_EQ(name, local_node());
    std::free(name);
}

// A second node's methods see it as the local node through ORVA_NODE: its
// status and states are recorded for it, the host's stay as they were.
TEST_F(ApiTest, OrvaNodeNamesTheLocalNode) {
    // Both states are set while the host is still the local node. They differ from offline, so the
    // plain Resource_state and RG_state can show whose state they return.
    must({"state", "resource", "web", "node2", "stop-failed"});
    must({"state", "group", "rg", "node2", "pending-online"});
    setenv("ORVA_NODE", "node2", 1);
    char *name = nullptr;
    ASSERT_EQ(orva_cluster_getnodename(&name), ORVA_OK);
    EXPECT_STREQ(name, "node2");
    std::free(name);
    EXPECT_EQ(orva_resource_setstatus("web", "rg", ORVA_STATUS_FAULTED, "down"), ORVA_OK);
    orva_resource_t h = nullptr;
    ASSERT_EQ(orva_resource_open("web", "rg", &h), ORVA_OK);
    int state = -1;
    ASSERT_EQ(orva_resource_get(h, "Resource_state", &state), ORVA_OK);
    EXPECT_EQ(state, ORVA_RS_STOP_FAILED);
    orva_resourcegroup_t g = nullptr;
    ASSERT_EQ(orva_resourcegroup_open("rg", &g), ORVA_OK);
    ASSERT_EQ(orva_resourcegroup_get(g, "RG_state", &state), ORVA_OK);
    EXPECT_EQ(state, ORVA_RG_PENDING_ONLINE);
    // A name that is not acceptable as a node makes the call fail with ORVA_ERR_INTERNAL; it does
    // not fall back to the host's name.
    setenv("ORVA_NODE", "no/node", 1);
    EXPECT_EQ(orva_cluster_getnodename(&name), ORVA_ERR_INTERNAL);
    // From here on the host is the local node again. The handles opened under node2 stay in use,
    // which shows that the local node is determined at each get and not at the open.
    unsetenv("ORVA_NODE");
    orva_status_value *status = nullptr;
    ASSERT_EQ(orva_resource_get(h, "Status", &status), ORVA_OK);
    // The fault reported under ORVA_NODE must not have touched the host's own record; the next
    // check finds it at node2.
    EXPECT_EQ(status->status, ORVA_STATUS_OFFLINE);
    ASSERT_EQ(orva_resource_get(h, "Status_Node", "node2", &status), ORVA_OK);
    EXPECT_EQ(status->status, ORVA_STATUS_FAULTED);
    ASSERT_EQ(orva_resourcegroup_get(g, "RG_state", &state), ORVA_OK);
    EXPECT_EQ(state, ORVA_RG_OFFLINE);
    orva_resource_close(h);
    orva_resourcegroup_close(g);

    Admin admin;
    ASSERT_EQ(admin({"show", "web"}), 0);
    EXPECT_NE(admin.out.find("stop-failed"), std::string::npos) << admin.out;
    // An unknown state name ends the command with status 2, and the error text names states that
    // would be accepted.
    EXPECT_EQ(admin({"state", "group", "rg", "node2", "half-way"}), 2);
    EXPECT_NE(admin.err.find("error-stop-failed"), std::string::npos) << admin.err;
}

TEST(StoreOpen, MissingStoreAndSwitchedRoots) {
    orva_resourcegroup_t g = nullptr;
    {
        // A root without a store, in force until the end of the block. These tests use plain TEST,
        // as the fixture would bring a store along.
        vela_test::PlatformRoot empty;
        EXPECT_EQ(orva_resourcegroup_open("rg", &g), ORVA_ERR_STORE);
        char *name = nullptr;
        EXPECT_EQ(orva_cluster_getnodename(&name), ORVA_ERR_STORE);
        // A file that is no store.
        empty.write_file("var/cluster/orva/cluster.db", "not a database, just text\n");
        EXPECT_EQ(orva_resourcegroup_open("rg", &g), ORVA_ERR_STORE);
    }
    // Two roots one after the other in one process: each call reads the
    // store of the root in force.
    for (const char *mode : {"Failover", "Scalable"}) {
        vela_test::PlatformRoot root;
        must({"init"});
        must({"group", "create", "rg", "-p", std::string("RG_mode=") + mode});
        ASSERT_EQ(orva_resourcegroup_open("rg", &g), ORVA_OK);
        int value = 0;
        ASSERT_EQ(orva_resourcegroup_get(g, "RG_mode", &value), ORVA_OK);
        EXPECT_EQ(value, std::string(mode) == "Failover" ? 1 : 2);
        orva_resourcegroup_close(g);
    }
}

TEST(StoreErrors, EveryCodeHasAConstantText) {
    std::set<std::string> texts;
    for (int code = ORVA_OK; code <= ORVA_ERR_PROP; ++code) {
        const char *text = orva_strerror(code);
        ASSERT_NE(text, nullptr);
        // Compares the pointers, not the text: repeated calls must return the same constant
        // string, which callers neither free nor copy.
        EXPECT_EQ(text, orva_strerror(code));
        texts.insert(text);
    }
    // The codes run from 0 to 15 without a gap, which makes 16 texts. Two codes sharing one text
    // would shrink the set.
    EXPECT_EQ(texts.size(), static_cast<size_t>(ORVA_ERR_PROP + 1));
    // The numbers just outside both ends, and one far off. They still get a text, so printing it
    // needs no null check, but not one that could be taken for a known code.
    for (int code : {-1, 16, 1000}) {
        ASSERT_NE(orva_strerror(code), nullptr);
        EXPECT_EQ(texts.count(orva_strerror(code)), 0u);
    }
}

}  // namespace
