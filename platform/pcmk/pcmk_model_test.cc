// The cluster model over a CIB, and the OCF agent's meta-data against the
// type file it is generated from.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "orva.h"
#include "orva_db.h"
#include "pcmk_model.h"
#include "test_support.h"

namespace {

using vela_pcmk::Model;

// The shipped type files, as a registry.
vela_pcmk::TypeRegistry shipped_types() {
    // The two names match the two file names that get accepts. Any other name gives null, so the
    // Dummy primitive in the CIB below stays a resource of no registered type. Each call of get
    // reads and parses the type file anew.
    vela_pcmk::TypeRegistry types;
    types.names = [] { return std::vector<std::string>{"KOVA.LogicalHostname", "KOVA.apache"}; };
    types.get = [](const std::string &name) -> std::shared_ptr<const vela_pcmk::TypeDef> {
        if (name != "KOVA.apache" && name != "KOVA.LogicalHostname") return nullptr;
        return std::make_shared<const vela_pcmk::TypeDef>(
            vela_pcmk::parse_type(vela_test::read_source("platform/orva/types/" + name + ".json")));
    };
    return types;
}

// A two-node CIB: a group of an IPaddr2 address and the web server, which
// ran on n1; n2 is configured but not a member.
std::string cib_text(const std::string &rs_attributes, const std::string &ops) {
    // The text is cut in two places, for the web server's nvpairs and for its operation history,
    // so a test varies only those. Node 2 stands before node 1 on purpose: a model that kept the
    // document's order would fail the checks that want the nodes by id.
    return R"(<cib admin_epoch="1" epoch="7" num_updates="12">
<configuration><crm_config/>
<nodes><node id="2" uname="n2"/><node id="1" uname="n1"/></nodes>
<resources>
 <group id="web-rg">
  <meta_attributes id="g-meta"><nvpair id="g1" name="Pingpong_interval" value="60"/></meta_attributes>
  <primitive id="web-lh" class="ocf" provider="heartbeat" type="IPaddr2">
   <instance_attributes id="lh-ia"><nvpair id="lh1" name="ip" value="10.77.0.100"/></instance_attributes>
  </primitive>
  <primitive id="web-rs" class="ocf" provider="vela" type="apache">
   <instance_attributes id="rs-ia">)" +
           rs_attributes + R"(</instance_attributes>
  </primitive>
 </group>
 <primitive id="other" class="ocf" provider="heartbeat" type="Dummy"/>
</resources><constraints/></configuration>
<status>
 <node_state id="1" uname="n1" in_ccm="true" crmd="online" join="member">
  <transient_attributes id="1"><instance_attributes id="status-1">
   <nvpair id="s1" name="web-rs-status" value="DEGRADED: Service is degraded."/>
  </instance_attributes></transient_attributes>
  <lrm id="1"><lrm_resources>
   <lrm_resource id="web-lh"><lrm_rsc_op id="a" operation="start" call-id="3" rc-code="0" op-status="0"/></lrm_resource>
   <lrm_resource id="web-rs">)" +
           ops + R"(</lrm_resource>
  </lrm_resources></lrm>
 </node_state>
 <node_state id="2" uname="n2" in_ccm="false" crmd="offline" join="down"/>
</status></cib>)";
}

// The last name is written in lower case on purpose; the type's own spelling is
// Thorough_probe_interval, and the model has to bring the two together. Bin_dir and Confdir_list
// are extension properties here or system ones as the type file says, not as the CIB does, which
// holds them all as plain nvpairs.
const char kGiven[] = R"(<nvpair id="r1" name="Port_list" value="8080/tcp"/>
<nvpair id="r2" name="Bin_dir" value="/srv/apache/bin"/>
<nvpair id="r3" name="Confdir_list" value="/srv/apache/conf"/>
<nvpair id="r4" name="thorough_probe_interval" value="5"/>)";

// A completed start: rc-code 0 is success and op-status 0 is done. A test that needs the resource
// running on n1 passes this as the history.
const char kStarted[] =
    R"(<lrm_rsc_op id="b" operation="start" call-id="4" rc-code="0" op-status="0"/>)";

// Owns the parsed document. The nodes that root() and its children give belong to it and are gone
// once the object is destroyed. Text that does not parse leaves doc null; root() is then null too,
// and xmlFreeDoc accepts null.
struct Doc {
    explicit Doc(const std::string &text)
        : doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "cib.xml", nullptr, 0)) {}
    ~Doc() { xmlFreeDoc(doc); }
    xmlNode *root() const { return xmlDocGetRootElement(doc); }
    xmlDoc *doc;
};

// The document is freed on return, so the model has to hold copies of all it needs and no pointer
// into the XML tree. The node n1 is the local one throughout.
Model model_of(const std::string &text) {
    Doc doc(text);
    return vela_pcmk::build_model(doc.root(), shipped_types(), "n1");
}

// Keeps two cases apart: "(missing)" when the map has no entry for the name, "(null)" when there
// is an entry without a value. The lookup follows the map's own ordering of names.
std::string stored(const vela_pcmk::StoredMap &map, const std::string &name) {
    auto found = map.find(name);
    if (found == map.end()) return "(missing)";
    return found->second.value.value_or("(null)");
}

// The stop time-out the engine gives a resource: its stop operation's (in
// any of the engine's forms), else the operation defaults', else 20 s.
TEST(PcmkModel, StopTimeoutsAsTheEngineReadsThem) {
    // One row gives the time-out texts put into the CIB and the milliseconds expected for web-rs
    // and web-lh. The stop operation is added to web-rs alone, so web-lh always shows the
    // fallback.
    struct Case {
        const char *op_timeout;  // nullptr: no stop operation
        const char *defaults;    // nullptr: no operation defaults
        long long rs_ms, lh_ms;
    };
    // A bare number counts as seconds: "75" gives 75000 ms. "PT2M" is an ISO 8601 duration of two
    // minutes, so 120000 ms. In the row with "75" and "45s", web-rs takes its own operation's
    // 75000 while web-lh, with no operation, takes the defaults' 45000; with neither, both get
    // 20000.
    const Case cases[] = {
        {nullptr, nullptr, 20000, 20000}, {"90s", nullptr, 90000, 20000},
        {"PT2M", nullptr, 120000, 20000}, {"75", "45s", 75000, 45000},
        {"3min", "1min", 180000, 60000},  {nullptr, "45s", 45000, 45000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.op_timeout ? c.op_timeout : "-") + " / " +
                     (c.defaults ? c.defaults : "-"));
        std::string text = cib_text(kGiven, kStarted);
        if (c.op_timeout != nullptr) {
            // Only the last primitive of the group is followed by the group's end tag, so this
            // text finds web-rs and not web-lh. It has to match the line breaks and indentation of
            // cib_text exactly, hence the check on the result.
            const std::string end = "</instance_attributes>\n  </primitive>\n </group>";
            size_t at = text.find(end);
            ASSERT_NE(at, std::string::npos);
            // Goes in right after the attributes' end tag, which leaves the operations inside the
            // primitive.
            text.insert(at + std::string("</instance_attributes>").size(),
                        std::string("<operations><op id=\"rs-stop\" name=\"stop\" interval=\"0\" "
                                    "timeout=\"") +
                            c.op_timeout + "\"/></operations>");
        }
        if (c.defaults != nullptr) {
            // The defaults become a child of the configuration element, beside the resources,
            // since they apply to every resource.
            size_t at = text.find("</configuration>");
            text.insert(at,
                        std::string("<op_defaults><meta_attributes id=\"od\"><nvpair id=\"od1\" "
                                    "name=\"timeout\" value=\"") +
                            c.defaults + "\"/></meta_attributes></op_defaults>");
        }
        Model m = model_of(text);
        EXPECT_EQ(m.resources.at("web-rs").stop_timeout_ms, c.rs_ms);
        EXPECT_EQ(m.resources.at("web-lh").stop_timeout_ms, c.lh_ms);
    }
}

TEST(PcmkModel, ConfigurationAndStatusFromTheCib) {
    Model m = model_of(cib_text(kGiven, kStarted));
    EXPECT_TRUE(m.from_cib);
    // Made of admin_epoch 1 and epoch 7. The num_updates of 12 is left out, because it also moves
    // with mere status changes.
    EXPECT_EQ(m.config_version, "1.7");

    ASSERT_EQ(m.nodes.size(), 2u);
    EXPECT_EQ(m.nodes[0].name, "n1");  // by id
    EXPECT_EQ(m.nodes[0].id, 1u);
    EXPECT_TRUE(m.nodes[0].member);
    EXPECT_FALSE(m.nodes[1].member);
    // The attribute comes from the status section's transient attributes, not from the node's
    // entry in the configuration.
    EXPECT_EQ(m.nodes[0].attributes.at("web-rs-status"), "DEGRADED: Service is degraded.");

    const vela_pcmk::Resource &rs = m.resources.at("web-rs");
    EXPECT_EQ(rs.type, "KOVA.apache");
    EXPECT_EQ(rs.group, "web-rg");
    EXPECT_EQ(stored(rs.system, "Port_list"), "8080/tcp");
    EXPECT_EQ(stored(rs.system, "Thorough_probe_interval"), "5");  // names match in any case
    EXPECT_EQ(stored(rs.system, "Retry_count"), "2");              // the type's default
    EXPECT_EQ(stored(rs.system, "Failover_mode"), "2");            // SOFT, as a word's number
    EXPECT_EQ(stored(rs.extension, "Bin_dir"), "/srv/apache/bin");
    EXPECT_EQ(stored(rs.extension, "Probe_timeout"), "30");
    EXPECT_EQ(rs.running_on, std::set<std::string>{"n1"});

    const vela_pcmk::Resource &lh = m.resources.at("web-lh");
    EXPECT_EQ(lh.type, "KOVA.LogicalHostname");
    // The engine's agent calls the address "ip"; the model shows it under the registered type's
    // property name, as IPaddr2 is mapped to that type.
    EXPECT_EQ(stored(lh.extension, "HostnameList"), "10.77.0.100");

    const vela_pcmk::Group &g = m.groups.at("web-rg");
    EXPECT_EQ(g.members, (std::vector<std::string>{"web-lh", "web-rs"}));
    // The group names no node list, so it gets the configured nodes in order of id. n2 is among
    // them although it is not a member at the moment.
    EXPECT_EQ(stored(g.props, "Nodelist"), orva::join_array({"n1", "n2"}));
    EXPECT_EQ(stored(g.props, "Pingpong_interval"), "60");
    EXPECT_EQ(stored(g.props, "Maximum_primaries"), "1");

    // A primitive of no registered type, outside any group: a group of its own.
    const vela_pcmk::Resource &other = m.resources.at("other");
    EXPECT_EQ(other.type, "ocf:heartbeat:Dummy");
    EXPECT_TRUE(other.system.empty());
    // The group's name is the primitive's with "-rg" added: other gives other-rg, with that one
    // resource in it.
    EXPECT_EQ(m.groups.at("other-rg").members, std::vector<std::string>{"other"});
}

TEST(PcmkModel, TheLatestOperationSaysWhetherTheResourceRuns) {
    struct Case {
        const char *name;
        std::string ops;
        bool running;
    };
    // Builds one history entry. The call number also makes the entry's id, so it must differ
    // within one history. A status of 0 means the operation is done, -1 that it is still pending.
    auto op = [](const char *operation, int call, int rc, int status = 0) {
        return "<lrm_rsc_op id=\"o" + std::to_string(call) + "\" operation=\"" + operation +
               "\" call-id=\"" + std::to_string(call) + "\" rc-code=\"" + std::to_string(rc) +
               "\" op-status=\"" + std::to_string(status) + "\"/>";
    };
    // The highest call-id among the finished operations decides, not the place in the document:
    // stop 9 listed before start 4 still means stopped. A start or monitor with code 0 means
    // running. Code 7 is OCF's "not running", and a failed monitor with code 1 counts as not
    // running even after a good start. A pending stop is passed over, so start 4 still stands.
    const Case cases[] = {
        {"started", op("start", 4, 0), true},
        {"stopped after the start", op("start", 4, 0) + op("stop", 5, 0), false},
        {"monitor found it running", op("stop", 5, 0) + op("monitor", 6, 0), true},
        {"probe found it stopped", op("monitor", 2, 7), false},
        {"failed monitor", op("start", 4, 0) + op("monitor", 7, 1), false},
        {"failed start", op("start", 4, 1), false},
        {"a pending stop leaves the start standing", op("start", 4, 0) + op("stop", 5, 0, -1),
         true},
        {"order of the elements does not matter", op("stop", 9, 0) + op("start", 4, 0), false},
        {"no history", "", false},
    };
    for (const Case &c : cases) {
        Model m = model_of(cib_text(kGiven, c.ops));
        EXPECT_EQ(m.resources.at("web-rs").running_on.count("n1") == 1, c.running) << c.name;
    }
}

TEST(PcmkModel, AValueThatDoesNotFitItsTypeIsAConfigurationError) {
    // Covers text that is no number, the numbers 0 and 3601 which are refused as well, and an
    // empty value, which must not be taken as "use the default".
    for (const char *value : {"abc", "0", "3601", ""}) {
        std::string attrs = std::string(kGiven) +
                            "<nvpair id=\"bad\" name=\"Cheap_probe_interval\" value=\"" + value +
                            "\"/>";
        try {
            model_of(cib_text(attrs, kStarted));
            // Reached only when no exception came. It records the failure without leaving the
            // loop, so the remaining values are still tried.
            ADD_FAILURE() << "accepted Cheap_probe_interval=" << value;
        } catch (const orva::Error &e) {
            EXPECT_EQ(e.code, ORVA_ERR_TYPE) << value;
            // The message has to name the property, so that whoever reads the error can find the
            // entry to correct.
            EXPECT_NE(e.message.find("Cheap_probe_interval"), std::string::npos) << e.message;
        }
    }
}

// Sets environment variables for the life of the object.
class EnvVars {
  public:
    explicit EnvVars(std::vector<std::pair<std::string, std::string>> vars)
        : vars_(std::move(vars)) {
        // The last argument lets the new value replace one that is already set.
        for (auto &[k, v] : vars_) setenv(k.c_str(), v.c_str(), 1);
    }
    ~EnvVars() {
        // The variables are removed, not put back to an earlier value. Where two objects set the
        // same name, the end of the inner one leaves it unset for the outer one too.
        for (auto &[k, v] : vars_) unsetenv(k.c_str());
    }

  private:
    std::vector<std::pair<std::string, std::string>> vars_;
};

TEST(PcmkModel, WithoutTheResourceInTheCibTheAgentsEnvironmentDescribesIt) {
    // Pacemaker hands an agent its parameters as OCF_RESKEY_ plus the name. The CRM_meta_ entry is
    // a meta attribute in the same form and not a property of the type; the model must build in
    // spite of it.
    EnvVars env({{"OCF_RESOURCE_INSTANCE", "solo"},
                 {"OCF_RESOURCE_TYPE", "apache"},
                 {"OCF_RESKEY_Port_list", "8081/tcp"},
                 {"OCF_RESKEY_Bin_dir", "/srv/b"},
                 {"OCF_RESKEY_Confdir_list", "/srv/c"},
                 {"OCF_RESKEY_HostnameList", "127.0.0.1"},
                 {"OCF_RESKEY_CRM_meta_timeout", "20000"}});
    Model m = vela_pcmk::build_model(nullptr, shipped_types(), "n1");
    EXPECT_FALSE(m.from_cib);
    // With no cluster the local node is the only one, and it counts as a member.
    ASSERT_EQ(m.nodes.size(), 1u);
    EXPECT_TRUE(m.nodes[0].member);
    const vela_pcmk::Resource &r = m.resources.at("solo");
    EXPECT_EQ(r.type, "KOVA.apache");
    EXPECT_EQ(stored(r.system, "Port_list"), "8081/tcp");
    EXPECT_EQ(stored(r.extension, "Bin_dir"), "/srv/b");
    // HostnameList in the environment brings in an address resource named after the instance with
    // "-lh" added. It stands before the resource itself in the group, as web-lh does before web-rs
    // in the CIB.
    EXPECT_EQ(m.groups.at("solo-rg").members, (std::vector<std::string>{"solo-lh", "solo"}));
    EXPECT_EQ(stored(m.resources.at("solo-lh").extension, "HostnameList"), "127.0.0.1");

    // The CIB's own resource of that name wins over the environment.
    EnvVars same({{"OCF_RESOURCE_INSTANCE", "web-rs"}, {"OCF_RESKEY_Port_list", "9999/tcp"}});
    // The outer variables are still set here, except for the two names just replaced, so the
    // environment does offer a description of web-rs with port 9999. The CIB's 8080 must remain.
    Model with_cib = model_of(cib_text(kGiven, kStarted));
    EXPECT_EQ(stored(with_cib.resources.at("web-rs").system, "Port_list"), "8080/tcp");
}

TEST(PcmkModel, StatusAttributeRoundTrip) {
    struct Case {
        int status;
        std::string message;
    };
    // The message with colons makes sure that only the first separator splits the status word from
    // the message. The empty message must come back as empty and not as a failed parse.
    for (const Case &c : {Case{ORVA_STATUS_ONLINE, "Service is online."},
                          Case{ORVA_STATUS_FAULTED, "a: message: with colons"},
                          Case{ORVA_STATUS_OFFLINE, ""}, Case{ORVA_STATUS_UNKNOWN, "x"}}) {
        auto parsed = vela_pcmk::parse_status(vela_pcmk::status_text(c.status, c.message));
        ASSERT_TRUE(parsed.has_value()) << c.message;
        EXPECT_EQ(parsed->status, c.status);
        EXPECT_EQ(parsed->message, c.message);
    }
    // A status word counts only as a whole: ONLINE with a letter after it is no status.
    EXPECT_FALSE(vela_pcmk::parse_status("ONLINEX").has_value());
    EXPECT_FALSE(vela_pcmk::parse_status("").has_value());
}

// ---- the OCF agent's meta-data -------------------------------------------

std::string agent_output(const std::string &action) {
    std::string command = std::string(VELA_TEST_BINARY_DIR) + "/ocf/vela/apache " + action;
    FILE *p = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The output has been read to its end before this wait, so the agent cannot be left blocked on
    // a full pipe. The result is a wait status, and 0 means a normal exit with code 0.
    EXPECT_EQ(pclose(p), 0);
    return out;
}

std::string prop(xmlNode *node, const char *name) {
    // The value is a copy that libxml2 allocates, so it is released after the string is made. An
    // absent attribute gives "(none)", which differs from one that is present but empty.
    xmlChar *v = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    std::string s = v != nullptr ? reinterpret_cast<const char *>(v) : "(none)";
    xmlFree(v);
    return s;
}

xmlNode *child(xmlNode *parent, const char *name) {
    for (xmlNode *c = parent->children; c != nullptr; c = c->next) {
        // Looks at direct children only and passes over the text nodes that white space between
        // elements makes. The node found still belongs to the document.
        if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST name) == 0) return c;
    }
    return nullptr;
}

TEST(PcmkOcfAgent, MetaDataFollowsTheTypeFile) {
    vela_pcmk::TypeDef type =
        vela_pcmk::parse_type(vela_test::read_source("platform/orva/types/KOVA.apache.json"));
    // Has to outlive the params map, which holds bare pointers to this document's nodes.
    Doc doc(agent_output("meta-data"));
    ASSERT_NE(doc.root(), nullptr);
    std::map<std::string, xmlNode *> params;
    for (xmlNode *p = child(doc.root(), "parameters")->children; p != nullptr; p = p->next) {
        if (p->type == XML_ELEMENT_NODE) params[prop(p, "name")] = p;
    }
    std::vector<orva::PropDef> expected;
    for (const orva::PropDef &pdef : type.system) {
        // These properties are governed through the engine's own settings, so the agent must not
        // offer them as parameters. The name test is case-sensitive: START_TIMEOUT matches
        // "_TIMEOUT", while a name such as Probe_timeout does not.
        bool engine_owned = pdef.name.find("_TIMEOUT") != std::string::npos ||
                            pdef.name.rfind("Resource_dependencies", 0) == 0 ||
                            pdef.name == "On_off_switch" || pdef.name == "Monitored_switch" ||
                            pdef.name == "R_description";
        EXPECT_EQ(params.count(pdef.name), engine_owned ? 0u : 1u) << pdef.name;
        if (!engine_owned) expected.push_back(pdef);
    }
    for (const orva::PropDef &pdef : type.extension) expected.push_back(pdef);
    // Together with the lookup of each expected name below, equal sizes prove that the agent
    // offers no parameter beyond the type file's.
    EXPECT_EQ(params.size(), expected.size());
    for (const orva::PropDef &pdef : expected) {
        ASSERT_EQ(params.count(pdef.name), 1u) << pdef.name;
        xmlNode *p = params[pdef.name];
        xmlNode *content = child(p, "content");
        ASSERT_NE(content, nullptr);
        EXPECT_EQ(prop(p, "required"), pdef.has_default ? "0" : "1") << pdef.name;
        // A property may have a default that is null. It is then optional, with required="0", yet
        // carries no default attribute.
        std::string want_default = pdef.has_default && pdef.default_value
                                       ? orva::show_value(pdef, pdef.default_value)
                                       : "(none)";
        EXPECT_EQ(prop(content, "default"), want_default) << pdef.name;
        const char *kind = pdef.kind == orva::K_INT       ? "integer"
                           : pdef.kind == orva::K_BOOLEAN ? "boolean"
                                                          : "string";
        EXPECT_EQ(prop(content, "type"), kind) << pdef.name;
        xmlChar *text = xmlNodeGetContent(child(p, "longdesc"));
        std::string desc = reinterpret_cast<const char *>(text);
        xmlFree(text);
        // A range limit has no place of its own in the meta-data, so it is looked for as a number
        // in the description.
        if (pdef.minimum) {
            EXPECT_NE(desc.find(std::to_string(*pdef.minimum)), std::string::npos) << desc;
        }
        if (pdef.maximum) {
            EXPECT_NE(desc.find(std::to_string(*pdef.maximum)), std::string::npos) << desc;
        }
    }
    // The actions' time limits: each method's own, summed where one action
    // runs two methods.
    auto timeout_of = [&](const char *name) {
        for (const orva::PropDef &pdef : type.system) {
            if (pdef.name == name) return std::stoi(*pdef.default_value);
        }
        // No such property in the type; -1 keeps the lambda's result an int and is not a time
        // limit.
        return -1;
    };
    std::map<std::string, std::string> actions;
    for (xmlNode *a = child(doc.root(), "actions")->children; a != nullptr; a = a->next) {
        if (a->type == XML_ELEMENT_NODE) actions[prop(a, "name")] = prop(a, "timeout");
    }
    // The start action also starts the fault monitor, so its limit has to cover both methods one
    // after the other; limits of 300 and 60 would give "360s".
    EXPECT_EQ(
        actions["start"],
        std::to_string(timeout_of("START_TIMEOUT") + timeout_of("MONITOR_START_TIMEOUT")) + "s");
    EXPECT_EQ(
        actions["stop"],
        std::to_string(timeout_of("STOP_TIMEOUT") + timeout_of("MONITOR_STOP_TIMEOUT")) + "s");
    EXPECT_EQ(actions["validate-all"], std::to_string(timeout_of("VALIDATE_TIMEOUT")) + "s");
    EXPECT_EQ(actions.count("monitor"), 1u);
    EXPECT_EQ(actions.count("reload"), 1u);
}

TEST(PcmkOcfAgent, UnknownActionsAndBadArgumentsHaveTheirOcfCodes) {
    std::string agent = std::string(VELA_TEST_BINARY_DIR) + "/ocf/vela/apache";
    // In OCF's codes 3 is an action the agent does not implement and 2 is wrong arguments. Both no
    // action and one argument too many count as the latter.
    EXPECT_EQ(WEXITSTATUS(vela_test::run_program({agent, "promote"})), 3);
    EXPECT_EQ(WEXITSTATUS(vela_test::run_program({agent})), 2);
    EXPECT_EQ(WEXITSTATUS(vela_test::run_program({agent, "start", "extra"})), 2);
}

}  // namespace
