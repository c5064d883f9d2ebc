// The cluster model over one copy of the CIB.
#include "pcmk_model.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <ctime>

#include <crm/common/util.h>

#include "orva.h"
#include "orva_db.h"

// Builds an in-memory model of nodes, groups, resources and bans from one parsed CIB tree, a type
// registry and, for an agent's own resource, the process environment. build_model() reads the
// configuration first and the status section second, because status entries are matched by name
// against nodes and resources that must already be in the model. The environment comes last and
// only fills a gap. The XML helpers treat a null element as having no children, so a missing
// section or a null CIB simply adds nothing. The ban and status functions at the end convert
// between values and the text kept in the cluster.
extern char **environ;

namespace vela_pcmk {

namespace {

bool named(const xmlNode *node, const char *name) {
    return node->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

// A missing attribute and an empty one both give an empty string; where the difference matters,
// has_attr() has to be asked. xmlGetProp() returns an allocated copy, hence the xmlFree() once the
// text is taken.
std::string attr(const xmlNode *node, const char *name) {
    xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    if (value == nullptr) return std::string();
    std::string text(reinterpret_cast<const char *>(value));
    xmlFree(value);
    return text;
}

bool has_attr(const xmlNode *node, const char *name) {
    return xmlHasProp(node, reinterpret_cast<const xmlChar *>(name)) != nullptr;
}

// Visits direct children only, in document order. The null check lets callers nest child() calls
// without testing each level.
template <class Fn>
void each_child(const xmlNode *parent, const char *name, Fn fn) {
    if (parent == nullptr) return;
    for (const xmlNode *c = parent->children; c != nullptr; c = c->next) {
        if (named(c, name)) fn(c);
    }
}

const xmlNode *child(const xmlNode *parent, const char *name) {
    const xmlNode *found = nullptr;
    each_child(parent, name, [&](const xmlNode *c) {
        if (found == nullptr) found = c;
    });
    return found;
}

// name -> value of every nvpair in the element's attribute sets of that kind
// (instance_attributes or meta_attributes); the first set wins, as it does
// for the engine without rules.
std::map<std::string, std::string, CaseLess> nvpairs(const xmlNode *owner, const char *set_kind) {
    std::map<std::string, std::string, CaseLess> values;
    each_child(owner, set_kind, [&](const xmlNode *set) {
        each_child(set, "nvpair", [&](const xmlNode *pair) {
            // emplace() leaves an existing key alone, which is what makes the first set win; a
            // name repeated within one set also keeps its first value.
            values.emplace(attr(pair, "name"), attr(pair, "value"));
        });
    });
    return values;
}

// Membership fields may hold a word or a number: "online" or "1700000000" counts as true, while an
// empty text, "false", "offline" and "0" do not.
bool truthy(const std::string &text) {
    return !text.empty() && text != "false" && text != "offline" && text != "0";
}

// The result points into defs, so it must not outlive that vector.
const orva::PropDef *find_def(const std::vector<orva::PropDef> &defs, const std::string &name) {
    for (const orva::PropDef &pdef : defs) {
        if (strcasecmp(pdef.name.c_str(), name.c_str()) == 0) return &pdef;
    }
    return nullptr;
}

// The registered type an agent stands for: ocf:heartbeat:IPaddr2 is a
// logical host name; this project's agents name the type by its service
// (ocf:vela:apache is KOVA.apache, whatever the type's prefix).
std::string type_for_agent(const std::string &cls, const std::string &provider,
                           const std::string &agent, const std::vector<std::string> &known) {
    if (cls == "ocf" && agent == "IPaddr2") return "KOVA.LogicalHostname";
    if (cls == "ocf" && provider == kProvider) {
        for (const std::string &name : known) {
            size_t dot = name.rfind('.');
            // "KOVA.apache" is compared as "apache", and a name without a dot as a whole. When two
            // types share a service, the one listed first in known is taken.
            std::string service = dot == std::string::npos ? name : name.substr(dot + 1);
            if (strcasecmp(service.c_str(), agent.c_str()) == 0) return name;
        }
    }
    return std::string();
}

// Fills a resource's properties: the type's defaults, then the values given.
void fill_properties(Resource &r, const std::map<std::string, std::string, CaseLess> &given) {
    // Without a type there is nothing to say which properties exist or of what kind, so both maps
    // stay empty.
    if (!r.typedef_) return;
    for (const orva::PropDef &pdef : r.typedef_->system) {
        r.system[pdef.name] = Stored{pdef.kind, pdef.default_value};
    }
    for (const orva::PropDef &pdef : r.typedef_->extension) {
        r.extension[pdef.name] = Stored{pdef.kind, pdef.default_value};
    }
    // An IPaddr2 resource's address is the logical host name's list.
    if (r.agent.size() > 8 && r.agent.compare(r.agent.size() - 8, 8, ":IPaddr2") == 0) {
        // The length test before this keeps size() - 8 from wrapping around on a short agent name.
        // The address is stored under HostnameList because the type knows no "ip" property, unless
        // it defines one, in which case the loop below stores that too.
        auto ip = given.find("ip");
        if (ip != given.end()) r.extension["HostnameList"] = Stored{orva::K_STRARRAY, ip->second};
    }
    // Storing under the definition's own spelling makes a value given as "PORT" replace the
    // default of "Port" instead of adding a second entry. System properties are looked up before
    // extension ones, and a name found in neither is dropped.
    for (const auto &[name, text] : given) {
        if (const orva::PropDef *pdef = find_def(r.typedef_->system, name)) {
            r.system[pdef->name] = stored_from_text(*pdef, text);
        } else if (const orva::PropDef *pdef = find_def(r.typedef_->extension, name)) {
            r.extension[pdef->name] = stored_from_text(*pdef, text);
        }
    }
}

// The group properties: the defaults of a failover group on every node,
// and any the group's meta attributes name.
StoredMap group_props(const std::map<std::string, std::string, CaseLess> &meta,
                      const std::vector<Node> &nodes) {
    StoredMap props;
    for (const orva::PropDef &pdef : orva::group_specs()) {
        props[pdef.name] = Stored{pdef.kind, pdef.default_value};
    }
    std::vector<std::string> names;
    for (const Node &n : nodes) names.push_back(n.name);
    // Nodelist follows the order of nodes, so the caller must have sorted them. It is set before
    // the meta attributes are applied, so one that names a listed group property still overrides
    // what stands here.
    props["Nodelist"] = Stored{orva::K_STRARRAY, orva::join_array(names)};
    for (const auto &[name, text] : meta) {
        if (const orva::PropDef *pdef = orva::find_spec(orva::group_specs(), name)) {
            props[pdef->name] = stored_from_text(*pdef, text);
        }
    }
    return props;
}

// Whether the resource runs on the node, by its operation history there:
// the latest operation decides (a successful start or a monitor that found
// it running; a stop, a failure or a probe that found it stopped do not).
bool runs_there(const xmlNode *lrm_resource) {
    long best = -1;
    bool running = false;
    each_child(lrm_resource, "lrm_rsc_op", [&](const xmlNode *op) {
        long call = std::strtol(attr(op, "call-id").c_str(), nullptr, 10);
        // History entries need not be in order, so the highest call-id decides. With a start at
        // call 8 (rc 0) and a stop at call 12, the stop wins and the result is false, whichever
        // comes first in the XML. Pending entries are skipped before they can touch best, since
        // their outcome is not known yet.
        if (call < best || attr(op, "op-status") == "-1") return;  // pending
        best = call;
        std::string operation = attr(op, "operation");
        std::string rc = attr(op, "rc-code");
        // Result code 0 is success and 8 is "running promoted". A monitor with rc 7 (not running)
        // therefore clears the flag, and so does a successful stop, because "stop" is not among
        // the operations listed.
        running = ((operation == "start" || operation == "monitor" || operation == "promote" ||
                    operation == "demote" || operation == "migrate_from" || operation == "reload" ||
                    operation == "reload-agent") &&
                   (rc == "0" || rc == "8"));
    });
    return running;
}

// An operation time-out as the engine reads it ("60", "60s", "2min",
// "PT1M"), in milliseconds; 0 when it is none.
long long timeout_ms(const std::string &text) {
    return text.empty() ? 0 : static_cast<long long>(crm_parse_interval_spec(text.c_str()));
}

// The stop operation's time-out of a primitive, or 0.
long long stop_op_timeout(const xmlNode *p) {
    long long found = 0;
    each_child(child(p, "operations"), "op", [&](const xmlNode *op) {
        // A stop operation with no usable time-out leaves found at 0, so a later one may still
        // supply it, and otherwise the caller's default applies.
        if (found == 0 && attr(op, "name") == "stop") found = timeout_ms(attr(op, "timeout"));
    });
    return found;
}

void add_primitive(Model &model, const xmlNode *p, const std::string &group, bool real_group,
                   const TypeRegistry &types, const std::vector<std::string> &known,
                   long long default_stop_ms) {
    Resource r;
    r.stop_timeout_ms = stop_op_timeout(p);
    if (r.stop_timeout_ms == 0) r.stop_timeout_ms = default_stop_ms;
    r.name = attr(p, "id");
    // A primitive outside any group gets a group of its own, so that each resource has one: "web"
    // goes into "web-rg".
    r.group = group.empty() ? r.name + "-rg" : group;
    r.real_group = real_group;
    std::string cls = attr(p, "class"), provider = attr(p, "provider"), agent = attr(p, "type");
    r.agent = cls + ":" + (provider.empty() ? "" : provider + ":") + agent;
    r.type = type_for_agent(cls, provider, agent, known);
    if (!r.type.empty()) r.typedef_ = types.get(r.type);
    // An agent with no registered type still appears in the model, with the agent string as its
    // type and no properties.
    if (!r.typedef_) r.type = r.agent;
    fill_properties(r, nvpairs(p, "instance_attributes"));
    // Only the single-member group is made here; its props stay empty until build_model() fills
    // them. For a real group the caller collects the members and stores the group itself.
    if (!real_group) {
        Group g;
        g.name = r.group;
        g.members.push_back(r.name);
        model.groups[g.name] = std::move(g);
    }
    // std::move() is only a cast, so r.name is still intact when it is used as the key.
    model.resources[r.name] = std::move(r);
}

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The resource an agent's environment describes, when the CIB lacks it.
void add_from_environment(Model &model, const TypeRegistry &types,
                          const std::vector<std::string> &known) {
    std::string name = environment("OCF_RESOURCE_INSTANCE");
    // A resource already read from the CIB takes precedence over the environment.
    if (name.empty() || !orva::safe_name(name) || model.resources.count(name) != 0) return;
    std::string agent = environment("OCF_RESOURCE_TYPE");
    std::string provider = environment("OCF_RESOURCE_PROVIDER");
    if (provider.empty()) provider = kProvider;
    Resource r;
    r.name = name;
    r.group = name + "-rg";
    r.agent = "ocf:" + provider + ":" + agent;
    r.type = type_for_agent("ocf", provider, agent, known);
    // Unlike add_primitive(), an unknown type adds nothing at all here.
    if (r.type.empty()) return;
    r.typedef_ = types.get(r.type);
    if (!r.typedef_) return;
    std::map<std::string, std::string, CaseLess> given;
    const std::string prefix = "OCF_RESKEY_";
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        // Splitting at the first "=" keeps any later ones in the value: OCF_RESKEY_opts=a=b gives
        // the key "opts" and the value "a=b".
        if (entry.compare(0, prefix.size(), prefix) != 0 || eq == std::string::npos) continue;
        std::string key = entry.substr(prefix.size(), eq - prefix.size());
        // Names starting with CRM_ carry Pacemaker's own meta parameters, not properties of the
        // resource.
        if (key.compare(0, 4, "CRM_") == 0) continue;
        given[key] = entry.substr(eq + 1);
    }
    fill_properties(r, given);
    Group g;
    g.name = r.group;
    // The group's logical host name, when the environment gives its
    // addresses (OCF_RESKEY_HostnameList): with no cluster there is no
    // network resource to name.
    auto hosts = given.find("HostnameList");
    if (hosts != given.end() && !hosts->second.empty()) {
        Resource lh;
        lh.name = name + "-lh";
        lh.group = r.group;
        lh.agent = "ocf:heartbeat:IPaddr2";
        lh.type = "KOVA.LogicalHostname";
        lh.typedef_ = types.get(lh.type);
        if (lh.typedef_) {
            // The defaults go in first, since filling them afterwards would overwrite the host
            // list set below.
            fill_properties(lh, {});
            orva::PropDef list;
            list.name = "HostnameList";
            list.kind = orva::K_STRARRAY;
            lh.extension["HostnameList"] = stored_from_text(list, hosts->second);
            g.members.push_back(lh.name);
            model.resources[lh.name] = std::move(lh);
        }
    }
    g.members.push_back(r.name);
    g.props = group_props({}, model.nodes);
    model.groups[g.name] = std::move(g);
    model.resources[r.name] = std::move(r);
}

}  // namespace

// Names match without regard to case. The pointer refers into nodes and is valid only while that
// vector is unchanged.
const Node *Model::node(const std::string &name) const {
    for (const Node &n : nodes) {
        if (strcasecmp(n.name.c_str(), name.c_str()) == 0) return &n;
    }
    return nullptr;
}

TypeRegistry directory_registry() {
    // Both by the directory of the root in force (checked on every call):
    // a model rebuilt after a status change neither walks the directory
    // nor reads a file again.
    auto cache = std::make_shared<std::map<std::string, std::shared_ptr<const TypeDef>>>();
    // Both lambdas hold their cache through a shared_ptr, so copies of the registry share what has
    // been loaded, and the caches live as long as the last copy.
    auto listed = std::make_shared<std::map<std::string, std::vector<std::string>>>();
    TypeRegistry registry;
    registry.names = [listed] {
        std::string dir = types_dir();
        auto found = listed->find(dir);
        if (found != listed->end()) return found->second;
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
            std::string file = entry.path().filename().string();
            // The size test leaves out a file called just ".json"; "KOVA.apache.json" is listed as
            // "KOVA.apache".
            if (file.size() > 5 && file.compare(file.size() - 5, 5, ".json") == 0)
                names.push_back(file.substr(0, file.size() - 5));
        }
        std::sort(names.begin(), names.end());
        // A listing that failed is not kept, so a directory that appears later is found on the
        // next call.
        if (!ec) (*listed)[dir] = names;
        return names;
    };
    registry.get = [cache](const std::string &name) -> std::shared_ptr<const TypeDef> {
        std::string key = types_dir() + "/" + name;
        auto found = cache->find(key);
        if (found != cache->end()) return found->second;
        // Stays null when the type cannot be loaded, and that null is cached too: the same name
        // under the same directory is not tried again by this registry.
        std::shared_ptr<const TypeDef> loaded;
        if (auto type = load_type(name)) loaded = std::make_shared<const TypeDef>(std::move(*type));
        (*cache)[key] = loaded;
        return loaded;
    };
    return registry;
}

Model build_model(xmlNode *cib, const TypeRegistry &types, const std::string &local_node) {
    Model model;
    std::vector<std::string> known = types.names();
    const xmlNode *config = cib != nullptr ? child(cib, "configuration") : nullptr;
    if (cib != nullptr) {
        model.from_cib = true;
        // num_updates is left out, so the version stays the same while only the status changes: a
        // CIB at 1.42.7 gives "1.42".
        model.config_version = attr(cib, "admin_epoch") + "." + attr(cib, "epoch");
        each_child(child(config, "nodes"), "node", [&](const xmlNode *n) {
            Node node;
            node.name = attr(n, "uname");
            node.id = static_cast<unsigned>(std::strtoul(attr(n, "id").c_str(), nullptr, 10));
            model.nodes.push_back(std::move(node));
        });
        std::sort(model.nodes.begin(), model.nodes.end(),
                  [](const Node &a, const Node &b) { return a.id < b.id; });
    }
    // The model has at least one node even without a CIB. With no cluster to ask, the local node
    // counts as a member; with a CIB that lists no nodes, only its status section can make it one.
    if (model.nodes.empty()) {
        Node self;
        self.name = local_node;
        self.id = 1;
        self.member = cib == nullptr;
        model.nodes.push_back(std::move(self));
    }

    // In milliseconds, used for primitives whose stop operation sets no time-out. An op_defaults
    // time-out of "2min" raises it to 120000; one that reads as 0 is ignored.
    long long default_stop_ms = 20000;
    auto op_defaults = nvpairs(child(config, "op_defaults"), "meta_attributes");
    auto timeout = op_defaults.find("timeout");
    if (timeout != op_defaults.end() && timeout_ms(timeout->second) > 0)
        default_stop_ms = timeout_ms(timeout->second);
    const xmlNode *resources = child(config, "resources");
    // Only primitives directly under resources are met here; those inside a group follow in the
    // next pass.
    each_child(resources, "primitive", [&](const xmlNode *p) {
        add_primitive(model, p, "", false, types, known, default_stop_ms);
    });
    each_child(resources, "group", [&](const xmlNode *g) {
        Group group;
        group.name = attr(g, "id");
        group.props = group_props(nvpairs(g, "meta_attributes"), model.nodes);
        each_child(g, "primitive", [&](const xmlNode *p) {
            group.members.push_back(attr(p, "id"));
            add_primitive(model, p, group.name, true, types, known, default_stop_ms);
        });
        model.groups[group.name] = std::move(group);
    });
    // Fills the groups that add_primitive() made, now that all of them exist; real groups already
    // have their props.
    for (auto &[name, group] : model.groups) {
        if (group.props.empty()) group.props = group_props({}, model.nodes);
    }

    each_child(child(config, "constraints"), "rsc_location", [&](const xmlNode *c) {
        std::string id = attr(c, "id");
        // Location constraints without this prefix are not bans of this back end and are left out
        // of the model.
        if (id.compare(0, std::strlen(kBanPrefix), kBanPrefix) != 0) return;
        Ban ban;
        ban.id = id;
        each_child(c, "rule", [&](const xmlNode *rule) {
            each_child(rule, "date_expression", [&](const xmlNode *date) {
                if (attr(date, "operation") != "lt") return;
                std::string text = attr(date, "end");
                // An end that does not parse leaves the ban in the model with its expiry fields
                // untouched.
                if (auto end = parse_ban_end(text)) {
                    ban.expires = *end;
                    ban.end = text;
                }
            });
        });
        model.bans.push_back(std::move(ban));
    });

    const xmlNode *status = cib != nullptr ? child(cib, "status") : nullptr;
    each_child(status, "node_state", [&](const xmlNode *state) {
        std::string uname = attr(state, "uname");
        Node *node = nullptr;
        for (Node &n : model.nodes) {
            if (n.name == uname) node = &n;
        }
        if (node == nullptr) return;
        // All the conditions must hold, except that an absent join attribute is not held against
        // the node; one that is present must say "member".
        node->member = truthy(attr(state, "in_ccm")) && truthy(attr(state, "crmd")) &&
                       (!has_attr(state, "join") || attr(state, "join") == "member");
        for (const auto &[key, value] :
             nvpairs(child(state, "transient_attributes"), "instance_attributes")) {
            node->attributes[key] = value;
        }
        each_child(child(child(state, "lrm"), "lrm_resources"), "lrm_resource",
                   [&](const xmlNode *lr) {
                       auto r = model.resources.find(attr(lr, "id"));
                       // A node that has left keeps its operation history in the CIB, so without
                       // the membership test its resources would still seem to run there.
                       if (r != model.resources.end() && node->member && runs_there(lr))
                           r->second.running_on.insert(node->name);
                   });
    });
    // Comes after the nodes and resources are in place: it checks for a resource of the same name
    // and builds Nodelist from the nodes.
    add_from_environment(model, types, known);
    return model;
}

std::string ban_end_text(long long seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm utc {};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::optional<long long> parse_ban_end(const std::string &text) {
    struct tm utc {};
    int consumed = 0;
    // %n is not counted among the six conversions, and consumed stays 0 unless the final Z
    // matches. The size comparison thus rejects both a missing Z and trailing text.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &utc.tm_year, &utc.tm_mon,
                    &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &consumed) != 6 ||
        static_cast<size_t>(consumed) != text.size())
        return std::nullopt;
    // struct tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2. timegm()
    // reads the fields as UTC, the reverse of gmtime_r() in ban_end_text(); mktime() would shift
    // the result by the local zone.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    time_t t = timegm(&utc);
    if (t == static_cast<time_t>(-1)) return std::nullopt;
    return static_cast<long long>(t);
}

std::string status_attribute(const std::string &resource) {
    return resource + "-status";
}

namespace {
// Indexed by the ORVA_STATUS_ values, so the order here must follow those constants.
// parse_status() reads the same words back, so changing one makes attributes already stored
// unreadable.
const char *const kStatusWords[] = {"ONLINE", "OFFLINE", "FAULTED", "DEGRADED", "UNKNOWN"};
}

std::string status_text(int status, const std::string &message) {
    // An out-of-range status becomes UNKNOWN before it is used as an index into the table.
    if (status < ORVA_STATUS_ONLINE || status > ORVA_STATUS_UNKNOWN) status = ORVA_STATUS_UNKNOWN;
    std::string text = kStatusWords[status];
    if (!message.empty()) text += ": " + message;
    return text;
}

// Accepts the bare word or the word followed by ": ", so "FAULTED: exit 1" gives FAULTED with the
// message "exit 1", while "ONLINEX" or an empty text gives no record.
std::optional<StatusRecord> parse_status(const std::string &text) {
    for (int s = ORVA_STATUS_ONLINE; s <= ORVA_STATUS_UNKNOWN; ++s) {
        std::string word = kStatusWords[s];
        if (text == word) return StatusRecord{s, ""};
        if (text.compare(0, word.size() + 2, word + ": ") == 0)
            return StatusRecord{s, text.substr(word.size() + 2)};
    }
    return std::nullopt;
}

}  // namespace vela_pcmk
