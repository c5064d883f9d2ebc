// orva type register|set|delete: resource types from their type files.
#include "orva_admin_cli.h"

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace orva::cli {

namespace {

using json = nlohmann::ordered_json;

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
    require_safe_name("extension property", name);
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

}  // namespace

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

}  // namespace orva::cli
