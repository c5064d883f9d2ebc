// Type files read for the cluster API over Pacemaker.
#include "pcmk_types.h"

#include <strings.h>
#include <syslog.h>

#include <fstream>
#include <sstream>

#include "orva.h"
#include "orva_db.h"
#include "orva_typefile.h"
#include "platform_root.h"

namespace vela_pcmk {

namespace {

std::optional<std::string> parse_text(const orva::PropDef &pdef, const std::string &text) {
    // Accepts every node name, since a type or property text is parsed here without a list of the
    // cluster's nodes.
    orva::NodeCheck any = [](const std::string &) { return true; };
    return orva::parse_value(pdef, text, any);
}

}  // namespace

bool CaseLess::operator()(const std::string &a, const std::string &b) const {
    // Names that differ only in case are neither less nor greater, so a map holds them as one key:
    // Port_list and port_list meet.
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

TypeDef parse_type(const std::string &text, const std::optional<std::string> &rt_basedir) {
    orva::TypeFileOptions options;
    if (rt_basedir) {
        // Without a given directory there is no override and the file's own RT_basedir stands.
        options.overrides.emplace_back("RT_basedir", *rt_basedir);
        options.overrides_where = "RT_basedir";
    }
    orva::TypeFile file;
    try {
        file = orva::read_type_file(text, options);
    } catch (const orva::Error &e) {
        // A malformed file is no type; a value that does not fit keeps its code.
        if (e.code == ORVA_ERR_INVAL) orva::fail(ORVA_ERR_RT, e.message);
        throw;
    }
    TypeDef type;
    type.name = std::move(file.name);
    for (auto &[pdef, value] : file.props) type.props[pdef->name] = Stored{pdef->kind, value};
    type.system = std::move(file.system);
    type.extension = std::move(file.extension);
    return type;
}

std::string platform_path(const std::string &fixed) {
    std::string out, error;
    if (!platform::path(fixed.c_str(), out, error)) {
        syslog(LOG_ERR, "%s.", error.c_str());
        // Throws, so callers get either a usable path or no return at all.
        orva::fail(ORVA_ERR_STORE, error);
    }
    return out;
}

std::string types_dir() {
    return platform_path("/var/cluster/rgm/types");
}

std::optional<TypeDef> load_type(const std::string &name) {
    // The name becomes part of a path, so it is checked before the file is opened. An unfit name
    // and an absent file both give nullopt, while a malformed file throws from parse_type.
    if (!orva::safe_name(name)) return std::nullopt;
    std::ifstream in(types_dir() + "/" + name + ".json");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return parse_type(text.str());
}

Stored stored_from_text(const orva::PropDef &pdef, const std::string &text) {
    // The kind is kept beside the value, which may be null.
    return Stored{pdef.kind, parse_text(pdef, text)};
}

}  // namespace vela_pcmk
