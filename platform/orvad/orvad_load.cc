// Reading resources and groups from the store for the manager.
#include "orvad_load.h"

#include <cstdlib>
#include <optional>
#include <set>

#include "orva.h"
#include "orva_manager.h"

namespace orvad {

using orva::Db;
using orva::Query;

namespace {

// Builds the manager's in-memory picture of a resource or a whole group from store queries.
// load_resource fills one Resource, looking up its properties by resource or by type and putting
// defaults where nothing usable is stored. load_group calls it for each member of a group, then
// sorts the results by repeated passes so that a member follows what it depends on. Nothing is
// cached or written, so a caller sees the store as it was at the time of the call.
std::optional<std::string> resource_prop(Db &db, const std::string &resource, int scope,
                                         const char *name) {
    Query q(db,
            "SELECT value FROM resource_props WHERE resource = ?1 AND scope = ?2 AND name = ?3");
    if (!q.bind(1, resource).bind(2, int64_t{scope}).bind(3, name).step()) return std::nullopt;
    return q.maybe_text(0);
}

std::optional<std::string> type_prop(Db &db, const std::string &type, const char *name) {
    Query q(db, "SELECT value FROM type_props WHERE type = ?1 AND name = ?2");
    if (!q.bind(1, type).bind(2, name).step()) return std::nullopt;
    return q.maybe_text(0);
}

const char *const kMethods[] = {"START",  "STOP",          "VALIDATE",
                                "UPDATE", "MONITOR_START", "MONITOR_STOP"};

}  // namespace

Resource load_resource(Db &db, const std::string &name) {
    Resource r;
    Query q(db, "SELECT type, grp FROM resources WHERE name = ?1");
    if (!q.bind(1, name).step()) orva::fail(ORVA_ERR_RSRC, "no resource named " + name);
    r.name = name;
    r.type = q.text(0);
    r.group = q.text(1);
    for (const char *m : kMethods) {
        std::string program = orva::method_program(db, r.type, m);
        // A method without a program gets no entry, and Manager::step takes a missing entry as
        // success; the time-out below is set for all of kMethods regardless.
        if (!program.empty()) r.methods[m] = program;
        std::string key = std::string(m) + "_TIMEOUT";
        auto t = resource_prop(db, name, 0, key.c_str());
        // The resource's own value wins; the type's parameter default is asked for only when there
        // is none.
        if (!t) {
            Query d(db,
                    "SELECT default_value FROM type_params WHERE type = ?1 AND scope = 0"
                    " AND name = ?2");
            if (d.bind(1, r.type).bind(2, key).step()) t = d.maybe_text(0);
        }
        // atoi gives 0 for text that does not start with a number, so "abc", "0" and "-5" all end
        // as 300 seconds, while "45" stays 45.
        int seconds = t ? std::atoi(t->c_str()) : 0;
        r.timeouts[m] = seconds > 0 ? seconds : 300;
    }
    r.enabled = resource_prop(db, name, 0, "On_off_switch").value_or("1") == "1";
    r.monitored = resource_prop(db, name, 0, "Monitored_switch").value_or("1") == "1";
    r.network = type_prop(db, r.type, "Is_Logical_hostname").value_or("0") == "1" ||
                type_prop(db, r.type, "Is_Shared_address").value_or("0") == "1";
    for (const char *dep : {"Network_resources_used", "Resource_dependencies",
                            "Resource_dependencies_weak", "Resource_dependencies_restart"}) {
        // The four kinds of dependency are merged into one list, so the ordering treats weak and
        // restart dependencies like strong ones. A name may appear twice; load_group only tests
        // membership.
        for (const std::string &d : orva::split_array(resource_prop(db, name, 0, dep))) {
            r.uses.push_back(d);
        }
    }
    return r;
}

std::vector<Resource> load_group(Db &db, const std::string &group) {
    std::vector<Resource> all;
    {
        Query q(db, "SELECT name FROM resources WHERE grp = ?1 ORDER BY rowid");
        q.bind(1, group);
        std::vector<std::string> names;
        while (q.step()) names.push_back(q.text(0));
        for (const std::string &n : names) all.push_back(load_resource(db, n));
    }
    Query imp(db,
              "SELECT value FROM group_props WHERE grp = ?1 AND name ="
              " 'Implicit_network_dependencies'");
    // Implicit dependencies are on unless a stored value other than "1" turns them off; a group
    // without the property has them.
    bool implicit = !imp.bind(1, group).step() || imp.maybe_text(0).value_or("1") == "1";
    std::set<std::string> in_group;
    for (const Resource &r : all) in_group.insert(r.name);
    std::vector<Resource> ordered;
    std::set<std::string> placed;
    while (ordered.size() < all.size()) {
        bool progress = false;
        for (const Resource &r : all) {
            if (placed.count(r.name)) continue;
            bool ready = true;
            for (const std::string &d : r.uses) {
                // Dependencies outside the group, and a resource naming itself, do not hold it
                // back; they could never be placed here and would look like a cycle.
                if (in_group.count(d) && !placed.count(d) && d != r.name) ready = false;
            }
            // A non-network resource waits for every network resource of the group. A network
            // resource that uses a non-network one of the same group therefore ends in the cycle
            // error.
            if (implicit && !r.network) {
                for (const Resource &n : all) {
                    if (n.network && !placed.count(n.name)) ready = false;
                }
            }
            if (!ready) continue;
            ordered.push_back(r);
            placed.insert(r.name);
            progress = true;
            // Scanning restarts from the oldest resource after each placement, which keeps
            // creation order where dependencies allow. With A (using C), B and C created in that
            // order, the result is B, C, A.
            break;
        }
        if (!progress) {
            orva::fail(ORVA_ERR_INVAL,
                       "the resources of group " + group + " depend on each other in a cycle");
        }
    }
    return ordered;
}

}  // namespace orvad
