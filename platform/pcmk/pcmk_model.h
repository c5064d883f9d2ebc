// What the cluster API over Pacemaker knows of the cluster: a model built
// from one copy of the CIB (configuration and status), and from the
// resource agent's environment for a resource the CIB does not hold (an
// agent run by hand or by a conformance tester, with no cluster around it).
#ifndef PCMK_MODEL_H
#define PCMK_MODEL_H

#include <libxml/tree.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pcmk_types.h"

namespace vela_pcmk {

// The OCF provider under which this project's resource agents live.
inline constexpr const char *kProvider = "vela";

struct Resource {
    std::string name;
    std::string group;        // the Pacemaker group, or NAME-rg for a lone primitive
    bool real_group = false;  // the group is a Pacemaker group
    std::string agent;        // class:provider:type
    std::string type;         // the registered type, or the agent when there is none
    std::shared_ptr<const TypeDef> typedef_;  // null for an unregistered type
    StoredMap system;                         // system-defined properties, defaults filled in
    StoredMap extension;                      // extension properties, defaults filled in
    std::set<std::string> running_on;
    // The engine's time-out for the stop of this resource: its stop
    // operation's, else the operation defaults', else Pacemaker's 20 s.
    long long stop_timeout_ms = 20000;
};

struct Group {
    std::string name;
    std::vector<std::string> members;
    StoredMap props;
};

struct Node {
    std::string name;
    unsigned id = 0;
    bool member = false;
    std::map<std::string, std::string> attributes;  // transient node attributes
};

// The status a fault monitor recorded, as a node attribute holds it.
struct StatusRecord {
    int status;
    std::string message;
};

// A time-limited ban that a give-over of this back end made: a location
// constraint with an id of its own (kBanPrefix TARGET "-on-" NODE) whose
// rule keeps TARGET off NODE until `expires` (seconds since the epoch, UTC).
inline constexpr const char *kBanPrefix = "vela-giveover-";
struct Ban {
    std::string id;
    long long expires = 0;  // 0: no end that this back end wrote
    std::string end;        // the rule's end as the CIB holds it
};

// The rule's end as the ban holds it ("2026-12-24T15:30:00Z"), and back
// (nullopt for any other form).
std::string ban_end_text(long long seconds);
std::optional<long long> parse_ban_end(const std::string &text);

struct Model {
    // admin_epoch and epoch: they move with every configuration change.
    std::string config_version;
    bool from_cib = false;
    std::vector<Node> nodes;  // by id
    std::map<std::string, Resource, CaseLess> resources;
    std::map<std::string, Group, CaseLess> groups;
    std::vector<Ban> bans;  // this back end's, from the constraints

    const Node *node(const std::string &name) const;
};

// The registered types: their names, and each by name.
struct TypeRegistry {
    std::function<std::vector<std::string>()> names;
    std::function<std::shared_ptr<const TypeDef>(const std::string &name)> get;
};
// The types directory's files, listed and each read once per process and
// platform root; throws as types_dir() does for an unusable root.
TypeRegistry directory_registry();

// The model of a CIB document (its root <cib> element), with the resource
// that the environment names (OCF_RESOURCE_INSTANCE) added from it when the
// CIB does not hold that resource.  cib may be null: no cluster.  Throws
// orva::Error for a property value that does not fit its type.
Model build_model(xmlNode *cib, const TypeRegistry &types, const std::string &local_node);

// The node attribute that holds a resource's status, and its value.
std::string status_attribute(const std::string &resource);
std::string status_text(int status, const std::string &message);
std::optional<StatusRecord> parse_status(const std::string &text);

}  // namespace vela_pcmk

#endif  // PCMK_MODEL_H
