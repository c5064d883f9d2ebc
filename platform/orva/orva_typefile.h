// A resource type file (one JSON object) read into the type's properties
// and the resource properties it declares.  The one reader of type files:
// the admin command registers what it returns, the cluster API over
// Pacemaker serves it.
#ifndef ORVA_TYPEFILE_H
#define ORVA_TYPEFILE_H

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orva_catalog.h"

namespace orva {

struct TypeFile {
    std::string name;
    // The type's properties in the catalogue's order, each given or its
    // default (stored form); an optional property without either is absent.
    std::vector<std::pair<const PropDef *, std::optional<std::string>>> props;
    // The system-defined resource properties: the declared ones and those
    // every resource has, in the catalogue's order.
    std::vector<PropDef> system;
    // The extension properties in the file's order.
    std::vector<PropDef> extension;
};

struct TypeFileOptions {
    // Prefix of the messages about the file as a whole (its path); none
    // when empty.
    std::string where;
    // KEY=VALUE texts of type properties that replace the file's, named
    // in messages by overrides_where.
    std::vector<std::pair<std::string, std::string>> overrides;
    std::string overrides_where = "-p";
    // Called with the type's name once it is known to be safe, before the
    // rest is read (the admin command refuses a registered name first).
    std::function<void(const std::string &)> on_name;
};

// Reads a type file's text.  A file that is no valid type throws
// orva::Error naming the fault: ORVA_ERR_INVAL for the file's form,
// ORVA_ERR_TYPE for a value that does not fit its property.
TypeFile read_type_file(const std::string &text, const TypeFileOptions &options = {});

}  // namespace orva

#endif  // ORVA_TYPEFILE_H
