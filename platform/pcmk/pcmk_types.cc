// Type files read for the cluster API over Pacemaker.
#include "pcmk_types.h"

#include <strings.h>
#include <syslog.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "orva.h"
#include "orva_db.h"
#include "platform_root.h"

namespace vela_pcmk {

namespace {

using json = nlohmann::json;
using orva::PropDef;

[[noreturn]] void bad(const std::string &why) {
    orva::fail(ORVA_ERR_RT, why);
}

// A JSON value as the text an administrator would give for the property.
std::string json_text(const PropDef &pdef, const json &value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    if (value.is_array()) {
        std::string text;
        for (const json &item : value) {
            if (!item.is_string()) bad(pdef.name + ": the elements must be strings");
            text += text.empty() ? "" : ",";
            text += item.get<std::string>();
        }
        return text;
    }
    bad(pdef.name + ": a " + orva::kind_name(pdef.kind) + " value is expected");
}

std::optional<std::string> parse_text(const PropDef &pdef, const std::string &text) {
    orva::NodeCheck any = [](const std::string &) { return true; };
    return orva::parse_value(pdef, text, any);
}

PropDef declared(const PropDef &base, const json &entry, bool extension) {
    PropDef pdef = base;
    json body = entry.is_object() ? entry : json{{"default", entry}};
    if (body.contains("min") && body["min"].is_number_integer())
        pdef.minimum = body["min"].get<long long>();
    if (body.contains("max") && body["max"].is_number_integer())
        pdef.maximum = body["max"].get<long long>();
    if (body.contains("default")) {
        pdef.has_default = true;
        pdef.default_value = parse_text(pdef, json_text(pdef, body["default"]));
    } else if (extension) {
        pdef.has_default = false;
        pdef.default_value.reset();
    }
    return pdef;
}

PropDef extension_def(const std::string &name, const json &entry) {
    if (!orva::safe_name(name)) bad("unsafe extension property name " + name);
    if (!entry.is_object() || !entry.contains("type") || !entry["type"].is_string())
        bad(name + ": an extension property needs a \"type\"");
    const std::map<std::string, int> kinds{{"string", orva::K_STRING},
                                           {"int", orva::K_INT},
                                           {"boolean", orva::K_BOOLEAN},
                                           {"enum", orva::K_ENUM},
                                           {"stringarray", orva::K_STRARRAY}};
    auto kind = kinds.find(entry["type"].get<std::string>());
    if (kind == kinds.end()) bad(name + ": unknown type");
    PropDef pdef;
    pdef.name = name;
    pdef.kind = kind->second;
    if (pdef.kind == orva::K_ENUM) {
        if (!entry.contains("values") || !entry["values"].is_array())
            bad(name + ": an enum needs its \"values\"");
        for (const json &v : entry["values"]) {
            if (!v.is_string()) bad(name + ": enum values must be names");
            pdef.choices.push_back(v.get<std::string>());
        }
    }
    return declared(pdef, entry, true);
}

}  // namespace

bool CaseLess::operator()(const std::string &a, const std::string &b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

TypeDef parse_type(const std::string &text, const std::optional<std::string> &rt_basedir) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception &e) {
        bad(std::string("not a valid type file: ") + e.what());
    }
    if (!doc.is_object() || !doc.contains("name") || !doc["name"].is_string())
        bad("the type has no \"name\"");
    TypeDef type;
    type.name = doc["name"].get<std::string>();
    if (!orva::safe_name(type.name)) bad("unsafe type name " + type.name);

    auto take = [&](const std::string &key, const json &value) {
        const PropDef *pdef = orva::find_spec(orva::type_specs(), key);
        if (pdef == nullptr) bad("resource types have no property " + key);
        type.props[pdef->name] = Stored{pdef->kind, parse_text(*pdef, json_text(*pdef, value))};
    };
    for (const auto &item : doc.items()) {
        const std::string &key = item.key();
        if (key == "name" || key == "system_properties" || key == "extension_properties") continue;
        if (key == "methods") {
            if (!item.value().is_object()) bad("\"methods\" must be an object");
            for (const auto &m : item.value().items()) take(m.key(), m.value());
            continue;
        }
        take(key, item.value());
    }
    if (rt_basedir) take("RT_basedir", json(*rt_basedir));
    for (const PropDef &pdef : orva::type_specs()) {
        if (type.props.count(pdef.name) != 0) continue;
        if (pdef.has_default) {
            type.props[pdef.name] = Stored{pdef.kind, pdef.default_value};
        } else if (!pdef.optional) {
            bad("the type has no " + pdef.name);
        }
    }

    std::map<std::string, PropDef, CaseLess> system;
    if (doc.contains("system_properties")) {
        const json &props = doc["system_properties"];
        if (!props.is_object()) bad("\"system_properties\" must be an object");
        for (const auto &item : props.items()) {
            const PropDef *base = orva::find_spec(orva::system_specs(), item.key());
            if (base == nullptr) bad("unknown system-defined property " + item.key());
            system.emplace(base->name, declared(*base, item.value(), false));
        }
    }
    for (const PropDef &base : orva::system_specs()) {
        auto found = system.find(base.name);
        if (found != system.end()) {
            type.system.push_back(found->second);
        } else if (base.always) {
            type.system.push_back(base);
        }
    }
    if (doc.contains("extension_properties")) {
        const json &props = doc["extension_properties"];
        if (!props.is_object()) bad("\"extension_properties\" must be an object");
        for (const auto &item : props.items())
            type.extension.push_back(extension_def(item.key(), item.value()));
    }
    return type;
}

std::string platform_path(const std::string &fixed) {
    std::string out, error;
    if (!platform::path(fixed.c_str(), out, error)) {
        syslog(LOG_ERR, "%s.", error.c_str());
        orva::fail(ORVA_ERR_STORE, error);
    }
    return out;
}

std::string types_dir() {
    return platform_path("/var/cluster/rgm/types");
}

std::optional<TypeDef> load_type(const std::string &name) {
    if (!orva::safe_name(name)) return std::nullopt;
    std::ifstream in(types_dir() + "/" + name + ".json");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return parse_type(text.str());
}

Stored stored_from_text(const orva::PropDef &pdef, const std::string &text) {
    return Stored{pdef.kind, parse_text(pdef, text)};
}

}  // namespace vela_pcmk
