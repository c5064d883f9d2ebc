// The property table without a cluster: converters, the name=value
// overlays, the release operations, the option scan, extension lookups on
// the command line, the monitor restart and the dump.
#include <syslog.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "argv.h"
#include "test_support.h"

namespace {

// An argument vector that outlives the table built from it.
using Args = vela_test::Argv;
using vela_test::items;

// A table with every record allocated the way construction does, released
// through the toolkit's own release so that what the overlays built is
// freed with it.
struct Table {
    // The overlays write straight into these records, so all of them must exist before a test
    // applies a property. Both names are heap copies; one test frees svc_name with std::free by
    // itself.
    Table() {
        t = vela::alloc_record<vela_ptable>();
        t->method_name = vela::copy_text("apache_validate");
        t->r_props = vela::alloc_record<vela_r_props>();
        t->r_props->sysdef = vela::alloc_record<vela_r_sysdef_props>();
        t->r_props->extprops = vela::alloc_record<vela_r_ext_props>();
        t->rg_props = vela::alloc_record<vela_rg_props>();
        t->rt_props = vela::alloc_record<vela_rt_props>();
        t->rt_props->svc_name = vela::copy_text("apache");
    }
    // This also works after a test has called vela_free_ptable_elements itself, because that call
    // sets the record pointers to null and leaves the table in place.
    ~Table() { vela_free_ptable(t); }
    // sysdef() and ext() go through r_props, so neither may be called once
    // vela_free_ptable_elements has cleared that pointer.
    vela_r_sysdef_props *sysdef() { return t->r_props->sysdef; }
    vela_r_ext_props *ext() { return t->r_props->extprops; }
    vela_rg_props *rg() { return t->rg_props; }
    vela_ptable *t;
};

// The failing allocation environment that also records every command line
// and answers it with the wait status shell_status gives.
class FailingEnv : public vela_test::FailingAllocation {
  public:
    // The line is recorded before shell_status runs. The result is a wait status, not an exit
    // code, so an exit code of 1 has to be given as 1 << 8.
    int run_shell(const char *command) override {
        commands.emplace_back(command);
        return shell_status(command);
    }
    std::vector<std::string> commands;
    // The wait status each command line gets.
    std::function<int(const std::string &)> shell_status = [](const std::string &) { return 0; };
};

// ---------------------------------------------------------------------------
// Converters.

TEST(StrToInt, ReadsLikeScanfAndRefusesWhatIsNoInt) {
    // One conversion with its return code, the value left in the target, and whether the refusal
    // is logged.
    struct Case {
        const char *text;
        int result;
        int value;  // after the call, starting from 77
        bool logged;
    };
    // Empty or blank text succeeds and leaves the target alone, while text with no number where
    // one is expected fails and is logged. Reading stops at the first character that does not fit,
    // so "0x10" gives 0 and "  -7xyz" gives -7. A sign must touch its digits, so "- 5" is refused.
    // 2147483647 is the largest int; one more is refused, not wrapped.
    const Case cases[] = {
        {"42", 0, 42, false},
        {"  -7xyz", 0, -7, false},
        {"+5", 0, 5, false},
        {"", 0, 77, false},
        {" \t ", 0, 77, false},
        {"0x10", 0, 0, false},
        {"abc", 1, 77, true},
        {"-", 1, 77, true},
        {"- 5", 1, 77, true},
        {"2147483647", 0, INT_MAX, false},
        {"-2147483648", 0, INT_MIN, false},
        {"2147483648", 1, 77, true},
        {"99999999999999999999", 1, 77, true},
    };
    for (const Case &c : cases) {
        vela_test::LogCapture log;
        // The target is set again for each case. 77 is no case's converted value, so finding it
        // afterwards shows that the call did not write.
        int value = 77;
        EXPECT_EQ(str_to_int(c.text, &value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        if (c.logged) {
            EXPECT_EQ(log.messages_at(LOG_ERR),
                      std::vector<std::string>{std::string("INTERNAL ERROR: Failed to convert "
                                                           "string ") +
                                               c.text + " to int."});
        } else {
            EXPECT_TRUE(log.records().empty()) << c.text;
        }
    }
    // Null counts as empty text: success, and the target is untouched.
    int value = 77;
    EXPECT_EQ(str_to_int(nullptr, &value), 0);
    EXPECT_EQ(value, 77);
}

// Only "true" in some mix of cases is 1; "yes" and "1" are 0. For the group mode only "scalable"
// gives 2, and null or an unknown word falls back to 1 just as "failover" does.
TEST(StrToBoolAndRgMode, MatchIgnoringCase) {
    EXPECT_EQ(str_to_bool("TRUE"), 1);
    EXPECT_EQ(str_to_bool("true"), 1);
    EXPECT_EQ(str_to_bool("True"), 1);
    EXPECT_EQ(str_to_bool("yes"), 0);
    EXPECT_EQ(str_to_bool("1"), 0);
    EXPECT_EQ(str_to_bool(""), 0);
    EXPECT_EQ(str_to_rgmode(nullptr), 1);
    EXPECT_EQ(str_to_rgmode("failover"), 1);
    EXPECT_EQ(str_to_rgmode("SCALABLE"), 2);
    EXPECT_EQ(str_to_rgmode("other"), 1);
}

TEST(StrToStrarray, SplitsAtEveryCommaWithoutTrimming) {
    struct Case {
        const char *text;
        std::vector<std::string> elements;
    };
    // Text with n commas gives n + 1 elements: "a,,b" has two commas and three elements, the
    // middle one empty, and "," alone gives two empty ones. Blanks stay part of their element.
    const Case cases[] = {
        {"a", {"a"}},      {"a,b", {"a", "b"}}, {"a,,b", {"a", "", "b"}},
        {"a,", {"a", ""}}, {",", {"", ""}},     {" x , y", {" x ", " y"}},
    };
    for (const Case &c : cases) {
        // A non-null start value that is no real address, so whatever the pointer holds later was
        // put there by the call. The null checks further down depend on this.
        orva_str_array *array = reinterpret_cast<orva_str_array *>(1);
        ASSERT_EQ(str_to_strarray(c.text, &array), 0);
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(array->is_ALL_value, 0);
        EXPECT_EQ(items(array), c.elements) << c.text;
        std::free(array);  // one block holds the array and its text
    }
    // Empty text does not become an array with one empty element: like null text, it succeeds with
    // a null array.
    orva_str_array *array = reinterpret_cast<orva_str_array *>(1);
    EXPECT_EQ(str_to_strarray("", &array), 0);
    EXPECT_EQ(array, nullptr);
    array = reinterpret_cast<orva_str_array *>(1);
    EXPECT_EQ(str_to_strarray(nullptr, &array), 0);
    EXPECT_EQ(array, nullptr);

    // The environment is not handed to any call; it acts for as long as this object lives. It is
    // therefore created only after the cases that must succeed.
    FailingEnv failing;
    failing.fail_at = 1;
    vela_test::LogCapture log;
    array = reinterpret_cast<orva_str_array *>(1);
    // A failed allocation returns 2 and still sets the output to null, so the caller never keeps
    // its old pointer.
    EXPECT_EQ(str_to_strarray("a,b", &array), 2);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(log.messages_at(LOG_ERR), std::vector<std::string>{"Out of memory."});
}

// Only the first equals sign separates, so the value may hold more of them: "Port_list=a=b" gives
// "a=b". An empty name or an empty value is accepted. Freeing name is all the cleanup a successful
// split needs; value is no block of its own.
TEST(StrKv, SplitsAtTheFirstEquals) {
    char *name = nullptr;
    char *value = nullptr;
    ASSERT_EQ(str_kv("Port_list=a=b", &name, &value), 0);
    EXPECT_STREQ(name, "Port_list");
    EXPECT_STREQ(value, "a=b");
    std::free(name);
    ASSERT_EQ(str_kv("Retry_count=", &name, &value), 0);
    EXPECT_STREQ(name, "Retry_count");
    EXPECT_STREQ(value, "");
    std::free(name);
    ASSERT_EQ(str_kv("=v", &name, &value), 0);
    EXPECT_STREQ(name, "");
    EXPECT_STREQ(value, "v");
    std::free(name);
    // Without an equals sign there is no pair. Both pointers still refer to freed memory from the
    // split before, so nothing may read them after this point.
    EXPECT_EQ(str_kv("Retry_count", &name, &value), -1);
    EXPECT_EQ(str_kv(nullptr, &name, &value), -1);
}

// ---------------------------------------------------------------------------
// Overlays.

TEST(SysdefOverlay, EveryKeyConvertsAndTheLaterValueWins) {
    vela_test::LogCapture log;
    // The line about an ignored key is written from debug level 9 on, and the check for Type below
    // needs it.
    vela_syslog_debuglevel = 9;
    Table table;
    vela_r_sysdef_props *s = table.sysdef();
    // Starts from a value that no text sets. The three Retry_count texts then take it from 9 to 3
    // to 4, and the empty one leaves it at 4.
    s->Retry_count = 9;
    // The order matters, since all the texts go to one record. Some names differ in case from
    // their fields, such as RETRY_INTERVAL and thorough_probe_interval, because keys match
    // whatever their case.
    const char *texts[] = {
        "Cheap_probe_interval=10",
        "thorough_probe_interval=20",
        "Retry_count=3",
        "Retry_count=4",
        "Retry_count=",
        "RETRY_INTERVAL=300",
        "Failover_mode=none",
        "Resource_dependencies=a,b",
        "Resource_dependencies=c",
        "Resource_dependencies_weak=w",
        "Network_resources_used=lh1,lh2",
        "START_TIMEOUT=30",
        "STOP_TIMEOUT=40",
        "MONITOR_STOP_TIMEOUT=50",
        "Scalable=True",
        "Port_list=80/tcp,10.1.2.3/8080/udp",
        "Type=ignored",
    };
    for (const char *text : texts) EXPECT_EQ(vela_process_sysdef_prop(text, s), 0) << text;
    EXPECT_EQ(s->Cheap_probe_interval, 10);
    EXPECT_EQ(s->Thorough_probe_interval, 20);
    EXPECT_EQ(s->Retry_count, 4);
    EXPECT_EQ(s->Retry_interval, 300);
    EXPECT_EQ(s->Failover_mode, 0);
    // A second list replaces the first and is not appended to it: "a,b" followed by "c" leaves
    // only "c".
    EXPECT_EQ(items(s->Resource_dependencies), std::vector<std::string>{"c"});
    EXPECT_EQ(items(s->Resource_dependencies_weak), std::vector<std::string>{"w"});
    EXPECT_EQ(items(s->Network_resources_used), (std::vector<std::string>{"lh1", "lh2"}));
    EXPECT_EQ(s->START_TIMEOUT, 30);
    EXPECT_EQ(s->STOP_TIMEOUT, 40);
    EXPECT_EQ(s->MONITOR_STOP_TIMEOUT, 50);
    EXPECT_EQ(s->Scalable, 1);
    EXPECT_EQ(items(s->Port_list), (std::vector<std::string>{"80/tcp", "10.1.2.3/8080/udp"}));
    ASSERT_NE(s->port_entries, nullptr);
    EXPECT_EQ(s->port_entries[0].port, 80);
    EXPECT_EQ(s->port_entries[1].protocol, 17);
    EXPECT_EQ(s->port_entries[1].ip_count, 1u);
    EXPECT_TRUE(log.has(LOG_DEBUG,
                        "Ignore system defined property <Type> for when parsing argument list\n"));
    EXPECT_TRUE(log.messages_at(LOG_ERR).empty());

    // All five run on the same record. NONE comes last, when the mode is 2, so the 0 must come
    // from the conversion and cannot be left over from the start.
    for (auto [text, mode] : {std::pair{"Failover_mode=HARD", 1},
                              {"Failover_mode=hArD", 1},
                              {"Failover_mode=soft", 2},
                              {"Failover_mode=", 2},
                              {"Failover_mode=NONE", 0}}) {
        EXPECT_EQ(vela_process_sysdef_prop(text, s), 0);
        EXPECT_EQ(s->Failover_mode, mode) << text;
    }
    // An empty Port_list value: an empty array and no parsed entries.
    EXPECT_EQ(vela_process_sysdef_prop("Port_list=", s), 0);
    // The record held two parsed entries from the earlier Port_list, so the empty value has to
    // drop them as well as replace the list.
    ASSERT_NE(s->Port_list, nullptr);
    EXPECT_EQ(s->Port_list->array_cnt, 0u);
    EXPECT_EQ(s->port_entries, nullptr);
    // An empty list value clears the list.
    EXPECT_EQ(vela_process_sysdef_prop("Network_resources_used=", s), 0);
    EXPECT_EQ(s->Network_resources_used, nullptr);
}

TEST(SysdefOverlay, RefusedValues) {
    struct Case {
        const char *text;
        std::vector<std::string> errors;
    };
    // A value can be refused because it does not convert, because the text has no equals sign, or
    // because a port element has no protocol. In ",80/tcp" the text before the comma is an empty
    // element, which is why that message ends in nothing but a full stop.
    const Case cases[] = {
        {"Retry_count=abc", {"INTERNAL ERROR: Failed to convert string abc to int."}},
        {"Retry_count", {"INTERNAL ERROR: Invalid argument Retry_count."}},
        {"Port_list=80/tcp,8080",
         {"This list element in System property Port_list is missing a protocol: 8080."}},
        {"Port_list=,80/tcp",
         {"This list element in System property Port_list is missing a protocol: ."}},
    };
    for (const Case &c : cases) {
        vela_test::LogCapture log;
        // A fresh table for each case, so entries left behind by one refused list cannot affect
        // the next.
        Table table;
        EXPECT_EQ(vela_process_sysdef_prop(c.text, table.sysdef()), -1) << c.text;
        EXPECT_EQ(log.messages_at(LOG_ERR), c.errors) << c.text;
    }
    // The first element of a list that fails later is already parsed.
    vela_test::LogCapture log;
    Table table;
    // "localhost/80/tcp" is complete and becomes entry 0 with one address; "8080" then fails the
    // call. The entry stays on the record and goes when the table is released.
    EXPECT_EQ(vela_process_sysdef_prop("Port_list=localhost/80/tcp,8080", table.sysdef()), -1);
    ASSERT_NE(table.sysdef()->port_entries, nullptr);
    EXPECT_EQ(table.sysdef()->port_entries[0].port, 80);
    EXPECT_EQ(table.sysdef()->port_entries[0].ip_count, 1u);
    // Null text is refused like a malformed pair, not skipped.
    EXPECT_EQ(vela_process_sysdef_prop(nullptr, table.sysdef()), -1);
}

TEST(SysdefOverlay, ScalableAtThatMomentDecidesWhetherTheListIsRequired) {
    // A list is required of a scalable resource, but an empty -r value
    // never reaches the parse: it leaves an empty list and no entries.
    vela_test::LogCapture log;
    Table table;
    // Scalable has to come first here, so that the empty Port_list meets a resource that is
    // already scalable.
    EXPECT_EQ(vela_process_sysdef_prop("Scalable=TRUE", table.sysdef()), 0);
    EXPECT_EQ(vela_process_sysdef_prop("Port_list=", table.sysdef()), 0);
    EXPECT_EQ(table.sysdef()->port_entries, nullptr);
    EXPECT_TRUE(log.messages_at(LOG_ERR).empty());
}

TEST(OverlayTrace, EachLineAtItsOwnDebugLevel) {
    // The overlays take different record types, so each case wraps its call in a lambda that picks
    // the record from the table. The lambdas capture nothing, which is what lets them convert to a
    // plain function pointer.
    struct Case {
        const char *text;
        int (*apply)(const char *, Table &);
        int level;
        const char *line;
    };
    const Case cases[] = {
        {"Type=x",
         [](const char *t, Table &tb) { return vela_process_sysdef_prop(t, tb.sysdef()); }, 9,
         "Ignore system defined property <Type> for when parsing argument list\n"},
        {"Bin_dir=/b",
         [](const char *t, Table &tb) { return vela_process_common_extprop(t, tb.ext()); }, 9,
         "Ignore extension property <Bin_dir> for when parsing argument list\n"},
        {"Port_list=80/tcp",
         [](const char *t, Table &tb) { return vela_process_sysdef_prop(t, tb.sysdef()); }, 1,
         "IP = NULL and port = 80"},
    };
    for (const Case &c : cases) {
        // Each line is tried just below its level and exactly at it: 8 and 9 for the ignored keys,
        // 0 and 1 for the port line. The call itself must succeed both times.
        for (int debug : {c.level - 1, c.level}) {
            vela_test::LogCapture log;
            vela_syslog_debuglevel = debug;
            Table table;
            ASSERT_EQ(c.apply(c.text, table), 0) << c.text;
            // The whole list is compared, so one more debug line at the same setting would fail
            // the case too.
            EXPECT_EQ(log.messages_at(LOG_DEBUG), debug >= c.level
                                                      ? std::vector<std::string>{c.line}
                                                      : std::vector<std::string>{})
                << c.text << " at debug level " << debug;
        }
    }
}

TEST(ExtpropOverlay, KnownKeysAndIgnoredOnes) {
    vela_test::LogCapture log;
    vela_syslog_debuglevel = 9;
    Table table;
    vela_r_ext_props *x = table.ext();
    // The lower-case paramtable_version fills the same field that the next text replaces with
    // "2.0". The empty Probe_timeout keeps the 30 set before it. Bin_dir is no key of this
    // overlay, yet ignoring it still counts as success.
    const char *texts[] = {
        "Confdir_list=/etc/a,/etc/b",
        "paramtable_version=1.0",
        "Paramtable_version=2.0",
        "Monitor_retry_count=4",
        "Monitor_retry_interval=2",
        "Probe_timeout=30",
        "Probe_timeout=",
        "Bin_dir=/opt/apache/bin",
    };
    for (const char *text : texts) EXPECT_EQ(vela_process_common_extprop(text, x), 0) << text;
    EXPECT_EQ(items(x->Confdir_list), (std::vector<std::string>{"/etc/a", "/etc/b"}));
    EXPECT_STREQ(x->Paramtable_version, "2.0");
    EXPECT_EQ(x->Monitor_retry_count, 4);
    EXPECT_EQ(x->Monitor_retry_interval, 2);
    EXPECT_EQ(x->Probe_timeout, 30);
    EXPECT_TRUE(
        log.has(LOG_DEBUG, "Ignore extension property <Bin_dir> for when parsing argument list\n"));
    // This has to be checked before the two refused texts below, because they log to the same
    // capture.
    EXPECT_TRUE(log.messages_at(LOG_ERR).empty());

    // A name without an equals sign fails, whereas "Probe_timeout=" above succeeds. The two errors
    // are then expected in the order of these calls.
    EXPECT_EQ(vela_process_common_extprop("Probe_timeout", x), -1);
    EXPECT_EQ(vela_process_common_extprop("Probe_timeout=x", x), -1);
    EXPECT_EQ(log.messages_at(LOG_ERR),
              (std::vector<std::string>{
                  "INTERNAL ERROR: Invalid argument for extension property: Probe_timeout.",
                  "INTERNAL ERROR: Failed to convert string x to int."}));
}

TEST(RgOverlay, KnownKeysAndSilentlyIgnoredOnes) {
    vela_test::LogCapture log;
    vela_syslog_debuglevel = 9;
    Table table;
    vela_rg_props *g = table.rg();
    // Resource_list and Whatever are the two ignored keys. They succeed like the others, so the
    // return code alone does not tell a caller whether a value was stored.
    const char *texts[] = {
        "Nodelist=n1,n2",       "Maximum_primaries=2",
        "Desired_primaries=1",  "Global_resources_used=*",
        "RG_mode=Scalable",     "Implicit_network_dependencies=TRUE",
        "Pathprefix=/global/p", "Pingpong_interval=3600",
        "Resource_list=r1,r2",  "Whatever=1",
    };
    for (const char *text : texts) EXPECT_EQ(vela_process_rg_prop(text, g), 0) << text;
    EXPECT_EQ(items(g->Nodelist), (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(g->Maximum_primaries, 2);
    EXPECT_EQ(g->Desired_primaries, 1);
    EXPECT_EQ(items(g->Global_resources_used), std::vector<std::string>{"*"});
    EXPECT_EQ(g->RG_mode, 2);
    EXPECT_EQ(g->Implicit_network_dependencies, 1);
    EXPECT_STREQ(g->Pathprefix, "/global/p");
    EXPECT_EQ(g->Pingpong_interval, 3600);
    // The record has a Resource_list field, but the overlay does not fill it from the text.
    EXPECT_EQ(g->Resource_list, nullptr);
    // Even at debug level 9 an ignored group key leaves no line, unlike the system and extension
    // overlays, which name the key they skip.
    EXPECT_TRUE(log.records().empty());

    EXPECT_EQ(vela_process_rg_prop("Nodelist", g), -1);
    EXPECT_EQ(log.messages_at(LOG_ERR),
              std::vector<std::string>{
                  "INTERNAL ERROR: Invalid argument for resource group property: Nodelist."});
}

TEST(Overlays, EveryAllocationFailureIsOutOfMemory) {
    // Each allocation the overlays make fails in turn; every pass logs
    // "Out of memory." and fails, until one succeeds.  Whatever a pass did
    // build is released with the table (the leak checker watches).
    const char *sysdef_text = "Port_list=localhost/80/tcp,10.1.2.3/53/udp";
    const char *rg_text = "Nodelist=a,b";
    const char *ext_text = "Paramtable_version=1.0";
    for (const char *text : {sysdef_text, rg_text, ext_text}) {
        // The failing allocation moves one further on each pass. The first pass that succeeds has
        // run past the last allocation of the call, and that ends the loop.
        for (int n = 1;; ++n) {
            // The loop has no limit of its own; without this check a call that kept failing would
            // spin forever.
            ASSERT_LT(n, 50);
            // The table is built before the failing environment starts, so its own allocations are
            // not among those made to fail. Destruction runs in reverse, so the environment is
            // gone before the table is released.
            Table table;
            FailingEnv failing;
            failing.fail_at = n;
            vela_test::LogCapture log;
            // These comparisons are on pointers, not on text. That works because the loop walks
            // over copies of the same three pointers.
            int rc = text == sysdef_text ? vela_process_sysdef_prop(text, table.sysdef())
                     : text == rg_text   ? vela_process_rg_prop(text, table.rg())
                                         : vela_process_common_extprop(text, table.ext());
            if (rc == 0) break;
            EXPECT_EQ(rc, -1);
            // At least one message, not exactly one: a pass may report the same failure more than
            // once.
            EXPECT_GE(log.count_containing("Out of memory."), 1) << text << " " << n;
        }
    }
}

// ---------------------------------------------------------------------------
// Release.

TEST(Release, ToleratesMissingRecordsAtEveryLevel) {
    // Built by hand because Table fills in every record, and this test needs some of them to be
    // null.
    auto *t = vela::alloc_record<vela_ptable>();
    t->method_name = vela::copy_text("apache_start");
    t->r_props = vela::alloc_record<vela_r_props>();  // no sysdef, no extprops
    t->r_props->extprops = vela::alloc_record<vela_r_ext_props>();
    t->rt_props = vela::alloc_record<vela_rt_props>();  // no svc_name
    // Releases the three records and sets their pointers to null, but keeps the table and its
    // method name. The cleared pointers are what make the second call below harmless.
    vela_free_ptable_elements(t);
    EXPECT_EQ(t->r_props, nullptr);
    EXPECT_EQ(t->rg_props, nullptr);
    EXPECT_EQ(t->rt_props, nullptr);
    EXPECT_STREQ(t->method_name, "apache_start");
    vela_free_ptable_elements(t);  // nothing left to release
    vela_free_ptable(t);
    vela_free_ptable(nullptr);
    vela_free_ptable_elements(nullptr);
    vela_cleanup(nullptr);  // null handles go to their close calls unchanged
}

TEST(Release, FreesWhatOverlaysBuiltButNotWhatTheyReplaced) {
    // A list the cluster handed out stays untouched; the overlay's list and
    // copies go with the record (the leak checker sees any that do not).
    char node_a[] = "cluster-node";
    char *cluster_items[] = {node_a};
    orva_str_array cluster_list{1, 0, cluster_items};
    char cluster_prefix[] = "/cluster/prefix";
    {
        Table table;
        // Assigned directly, not through an overlay, so the record only borrows these two. The
        // overlays then put their own copies in the same fields.
        table.rg()->Nodelist = &cluster_list;
        table.rg()->Pathprefix = cluster_prefix;
        EXPECT_EQ(vela_process_rg_prop("Nodelist=n1,n2", table.rg()), 0);
        EXPECT_EQ(vela_process_rg_prop("Pathprefix=/p", table.rg()), 0);
        EXPECT_EQ(vela_process_sysdef_prop("Port_list=localhost/80/tcp", table.sysdef()), 0);
        vela_free_ptable_elements(table.t);
    }
    EXPECT_STREQ(cluster_list.str_array[0], "cluster-node");
    EXPECT_STREQ(cluster_prefix, "/cluster/prefix");
}

// ---------------------------------------------------------------------------
// The option scan.

TEST(InitPtable, OpcodeFollowsTheLastOfCUAndG) {
    struct Case {
        std::vector<std::string> extra;
        int opcode;
    };
    // The last option wins, with one exception: -g does not displace an earlier -c. So -c then -g
    // stays 1, while -u then -g becomes 3, and -g followed by -c or -u becomes 1 or 2. With -r and
    // -x alone the opcode stays 0.
    const Case cases[] = {
        {{}, 0},
        {{"-c"}, 1},
        {{"-u"}, 2},
        {{"-g", "Nodelist=a"}, 3},
        {{"-c", "-g", "Nodelist=a,b"}, 1},
        {{"-g", "Nodelist=a", "-c"}, 1},
        {{"-g", "Nodelist=a", "-u"}, 2},
        {{"-u", "-g", "Nodelist=a"}, 3},
        {{"-c", "-u"}, 2},
        {{"-r", "Retry_count=2", "-x", "Probe_timeout=3"}, 0},
        // Scanning stops at the first word that is no option.
        {{"stray", "-c"}, 0},
    };
    for (const Case &c : cases) {
        // The program is given with its full path, and the method name is expected to be the last
        // part of it. The extra words go after these seven, which keeps the three names at indexes
        // 2, 4 and 6.
        std::vector<std::string> words = {"/opt/kova/apache/bin/apache_validate",
                                          "-R",
                                          "web-rs",
                                          "-T",
                                          "KOVA.apache",
                                          "-G",
                                          "web-rg"};
        words.insert(words.end(), c.extra.begin(), c.extra.end());
        Args args(words);
        vela_test::LogCapture log;
        vela_ptable *table = nullptr;
        ASSERT_EQ(vela_init_ptable(args.argc(), args.argv(), &table), 0);
        EXPECT_EQ(table->method_opcode, c.opcode) << ::testing::PrintToString(c.extra);
        EXPECT_STREQ(table->method_name, "apache_validate");
        // Compares addresses, not text: the table points into the argument vector and holds no
        // copies. The vector must therefore outlive the table.
        EXPECT_EQ(table->r_name, args.argv()[2]);
        EXPECT_EQ(table->rt_name, args.argv()[4]);
        EXPECT_EQ(table->rg_name, args.argv()[6]);
        // The scan only reads options. It leaves the property records unset, even when -r or -x
        // was on the line.
        EXPECT_EQ(table->r_props, nullptr);
        EXPECT_TRUE(log.records().empty());
        vela_free_ptable(table);
    }
}

TEST(InitPtable, UsageErrors) {
    const std::string usage =
        "Usage: apache_validate [-c|-u] -R <resource-name> -T <type-name> -G <group-name> "
        "[-r sys_def_prop=values ...] [-x ext_prop=values ...].";
    // Besides an unknown option or a missing value, a line is refused when one of -R, -T and -G is
    // absent. An empty resource name counts as absent, and giving -u twice does not make up for a
    // missing -R.
    const std::vector<std::vector<std::string>> lines = {
        {"apache_validate", "-R", "r", "-T", "t"},
        {"apache_validate", "-R", "r", "-T", "t", "-G", "g", "-z"},
        {"apache_validate", "-R", "r", "-T", "t", "-G", "g", "-r"},
        {"apache_validate", "-R", "r", "-T", "t", "-Q", "g"},
        // Every method names its resource, a validation of a new one too.
        {"apache_validate", "-c", "-T", "t", "-G", "g", "-x", "Bin_dir=/b"},
        {"apache_validate", "-c", "-R", "", "-T", "t", "-G", "g"},
        {"apache_validate", "-T", "t", "-G", "g", "-u", "-u"},
    };
    for (const auto &words : lines) {
        Args args(words);
        vela_test::LogCapture log;
        // Not a usable address: a call that read through the incoming pointer would crash here.
        vela_ptable *table = reinterpret_cast<vela_ptable *>(1);
        // Each refusal is logged twice, first the usage text from the option scan and then the
        // general failure. The method name in the usage text comes from the first argument.
        EXPECT_EQ(vela_initialize(args.argc(), args.argv(), &table), -1);
        EXPECT_EQ(log.messages_at(LOG_ERR),
                  (std::vector<std::string>{usage, "Failed to retrieve the resource information."}))
            << ::testing::PrintToString(words);
        EXPECT_EQ(log.opens, 0);  // refused before the log identity is set
    }
    vela_test::LogCapture log;
    // The argument vector is null as well, yet only the table pointer is reported, so that check
    // comes before any look at the arguments.
    EXPECT_EQ(vela_initialize(0, nullptr, nullptr), -1);
    EXPECT_EQ(log.messages_at(LOG_ERR),
              std::vector<std::string>{"INTERNAL ERROR: Failed to retrieve the resource "
                                       "information: Null property table passed ."});
}

TEST(InitPtable, AnUnusablePlatformRootIsRefusedWithItsReason) {
    vela_test::PlatformRoot root;  // restores the variable at the end
    Args args({"apache_validate", "-R", "r", "-T", "t", "-G", "g"});
    // Set only after root exists, so that its destructor undoes this change for the tests that
    // follow.
    setenv("VELA_PLATFORM_ROOT", "relative/root", 1);
    vela_test::LogCapture log;
    vela_ptable *table = nullptr;
    EXPECT_EQ(vela_initialize(args.argc(), args.argv(), &table), -1);
    EXPECT_EQ(table, nullptr);
    // The arguments are complete, so no usage text is expected, only the reason the root was
    // refused.
    EXPECT_EQ(log.messages_at(LOG_ERR),
              std::vector<std::string>{"Cannot use the platform: VELA_PLATFORM_ROOT must be an "
                                       "absolute path, not \"relative/root\"."});
}

TEST(InitPtable, AllocationFailuresAreOutOfMemory) {
    Args args({"m", "-R", "r", "-T", "t", "-G", "g"});
    // Both passes must fail; unlike the overlay loop, this one does not go on until the call
    // succeeds. The output stays null, so a half-built table is never handed to the caller.
    for (int n = 1; n <= 2; ++n) {
        FailingEnv failing;
        failing.fail_at = n;
        vela_test::LogCapture log;
        vela_ptable *table = nullptr;
        EXPECT_EQ(vela_init_ptable(args.argc(), args.argv(), &table), -1);
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(log.messages_at(LOG_ERR), std::vector<std::string>{"Out of memory."});
    }
}

// ---------------------------------------------------------------------------
// Extension properties on the command line.

TEST(ExtPropFromArgs, FirstMatchingArgumentIgnoringCase) {
    // Bin_dir appears twice in different case, so that the first can be told from the second.
    // Port_list stands under -r and Nodelist under -g, where a lookup of extension properties must
    // not find them.
    Args args({"apache_validate",
               "-R",
               "r",
               "-T",
               "t",
               "-G",
               "g",
               "-c",
               "-r",
               "Port_list=80/tcp",
               "-x",
               "Other=1",
               "-x",
               "Bin_dir=/opt/apache/bin",
               "-x",
               "BIN_DIR=/second",
               "-x",
               "Ports=a,b",
               "-x",
               "Empty_list=",
               "-x",
               "Count=12",
               "-x",
               "Blank= ",
               "-x",
               "Flag=true",
               "-x",
               "Mode=fast",
               "-g",
               "Nodelist=a"});
    vela_test::LogCapture log;
    // One pointer serves all the lookups, and each overwrites the last result without freeing it.
    // The library keeps hold of what it built until vela_cleanup.
    orva_extprop_value *value = nullptr;
    ASSERT_EQ(
        vela_get_ext_prop_from_args(args.argc(), args.argv(), "bin_dir", ORVA_PROP_STRING, &value),
        0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->ext_type, ORVA_PROP_STRING);
    EXPECT_STREQ(value->val.val_str, "/opt/apache/bin");
    // Argument 13 is "Bin_dir=/opt/apache/bin". The result must not point at the text after its
    // equals sign, so it has to be a copy.
    EXPECT_NE(value->val.val_str, args.argv()[13] + std::strlen("Bin_dir="));

    // vela_get_ext_prop gives the same kind of answer for a property on the command line, which is
    // why it can run here with no cluster.
    ASSERT_EQ(vela_get_ext_prop(args.argc(), args.argv(), "Ports", ORVA_PROP_STRINGARRAY, &value),
              0);
    EXPECT_EQ(items(value->val.val_strarray), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(vela_get_ext_prop_from_args(args.argc(), args.argv(), "Empty_list",
                                          ORVA_PROP_STRINGARRAY, &value),
              0);
    // A list given as empty is found, with return code 0 and a null array. That differs from a
    // property that is not there, which returns 1 and leaves no value record at all.
    EXPECT_EQ(value->val.val_strarray, nullptr);
    ASSERT_EQ(vela_get_ext_prop_from_args(args.argc(), args.argv(), "Count", ORVA_PROP_INT, &value),
              0);
    EXPECT_EQ(value->val.val_int, 12);
    ASSERT_EQ(vela_get_ext_prop_from_args(args.argc(), args.argv(), "Blank", ORVA_PROP_INT, &value),
              0);
    // A blank integer is accepted and reads as 0.
    EXPECT_EQ(value->val.val_int, 0);
    ASSERT_EQ(
        vela_get_ext_prop_from_args(args.argc(), args.argv(), "Flag", ORVA_PROP_BOOLEAN, &value),
        0);
    EXPECT_EQ(value->val.val_boolean, 1);
    ASSERT_EQ(vela_get_ext_prop_from_args(args.argc(), args.argv(), "Mode", ORVA_PROP_ENUM, &value),
              0);
    EXPECT_EQ(value->ext_type, ORVA_PROP_ENUM);
    EXPECT_STREQ(value->val.val_enum, "fast");

    // Return code 1 means the arguments are fine but hold no such -x property. The pointer from
    // the lookup before is reset to null, and nothing is logged.
    EXPECT_EQ(vela_get_ext_prop_from_args(args.argc(), args.argv(), "Port_list", ORVA_PROP_STRING,
                                          &value),
              1);
    EXPECT_EQ(value, nullptr);
    EXPECT_TRUE(log.records().empty());
    vela_cleanup(nullptr);  // releases what the lookups built
}

TEST(ExtPropFromArgs, Failures) {
    vela_test::LogCapture log;
    orva_extprop_value *value = reinterpret_cast<orva_extprop_value *>(1);
    Args ints({"m", "-R", "r", "-T", "t", "-G", "g", "-x", "Count=many"});
    // Found but not convertible is 2, not 1, so a caller can tell a bad value from an absent one.
    // It stays silent, whereas str_to_int logs the words it refuses.
    EXPECT_EQ(vela_get_ext_prop_from_args(ints.argc(), ints.argv(), "Count", ORVA_PROP_INT, &value),
              2);
    EXPECT_EQ(value, nullptr);
    EXPECT_TRUE(log.records().empty());

    // A malformed -x anywhere before the match fails every lookup.
    Args malformed({"m", "-R", "r", "-T", "t", "-G", "g", "-x", "junk", "-x", "Bin_dir=/b"});
    // The three names are a good property after the malformed one, the malformed word itself, and
    // one that is nowhere on the line. Even the last gives 2 and not 1, because the scan breaks
    // off at "junk".
    for (const char *name : {"Bin_dir", "junk", "Absent"}) {
        value = reinterpret_cast<orva_extprop_value *>(1);
        EXPECT_EQ(
            vela_get_ext_prop(malformed.argc(), malformed.argv(), name, ORVA_PROP_STRING, &value),
            2);
        EXPECT_EQ(value, nullptr);
    }
    EXPECT_TRUE(log.records().empty());

    Args bad_type({"m", "-R", "r", "-T", "t", "-G", "g", "-x", "Bin_dir=/b"});
    // The property exists, but 9 is none of the known types. This failure is logged, unlike a
    // value that does not convert.
    EXPECT_EQ(vela_get_ext_prop_from_args(bad_type.argc(), bad_type.argv(), "Bin_dir", 9, &value),
              2);
    EXPECT_EQ(value, nullptr);
    // The unknown -z comes before the -x, so the lookup ends with the usage text although the
    // property is on the line.
    Args unknown({"apache_validate", "-R", "r", "-z", "-x", "Bin_dir=/b"});
    EXPECT_EQ(vela_get_ext_prop_from_args(unknown.argc(), unknown.argv(), "Bin_dir",
                                          ORVA_PROP_STRING, &value),
              2);
    // The same bad arguments again, but with no place for the result. The log gains only the
    // address error and no second usage text, so this check comes before the scan.
    EXPECT_EQ(vela_get_ext_prop_from_args(unknown.argc(), unknown.argv(), "Bin_dir",
                                          ORVA_PROP_STRING, nullptr),
              2);
    EXPECT_EQ(log.messages_at(LOG_ERR),
              (std::vector<std::string>{
                  "INTERNAL ERROR: Invalid property type.",
                  "Usage: apache_validate [-c|-u] -R <resource-name> -T <type-name> -G "
                  "<group-name> [-r sys_def_prop=values ...] [-x ext_prop=values ...].",
                  "INTERNAL ERROR: Failed to retrieve the extension property: Invalid address."}));
}

TEST(ExtPropFromArgs, AllocationFailuresLeaveNoRecord) {
    Args args({"m", "-R", "r", "-T", "t", "-G", "g", "-x", "Ports=a,b", "-x", "Bin_dir=/b"});
    // A list and a string, two types whose values need memory beyond the record itself.
    for (auto [name, type] : {std::pair<const char *, int>{"Ports", ORVA_PROP_STRINGARRAY},
                              {"Bin_dir", ORVA_PROP_STRING}}) {
        // The same climb as for the overlays: n grows until the lookup gets through. Every earlier
        // pass must return 2, leave a null pointer and log exactly one message.
        for (int n = 1;; ++n) {
            ASSERT_LT(n, 10);
            FailingEnv failing;
            failing.fail_at = n;
            vela_test::LogCapture log;
            orva_extprop_value *value = nullptr;
            int rc = vela_get_ext_prop_from_args(args.argc(), args.argv(), name, type, &value);
            if (rc == 0) break;
            EXPECT_EQ(rc, 2);
            EXPECT_EQ(value, nullptr);
            EXPECT_EQ(log.messages_at(LOG_ERR), std::vector<std::string>{"Out of memory."});
        }
    }
    // Releases the two records from the passes that succeeded. The failing environments are out of
    // scope by now.
    vela_cleanup(nullptr);
}

// ---------------------------------------------------------------------------
// The monitor restart, against the process monitor command lines.

struct MonitorTable : Table {
    // An enabled monitor with everything the commands need. The names and the base directory are
    // string literals, which works only because releasing the table does not free those fields.
    MonitorTable() {
        t->r_name = const_cast<char *>("web-rs");
        t->rg_name = const_cast<char *>("web-rg");
        t->rt_name = const_cast<char *>("KOVA.apache");
        t->rt_props->RT_basedir = const_cast<char *>("/opt/kova/apache/bin");
        t->r_props->Monitored_switch = 1;
        sysdef()->MONITOR_STOP_TIMEOUT = 100;
        ext()->Monitor_retry_count = 4;
        ext()->Monitor_retry_interval = 2;
    }
};

// rfind with position 0 tries a match at the start of the line only, so a prefix found further
// along does not count.
bool any_starts_with(const std::vector<std::string> &lines, const std::string &prefix) {
    for (const auto &l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST(RestartMonitor, DisabledMonitorIsLeftAlone) {
    MonitorTable table;
    // With the switch off, the restart counts as done: it returns 0, runs no command and leaves
    // one informational message instead of an error.
    table.t->r_props->Monitored_switch = 0;
    // Used here as a recorder of command lines; no failing allocation is chosen.
    FailingEnv shell;
    vela_test::LogCapture log;
    EXPECT_EQ(vela_restart_monitor(table.t), 0);
    EXPECT_TRUE(shell.commands.empty());
    EXPECT_EQ(log.messages_at(LOG_INFO),
              std::vector<std::string>{"Cannot restart monitor: Monitor is not enabled."});
}

TEST(RestartMonitor, StopsThenStartsTheDefaultMonitor) {
    vela_test::PlatformRoot root;
    MonitorTable table;
    FailingEnv shell;
    // The monitor runs until a stop reaches it: queries exit 0 before the
    // first "-s" and 1 after it; every other command exits 0.
    bool stopped = false;
    // The flag flips on the stop command itself, which still returns 0 because it is no query.
    // From then on queries return 1 << 8, the wait status of a process that exited with 1.
    shell.shell_status = [&stopped](const std::string &line) {
        if (line.find(" -s ") != std::string::npos) stopped = true;
        return line.find(" -q ") != std::string::npos && stopped ? 1 << 8 : 0;
    };
    vela_test::LogCapture log;
    EXPECT_EQ(vela_restart_monitor(table.t), 0);
    const std::string tendctl = root.at("usr/cluster/bin/tendctl");
    // The stop signals SIGTERM within 80% of MONITOR_STOP_TIMEOUT (100),
    // and only then is the default monitor started.
    auto at = [&](const std::string &prefix) {
        for (std::size_t i = 0; i < shell.commands.size(); ++i)
            if (shell.commands[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
        return -1L;
    };
    // 80% of 100 gives the "-w 80", and 15 is the number of SIGTERM.
    long stop = at(tendctl + " -s web-rg,web-rs,0.mon -w 80 15");
    long start = at(tendctl + " -c ");
    ASSERT_GE(stop, 0) << testing::PrintToString(shell.commands);
    // Also covers a start that never ran: its index would be -1, and stop is already known to be
    // at least 0.
    EXPECT_GT(start, stop);
    // The start must be the very last command. "-n 4 -t 2" are the table's retry count and
    // interval. The probe path is RT_basedir followed by the service name "apache" and "_probe".
    EXPECT_EQ(shell.commands.back(), tendctl +
                                         " -c web-rg,web-rs,0.mon -n 4 -t 2 -C 0 "
                                         "/opt/kova/apache/bin/apache_probe -R web-rs -T "
                                         "KOVA.apache -G web-rg");
    EXPECT_TRUE(log.messages_at(LOG_ERR).empty());
}

TEST(RestartMonitor, FailedStopIsNotFollowedByAStart) {
    vela_test::PlatformRoot root;
    MonitorTable table;
    FailingEnv shell;  // every command exits 0: the tree never goes away
    vela_test::LogCapture log;
    // Since queries exit 0 as well, the monitor still seems to run after the stop was sent, and
    // the restart has to give up.
    EXPECT_EQ(vela_restart_monitor(table.t), -1);
    const std::string tendctl = root.at("usr/cluster/bin/tendctl");
    EXPECT_TRUE(any_starts_with(shell.commands, tendctl + " -s web-rg,web-rs,0.mon -w 80 15"));
    // A start now would put a second monitor beside the one that is still running.
    EXPECT_FALSE(any_starts_with(shell.commands, tendctl + " -c "));
    // Only the last error is compared, so more detailed ones may come before it.
    EXPECT_EQ(log.messages_at(LOG_ERR).back(), "Failed to stop the fault monitor.");
}

// ---------------------------------------------------------------------------
// The dump.

TEST(StrarrayToStr, JoinsWithCommasAndCutsAt1023) {
    // Builds an array on the stack that points into the local strings, which stay in place until
    // the call returns. The result is a heap block, so it is copied and freed here.
    auto joined = [](std::vector<std::string> elements) {
        std::vector<char *> pointers;
        for (auto &e : elements) pointers.push_back(e.data());
        orva_str_array array{static_cast<unsigned int>(pointers.size()), 0, pointers.data()};
        char *text = strarray_to_str(&array);
        std::string out = text;
        std::free(text);
        return out;
    };
    EXPECT_EQ(joined({"80/tcp", "8080/tcp"}), "80/tcp,8080/tcp");
    EXPECT_EQ(joined({"a", "", "b"}), "a,,b");
    // An array with no elements gives the same text as a null array.
    EXPECT_EQ(joined({}), "NULL");
    std::string big(700, 'x');
    // The full text would be 700 + 1 + 700 = 1401 characters. The cut at 1023 keeps the first
    // element, the comma and 322 characters of the second.
    std::string cut = joined({big, big});
    EXPECT_EQ(cut.size(), 1023u);
    EXPECT_EQ(cut, (big + "," + big).substr(0, 1023));
    EXPECT_EQ(joined({std::string(5000, 'y')}), std::string(1023, 'y'));
    // Even the text for null is a heap block that the caller has to free.
    char *null_text = strarray_to_str(nullptr);
    EXPECT_STREQ(null_text, "NULL");
    std::free(null_text);
}

TEST(PrintPtable, TableWithoutRecords) {
    vela_test::LogCapture log;
    vela_syslog_debuglevel = 9;
    // A zeroed table on the stack that points at literals, so it must not go through
    // vela_free_ptable.
    vela_ptable table{};
    table.r_name = const_cast<char *>("web-rs");
    table.rg_name = const_cast<char *>("web-rg");
    table.method_opcode = 3;
    vela_print_ptable(12, &table);  // lowered to 9, so written at level 9
    // A name that is null prints as "None", and each absent record is replaced by one line saying
    // so. Opcode 3 is shown by its name, not its number.
    EXPECT_EQ(log.messages_at(LOG_DEBUG),
              (std::vector<std::string>{"R_Name: web-rs\n", "RT_Name: None\n", "RG_Name: web-rg\n",
                                        "Current_Method: None\n", "Method_Opcode: Update_RG\n",
                                        "R props not available\n", "RT props not available\n",
                                        "RG props not available\n"}));

    log.clear();
    // An opcode without a name loses its line altogether, so the eight lines above become seven.
    table.method_opcode = 7;
    vela_print_ptable(9, &table);
    EXPECT_EQ(log.count_containing("Method_Opcode"), 0);
    EXPECT_EQ(log.records().size(), 7u);

    log.clear();
    // One below the level the dump is written at. The 12 is lowered only to 9, which is still
    // above 8, so nothing appears; the null table leaves no line either.
    vela_syslog_debuglevel = 8;
    vela_print_ptable(12, &table);
    vela_print_ptable(9, nullptr);
    EXPECT_TRUE(log.records().empty());
}

TEST(PrintPtable, FullTableLinesInOrder) {
    // Every field holds its own value, so a line that shows the wrong field
    // cannot pass.
    vela_test::LogCapture log;
    vela_syslog_debuglevel = 1;
    Table table;
    table.t->r_name = const_cast<char *>("web-rs");
    table.t->rt_name = const_cast<char *>("KOVA.apache");
    table.t->rg_name = const_cast<char *>("web-rg");
    table.t->method_opcode = 1;
    table.t->r_props->On_off_switch = 71;  // status and switches are not dumped
    table.t->r_props->Monitored_switch = 72;
    // Filled through the overlays, so the dump is checked against values as they are really
    // stored: "soft" shows up as 2 and "TRUE" as 1.
    const char *sysdef_texts[] = {
        "Resource_dependencies=db,fs",
        "Resource_dependencies_weak=w1",
        "Network_resources_used=lh1",
        "Failover_mode=soft",
        "Cheap_probe_interval=11",
        "Thorough_probe_interval=12",
        "Retry_count=13",
        "Retry_interval=14",
        "START_TIMEOUT=15",
        "STOP_TIMEOUT=16",
        "MONITOR_STOP_TIMEOUT=17",
        "Scalable=TRUE",
        "Port_list=80/tcp,8080/tcp",
    };
    for (const char *text : sysdef_texts)
        ASSERT_EQ(vela_process_sysdef_prop(text, table.sysdef()), 0) << text;
    for (const char *text :
         {"Confdir_list=/etc/apache", "Paramtable_version=1.3", "Monitor_retry_count=21",
          "Monitor_retry_interval=22", "Probe_timeout=23"})
        ASSERT_EQ(vela_process_common_extprop(text, table.ext()), 0) << text;
    // Pingpong_interval is stored too, but the expected dump has no line for it.
    for (const char *text :
         {"Nodelist=n1,n2", "Maximum_primaries=31", "Desired_primaries=32",
          "Global_resources_used=g1,g2", "RG_mode=Scalable", "Implicit_network_dependencies=TRUE",
          "Pathprefix=/global/rg", "Pingpong_interval=33"})
        ASSERT_EQ(vela_process_rg_prop(text, table.rg()), 0) << text;
    char node_a[] = "node-a";
    char *installed[] = {node_a};
    orva_str_array installed_nodes{1, 0, installed};
    // The type record has no overlay here, so its fields are set by hand. The node list is on the
    // stack and the strings are literals; releasing the record must leave them alone.
    vela_rt_props *rt = table.t->rt_props;
    rt->Single_instance = 41;
    rt->Init_nodes = 42;
    rt->Installed_nodes = &installed_nodes;
    rt->Failover = 43;
    rt->API_version = 44;
    rt->RT_version = const_cast<char *>("4.1");
    rt->RT_basedir = const_cast<char *>("/opt/kova/apache/bin");
    rt->START = const_cast<char *>("apache_svc_start");
    rt->STOP = const_cast<char *>("apache_svc_stop");
    // The two Port_list elements each leave an "IP = NULL" line at debug level 1, and these would
    // otherwise stand before the dump.
    log.clear();
    vela_print_ptable(1, table.t);
    // The whole list is compared, so the order counts as well: names and opcode, then the system
    // and extension properties, then the type record and last the group.
    EXPECT_EQ(log.messages_at(LOG_DEBUG), (std::vector<std::string>{
                                              "R_Name: web-rs\n",
                                              "RT_Name: KOVA.apache\n",
                                              "RG_Name: web-rg\n",
                                              "Current_Method: apache_validate\n",
                                              "Method_Opcode: Create_R\n",
                                              "=== R properties ===\n",
                                              "Strong_Dep: db,fs\n",
                                              "Weak_Dep: w1\n",
                                              "Net_Resources_Used: lh1\n",
                                              "Failover_Mode: 2\n",
                                              "Cheap_Probe_Intvl: 11\n",
                                              "Thorough_Probe_Intvl: 12\n",
                                              "Retry_count: 13\n",
                                              "Retry_Interval: 14\n",
                                              "Start_Timeout: 15\n",
                                              "Stop_Timeout: 16\n",
                                              "Monitor_Stop_Timeout: 17\n",
                                              "Scalable: 1\n",
                                              "Port_list: 80/tcp,8080/tcp\n",
                                              "ConfDirList: /etc/apache\n",
                                              "Paramtable_Vers: 1.3\n",
                                              "VELA_EXTPROP_MONITOR_RETRY_COUNT: 21\n",
                                              "VELA_EXTPROP_MONITOR_RETRY_INTERVAL: 22\n",
                                              "Probe_Timeout: 23\n",
                                              "=== RT properties ===\n",
                                              "Svc_Name: apache\n",
                                              "Single_Instance: 41\n",
                                              "Init_Nodes: 42\n",
                                              "Install_Nodes: node-a\n",
                                              "FailOver: 43\n",
                                              "Api_Version: 44\n",
                                              "RT_Version: 4.1\n",
                                              "BaseDir: /opt/kova/apache/bin\n",
                                              "Start_Method: apache_svc_start\n",
                                              "Stop_Method: apache_svc_stop\n",
                                              "=== RG properties ===\n",
                                              "Nodelist: n1,n2\n",
                                              "Max_Primaries: 31\n",
                                              "Desired_Primaries: 32\n",
                                              "Global_R_Used: g1,g2\n",
                                              "RG_mode: 2\n",
                                              "RG_Impl_Net_Depend: 1\n",
                                              "Path_Prefix: /global/rg\n",
                                          }));

    // Unset strings of the extension and type records leave their lines out.
    const std::size_t full = log.messages_at(LOG_DEBUG).size();
    table.ext()->Paramtable_version = nullptr;  // still released with the record
    // Unlike the literals below, this string is a heap copy made by Table. Setting the pointer to
    // null without freeing it first would leak it.
    std::free(rt->svc_name);
    rt->svc_name = nullptr;
    rt->RT_version = rt->RT_basedir = rt->START = rt->STOP = nullptr;
    log.clear();
    vela_print_ptable(1, table.t);
    const std::vector<std::string> lines = log.messages_at(LOG_DEBUG);
    // Six strings were unset: the parameter table version, the service name and four of the type
    // record. Their lines vanish, whereas a null name in the table itself would print as "None".
    EXPECT_EQ(lines.size(), full - 6);
    for (const char *label :
         {"Paramtable_Vers", "Svc_Name", "RT_Version", "BaseDir", "Start_Method", "Stop_Method"})
        EXPECT_EQ(log.count_containing(label), 0) << label;
}

}  // namespace
