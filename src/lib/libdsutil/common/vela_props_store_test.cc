// Building the property table from a real cluster store: the values read,
// the tolerance of undeclared properties, the rebuild after a configuration
// change, the command-line overlay, lookups through the resource handle, the
// dump, allocation failures and a writer changing the store meanwhile.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "argv.h"
#include "orva_in_process.h"
#include "test_support.h"

// Checks how a property table is built, read, dumped and released against a private store that
// admin commands fill anew for each test. The fixture registers a type, a group and a resource;
// method() makes a matching command line, build() hands it to vela_initialize, and release() gives
// the table back before the next build. Faults set on single queries drive the retry and error
// tests, with kQueries naming the queries and LogCapture holding the messages to compare. dump()
// turns a table into text, so that two builds can be compared line by line. The last test builds
// while another process rewrites the store.
extern char **environ;

namespace {

using vela_test::items;

using vela_test::local_node;

void must(const std::vector<std::string> &args) {
    vela_test::orva_in_process(args);
}

// A method's command line; the table borrows its names.
using Args = vela_test::Argv;

// The fixed words name the objects SetUp creates, and the last part of the path is what the table
// reports as its method, "apache_validate". The extra words follow them, so a test adds its -c,
// -u, -r, -x or -g options without repeating the names.
Args method(std::vector<std::string> extra = {}) {
    std::vector<std::string> words = {
        "/opt/KOVAapache/bin/apache_validate", "-R", "web", "-T", "KOVA.apache", "-G", "rg"};
    words.insert(words.end(), extra.begin(), extra.end());
    return Args(words);
}

// The whole table as its dump shows it, for comparing two builds.
std::vector<std::string> dump(const vela_ptable *table) {
    // The level is raised to 9 because the dump returns early when its level is above the global
    // one, and put back afterwards so that the caller's own debug checks see the level they set.
    int saved = vela_syslog_debuglevel;
    vela_syslog_debuglevel = 9;
    vela_test::LogCapture capture;
    vela_print_ptable(9, table);
    vela_syslog_debuglevel = saved;
    return capture.messages();
}

// A private store with the web server type (declaring also a parameter
// table version), group "rg" on this node and resource "web" in it.
class StoreTable : public testing::Test {
  protected:
    // The order matters: the store must exist before anything is registered, and the resource
    // names both the type and the group, so it is created last.
    void SetUp() override {
        must({"init"});
        std::string type = vela_test::read_file(std::string(VELA_TEST_SOURCE_DIR) +
                                                "/platform/orva/types/KOVA.apache.json");
        const std::string anchor = "\"extension_properties\": {";
        size_t at = type.find(anchor);
        // Without this stop a missing anchor would go unnoticed: npos plus the anchor's 25
        // characters wraps round to 24, and the text would be inserted at that offset of the file.
        ASSERT_NE(at, std::string::npos);
        // The new property goes in right behind the opening brace and ends in a comma, so the type
        // file must have at least one extension property of its own to follow it.
        type.insert(at + anchor.size(),
                    "\"Paramtable_version\": {\"type\": \"string\", \"default\": \"1.0\"},");
        root_.write_file("types/KOVA.apache.json", type);
        must({"type", "register", root_.at("types/KOVA.apache.json")});
        must({"group", "create", "rg", "-p", "Nodelist=" + local_node()});
        must({"resource", "create", "web", "-t", "KOVA.apache", "-g", "rg", "-p",
              "Port_list=localhost/8080/tcp,127.0.0.1/8081/tcp", "-p", "Bin_dir=/srv/www/bin", "-p",
              "Confdir_list=/srv/www/conf"});
    }
    // Also runs when a fatal assertion has ended a test early. After a test that released its
    // table it is a second cleanup, so vela_cleanup must accept null and being called again.
    void TearDown() override { vela_cleanup(nullptr); }

    // Builds a table from args; the table (or null) is in table_.
    int build(Args &args) {
        // Clearing the pointer first keeps a failed build from leaving the previous build's table
        // in table_, where a test would take it for a new one.
        table_ = nullptr;
        return vela_initialize(args.argc(), args.argv(), &table_);
    }
    // Must come before the next build(), which overwrites table_. A null table_ is accepted too,
    // as after a failed build.
    void release() {
        vela_cleanup(table_);
        table_ = nullptr;
    }
    // What the properties a type may leave undeclared read as when they are
    // not there (Paramtable_version aside, which the fixture's type declares).
    void expect_undeclared_defaults() const {
        const vela_r_sysdef_props *s = table_->r_props->sysdef;
        EXPECT_EQ(s->Cheap_probe_interval, 0);
        EXPECT_EQ(s->Thorough_probe_interval, 0);
        EXPECT_EQ(s->Retry_count, 0);
        EXPECT_EQ(s->Retry_interval, 0);
        EXPECT_EQ(s->Scalable, 0);
        EXPECT_EQ(s->Network_resources_used, nullptr);
        // Unlike the other lists, an undeclared Port_list is an empty array and not null, so code
        // may read its count without a null test. The parsed entries stay null, as there is
        // nothing to parse.
        ASSERT_NE(s->Port_list, nullptr);
        EXPECT_EQ(s->Port_list->array_cnt, 0u);
        EXPECT_EQ(s->port_entries, nullptr);
        const vela_r_ext_props *x = table_->r_props->extprops;
        EXPECT_EQ(x->Confdir_list, nullptr);
        // The three extension limits read as the "not set" marker, while the system-defined
        // numbers above read as 0.
        EXPECT_EQ(x->Monitor_retry_count, VELA_EXTPROP_NOT_SET);
        EXPECT_EQ(x->Monitor_retry_interval, VELA_EXTPROP_NOT_SET);
        EXPECT_EQ(x->Probe_timeout, VELA_EXTPROP_NOT_SET);
        EXPECT_EQ(table_->rt_props->RT_version, nullptr);
    }

    // The fixture's members are built before SetUp runs, so the private root is in place when the
    // first admin command is given.
    vela_test::PlatformRoot root_;
    vela_ptable *table_ = nullptr;
};

// SetUp gives the resource just its Port_list, Bin_dir and Confdir_list; the other numbers
// expected here come from the registered type and the store. A changed default in the type file
// therefore shows up in this test.
TEST_F(StoreTable, ReadsEveryRecordFromTheCluster) {
    vela_test::LogCapture log;
    Args args = method();
    ASSERT_EQ(build(args), 0);
    ASSERT_NE(table_, nullptr);
    // The log tag is put together as type, group, resource and method name, in that order, which
    // differs from the -R, -T, -G order of the command line.
    EXPECT_EQ(log.ident, "KX[KOVA.apache,rg,web,apache_validate]");
    EXPECT_TRUE(log.messages_at(LOG_ERR).empty());
    // Opcode 0 stands for a command line without -c, -u or -g.
    EXPECT_EQ(table_->method_opcode, 0);

    const vela_r_props *r = table_->r_props;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->On_off_switch, 1);
    EXPECT_EQ(r->Monitored_switch, 1);
    ASSERT_NE(r->Status, nullptr);
    EXPECT_EQ(r->Status->status, ORVA_STATUS_OFFLINE);
    ASSERT_NE(r->Status_Node, nullptr);
    EXPECT_EQ(r->Resource_state, ORVA_RS_OFFLINE);
    EXPECT_EQ(r->Resource_state_Node, ORVA_RS_OFFLINE);

    const vela_r_sysdef_props *s = r->sysdef;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Cheap_probe_interval, 30);
    EXPECT_EQ(s->Thorough_probe_interval, 60);
    EXPECT_EQ(s->Retry_count, 2);
    EXPECT_EQ(s->Retry_interval, 300);
    EXPECT_EQ(s->Failover_mode, 2);
    EXPECT_EQ(s->START_TIMEOUT, 300);
    EXPECT_EQ(s->STOP_TIMEOUT, 300);
    EXPECT_EQ(s->MONITOR_STOP_TIMEOUT, 300);
    EXPECT_EQ(s->Scalable, 0);
    EXPECT_EQ(items(s->Port_list),
              (std::vector<std::string>{"localhost/8080/tcp", "127.0.0.1/8081/tcp"}));
    ASSERT_NE(s->port_entries, nullptr);
    // Each list element is split at its slashes: "localhost/8080/tcp" gives the host "localhost",
    // port 8080 and protocol 6, the IP protocol number of TCP.
    EXPECT_EQ(s->port_entries[0].port, 8080);
    EXPECT_EQ(s->port_entries[0].protocol, 6);
    ASSERT_EQ(s->port_entries[0].ip_count, 1u);
    EXPECT_STREQ(s->port_entries[0].ips[0].host, "localhost");
    EXPECT_EQ(s->port_entries[1].port, 8081);
    EXPECT_STREQ(s->port_entries[1].ips[0].host, "127.0.0.1");

    const vela_r_ext_props *x = r->extprops;
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(items(x->Confdir_list), std::vector<std::string>{"/srv/www/conf"});
    EXPECT_STREQ(x->Paramtable_version, "1.0");
    EXPECT_EQ(x->Monitor_retry_count, 4);
    EXPECT_EQ(x->Monitor_retry_interval, 2);
    EXPECT_EQ(x->Probe_timeout, 30);

    const vela_rg_props *g = table_->rg_props;
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(items(g->Nodelist), std::vector<std::string>{local_node()});
    EXPECT_EQ(g->Maximum_primaries, 1);
    EXPECT_EQ(g->Desired_primaries, 1);
    EXPECT_EQ(items(g->Resource_list), std::vector<std::string>{"web"});
    EXPECT_EQ(g->RG_mode, 1);
    EXPECT_EQ(g->Implicit_network_dependencies, 1);
    EXPECT_EQ(g->Pingpong_interval, 0);  // never read from the cluster

    const vela_rt_props *t = table_->rt_props;
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->svc_name, "apache");
    EXPECT_EQ(t->API_version, 2);
    EXPECT_STREQ(t->RT_version, "4");
    EXPECT_STREQ(t->RT_basedir, "/opt/KOVAapache/bin");
    EXPECT_STREQ(t->START, "apache_svc_start");
    EXPECT_STREQ(t->STOP, "apache_svc_stop");
    EXPECT_EQ(items(t->Installed_nodes), std::vector<std::string>{local_node()});

    // Extension lookups go through the resource handle that stays open.
    orva_extprop_value *value = nullptr;
    // The command line has no -x, so the value comes from the cluster. The name is given in lower
    // case although the property is set as "Bin_dir", which shows that lookups ignore case.
    ASSERT_EQ(vela_get_ext_prop(args.argc(), args.argv(), "bin_dir", ORVA_PROP_STRING, &value), 0);
    EXPECT_STREQ(value->val.val_str, "/srv/www/bin");
    release();
}

TEST_F(StoreTable, TypeWithoutOptionalPropertiesReadsTheirDefaults) {
    // This type declares the three timeouts and no RT_version, extension properties, port list or
    // retry limits, so the build has to fill those in with defaults and log no error.
    root_.write_file("types/bare.json", R"({
  "name": "KOVA.bare",
  "API_version": 2,
  "RT_basedir": "/opt/bare/bin",
  "methods": {"START": "bare_start", "STOP": "bare_stop"},
  "system_properties": {
    "START_TIMEOUT": {"default": 100},
    "STOP_TIMEOUT": {"default": 100},
    "MONITOR_STOP_TIMEOUT": {"default": 100}
  }
})");
    must({"type", "register", root_.at("types/bare.json")});
    must({"resource", "create", "plain", "-t", "KOVA.bare", "-g", "rg"});
    vela_test::LogCapture log;
    Args args({"bare_start", "-R", "plain", "-T", "KOVA.bare", "-G", "rg"});
    ASSERT_EQ(build(args), 0);
    expect_undeclared_defaults();
    EXPECT_EQ(table_->r_props->extprops->Paramtable_version, nullptr);
    // The service name is the part of the type name behind the dot: "KOVA.bare" gives "bare", as
    // "KOVA.apache" gives "apache".
    EXPECT_STREQ(table_->rt_props->svc_name, "bare");
    EXPECT_TRUE(log.messages_at(LOG_ERR).empty());

    // Neither on the command line nor defined by the type; traced at 9.
    vela_syslog_debuglevel = 8;
    // The pointer starts as a non-null marker that is not followed, so that the null check further
    // down proves the lookup cleared it. It is set again before the second call for the same
    // reason.
    orva_extprop_value *value = reinterpret_cast<orva_extprop_value *>(1);
    // Result 1 means that the type has no such property, as opposed to 0 for a value found and 2
    // for a failed lookup.
    EXPECT_EQ(vela_get_ext_prop(args.argc(), args.argv(), "Bin_dir", ORVA_PROP_STRING, &value), 1);
    EXPECT_TRUE(log.messages_at(LOG_DEBUG).empty());
    vela_syslog_debuglevel = 9;
    value = reinterpret_cast<orva_extprop_value *>(1);
    EXPECT_EQ(vela_get_ext_prop(args.argc(), args.argv(), "Bin_dir", ORVA_PROP_STRING, &value), 1);
    EXPECT_EQ(value, nullptr);
    EXPECT_TRUE(log.has(LOG_DEBUG, "<Bin_dir> is not a resource extension property\n"));
    release();
}

// Every query construction makes, with the object its fault is set on.
struct Query {
    const char *object;
    const char *tag;   // as the fault table names it
    const char *name;  // as the failure message names it
    const char *kind;  // "resource", "resource group" or "resource type"
};

// The fault table puts "Extension/" before extension properties and the failure message does not,
// hence separate tag and name columns. Both loops over this table cover just what it lists, so a
// query added to the construction needs a row here as well.
const Query kQueries[] = {
    {"KOVA.apache", "Single_instance", "Single_instance", "resource type"},
    {"KOVA.apache", "Init_nodes", "Init_nodes", "resource type"},
    {"KOVA.apache", "Installed_nodes", "Installed_nodes", "resource type"},
    {"KOVA.apache", "Failover", "Failover", "resource type"},
    {"KOVA.apache", "API_version", "API_version", "resource type"},
    {"KOVA.apache", "RT_version", "RT_version", "resource type"},
    {"KOVA.apache", "RT_basedir", "RT_basedir", "resource type"},
    {"KOVA.apache", "START", "START", "resource type"},
    {"KOVA.apache", "STOP", "STOP", "resource type"},
    {"web", "On_off_switch", "On_off_switch", "resource"},
    {"web", "Monitored_switch", "Monitored_switch", "resource"},
    {"web", "Status", "Status", "resource"},
    {"web", "Status_Node", "Status_Node", "resource"},
    {"web", "Resource_state", "Resource_state", "resource"},
    {"web", "Resource_state_Node", "Resource_state_Node", "resource"},
    {"web", "Cheap_probe_interval", "Cheap_probe_interval", "resource"},
    {"web", "Thorough_probe_interval", "Thorough_probe_interval", "resource"},
    {"web", "Retry_count", "Retry_count", "resource"},
    {"web", "Retry_interval", "Retry_interval", "resource"},
    {"web", "Failover_mode", "Failover_mode", "resource"},
    {"web", "Resource_dependencies", "Resource_dependencies", "resource"},
    {"web", "Resource_dependencies_weak", "Resource_dependencies_weak", "resource"},
    {"web", "Network_resources_used", "Network_resources_used", "resource"},
    {"web", "START_TIMEOUT", "START_TIMEOUT", "resource"},
    {"web", "STOP_TIMEOUT", "STOP_TIMEOUT", "resource"},
    {"web", "MONITOR_STOP_TIMEOUT", "MONITOR_STOP_TIMEOUT", "resource"},
    {"web", "Scalable", "Scalable", "resource"},
    {"web", "Port_list", "Port_list", "resource"},
    {"web", "Extension/Paramtable_version", "Paramtable_version", "resource"},
    {"web", "Extension/Confdir_list", "Confdir_list", "resource"},
    {"web", "Extension/Monitor_retry_count", "Monitor_retry_count", "resource"},
    {"web", "Extension/Monitor_retry_interval", "Monitor_retry_interval", "resource"},
    {"web", "Extension/Probe_timeout", "Probe_timeout", "resource"},
    {"rg", "Nodelist", "Nodelist", "resource group"},
    {"rg", "Maximum_primaries", "Maximum_primaries", "resource group"},
    {"rg", "Desired_primaries", "Desired_primaries", "resource group"},
    {"rg", "Global_resources_used", "Global_resources_used", "resource group"},
    {"rg", "Resource_list", "Resource_list", "resource group"},
    {"rg", "RG_mode", "RG_mode", "resource group"},
    {"rg", "Implicit_network_dependencies", "Implicit_network_dependencies", "resource group"},
    {"rg", "Pathprefix", "Pathprefix", "resource group"},
};

TEST_F(StoreTable, SequenceChangeAtAnyQueryRebuildsTheWholeTable) {
    // The overlay changes Retry_count from 2 to 7 and Probe_timeout from 30 to 45, so a rebuild
    // that forgot the command line would differ from the expected dump.
    Args args = method(
        {"-u", "-r", "Retry_count=7", "-x", "Probe_timeout=45", "-g", "Desired_primaries=1"});
    ASSERT_EQ(build(args), 0);
    // The reference is taken before any fault is set, from a build that had no need to retry.
    const std::vector<std::string> expected = dump(table_);
    release();
    const std::string changed = vela_error_string(ORVA_ERR_SEQID);
    for (const Query &q : kQueries) {
        // Error 7 is the one whose text is looked up above as ORVA_ERR_SEQID. Set without a count
        // it fires once, so the second attempt reads everything and the build returns 0.
        must({"fault", "set", q.object, q.tag, "7"});
        vela_test::LogCapture log;
        ASSERT_EQ(build(args), 0) << q.tag;
        // The failed query, its object's summary, then one retry.
        const std::string kind = q.kind;
        EXPECT_EQ(log.messages_at(LOG_ERR),
                  (std::vector<std::string>{"Failed to retrieve the " + kind + " property " +
                                                q.name + ": " + changed + ".",
                                            "Failed to retrieve the " + kind + " information.",
                                            "Retrying to retrieve the resource information."}))
            << q.tag;
        // Comparing whole dumps also catches values left over from the abandoned attempt, wherever
        // in the construction it broke off.
        EXPECT_EQ(dump(table_), expected) << q.tag;
        EXPECT_EQ(table_->r_props->sysdef->Retry_count, 7);  // the overlay applied again
        release();
    }
}

// With -c the group's resource list is still read from the cluster, by a query with a message of
// its own and no summary line after it.
TEST_F(StoreTable, SequenceChangeOfTheCreateResourceListQueryRebuilds) {
    Args args = method({"-c", "-g", "Nodelist=n1,n2"});
    // The last argument makes the fault fire twice, so the log holds two pairs of failure and
    // retry, and the third attempt succeeds.
    must({"fault", "set", "rg", "Resource_list", "7", "2"});
    vela_test::LogCapture log;
    ASSERT_EQ(build(args), 0);
    // The spelling "retreive" is part of the logged message; the comparison is exact, so both must
    // change together.
    const std::string failed = "Failed to retreive the resource group property Resource_list: " +
                               std::string(vela_error_string(ORVA_ERR_SEQID)) + ".";
    const std::string retry = "Retrying to retrieve the resource information.";
    EXPECT_EQ(log.messages_at(LOG_ERR), (std::vector<std::string>{failed, retry, failed, retry}));
    EXPECT_EQ(items(table_->rg_props->Resource_list), std::vector<std::string>{"web"});
    release();
}

TEST_F(StoreTable, UndeclaredPropertyIsToleratedOnlyWhereAllowed) {
    // Properties a type may leave out; every other query then fails.
    const std::vector<std::string> tolerated = {
        "RT_version",
        "Cheap_probe_interval",
        "Thorough_probe_interval",
        "Retry_count",
        "Retry_interval",
        "Network_resources_used",
        "Scalable",
        "Port_list",
        "Extension/Paramtable_version",
        "Extension/Confdir_list",
        "Extension/Monitor_retry_count",
        "Extension/Monitor_retry_interval",
        "Extension/Probe_timeout",
    };
    Args args = method();
    const std::string missing = vela_error_string(ORVA_ERR_PROP);
    for (const Query &q : kQueries) {
        // Error 15 is the one the messages below show as ORVA_ERR_PROP. It fires once, which
        // leaves the next row with its own fault alone.
        must({"fault", "set", q.object, q.tag, "15"});
        vela_test::LogCapture log;
        int rc = build(args);
        // The tolerated names are compared with the tag and not the message name, so extension
        // properties need their "Extension/" prefix in that list.
        bool ok = std::find(tolerated.begin(), tolerated.end(), q.tag) != tolerated.end();
        if (ok) {
            ASSERT_EQ(rc, 0) << q.tag;
            EXPECT_TRUE(log.messages_at(LOG_ERR).empty()) << q.tag;
            release();
            continue;
        }
        EXPECT_EQ(rc, -1) << q.tag;
        EXPECT_EQ(table_, nullptr) << q.tag;
        std::string kind = q.kind;
        std::string summary = kind == "resource"
                                  ? "Failed to retrieve the resource information."
                                  : "Failed to retrieve the " + kind + " information.";
        // The messages go from the inside out: the property, the record it belongs to, then the
        // whole build. No retry line stands among them, since an undeclared property is final
        // where a changed sequence is not.
        EXPECT_EQ(
            log.messages_at(LOG_ERR),
            (std::vector<std::string>{
                "Failed to retrieve the " + kind + " property " + q.name + ": " + missing + ".",
                summary, "Failed to process the resource information."}))
            << q.tag;
        // The failed build returned no table, so cleanup is called with null to leave a clean
        // start for the next row.
        vela_cleanup(nullptr);
    }
}

TEST_F(StoreTable, ToleratedPropertiesReadTheirDefaults) {
    for (const char *tag :
         {"Cheap_probe_interval", "Thorough_probe_interval", "Retry_count", "Retry_interval",
          "Network_resources_used", "Scalable", "Port_list", "Extension/Confdir_list",
          "Extension/Monitor_retry_count", "Extension/Monitor_retry_interval",
          "Extension/Probe_timeout", "RT_version"}) {
        // All the faults are set at once and, through "*", on whichever object is asked, so a
        // single build meets every one of them.
        must({"fault", "set", "*", tag, "15"});
    }
    // Gives two properties real values in the store. The 0 and the null expected for them can then
    // come from the default alone, and not from a resource that never had them set.
    must({"resource", "set", "web", "-p", "Scalable=true", "-p", "Network_resources_used=web"});
    Args args = method();
    ASSERT_EQ(build(args), 0);
    expect_undeclared_defaults();
    release();
}

// A limit read with a hard error is no "not set": the build fails, naming
// the property, rather than run a method on limits it never read.
TEST_F(StoreTable, AHardErrorReadingARetryOrTimeLimitFailsTheBuild) {
    Args args = method();
    for (const char *name : {"Monitor_retry_count", "Monitor_retry_interval", "Probe_timeout"}) {
        // Removes whatever the previous round left, so that one limit at a time is the cause of
        // the failure.
        must({"fault", "clear"});
        // Error 13 is neither 7, which leads to a rebuild, nor 15, which is tolerated for these
        // three properties, so it takes the path of a plain failure.
        must({"fault", "set", "web", std::string("Extension/") + name, "13"});
        vela_test::LogCapture log;
        EXPECT_EQ(build(args), -1) << name;
        EXPECT_EQ(table_, nullptr);
        EXPECT_EQ(
            log.messages_at(LOG_ERR),
            (std::vector<std::string>{"Failed to retrieve the resource property " +
                                          std::string(name) + ": " + vela_error_string(13) + ".",
                                      "Failed to retrieve the resource information.",
                                      "Failed to process the resource information."}))
            << name;
        vela_cleanup(nullptr);
    }
}

TEST_F(StoreTable, BadClusterPortListFailsTheBuild) {
    // The store accepts this value, and it is the build that rejects it: "80/tcp" is a valid
    // element without a host, while "8080" has no protocol and is the one named in the message.
    must({"resource", "set", "web", "-p", "Port_list=8080,80/tcp"});
    vela_test::LogCapture log;
    Args args = method();
    EXPECT_EQ(build(args), -1);
    EXPECT_EQ(table_, nullptr);
    EXPECT_EQ(log.messages_at(LOG_ERR),
              (std::vector<std::string>{
                  "This list element in System property Port_list is missing a protocol: 8080.",
                  "Failed to retrieve the resource information.",
                  "Failed to process the resource information."}));
    vela_cleanup(nullptr);
}

// A handle that cannot be opened gives one message, with no summary and no retry, unlike a query
// that fails on an open handle.
TEST_F(StoreTable, OpenFailuresEndTheBuildAtOnce) {
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    // The first three rows misname one object each: the group, the type, the resource. The last
    // leaves out -G and gives both -c and -u, and it is the opening of the group that reports the
    // invalid argument.
    const Case cases[] = {
        {{"m", "-R", "web", "-T", "KOVA.apache", "-G", "nogroup"},
         std::string("Failed to retrieve the resource group handle: ") +
             vela_error_string(ORVA_ERR_RG) + "."},
        {{"m", "-R", "web", "-T", "KOVA.none", "-G", "rg"},
         std::string("Failed to retrieve the resource type handle: ") +
             vela_error_string(ORVA_ERR_RT) + "."},
        {{"m", "-R", "nothing", "-T", "KOVA.apache", "-G", "rg"},
         std::string("Failed to retrieve the resource handle: ") +
             vela_error_string(ORVA_ERR_RSRC) + "."},
        {{"m", "-R", "web", "-T", "KOVA.apache", "-c", "-u"},
         std::string("Failed to retrieve the resource group handle: ") +
             vela_error_string(ORVA_ERR_INVAL) + "."},
    };
    for (const Case &c : cases) {
        Args args(c.words);
        vela_test::LogCapture log;
        // The result is -1 although a table is handed back, so a caller cannot take failure to
        // mean that there is nothing to release.
        ASSERT_EQ(build(args), -1);
        // The table stays with the caller, the handles opened stay open.
        ASSERT_NE(table_, nullptr);
        EXPECT_EQ(log.messages_at(LOG_ERR), std::vector<std::string>{c.error})
            << testing::PrintToString(c.words);
        release();
    }
}

TEST_F(StoreTable, OverlayAppliesOnlyToMethodsThatCheckAChange) {
    struct Case {
        std::vector<std::string> extra;
        int opcode;
        int retry_count;
        int probe_timeout;
        std::vector<std::string> nodelist;
    };
    const std::string node = local_node();
    // The rows cover the rules one by one: -u gives opcode 2, and 3 once -g is present; an empty
    // value keeps the cluster's 2; of two values for one property the later wins, so 3 then 4
    // reads as 4; unknown names are passed over without an error. The first row shows -r and -x
    // having no effect by themselves.
    const Case cases[] = {
        // Without -c, -u or -g the cluster's values stay.
        {{"-r", "Retry_count=5", "-x", "Probe_timeout=99"}, 0, 2, 30, {node}},
        {{"-u", "-r", "Retry_count=5", "-x", "Probe_timeout=99"}, 2, 5, 99, {node}},
        {{"-u", "-r", "Retry_count=5", "-g", "Nodelist=a,b"}, 3, 5, 30, {"a", "b"}},
        {{"-u", "-r", "Retry_count="}, 2, 2, 30, {node}},
        {{"-u", "-r", "Retry_count=3", "-r", "Retry_count=4"}, 2, 4, 30, {node}},
        {{"-u", "-x", "Unknown_ext=1", "-r", "Unknown_sys=1"}, 2, 2, 30, {node}},
    };
    for (const Case &c : cases) {
        Args args = method(c.extra);
        vela_test::LogCapture log;
        ASSERT_EQ(build(args), 0) << testing::PrintToString(c.extra);
        EXPECT_EQ(table_->method_opcode, c.opcode);
        EXPECT_EQ(table_->r_props->sysdef->Retry_count, c.retry_count);
        EXPECT_EQ(table_->r_props->extprops->Probe_timeout, c.probe_timeout);
        EXPECT_EQ(items(table_->rg_props->Nodelist), c.nodelist);
        EXPECT_TRUE(log.messages_at(LOG_ERR).empty());
        release();
    }
    // Failover_mode is given as a word: "hard" is stored as 1, where the cluster's own value reads
    // as 2.
    Args hard = method({"-u", "-r", "Failover_mode=hard"});
    ASSERT_EQ(build(hard), 0);
    EXPECT_EQ(table_->r_props->sysdef->Failover_mode, 1);
    release();
}

TEST_F(StoreTable, OverlayErrorsAreNotRetried) {
    struct Case {
        std::vector<std::string> extra;
        std::string error;
    };
    // The rows fail in different places: a value that is no number, an argument without "=", and a
    // port list whose first element parses before the second is refused.
    const Case cases[] = {
        {{"-u", "-r", "Retry_count=lots"}, "INTERNAL ERROR: Failed to convert string lots to int."},
        {{"-u", "-x", "Probe_timeout"},
         "INTERNAL ERROR: Invalid argument for extension property: Probe_timeout."},
        {{"-u", "-r", "Port_list=80/tcp,8080"},
         "This list element in System property Port_list is missing a protocol: 8080."},
    };
    for (const Case &c : cases) {
        Args args = method(c.extra);
        vela_test::LogCapture log;
        EXPECT_EQ(build(args), -1);
        EXPECT_EQ(table_, nullptr);
        // Just the cause and the final message are logged. Reading the same command line again
        // would fail in the same way, so there is no retry line.
        EXPECT_EQ(
            log.messages_at(LOG_ERR),
            (std::vector<std::string>{c.error, "Failed to process the resource information."}));
        vela_cleanup(nullptr);
    }
}

// The resource "web" exists in the store, yet with -c its record and the group's stay zeroed apart
// from the command line's values. The type's record is read as usual, and so is the group's
// Resource_list.
TEST_F(StoreTable, CreateStartsFromEmptyRecordsAndDumpsThem) {
    Args args = method({"-c", "-g", "Nodelist=n1,n2"});
    vela_test::LogCapture log;
    ASSERT_EQ(build(args), 0);
    EXPECT_EQ(table_->method_opcode, 1);
    EXPECT_EQ(items(table_->rg_props->Nodelist), (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(items(table_->rg_props->Resource_list), std::vector<std::string>{"web"});
    // The port list is null here and not the empty array of an undeclared property, and
    // Probe_timeout is 0 and not the "not set" marker: with -c these properties are not read at
    // all.
    EXPECT_EQ(table_->r_props->sysdef->Port_list, nullptr);
    EXPECT_EQ(table_->r_props->extprops->Probe_timeout, 0);

    // No resource handle: a property missing from the command line fails.
    orva_extprop_value *value = reinterpret_cast<orva_extprop_value *>(1);
    // The result is 2 and not 1: with no resource handle there is nowhere to learn whether the
    // type has the property.
    EXPECT_EQ(vela_get_ext_prop(args.argc(), args.argv(), "Bin_dir", ORVA_PROP_STRING, &value), 2);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(log.messages_at(LOG_ERR),
              std::vector<std::string>{"NULL value returned for the extension property Bin_dir."});

    // The comparison is exact in text and order. There is no Paramtable_Vers line because a null
    // version is left out, while null lists show as "NULL" and the null path prefix as "None".
    EXPECT_EQ(dump(table_), (std::vector<std::string>{
                                "R_Name: web\n",
                                "RT_Name: KOVA.apache\n",
                                "RG_Name: rg\n",
                                "Current_Method: apache_validate\n",
                                "Method_Opcode: Create_R\n",
                                "=== R properties ===\n",
                                "Strong_Dep: NULL\n",
                                "Weak_Dep: NULL\n",
                                "Net_Resources_Used: NULL\n",
                                "Failover_Mode: 0\n",
                                "Cheap_Probe_Intvl: 0\n",
                                "Thorough_Probe_Intvl: 0\n",
                                "Retry_count: 0\n",
                                "Retry_Interval: 0\n",
                                "Start_Timeout: 0\n",
                                "Stop_Timeout: 0\n",
                                "Monitor_Stop_Timeout: 0\n",
                                "Scalable: 0\n",
                                "Port_list: NULL\n",
                                "ConfDirList: NULL\n",
                                "VELA_EXTPROP_MONITOR_RETRY_COUNT: 0\n",
                                "VELA_EXTPROP_MONITOR_RETRY_INTERVAL: 0\n",
                                "Probe_Timeout: 0\n",
                                "=== RT properties ===\n",
                                "Svc_Name: apache\n",
                                "Single_Instance: 0\n",
                                "Init_Nodes: 0\n",
                                "Install_Nodes: " + local_node() + "\n",
                                "FailOver: 0\n",
                                "Api_Version: 2\n",
                                "RT_Version: 4\n",
                                "BaseDir: /opt/KOVAapache/bin\n",
                                "Start_Method: apache_svc_start\n",
                                "Stop_Method: apache_svc_stop\n",
                                "=== RG properties ===\n",
                                "Nodelist: n1,n2\n",
                                "Max_Primaries: 0\n",
                                "Desired_Primaries: 0\n",
                                "Global_R_Used: NULL\n",
                                "RG_mode: 0\n",
                                "RG_Impl_Net_Depend: 0\n",
                                "Path_Prefix: None\n",
                            }));
    release();
}

TEST_F(StoreTable, ExtensionLookupsPreferTheCommandLine) {
    // The same property is given twice in different case. A lookup takes the first match,
    // "/proposed/bin", whereas the overlay of the table lets the last value win.
    Args args = method({"-u", "-x", "Bin_dir=/proposed/bin", "-x", "BIN_DIR=/later"});
    ASSERT_EQ(build(args), 0);
    orva_extprop_value *value = nullptr;
    ASSERT_EQ(vela_get_ext_prop(args.argc(), args.argv(), "bin_dir", ORVA_PROP_STRING, &value), 0);
    EXPECT_STREQ(value->val.val_str, "/proposed/bin");
    // Confdir_list is not on the command line, so the lookup falls back to the cluster's value.
    ASSERT_EQ(
        vela_get_ext_prop(args.argc(), args.argv(), "Confdir_list", ORVA_PROP_STRINGARRAY, &value),
        0);
    EXPECT_EQ(items(value->val.val_strarray), std::vector<std::string>{"/srv/www/conf"});

    // Lookups never retry: a sequence change is a failure.
    must({"fault", "set", "web", "Extension/Confdir_list", "7"});
    vela_test::LogCapture log;
    EXPECT_EQ(vela_get_ext_prop_from_conf("Confdir_list", &value), 2);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(
        log.messages_at(LOG_ERR),
        std::vector<std::string>{"NULL value returned for the extension property Confdir_list."});
    // Without a place to put the result the call fails with 2 as well.
    EXPECT_EQ(vela_get_ext_prop_from_conf("Confdir_list", nullptr), 2);
    release();
}

TEST_F(StoreTable, EveryAllocationFailureOfConstructionIsOutOfMemory) {
    // The two command lines take different ways through the construction: an update with port,
    // list, string and group values over the cluster's, and a create that starts from empty
    // records.
    for (auto extra :
         {std::vector<std::string>{"-u", "-r", "Port_list=localhost/80/tcp,81/udp", "-r",
                                   "Resource_dependencies=a,b", "-x", "Paramtable_version=2", "-g",
                                   "Pathprefix=/p"},
          std::vector<std::string>{"-c", "-r", "Port_list=10.0.0.1/80/tcp", "-g", "Nodelist=n1"}}) {
        Args args = method(extra);
        int n = 1;
        // Each round lets the n-th allocation fail, starting with the first, until a build
        // succeeds. The limit of 200 keeps a build that never succeeds from looping for ever.
        for (;; ++n) {
            ASSERT_LT(n, 200);
            int rc;
            int calls;
            vela_test::LogCapture log;
            {
                // The inner block ends the fault before the checks below, which allocate memory
                // themselves; calls is copied out while the object still exists.
                vela_test::FailingAllocation failing(n);
                rc = build(args);
                calls = failing.calls;
            }
            if (rc == 0) {
                // Success is right only if the build never got as far as allocation n. With 40
                // allocations, for example, round 41 succeeds with calls at 40; calls of 41 or
                // more would mean that a failed allocation was passed over in silence.
                EXPECT_LT(calls, n) << "succeeded although allocation " << n << " failed";
                release();
                break;
            }
            EXPECT_EQ(rc, -1) << n;
            EXPECT_GE(log.count_containing("Out of memory."), 1) << n;
            // Whatever the build left (a table, open handles) is released.
            release();
        }
        EXPECT_GT(n, 10);  // the build allocates more than a few records
    }
}

TEST_F(StoreTable, ConcurrentWriterNeverYieldsAMixedTable) {
    // Another process keeps switching the resource between two complete
    // configurations, each written in one admin command.
    const std::string script =
        "while :; do "
        "\"$ORVA\" resource set web -p Retry_count=3 -p Retry_interval=333 "
        "-p Port_list=localhost/3333/tcp >/dev/null 2>&1; "
        "\"$ORVA\" resource set web -p Retry_count=4 -p Retry_interval=444 "
        "-p Port_list=localhost/4444/tcp,127.0.0.1/4445/udp >/dev/null 2>&1; "
        "done";
    // Stops the writer's whole process group however the test ends.
    struct Writer {
        // Stays -1 until the spawn fills it in, so the destructor does nothing if the writer was
        // not started.
        pid_t pid = -1;
        ~Writer() {
            if (pid <= 0) return;
            // The negative pid signals the whole process group, which takes in the admin command
            // the shell may be running at that moment. The wait that follows reaps the shell.
            kill(-pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    } writer;
    // The script finds the admin program through this variable, so it has to be set before environ
    // is passed to the spawn.
    setenv("ORVA", VELA_TEST_ORVA, 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 puts the child in a new group whose number is its own pid. The kill(-pid) of the
    // destructor depends on this; the test itself stays outside that group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    ASSERT_EQ(
        posix_spawn(&writer.pid, "/bin/sh", nullptr, &attr, const_cast<char **>(argv), environ), 0);
    posix_spawnattr_destroy(&attr);

    int builds = 0;
    int retries = 0;
    int seen3 = 0;
    int seen4 = 0;
    Args args = method();
    // Runs at least 40 builds and goes on until both configurations have been seen, up to 200. If
    // both turn up by build 12 it still runs to 40; if one never does, it stops at 200 and the
    // checks after the loop fail.
    for (; builds < 200 && (seen3 == 0 || seen4 == 0 || builds < 40); ++builds) {
        vela_test::LogCapture log;
        ASSERT_EQ(build(args), 0);
        retries += log.count_containing("Retrying to retrieve the resource information.");
        const vela_r_sysdef_props *s = table_->r_props->sysdef;
        std::vector<std::string> ports = items(s->Port_list);
        // Retry_count tells which configuration this build met, and the interval and ports must
        // then belong to the same one. A count of 3 beside an interval of 444 would be a table
        // mixed from two states.
        if (s->Retry_count == 2) {
            // Before the writer's first change.
            EXPECT_EQ(s->Retry_interval, 300);
            EXPECT_EQ(ports.size(), 2u);
        } else if (s->Retry_count == 3) {
            ++seen3;
            EXPECT_EQ(s->Retry_interval, 333);
            ASSERT_EQ(ports, std::vector<std::string>{"localhost/3333/tcp"});
            EXPECT_EQ(s->port_entries[0].port, 3333);
        } else {
            ++seen4;
            EXPECT_EQ(s->Retry_count, 4);
            EXPECT_EQ(s->Retry_interval, 444);
            ASSERT_EQ(ports,
                      (std::vector<std::string>{"localhost/4444/tcp", "127.0.0.1/4445/udp"}));
            EXPECT_EQ(s->port_entries[0].port, 4444);
            // 17 is the IP protocol number of UDP, from the "udp" of the second element.
            EXPECT_EQ(s->port_entries[1].protocol, 17);
        }
        // The writer does not touch these values, so they must read the same whichever
        // configuration was met.
        EXPECT_EQ(table_->r_props->extprops->Probe_timeout, 30);
        EXPECT_EQ(items(table_->rg_props->Resource_list), std::vector<std::string>{"web"});
        release();
    }
    EXPECT_GT(seen3, 0);
    EXPECT_GT(seen4, 0);
    // The counts go into the test report without being checked, since the number of retries
    // depends on how the two processes happen to interleave.
    RecordProperty("builds", builds);
    RecordProperty("retries", retries);
}

}  // namespace
