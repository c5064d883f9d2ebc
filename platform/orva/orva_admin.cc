// The admin command of the cluster store: creates the store, registers
// resource types, creates, changes and deletes groups and resources, sets
// node membership, per-node states and faults, and shows the configuration,
// the status and the control-request log.  Each command is one transaction:
// a command that fails changes nothing.
#include "orva_admin.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "orva.h"
#include "orva_catalog.h"
#include "orva_db.h"

namespace orva {

const char kAdminUsage[] =
    "usage: orva COMMAND ...\n"
    "Administers the cluster store $VELA_PLATFORM_ROOT/var/cluster/orva/cluster.db.\n"
    "\n"
    "  orva init\n"
    "      Create the store, with the local node (the host name) as member node 1.\n"
    "  orva type register FILE.json [-p KEY=VALUE ...]\n"
    "      Register a resource type from its type file; -p sets type properties\n"
    "      over the file's (RT_basedir, RT_version, START, STOP, ...).\n"
    "  orva type set TYPE -p KEY=VALUE ...\n"
    "  orva type delete TYPE\n"
    "  orva group create GROUP [-p KEY=VALUE ...]\n"
    "  orva group set GROUP -p KEY=VALUE ...\n"
    "  orva group delete GROUP\n"
    "      Properties: Nodelist (default: the local node), Maximum_primaries,\n"
    "      Desired_primaries, Global_resources_used, RG_mode (Failover or Scalable),\n"
    "      Implicit_network_dependencies, Pathprefix, Pingpong_interval,\n"
    "      RG_description.  A group that holds resources cannot be deleted.\n"
    "  orva resource create RESOURCE -t TYPE -g GROUP [-p KEY=VALUE ...]\n"
    "  orva resource set RESOURCE -p KEY=VALUE ...\n"
    "  orva resource delete RESOURCE\n"
    "      KEY is a system-defined property that the type declares (Retry_count,\n"
    "      Port_list, On_off_switch Enabled|Disabled, Failover_mode NONE|HARD|SOFT,\n"
    "      ...) or one of the type's extension properties.  A property without a\n"
    "      default must be given at creation.\n"
    "  orva node add NODE [-i ID] [--member yes|no]\n"
    "  orva node set NODE --member yes|no\n"
    "  orva state resource RESOURCE NODE online|offline\n"
    "  orva state group GROUP NODE online|offline\n"
    "  orva state status RESOURCE NODE online|offline|faulted|degraded|unknown [MESSAGE]\n"
    "  orva fault set OBJECT TAG CODE [COUNT|forever]\n"
    "      The next COUNT (default 1) calls of TAG on OBJECT ('*': any object)\n"
    "      answer CODE.  TAG is a get tag (Retry_count, Extension/Probe_timeout,\n"
    "      RG_state_Node/NODE), open, setstatus, getnodename, or a control request\n"
    "      (CHECK_RESTART, RESTART, GIVEOVER; OBJECT the resource or its group).\n"
    "      The cluster handle's object is \"cluster\".  A get that answers 7\n"
    "      still returns the value.\n"
    "  orva fault clear [OBJECT [TAG]]\n"
    "  orva show [NAME]\n"
    "      The whole configuration and status, or everything named NAME.\n"
    "  orva log\n"
    "      The control requests with their answers.\n"
    "\n"
    "Values: integers; booleans true or false; enumerations by their words;\n"
    "string arrays as comma lists (an empty value has no elements); an empty\n"
    "string is no value.  Names hold only letters, digits, '.', '_' and '-'\n"
    "and do not start with '-'.\n"
    "\n"
    "Exit status: 0 done; 1 usage error; 2 bad input, an unknown or duplicate\n"
    "object (nothing changed); 3 the store cannot be opened or written.\n";

namespace {

using json = nlohmann::ordered_json;

struct Usage {
    std::string message;
};

[[noreturn]] void usage(std::string message) {
    throw Usage{std::move(message)};
}

[[noreturn]] void bad(std::string message) {
    fail(ORVA_ERR_INVAL, std::move(message));
}

std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string lower(std::string_view text) {
    std::string s(text);
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void require_safe(const char *what, const std::string &name) {
    if (!safe_name(name)) {
        bad(std::string("unsafe ") + what + " name " + in_quotes(name) +
            ": names hold only letters, digits, '.', '_' and '-' and do not start with '-'");
    }
}

// The command line after the command words.
struct Args {
    std::vector<std::string> positional;
    std::vector<std::string> props;
    std::optional<std::string> type, group, id, member;
};

Args parse_args(const std::vector<std::string> &args, size_t first, const std::string &options) {
    Args parsed;
    for (size_t i = first; i < args.size(); ++i) {
        const std::string &word = args[i];
        std::optional<std::string> *slot = nullptr;
        std::string key;
        if (word == "-p") {
            key = "p";
        } else if (word == "-t") {
            key = "t", slot = &parsed.type;
        } else if (word == "-g") {
            key = "g", slot = &parsed.group;
        } else if (word == "-i") {
            key = "i", slot = &parsed.id;
        } else if (word == "--member") {
            key = "member", slot = &parsed.member;
        } else if (word.size() > 1 && word[0] == '-') {
            usage("unknown option " + word);
        } else {
            parsed.positional.push_back(word);
            continue;
        }
        if (options.find(" " + key + " ") == std::string::npos) {
            usage("option " + word + " does not belong to this command");
        }
        if (i + 1 >= args.size()) usage("option " + word + " needs a value");
        const std::string &value = args[++i];
        if (slot == nullptr) {
            parsed.props.push_back(value);
        } else {
            if (*slot) usage("option " + word + " is given twice");
            *slot = value;
        }
    }
    return parsed;
}

void want_positional(const Args &a, size_t least, size_t most) {
    if (a.positional.size() < least) usage("missing arguments");
    if (a.positional.size() > most) usage("unexpected argument " + in_quotes(a.positional[most]));
}

std::vector<std::pair<std::string, std::string>> key_values(const std::vector<std::string> &props) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string &p : props) {
        size_t eq = p.find('=');
        if (eq == std::string::npos || eq == 0) bad("-p needs KEY=VALUE, not " + in_quotes(p));
        pairs.emplace_back(p.substr(0, eq), p.substr(eq + 1));
    }
    return pairs;
}

bool node_exists(Db &db, const std::string &name) {
    Query q(db, "SELECT 1 FROM nodes WHERE name = ?1");
    return q.bind(1, name).step();
}

NodeCheck node_check(Db &db) {
    return [&db](const std::string &name) { return node_exists(db, name); };
}

// The stored name of a known node.
std::string known_node(Db &db, const std::string &name) {
    Query q(db, "SELECT name FROM nodes WHERE name = ?1");
    if (!q.bind(1, name).step()) bad("no node named " + in_quotes(name));
    return q.text(0);
}

bool exists(Db &db, const char *sql, const std::string &name) {
    Query q(db, sql);
    return q.bind(1, name).step();
}

bool resource_exists(Db &db, const std::string &name) {
    return exists(db, "SELECT 1 FROM resources WHERE name = ?1", name);
}
bool group_exists(Db &db, const std::string &name) {
    return exists(db, "SELECT 1 FROM groups WHERE name = ?1", name);
}
bool type_exists(Db &db, const std::string &name) {
    return exists(db, "SELECT 1 FROM types WHERE name = ?1", name);
}

void bump(Db &db, const char *sql, const std::string &name) {
    int64_t generation = next_generation(db);
    Query(db, sql).bind(1, generation).bind(2, name).run();
}

void bump_group(Db &db, const std::string &name) {
    bump(db, "UPDATE groups SET generation = ?1 WHERE name = ?2", name);
}

void bump_cluster(Db &db) {
    int64_t generation = next_generation(db);
    Query(db, "UPDATE meta SET value = ?1 WHERE key = 'cluster_generation'")
        .bind(1, std::to_string(generation))
        .run();
}

std::string local_node_of(Db &db) {
    std::string host = local_node_name();
    Query q(db, "SELECT name FROM nodes WHERE name = ?1");
    return q.bind(1, host).step() ? q.text(0) : host;
}

// ---- resource types ----------------------------------------------------

// A JSON value of a type file as the text an administrator would give for the property.
std::string json_text(const PropDef &pdef, const json &value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    if (value.is_array()) {
        std::string text;
        for (const json &item : value) {
            if (!item.is_string()) bad(pdef.name + ": the elements must be strings");
            std::string s = item.get<std::string>();
            if (s.empty() || s.find(',') != std::string::npos) {
                bad(pdef.name + ": element " + in_quotes(s) + " is empty or holds a comma");
            }
            text += text.empty() ? "" : ",";
            text += s;
        }
        if (value.empty() && pdef.kind == K_STRARRAY) return "";
        return text;
    }
    bad(pdef.name + ": a " + kind_name(pdef.kind) + " value is expected, not " + value.dump());
}

std::optional<int64_t> json_bound(const std::string &name, const json &entry, const char *key) {
    if (!entry.contains(key)) return std::nullopt;
    const json &v = entry[key];
    if (!v.is_number_integer()) bad(name + ": \"" + key + "\" must be an integer");
    return v.get<long long>();
}

// One declared resource property as the type file gives it.
PropDef declared_param(const PropDef &base, const json &entry, bool extension) {
    PropDef pdef = base;
    json body = entry;
    if (!entry.is_object()) body = json{{"default", entry}};
    for (const auto &item : body.items()) {
        const std::string &key = item.key();
        bool known = key == "default" || key == "min" || key == "max" ||
                     (extension && (key == "type" || key == "values"));
        if (!known) bad(pdef.name + ": unknown key " + in_quotes(key));
    }
    if (body.contains("min") || body.contains("max")) {
        if (pdef.kind != K_INT) bad(pdef.name + ": only integers have \"min\" and \"max\"");
        if (auto m = json_bound(pdef.name, body, "min")) pdef.minimum = m;
        if (auto m = json_bound(pdef.name, body, "max")) pdef.maximum = m;
    }
    if (body.contains("default")) {
        NodeCheck any = [](const std::string &) { return true; };
        pdef.has_default = true;
        pdef.default_value = parse_value(pdef, json_text(pdef, body["default"]), any);
    } else if (extension) {
        pdef.has_default = false;
        pdef.default_value.reset();
    }
    return pdef;
}

PropDef extension_param(const std::string &name, const json &entry) {
    if (!safe_name(name)) bad("unsafe extension property name " + in_quotes(name));
    if (find_spec(system_specs(), name) != nullptr || reserved_resource_tag(name)) {
        bad("extension property " + in_quotes(name) + " has the name of a system property");
    }
    if (!entry.is_object() || !entry.contains("type") || !entry["type"].is_string()) {
        bad(name + ": an extension property needs a \"type\"");
    }
    PropDef pdef;
    pdef.name = name;
    std::string type = entry["type"].get<std::string>();
    const std::map<std::string, int> kinds{{"string", K_STRING},
                                           {"int", K_INT},
                                           {"boolean", K_BOOLEAN},
                                           {"enum", K_ENUM},
                                           {"stringarray", K_STRARRAY}};
    auto kind = kinds.find(type);
    if (kind == kinds.end()) {
        bad(name + ": unknown type " + in_quotes(type) +
            " (string, int, boolean, enum or stringarray)");
    }
    pdef.kind = kind->second;
    if (pdef.kind == K_ENUM) {
        if (!entry.contains("values") || !entry["values"].is_array() || entry["values"].empty()) {
            bad(name + ": an enum needs its \"values\"");
        }
        for (const json &v : entry["values"]) {
            if (!v.is_string() || !safe_name(v.get<std::string>())) {
                bad(name + ": enum values must be names");
            }
            pdef.choices.push_back(v.get<std::string>());
        }
    } else if (entry.contains("values")) {
        bad(name + ": only an enum has \"values\"");
    }
    return declared_param(pdef, entry, true);
}

void insert_param(Db &db, const std::string &type, int scope, const PropDef &pdef, int position) {
    std::optional<std::string> choices;
    if (!pdef.choices.empty()) choices = join_array(pdef.choices);
    Query q(
        db,
        "INSERT INTO type_params(type, scope, name, kind, has_default, default_value,"
        " minimum, maximum, choices, position) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    q.bind(1, type).bind(2, int64_t{scope}).bind(3, pdef.name).bind(4, int64_t{pdef.kind});
    q.bind(5, int64_t{pdef.has_default}).bind_maybe(6, pdef.default_value);
    if (pdef.minimum) q.bind(7, *pdef.minimum);
    if (pdef.maximum) q.bind(8, *pdef.maximum);
    q.bind_maybe(9, choices).bind(10, int64_t{position});
    q.run();
}

void set_type_prop(Db &db, const std::string &type, const PropDef &pdef,
                   const std::optional<std::string> &value) {
    Query(db,
          "INSERT INTO type_props(type, name, kind, value) VALUES (?1, ?2, ?3, ?4)"
          " ON CONFLICT(type, name) DO UPDATE SET value = excluded.value")
        .bind(1, type)
        .bind(2, pdef.name)
        .bind(3, int64_t{pdef.kind})
        .bind_maybe(4, value)
        .run();
}

void type_register(Db &db, const Args &a) {
    const std::string &file = a.positional[0];
    std::ifstream in(file);
    if (!in) bad("cannot read the type file " + in_quotes(file));
    json doc;
    try {
        doc = json::parse(in);
    } catch (const json::exception &e) {
        bad(file + ": not a valid type file: " + e.what());
    }
    if (!doc.is_object()) bad(file + ": a type file holds one JSON object");
    if (!doc.contains("name") || !doc["name"].is_string()) bad(file + ": the type has no \"name\"");
    std::string name = doc["name"].get<std::string>();
    require_safe("resource type", name);
    if (type_exists(db, name)) bad("resource type " + in_quotes(name) + " is registered already");

    NodeCheck any = [](const std::string &) { return true; };
    std::map<std::string, std::optional<std::string>> values;  // by property name
    auto take = [&](const std::string &key, const std::string &text, const std::string &where) {
        const PropDef *pdef = find_spec(type_specs(), key);
        if (pdef == nullptr) bad(where + ": resource types have no property " + in_quotes(key));
        values[pdef->name] = parse_value(*pdef, text, any);
    };
    const std::set<std::string> methods{"START",  "STOP",          "VALIDATE",
                                        "UPDATE", "MONITOR_START", "MONITOR_STOP"};
    for (const auto &item : doc.items()) {
        const std::string &key = item.key();
        if (key == "name" || key == "system_properties" || key == "extension_properties") continue;
        if (key == "methods") {
            if (!item.value().is_object()) bad(file + ": \"methods\" must be an object");
            for (const auto &m : item.value().items()) {
                if (methods.count(m.key()) == 0)
                    bad(file + ": unknown method " + in_quotes(m.key()));
                take(m.key(), json_text(*find_spec(type_specs(), m.key()), m.value()), file);
            }
            continue;
        }
        const PropDef *pdef = find_spec(type_specs(), key);
        if (pdef == nullptr || methods.count(pdef->name) != 0) {
            bad(file + ": unknown type property " + in_quotes(key));
        }
        take(key, json_text(*pdef, item.value()), file);
    }
    for (const auto &[key, text] : key_values(a.props)) take(key, text, "-p");

    int64_t generation = next_generation(db);
    Query(db, "INSERT INTO types(name, generation) VALUES (?1, ?2)")
        .bind(1, name)
        .bind(2, generation)
        .run();
    for (const PropDef &pdef : type_specs()) {
        auto given = values.find(pdef.name);
        if (given != values.end()) {
            set_type_prop(db, name, pdef, given->second);
        } else if (pdef.has_default) {
            set_type_prop(db, name, pdef, pdef.default_value);
        } else if (!pdef.optional) {
            bad(file + ": the type has no " + pdef.name);
        }
    }

    std::set<std::string> seen;
    int position = 0;
    std::map<std::string, PropDef> system;
    if (doc.contains("system_properties")) {
        const json &props = doc["system_properties"];
        if (!props.is_object()) bad(file + ": \"system_properties\" must be an object");
        for (const auto &item : props.items()) {
            const PropDef *base = find_spec(system_specs(), item.key());
            if (base == nullptr)
                bad(file + ": unknown system-defined property " + in_quotes(item.key()));
            if (system.count(base->name) != 0) bad(file + ": " + base->name + " is declared twice");
            system.emplace(base->name, declared_param(*base, item.value(), false));
        }
    }
    for (const PropDef &base : system_specs()) {
        auto declared = system.find(base.name);
        if (declared == system.end() && !base.always) continue;
        const PropDef &pdef = declared != system.end() ? declared->second : base;
        insert_param(db, name, 0, pdef, position++);
        seen.insert(lower(pdef.name));
    }
    if (doc.contains("extension_properties")) {
        const json &props = doc["extension_properties"];
        if (!props.is_object()) bad(file + ": \"extension_properties\" must be an object");
        for (const auto &item : props.items()) {
            PropDef pdef = extension_param(item.key(), item.value());
            if (!seen.insert(lower(pdef.name)).second) {
                bad(file + ": " + pdef.name + " is declared twice");
            }
            insert_param(db, name, 1, pdef, position++);
        }
    }
}

void type_set(Db &db, const Args &a) {
    const std::string &name = a.positional[0];
    if (!type_exists(db, name)) bad("no resource type named " + in_quotes(name));
    if (a.props.empty()) usage("type set needs -p KEY=VALUE");
    NodeCheck any = [](const std::string &) { return true; };
    for (const auto &[key, text] : key_values(a.props)) {
        const PropDef *pdef = find_spec(type_specs(), key);
        if (pdef == nullptr) bad("resource types have no property " + in_quotes(key));
        auto value = parse_value(*pdef, text, any);
        if (!value && !pdef->has_default && !pdef->optional) bad(pdef->name + " needs a value");
        if (!value && pdef->optional) {
            Query(db, "DELETE FROM type_props WHERE type = ?1 AND name = ?2")
                .bind(1, name)
                .bind(2, pdef->name)
                .run();
        } else {
            set_type_prop(db, name, *pdef, value);
        }
    }
    bump(db, "UPDATE types SET generation = ?1 WHERE name = ?2", name);
}

void type_delete(Db &db, const Args &a) {
    const std::string &name = a.positional[0];
    if (!type_exists(db, name)) bad("no resource type named " + in_quotes(name));
    Query used(db, "SELECT name FROM resources WHERE type = ?1 ORDER BY rowid LIMIT 1");
    if (used.bind(1, name).step()) {
        bad("resource type " + in_quotes(name) + " is in use by resource " +
            in_quotes(used.text(0)));
    }
    for (const char *sql :
         {"DELETE FROM type_props WHERE type = ?1", "DELETE FROM type_params WHERE type = ?1",
          "DELETE FROM types WHERE name = ?1"}) {
        Query(db, sql).bind(1, name).run();
    }
}

// ---- resources -----------------------------------------------------------

struct Param {
    int scope;
    PropDef pdef;
};

std::vector<Param> type_params(Db &db, const std::string &type) {
    Query q(db,
            "SELECT scope, name, kind, has_default, default_value, minimum, maximum, choices"
            " FROM type_params WHERE type = ?1 ORDER BY position");
    q.bind(1, type);
    std::vector<Param> params;
    while (q.step()) {
        Param p;
        p.scope = static_cast<int>(q.integer(0));
        const PropDef *base = p.scope == 0 ? find_spec(system_specs(), q.text(1)) : nullptr;
        if (base != nullptr) p.pdef = *base;
        p.pdef.name = q.text(1);
        p.pdef.kind = static_cast<int>(q.integer(2));
        p.pdef.has_default = q.integer(3) != 0;
        p.pdef.default_value = q.maybe_text(4);
        p.pdef.minimum = q.is_null(5) ? std::nullopt : std::optional<int64_t>(q.integer(5));
        p.pdef.maximum = q.is_null(6) ? std::nullopt : std::optional<int64_t>(q.integer(6));
        p.pdef.choices = split_array(q.maybe_text(7));
        params.push_back(std::move(p));
    }
    return params;
}

const Param *find_param(const std::vector<Param> &params, const std::string &name) {
    for (const Param &p : params) {
        if (same(p.pdef.name, name)) return &p;
    }
    return nullptr;
}

const Param &param_for(const std::vector<Param> &params, const std::string &type,
                       const std::string &key) {
    if (reserved_resource_tag(key)) bad(key + " cannot be set with -p");
    const Param *p = find_param(params, key);
    if (p == nullptr)
        bad("resource type " + in_quotes(type) + " has no property " + in_quotes(key));
    return *p;
}

std::string resource_type(Db &db, const std::string &name, std::string *group = nullptr) {
    Query q(db, "SELECT type, grp FROM resources WHERE name = ?1");
    if (!q.bind(1, name).step()) bad("no resource named " + in_quotes(name));
    if (group != nullptr) *group = q.text(1);
    return q.text(0);
}

void resource_create(Db &db, const Args &a) {
    const std::string &name = a.positional[0];
    require_safe("resource", name);
    if (!a.type) usage("resource create needs -t TYPE");
    if (!a.group) usage("resource create needs -g GROUP");
    if (resource_exists(db, name)) bad("resource " + in_quotes(name) + " exists already");
    if (!type_exists(db, *a.type)) bad("no resource type named " + in_quotes(*a.type));
    if (!group_exists(db, *a.group)) bad("no resource group named " + in_quotes(*a.group));
    auto params = type_params(db, *a.type);
    std::map<std::string, std::optional<std::string>> values;
    for (const auto &[key, text] : key_values(a.props)) {
        const Param &p = param_for(params, *a.type, key);
        values[p.pdef.name] = parse_value(p.pdef, text, node_check(db));
    }
    int64_t generation = next_generation(db);
    Query(db, "INSERT INTO resources(name, type, grp, generation) VALUES (?1, ?2, ?3, ?4)")
        .bind(1, name)
        .bind(2, *a.type)
        .bind(3, *a.group)
        .bind(4, generation)
        .run();
    for (const Param &p : params) {
        auto given = values.find(p.pdef.name);
        std::optional<std::string> value;
        if (given != values.end()) {
            value = given->second;
        } else if (p.pdef.has_default) {
            value = p.pdef.default_value;
        } else {
            bad("property " + p.pdef.name + " of resource type " + in_quotes(*a.type) +
                " has no default: give it with -p " + p.pdef.name + "=VALUE");
        }
        Query(db,
              "INSERT INTO resource_props(resource, scope, name, kind, value)"
              " VALUES (?1, ?2, ?3, ?4, ?5)")
            .bind(1, name)
            .bind(2, int64_t{p.scope})
            .bind(3, p.pdef.name)
            .bind(4, int64_t{p.pdef.kind})
            .bind_maybe(5, value)
            .run();
    }
    bump_group(db, *a.group);
}

void resource_set(Db &db, const Args &a) {
    const std::string &name = a.positional[0];
    std::string type = resource_type(db, name);
    if (a.props.empty()) usage("resource set needs -p KEY=VALUE");
    auto params = type_params(db, type);
    for (const auto &[key, text] : key_values(a.props)) {
        const Param &p = param_for(params, type, key);
        auto value = parse_value(p.pdef, text, node_check(db));
        Query(db,
              "UPDATE resource_props SET value = ?1 WHERE resource = ?2 AND scope = ?3"
              " AND name = ?4")
            .bind_maybe(1, value)
            .bind(2, name)
            .bind(3, int64_t{p.scope})
            .bind(4, p.pdef.name)
            .run();
    }
    bump(db, "UPDATE resources SET generation = ?1 WHERE name = ?2", name);
}

void resource_delete(Db &db, const Args &a) {
    const std::string &name = a.positional[0];
    std::string group;
    resource_type(db, name, &group);
    for (const char *sql : {"DELETE FROM resource_props WHERE resource = ?1",
                            "DELETE FROM resource_nodes WHERE resource = ?1",
                            "DELETE FROM resources WHERE name = ?1"}) {
        Query(db, sql).bind(1, name).run();
    }
    bump_group(db, group);
}

// ---- groups --------------------------------------------------------------

std::map<std::string, std::optional<std::string>> group_values(Db &db, const Args &a) {
    std::map<std::string, std::optional<std::string>> values;
    for (const auto &[key, text] : key_values(a.props)) {
        const PropDef *pdef = find_spec(group_specs(), key);
        if (pdef == nullptr) {
            if (same(key, "Resource_list")) bad("Resource_list follows from the resources");
            bad("resource groups have no property " + in_quotes(key));
        }
        values[pdef->name] = parse_value(*pdef, text, node_check(db));
    }
    return values;
}

void set_group_prop(Db &db, const std::string &group, const PropDef &pdef,
                    const std::optional<std::string> &value) {
    Query(db,
          "INSERT INTO group_props(grp, name, kind, value) VALUES (?1, ?2, ?3, ?4)"
          " ON CONFLICT(grp, name) DO UPDATE SET value = excluded.value")
        .bind(1, group)
        .bind(2, pdef.name)
        .bind(3, int64_t{pdef.kind})
        .bind_maybe(4, value)
        .run();
}

void group_create(Db &db, const Args &a) {
    const std::string &name = a.positional[0];
    require_safe("resource group", name);
    if (group_exists(db, name)) bad("resource group " + in_quotes(name) + " exists already");
    auto values = group_values(db, a);
    int64_t generation = next_generation(db);
    Query(db, "INSERT INTO groups(name, generation) VALUES (?1, ?2)")
        .bind(1, name)
        .bind(2, generation)
        .run();
    for (const PropDef &pdef : group_specs()) {
        auto given = values.find(pdef.name);
        if (given != values.end()) {
            set_group_prop(db, name, pdef, given->second);
        } else if (pdef.name == "Nodelist") {
            set_group_prop(db, name, pdef, local_node_of(db));
        } else {
            set_group_prop(db, name, pdef, pdef.default_value);
        }
    }
}

void group_set(Db &db, const Args &a) {
    const std::string &name = a.positional[0];
    if (!group_exists(db, name)) bad("no resource group named " + in_quotes(name));
    if (a.props.empty()) usage("group set needs -p KEY=VALUE");
    for (const auto &[key, value] : group_values(db, a)) {
        set_group_prop(db, name, *find_spec(group_specs(), key), value);
    }
    bump_group(db, name);
}

void group_delete(Db &db, const Args &a) {
    const std::string &name = a.positional[0];
    if (!group_exists(db, name)) bad("no resource group named " + in_quotes(name));
    Query held(db, "SELECT name FROM resources WHERE grp = ?1 ORDER BY rowid");
    held.bind(1, name);
    std::string names;
    while (held.step()) names += (names.empty() ? "" : ", ") + held.text(0);
    if (!names.empty()) bad("resource group " + in_quotes(name) + " holds resources: " + names);
    for (const char *sql :
         {"DELETE FROM group_props WHERE grp = ?1", "DELETE FROM group_nodes WHERE grp = ?1",
          "DELETE FROM groups WHERE name = ?1"}) {
        Query(db, sql).bind(1, name).run();
    }
}

// ---- nodes, states, faults ---------------------------------------------

bool yes_no(const std::string &text) {
    if (same(text, "yes") || same(text, "true")) return true;
    if (same(text, "no") || same(text, "false")) return false;
    bad("--member takes yes or no, not " + in_quotes(text));
}

int64_t parse_number(const std::string &what, const std::string &text, int64_t least) {
    char *end = nullptr;
    errno = 0;
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || n < least || n > INT_MAX) {
        bad(what + " must be an integer from " + std::to_string(least) + ", not " +
            in_quotes(text));
    }
    return n;
}

void node_add(Db &db, const Args &a) {
    const std::string &name = a.positional[0];
    require_safe("node", name);
    if (node_exists(db, name)) bad("node " + in_quotes(name) + " exists already");
    int64_t id;
    if (a.id) {
        id = parse_number("the node id", *a.id, 1);
        Query used(db, "SELECT name FROM nodes WHERE id = ?1");
        if (used.bind(1, id).step()) {
            bad("node id " + *a.id + " belongs to node " + in_quotes(used.text(0)));
        }
    } else {
        Query top(db, "SELECT coalesce(max(id), 0) + 1 FROM nodes");
        top.step();
        id = top.integer(0);
    }
    bool member = a.member ? yes_no(*a.member) : true;
    Query(db, "INSERT INTO nodes(name, id, member) VALUES (?1, ?2, ?3)")
        .bind(1, name)
        .bind(2, id)
        .bind(3, int64_t{member})
        .run();
    bump_cluster(db);
}

void node_set(Db &db, const Args &a) {
    std::string name = known_node(db, a.positional[0]);
    if (!a.member) usage("node set needs --member yes|no");
    Query(db, "UPDATE nodes SET member = ?1 WHERE name = ?2")
        .bind(1, int64_t{yes_no(*a.member)})
        .bind(2, name)
        .run();
    bump_cluster(db);
}

int state_word(const std::string &text, int online, int offline) {
    if (same(text, "online")) return online;
    if (same(text, "offline")) return offline;
    bad("a state is online or offline, not " + in_quotes(text));
}

const std::vector<Word> kStatusWords{{"ONLINE", ORVA_STATUS_ONLINE},
                                     {"OFFLINE", ORVA_STATUS_OFFLINE},
                                     {"FAULTED", ORVA_STATUS_FAULTED},
                                     {"DEGRADED", ORVA_STATUS_DEGRADED},
                                     {"UNKNOWN", ORVA_STATUS_UNKNOWN}};

void state_set(Db &db, const Args &a, const std::string &what) {
    const std::string &object = a.positional[0];
    if (what == "group") {
        if (!group_exists(db, object)) bad("no resource group named " + in_quotes(object));
        std::string node = known_node(db, a.positional[1]);
        Query(db,
              "INSERT INTO group_nodes(grp, node, state) VALUES (?1, ?2, ?3)"
              " ON CONFLICT(grp, node) DO UPDATE SET state = excluded.state")
            .bind(1, object)
            .bind(2, node)
            .bind(3, int64_t{state_word(a.positional[2], ORVA_RG_ONLINE, ORVA_RG_OFFLINE)})
            .run();
        return;
    }
    if (!resource_exists(db, object)) bad("no resource named " + in_quotes(object));
    std::string node = known_node(db, a.positional[1]);
    if (what == "resource") {
        Query(db,
              "INSERT INTO resource_nodes(resource, node, state) VALUES (?1, ?2, ?3)"
              " ON CONFLICT(resource, node) DO UPDATE SET state = excluded.state")
            .bind(1, object)
            .bind(2, node)
            .bind(3, int64_t{state_word(a.positional[2], ORVA_RS_ONLINE, ORVA_RS_OFFLINE)})
            .run();
        return;
    }
    std::optional<int> status;
    for (const Word &w : kStatusWords) {
        if (same(a.positional[2], w.word)) status = w.value;
    }
    if (!status) {
        bad("a status is online, offline, faulted, degraded or unknown, not " +
            in_quotes(a.positional[2]));
    }
    std::optional<std::string> message;
    if (a.positional.size() > 3 && !a.positional[3].empty()) message = a.positional[3];
    Query(db,
          "INSERT INTO resource_nodes(resource, node, status, status_msg, status_time)"
          " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(resource, node) DO UPDATE SET"
          " status = excluded.status, status_msg = excluded.status_msg,"
          " status_time = excluded.status_time")
        .bind(1, object)
        .bind(2, node)
        .bind(3, int64_t{*status})
        .bind_maybe(4, message)
        .bind(5, static_cast<int64_t>(std::time(nullptr)))
        .run();
}

bool safe_tag(const std::string &tag) {
    if (tag.empty()) return false;
    for (char c : tag) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-' || c == '/';
        if (!ok) return false;
    }
    return true;
}

void fault_set(Db &db, const Args &a) {
    const std::string &object = a.positional[0];
    const std::string &tag = a.positional[1];
    if (object != "*") require_safe("object", object);
    if (!safe_tag(tag)) bad("unsafe tag " + in_quotes(tag));
    int64_t code = parse_number("the code", a.positional[2], 1);
    int64_t count = 1;
    if (a.positional.size() > 3) {
        count = a.positional[3] == "forever" ? -1 : parse_number("the count", a.positional[3], 1);
    }
    Query(db,
          "INSERT INTO faults(object, tag, code, remaining) VALUES (?1, ?2, ?3, ?4)"
          " ON CONFLICT(object, tag) DO UPDATE SET code = excluded.code,"
          " remaining = excluded.remaining")
        .bind(1, object)
        .bind(2, tag)
        .bind(3, code)
        .bind(4, count)
        .run();
}

void fault_clear(Db &db, const Args &a) {
    if (a.positional.empty()) {
        Query(db, "DELETE FROM faults").run();
    } else if (a.positional.size() == 1) {
        Query(db, "DELETE FROM faults WHERE object = ?1").bind(1, a.positional[0]).run();
    } else {
        Query(db, "DELETE FROM faults WHERE object = ?1 AND tag = ?2")
            .bind(1, a.positional[0])
            .bind(2, a.positional[1])
            .run();
    }
}

// ---- show and log ----------------------------------------------------------

// Rows of text cells, printed with aligned columns.
class Table {
  public:
    explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    bool empty() const { return rows_.size() == 1; }
    void print(std::ostream &out) const {
        std::vector<size_t> widths;
        for (const auto &row : rows_) {
            if (widths.size() < row.size()) widths.resize(row.size());
            for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
        }
        for (const auto &row : rows_) {
            std::string line = " ";
            for (size_t i = 0; i < row.size(); ++i) {
                line += " " + row[i];
                if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 1, ' ');
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out << line << "\n";
        }
    }

  private:
    std::vector<std::vector<std::string>> rows_;
};

std::string dash(const std::string &text) {
    return text.empty() ? "-" : text;
}

std::string time_text(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm local;
    char buf[32];
    if (localtime_r(&t, &local) == nullptr || strftime(buf, sizeof buf, "%F %T", &local) == 0) {
        return std::to_string(seconds);
    }
    return buf;
}

std::vector<std::string> group_nodelist(Db &db, const std::string &group) {
    Query q(db, "SELECT value FROM group_props WHERE grp = ?1 AND name = 'Nodelist'");
    return q.bind(1, group).step() ? split_array(q.maybe_text(0)) : std::vector<std::string>{};
}

std::string group_state(Db &db, const std::string &group, const std::string &node) {
    Query q(db, "SELECT state FROM group_nodes WHERE grp = ?1 AND node = ?2");
    bool online = q.bind(1, group).bind(2, node).step() && q.integer(0) == ORVA_RG_ONLINE;
    return online ? "online" : "offline";
}

struct NodeStatus {
    std::string state = "offline";
    std::string status = "OFFLINE";
    std::string message;
    std::string time;
};

NodeStatus resource_node(Db &db, const std::string &resource, const std::string &node) {
    NodeStatus ns;
    Query q(db,
            "SELECT state, status, status_msg, status_time FROM resource_nodes"
            " WHERE resource = ?1 AND node = ?2");
    if (q.bind(1, resource).bind(2, node).step()) {
        ns.state = q.integer(0) == ORVA_RS_ONLINE ? "online" : "offline";
        ns.status = word_of(kStatusWords, q.integer(1));
        ns.message = q.text(2);
        if (!q.is_null(3)) ns.time = time_text(q.integer(3));
    }
    return ns;
}

// Nodes of a resource's rows: its group's Nodelist, then any node with a
// recorded state.
std::vector<std::string> resource_nodes(Db &db, const std::string &resource,
                                        const std::string &group) {
    std::vector<std::string> nodes = group_nodelist(db, group);
    Query q(db, "SELECT node FROM resource_nodes WHERE resource = ?1 ORDER BY node");
    q.bind(1, resource);
    while (q.step()) {
        std::string node = q.text(0);
        bool listed = std::any_of(nodes.begin(), nodes.end(),
                                  [&](const std::string &n) { return same(n, node); });
        if (!listed) nodes.push_back(node);
    }
    return nodes;
}

std::string switch_word(Db &db, const std::string &resource, const char *prop) {
    Query q(db, "SELECT value FROM resource_props WHERE resource = ?1 AND scope = 0 AND name = ?2");
    if (!q.bind(1, resource).bind(2, prop).step()) return "-";
    return q.integer(0) == 1 ? "Enabled" : "Disabled";
}

void show_all(Db &db, std::ostream &out) {
    std::string local = local_node_of(db);
    out << "Nodes:\n";
    Table nodes({"NAME", "ID", "MEMBER", "LOCAL"});
    {
        Query q(db, "SELECT name, id, member FROM nodes ORDER BY id");
        while (q.step()) {
            nodes.add({q.text(0), std::to_string(q.integer(1)), q.integer(2) ? "yes" : "no",
                       same(q.text(0), local) ? "yes" : "no"});
        }
    }
    nodes.print(out);

    out << "\nResource types:\n";
    Table types({"NAME", "RT_BASEDIR", "RESOURCES"});
    {
        Query q(db,
                "SELECT t.name, p.value, (SELECT count(*) FROM resources r WHERE r.type = t.name)"
                " FROM types t LEFT JOIN type_props p ON p.type = t.name AND p.name = 'RT_basedir'"
                " ORDER BY t.name");
        while (q.step()) types.add({q.text(0), dash(q.text(1)), std::to_string(q.integer(2))});
    }
    if (types.empty())
        out << "  (none)\n";
    else
        types.print(out);

    std::vector<std::string> groups;
    {
        Query q(db, "SELECT name FROM groups ORDER BY rowid");
        while (q.step()) groups.push_back(q.text(0));
    }
    out << "\nResource groups:\n";
    Table gt({"NAME", "MODE", "NODE", "STATE", "RESOURCES"});
    for (const std::string &g : groups) {
        Query mode(db, "SELECT value FROM group_props WHERE grp = ?1 AND name = 'RG_mode'");
        std::string mode_text =
            mode.bind(1, g).step()
                ? show_value(*find_spec(group_specs(), "RG_mode"), mode.maybe_text(0))
                : "-";
        Query count(db, "SELECT count(*) FROM resources WHERE grp = ?1");
        count.bind(1, g).step();
        std::string held = std::to_string(count.integer(0));
        bool first = true;
        for (const std::string &node : group_nodelist(db, g)) {
            gt.add({first ? g : "", first ? mode_text : "", node, group_state(db, g, node),
                    first ? held : ""});
            first = false;
        }
        if (first) gt.add({g, mode_text, "-", "-", held});
    }
    if (groups.empty())
        out << "  (none)\n";
    else
        gt.print(out);

    out << "\nResources:\n";
    Table rt(
        {"NAME", "TYPE", "GROUP", "SWITCH", "MONITORED", "NODE", "STATE", "STATUS", "MESSAGE"});
    bool any = false;
    {
        Query q(db, "SELECT name, type, grp FROM resources ORDER BY rowid");
        while (q.step()) {
            any = true;
            std::string name = q.text(0), type = q.text(1), group = q.text(2);
            std::string on = switch_word(db, name, "On_off_switch");
            std::string mon = switch_word(db, name, "Monitored_switch");
            bool first = true;
            for (const std::string &node : resource_nodes(db, name, group)) {
                NodeStatus ns = resource_node(db, name, node);
                if (first) {
                    rt.add({name, type, group, on, mon, node, ns.state, ns.status, ns.message});
                } else {
                    rt.add({"", "", "", "", "", node, ns.state, ns.status, ns.message});
                }
                first = false;
            }
            if (first) rt.add({name, type, group, on, mon, "-", "-", "-", ""});
        }
    }
    if (!any)
        out << "  (none)\n";
    else
        rt.print(out);

    out << "\nFaults:\n";
    Table ft({"OBJECT", "TAG", "CODE", "LEFT"});
    {
        Query q(db, "SELECT object, tag, code, remaining FROM faults ORDER BY object, tag");
        while (q.step()) {
            int64_t left = q.integer(3);
            ft.add({q.text(0), q.text(1), std::to_string(q.integer(2)),
                    left < 0 ? "forever" : std::to_string(left)});
        }
    }
    if (ft.empty())
        out << "  (none)\n";
    else
        ft.print(out);

    Query log(db, "SELECT count(*) FROM control_log");
    log.step();
    out << "\nControl requests: " << log.integer(0) << " (orva log lists them)\n";
}

bool show_one(Db &db, const std::string &name, std::ostream &out) {
    bool found = false;
    auto section = [&](const std::string &title) {
        if (found) out << "\n";
        found = true;
        out << title << "\n";
    };
    {
        Query q(db, "SELECT name, id, member FROM nodes WHERE name = ?1");
        if (q.bind(1, name).step()) {
            section("Node " + q.text(0) + ":");
            Table t({"PROPERTY", "VALUE"});
            t.add({"Id", std::to_string(q.integer(1))});
            t.add({"Member", q.integer(2) ? "yes" : "no"});
            t.add({"Local", same(q.text(0), local_node_of(db)) ? "yes" : "no"});
            t.print(out);
        }
    }
    if (type_exists(db, name)) {
        section("Resource type " + name + ":");
        Table t({"PROPERTY", "VALUE"});
        Query q(db, "SELECT name, kind, value FROM type_props WHERE type = ?1");
        q.bind(1, name);
        std::map<std::string, std::pair<int, std::optional<std::string>>> props;
        while (q.step()) props[q.text(0)] = {static_cast<int>(q.integer(1)), q.maybe_text(2)};
        for (const PropDef &pdef : type_specs()) {
            auto p = props.find(pdef.name);
            if (p != props.end()) t.add({pdef.name, dash(show_value(pdef, p->second.second))});
        }
        t.print(out);
        out << "  Resource properties:\n";
        Table d({"NAME", "SCOPE", "KIND", "DEFAULT", "RANGE"});
        for (const Param &p : type_params(db, name)) {
            std::string range;
            if (!p.pdef.choices.empty()) {
                for (const std::string &c : p.pdef.choices) range += (range.empty() ? "" : "|") + c;
            } else if (p.pdef.kind == K_WORD) {
                for (const Word &w : p.pdef.words)
                    range += (range.empty() ? "" : "|") + std::string(w.word);
            } else if (p.pdef.minimum || p.pdef.maximum) {
                range = (p.pdef.minimum ? std::to_string(*p.pdef.minimum) : "") + ".." +
                        (p.pdef.maximum ? std::to_string(*p.pdef.maximum) : "");
            }
            d.add(
                {p.pdef.name, p.scope == 0 ? "system" : "extension", kind_name(p.pdef.kind),
                 p.pdef.has_default ? dash(show_value(p.pdef, p.pdef.default_value)) : "(required)",
                 dash(range)});
        }
        d.print(out);
    }
    if (group_exists(db, name)) {
        section("Resource group " + name + ":");
        Table t({"PROPERTY", "VALUE"});
        Query q(db, "SELECT name, value FROM group_props WHERE grp = ?1");
        q.bind(1, name);
        std::map<std::string, std::optional<std::string>> props;
        while (q.step()) props[q.text(0)] = q.maybe_text(1);
        for (const PropDef &pdef : group_specs()) {
            auto p = props.find(pdef.name);
            if (p != props.end()) t.add({pdef.name, dash(show_value(pdef, p->second))});
        }
        std::string list;
        Query r(db, "SELECT name FROM resources WHERE grp = ?1 ORDER BY rowid");
        r.bind(1, name);
        while (r.step()) list += (list.empty() ? "" : ",") + r.text(0);
        t.add({"Resource_list", dash(list)});
        t.print(out);
        Table s({"NODE", "STATE"});
        for (const std::string &node : group_nodelist(db, name)) {
            s.add({node, group_state(db, name, node)});
        }
        s.print(out);
    }
    if (resource_exists(db, name)) {
        std::string group;
        std::string type = resource_type(db, name, &group);
        section("Resource " + name + ":");
        Table t({"PROPERTY", "VALUE"});
        t.add({"Type", type});
        t.add({"Group", group});
        for (const Param &p : type_params(db, type)) {
            Query v(db,
                    "SELECT value FROM resource_props WHERE resource = ?1 AND scope = ?2"
                    " AND name = ?3");
            v.bind(1, name).bind(2, int64_t{p.scope}).bind(3, p.pdef.name);
            std::optional<std::string> value = v.step() ? v.maybe_text(0) : std::nullopt;
            t.add({(p.scope == 1 ? "Extension " : "") + p.pdef.name,
                   dash(show_value(p.pdef, value))});
        }
        t.print(out);
        Table s({"NODE", "STATE", "STATUS", "MESSAGE", "SINCE"});
        for (const std::string &node : resource_nodes(db, name, group)) {
            NodeStatus ns = resource_node(db, name, node);
            s.add({node, ns.state, ns.status, dash(ns.message), dash(ns.time)});
        }
        s.print(out);
    }
    return found;
}

void show_log(Db &db, std::ostream &out) {
    Table t({"ID", "TIME", "REQUEST", "GROUP", "RESOURCE", "ANSWER"});
    Query q(db, "SELECT id, time, request, grp, resource, answer FROM control_log ORDER BY id");
    while (q.step()) {
        int answer = static_cast<int>(q.integer(5));
        t.add({std::to_string(q.integer(0)), time_text(q.integer(1)), dash(q.text(2)),
               dash(q.text(3)), dash(q.text(4)),
               std::to_string(answer) + " (" + orva_strerror(answer) + ")"});
    }
    if (t.empty())
        out << "No control requests.\n";
    else
        t.print(out);
}

// ---- dispatch --------------------------------------------------------------

using Command = void (*)(Db &, const Args &);

struct Entry {
    const char *noun;
    const char *verb;  // nullptr: the noun alone is the command
    const char *options;
    size_t least, most;
    Command run;
};

void state_resource(Db &db, const Args &a) {
    state_set(db, a, "resource");
}
void state_group(Db &db, const Args &a) {
    state_set(db, a, "group");
}
void state_status(Db &db, const Args &a) {
    state_set(db, a, "status");
}

const Entry kCommands[] = {
    {"type", "register", " p ", 1, 1, type_register},
    {"type", "set", " p ", 1, 1, type_set},
    {"type", "delete", " ", 1, 1, type_delete},
    {"group", "create", " p ", 1, 1, group_create},
    {"group", "set", " p ", 1, 1, group_set},
    {"group", "delete", " ", 1, 1, group_delete},
    {"resource", "create", " p t g ", 1, 1, resource_create},
    {"resource", "set", " p ", 1, 1, resource_set},
    {"resource", "delete", " ", 1, 1, resource_delete},
    {"node", "add", " i member ", 1, 1, node_add},
    {"node", "set", " member ", 1, 1, node_set},
    {"state", "resource", " ", 3, 3, state_resource},
    {"state", "group", " ", 3, 3, state_group},
    {"state", "status", " ", 3, 4, state_status},
    {"fault", "set", " ", 3, 4, fault_set},
    {"fault", "clear", " ", 0, 2, fault_clear},
};

int run(const std::vector<std::string> &args, std::ostream &out) {
    if (args.empty()) usage("no command given");
    const std::string &noun = args[0];
    if (noun == "-h" || noun == "--help" || noun == "help") {
        out << kAdminUsage;
        return kExitOk;
    }
    if (noun == "init") {
        want_positional(parse_args(args, 1, " "), 0, 0);
        Db &db = Db::create();
        out << "created the cluster store " << db.path() << "\n";
        return kExitOk;
    }
    if (noun == "show" || noun == "log") {
        Args a = parse_args(args, 1, " ");
        want_positional(a, 0, noun == "show" ? 1 : 0);
        std::ostringstream text;
        bool found = transact(Mode::Read, [&](Db &db, Mode) {
            if (noun == "log") {
                show_log(db, text);
            } else if (a.positional.empty()) {
                show_all(db, text);
            } else {
                return show_one(db, a.positional[0], text);
            }
            return true;
        });
        if (!found) bad("nothing is named " + in_quotes(a.positional[0]));
        out << text.str();
        return kExitOk;
    }
    for (const Entry &e : kCommands) {
        if (noun != e.noun) continue;
        if (args.size() < 2) usage(noun + " needs a subcommand");
        if (args[1] != e.verb) continue;
        Args a = parse_args(args, 2, e.options);
        want_positional(a, e.least, e.most);
        transact(Mode::Write, [&](Db &db, Mode) {
            e.run(db, a);
            return 0;
        });
        return kExitOk;
    }
    for (const Entry &e : kCommands) {
        if (noun == e.noun) usage("unknown subcommand " + in_quotes(args[1]) + " of " + noun);
    }
    usage("unknown command " + in_quotes(noun));
}

}  // namespace

int admin(const std::vector<std::string> &args, std::string &out, std::string &err) {
    std::ostringstream text;
    try {
        int rc = run(args, text);
        out = text.str();
        return rc;
    } catch (const Usage &u) {
        err = args.empty() ? std::string(kAdminUsage)
                           : "orva: " + u.message + " (orva help lists the commands)\n";
        return kExitUsage;
    } catch (const Error &e) {
        std::string message = e.message.empty() ? orva_strerror(e.code) : e.message;
        err = "orva: " + message + "\n";
        bool system =
            e.code == ORVA_ERR_STORE || e.code == ORVA_ERR_NOMEM || e.code == ORVA_ERR_INTERNAL;
        return system ? kExitSystem : kExitInput;
    } catch (const std::bad_alloc &) {
        err = "orva: out of memory\n";
        return kExitSystem;
    }
}

}  // namespace orva
