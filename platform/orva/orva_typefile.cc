// The reader of resource type files.
#include "orva_typefile.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "orva.h"
#include "orva_db.h"

namespace orva {

namespace {

// The file's order is kept: extension properties are declared in it.
using json = nlohmann::ordered_json;

// Turns the JSON text of a resource type file into a TypeFile and throws at the first fault it
// meets. read_type_file settles the type's name, then its own properties with the overrides laid
// over them, then the system-defined resource properties, and last the extension properties. Each
// value passes through json_text, which gives it the form an administrator would type, and then
// through stored, so file and command line values meet the same parser. The result holds pointers
// into the type_specs() catalogue, which therefore has to outlive it.
[[noreturn]] void bad(const std::string &why) {
    fail(ORVA_ERR_INVAL, why);
}

// Folds only the ASCII letters A to Z, whatever the locale; other bytes pass unchanged. It serves
// to compare names for duplicates, while the spelling given in the file is what gets kept.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A JSON value of a type file as the text an administrator would give for
// the property: a string array as a list of strings (or its comma text).
std::string json_text(const PropDef &pdef, const json &value) {
    // A null becomes the empty text, the same as "" in the file; whether a property accepts that
    // is left to parse_value.
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    if (value.is_array() && pdef.kind == K_STRARRAY) {
        std::string text;
        for (const json &item : value) {
            if (!item.is_string()) bad(pdef.name + ": the elements must be strings");
            std::string s = item.get<std::string>();
            // The list is handed on as comma text, so the single element "a,b" would come back as
            // two elements, a and b.
            if (s.empty() || s.find(',') != std::string::npos) {
                bad(pdef.name + ": element " + quote_text(s) + " is empty or holds a comma");
            }
            // An empty text marks the first element. That works only because empty elements were
            // refused above: otherwise ["", "a"] would lose its separator and become just "a".
            text += text.empty() ? "" : ",";
            text += s;
        }
        return text;
    }
    bad(pdef.name + ": a " + kind_name(pdef.kind) + " value is expected, not " + value.dump());
}

// Converts a value's text to its stored form under the kind, range and choices in pdef. The node
// check accepts every name, so node names in a type file are not compared with the cluster's
// nodes.
std::optional<std::string> stored(const PropDef &pdef, const std::string &text) {
    NodeCheck any = [](const std::string &) { return true; };
    return parse_value(pdef, text, any);
}

// An absent key gives nullopt, which the caller takes as "leave this bound alone". A key that is
// present must hold an integer: null, 1.5 and "3" are all refused.
std::optional<int64_t> json_bound(const std::string &name, const json &entry, const char *key) {
    if (!entry.contains(key)) return std::nullopt;
    const json &v = entry[key];
    if (!v.is_number_integer()) bad(name + ": \"" + key + "\" must be an integer");
    return v.get<long long>();
}

// One declared resource property as the type file gives it.
PropDef declared_param(const PropDef &base, const json &entry, bool extension) {
    // Starting from a copy means that whatever the entry does not mention keeps the value it has
    // in base.
    PropDef pdef = base;
    json body = entry;
    // A bare value is short for an object with only a default: 300 is read as {"default": 300}.
    // Extension properties never get here with a bare value, since extension_param insists on an
    // object.
    if (!entry.is_object()) body = json{{"default", entry}};
    for (const auto &item : body.items()) {
        const std::string &key = item.key();
        // The keys "type" and "values" are open to extension properties alone; a system property
        // keeps the kind and choices of the catalogue.
        bool known = key == "default" || key == "min" || key == "max" ||
                     (extension && (key == "type" || key == "values"));
        if (!known) bad(pdef.name + ": unknown key " + quote_text(key));
    }
    // The bounds are settled before the default is read, because stored() passes the whole pdef,
    // with its new range, to parse_value.
    if (body.contains("min") || body.contains("max")) {
        if (pdef.kind != K_INT) bad(pdef.name + ": only integers have \"min\" and \"max\"");
        // A system property's own floor holds for every type: a type may
        // narrow its range, never widen it (a negative time-out or retry
        // count means nothing to the agent).  No system property has a
        // ceiling of its own.
        if (auto m = json_bound(pdef.name, body, "min")) {
            if (base.minimum && *m < *base.minimum) {
                bad(pdef.name + ": \"min\" " + std::to_string(*m) + " is below " +
                    std::to_string(*base.minimum) +
                    ", the least value of the system property: a type may narrow its range, "
                    "never widen it");
            }
            pdef.minimum = m;
        }
        if (auto m = json_bound(pdef.name, body, "max")) pdef.maximum = m;
        // Either bound may be inherited. With a base minimum of 0, an entry giving only "max": -1
        // passes the check on "min" but is refused here.
        if (pdef.minimum && pdef.maximum && *pdef.minimum > *pdef.maximum) {
            bad(pdef.name + ": \"min\" " + std::to_string(*pdef.minimum) + " is above \"max\" " +
                std::to_string(*pdef.maximum));
        }
    }
    // Without a "default" key, a system property keeps the catalogue's default, while an extension
    // property ends up with none.
    if (body.contains("default")) {
        pdef.has_default = true;
        pdef.default_value = stored(pdef, json_text(pdef, body["default"]));
    } else if (extension) {
        pdef.has_default = false;
        pdef.default_value.reset();
    }
    return pdef;
}

PropDef extension_param(const std::string &name, const json &entry) {
    require_safe_name("extension property", name);
    // A property name must mean one thing for a resource, so an extension may not reuse a
    // catalogued system name or a reserved tag.
    if (find_spec(system_specs(), name) != nullptr || reserved_resource_tag(name)) {
        bad("extension property " + quote_text(name) + " has the name of a system property");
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
        bad(name + ": unknown type " + quote_text(type) +
            " (string, int, boolean, enum or stringarray)");
    }
    pdef.kind = kind->second;
    if (pdef.kind == K_ENUM) {
        // contains() has to come first: on a const object, operator[] with a missing key is
        // undefined behaviour in this JSON library.
        if (!entry.contains("values") || !entry["values"].is_array() || entry["values"].empty()) {
            bad(name + ": an enum needs its \"values\"");
        }
        std::set<std::string> seen;
        for (const json &v : entry["values"]) {
            if (!v.is_string() || !safe_name(v.get<std::string>())) {
                bad(name + ": enum values must be names");
            }
            // Values match without regard to case: two that differ only so
            // would be one.
            if (!seen.insert(lower(v.get<std::string>())).second) {
                bad(name + ": enum value " + quote_text(v.get<std::string>()) + " is listed twice");
            }
            pdef.choices.push_back(v.get<std::string>());
        }
    } else if (entry.contains("values")) {
        bad(name + ": only an enum has \"values\"");
    }
    // Kind and choices are filled in by now, as declared_param needs them to parse the default.
    return declared_param(pdef, entry, true);
}

}  // namespace

// Works through the document in passes and returns only a complete type; any fault leaves by
// exception, so a caller never sees a half-filled TypeFile.
TypeFile read_type_file(const std::string &text, const TypeFileOptions &options) {
    const std::string &file = options.where;
    auto at = [&](const std::string &where, const std::string &why) {
        return where.empty() ? why : where + ": " + why;
    };
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception &e) {
        bad(at(file, std::string("not a valid type file: ") + e.what()));
    }
    if (!doc.is_object()) bad(at(file, "a type file holds one JSON object"));
    if (!doc.contains("name") || !doc["name"].is_string())
        bad(at(file, "the type has no \"name\""));
    TypeFile type;
    type.name = doc["name"].get<std::string>();
    require_safe_name("resource type", type.name);
    if (options.on_name) options.on_name(type.name);

    std::map<std::string, std::optional<std::string>> values;  // by property name
    auto take = [&](const std::string &key, const std::string &value, const std::string &where) {
        const PropDef *pdef = find_spec(type_specs(), key);
        if (pdef == nullptr) bad(at(where, "resource types have no property " + quote_text(key)));
        // The key is the catalogue's name, not the spelling given, so all spellings find_spec
        // accepts share one entry. A later value replaces an earlier one.
        values[pdef->name] = stored(*pdef, value);
    };
    const std::set<std::string> methods{"START",  "STOP",          "VALIDATE",
                                        "UPDATE", "MONITOR_START", "MONITOR_STOP"};
    for (const auto &item : doc.items()) {
        const std::string &key = item.key();
        if (key == "name" || key == "system_properties" || key == "extension_properties") continue;
        if (key == "methods") {
            if (!item.value().is_object()) bad(at(file, "\"methods\" must be an object"));
            for (const auto &m : item.value().items()) {
                if (methods.count(m.key()) == 0) {
                    bad(at(file, "unknown method " + quote_text(m.key())));
                }
                // The dereference relies on every name in the methods set also being in
                // type_specs(). A method added to the set needs its catalogue entry too.
                take(m.key(), json_text(*find_spec(type_specs(), m.key()), m.value()), file);
            }
            continue;
        }
        const PropDef *pdef = find_spec(type_specs(), key);
        // Methods are catalogued as type properties as well, yet the file may give them only under
        // "methods": a top-level "START" is refused here.
        if (pdef == nullptr || methods.count(pdef->name) != 0) {
            bad(at(file, "unknown type property " + quote_text(key)));
        }
        take(key, json_text(*pdef, item.value()), file);
    }
    // Overrides come after the whole file, so they win, and among equal keys the last one wins.
    // They go straight to take, so unlike a top-level key of the file, an override may name a
    // method.
    for (const auto &[key, value] : options.overrides) take(key, value, options.overrides_where);
    // Walking the catalogue, not the values read, fixes the order of props and finds required
    // properties that neither the file nor an override gave.
    for (const PropDef &pdef : type_specs()) {
        auto given = values.find(pdef.name);
        if (given != values.end()) {
            type.props.emplace_back(&pdef, given->second);
        } else if (pdef.has_default) {
            type.props.emplace_back(&pdef, pdef.default_value);
        } else if (!pdef.optional) {
            bad(at(file, "the type has no " + pdef.name));
        }
    }

    std::set<std::string> seen;
    std::map<std::string, PropDef> system;
    if (doc.contains("system_properties")) {
        const json &props = doc["system_properties"];
        if (!props.is_object()) bad(at(file, "\"system_properties\" must be an object"));
        for (const auto &item : props.items()) {
            const PropDef *base = find_spec(system_specs(), item.key());
            if (base == nullptr) {
                bad(at(file, "unknown system-defined property " + quote_text(item.key())));
            }
            // Two different keys clash here when find_spec leads both to the same catalogue entry.
            if (system.count(base->name) != 0) bad(at(file, base->name + " is declared twice"));
            system.emplace(base->name, declared_param(*base, item.value(), false));
        }
    }
    for (const PropDef &base : system_specs()) {
        auto declared = system.find(base.name);
        // An undeclared property is left out unless the catalogue marks it as always present; in
        // that case it enters with the catalogue's own definition.
        if (declared == system.end() && !base.always) continue;
        type.system.push_back(declared != system.end() ? declared->second : base);
        seen.insert(lower(base.name));
    }
    if (doc.contains("extension_properties")) {
        const json &props = doc["extension_properties"];
        if (!props.is_object()) bad(at(file, "\"extension_properties\" must be an object"));
        for (const auto &item : props.items()) {
            PropDef pdef = extension_param(item.key(), item.value());
            // Names are compared in lower case, so Log_dir and log_dir in one file count as the
            // same property.
            if (!seen.insert(lower(pdef.name)).second) {
                bad(at(file, pdef.name + " is declared twice"));
            }
            type.extension.push_back(std::move(pdef));
        }
    }
    return type;
}

}  // namespace orva
