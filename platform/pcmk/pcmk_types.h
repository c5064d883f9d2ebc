// Resource types for the cluster API over Pacemaker: a type file (the same
// JSON the stand-in store registers) read into its type properties and the
// properties its resources have, with their kinds and defaults.
#ifndef PCMK_TYPES_H
#define PCMK_TYPES_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orva_catalog.h"

namespace vela_pcmk {

// Case-insensitive ordering: property names and tags are matched that way.
struct CaseLess {
    bool operator()(const std::string &a, const std::string &b) const;
};

// A value in the store's form: a kind (orva::Kind) and the text (arrays
// joined with newlines, booleans and words as numbers).
struct Stored {
    int kind = orva::K_STRING;
    std::optional<std::string> value;
};
using StoredMap = std::map<std::string, Stored, CaseLess>;

struct TypeDef {
    std::string name;
    StoredMap props;                    // type properties, methods included
    std::vector<orva::PropDef> system;  // system-defined resource properties
    std::vector<orva::PropDef> extension;
};

// Reads a type file's text; throws orva::Error (code ORVA_ERR_RT) naming
// the fault when the text is no valid type.  RT_basedir, when given,
// replaces the file's own.
TypeDef parse_type(const std::string &text, const std::optional<std::string> &rt_basedir = {});

// ROOT + fixed, for the platform root in force.  An unusable root (relative,
// missing, not a directory) is logged and throws orva::Error
// (ORVA_ERR_STORE) with the reason: never a fall-back to the machine's own
// paths.
std::string platform_path(const std::string &fixed);

// The directory of registered type files: ROOT/var/cluster/rgm/types, one
// NAME.json per type (throws as platform_path does).
std::string types_dir();

// The registered type of that name (the file NAME.json), or nullopt.
std::optional<TypeDef> load_type(const std::string &name);

// A property's stored form from an administrator's text (an instance
// attribute); throws orva::Error (ORVA_ERR_TYPE) when it does not fit.
Stored stored_from_text(const orva::PropDef &pdef, const std::string &text);

}  // namespace vela_pcmk

#endif  // PCMK_TYPES_H
