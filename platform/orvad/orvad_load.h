// What the manager reads of the store to drive a group: each resource with
// its methods, time-outs, switches and dependencies, and a group's
// resources in the order they start.
#ifndef ORVAD_LOAD_H
#define ORVAD_LOAD_H

#include <map>
#include <string>
#include <vector>

#include "orva_db.h"

namespace orvad {

// One resource as the manager drives it.
struct Resource {
    std::string name, type, group;
    std::map<std::string, std::string> methods;  // START -> program
    std::map<std::string, int> timeouts;         // START -> seconds
    bool enabled = true, monitored = true, network = false;
    std::vector<std::string> uses;  // resources it depends on
};

// The resource named; ORVA_ERR_RSRC when there is none.
Resource load_resource(orva::Db &db, const std::string &name);

// The group's resources in start order: each after those it uses (network
// resources before the others when the group has implicit network
// dependencies), otherwise in the order they were created; ORVA_ERR_INVAL
// when they depend on each other in a cycle.
std::vector<Resource> load_group(orva::Db &db, const std::string &group);

}  // namespace orvad

#endif  // ORVAD_LOAD_H
