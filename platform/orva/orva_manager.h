// What the resource group managers (orvad, one per node) share with the
// cluster API and the admin command: where a node's manager keeps its lock
// and wake-up socket, whether one runs, and its queue of requests in the
// store.  Internal to the platform.
#ifndef ORVA_MANAGER_H
#define ORVA_MANAGER_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orva_db.h"

namespace orva {

// ROOT/var/cluster/orvad: NODE.lock, NODE.sock, NODE.log.
std::string manager_dir();
std::string manager_lock_path(const std::string &node);
std::string manager_socket_path(const std::string &node);

// The pid of the manager that holds the node's lock, or 0 when none runs.
pid_t manager_pid(const std::string &node);

// Wakes the node's manager to read its queue (no-op when none listens).
void wake_manager(const std::string &node);

// The methods the manager ships for network resource types that name none
// (net_start, net_stop, net_validate, ...): beside the orvad program that
// ROOT/usr/cluster/bin/orvad is, in its net/ folder.  "" when there is no
// orvad there.
std::string network_methods_dir();
// Whether the type is a logical host name or a shared address.
bool network_type(Db &db, const std::string &type);
// The program of a method of a resource type, as the manager runs it: the
// type's own (RT_basedir/NAME), the shipped one for a network type that
// names none, or "" when the type has no such method.
std::string method_program(Db &db, const std::string &type, const std::string &method);

enum RequestState { kQueued = 0, kRunning = 1, kDone = 2 };

struct Request {
    int64_t id = 0;
    int64_t time_ms = 0;
    std::string node;  // the manager that acts on it
    std::string kind;
    std::optional<std::string> group, resource, target;
    std::string origin;  // "admin", "agent", "manager"
    int state = kQueued;
    std::optional<int64_t> result;
    std::string message;
    std::optional<int64_t> next_id;
};

// Queues a request inside the caller's write transaction; returns its id.
// The caller wakes the manager once the transaction is committed.
int64_t add_request(Db &db, const Request &request);
std::optional<Request> find_request(Db &db, int64_t id);
// Queued or running requests that concern the group, on any node.
bool group_busy(Db &db, const std::string &group);

// The group's state on a node (ORVA_RG_OFFLINE without a row).
int group_state_on(Db &db, const std::string &group, const std::string &node);
// The resource's state on a node (ORVA_RS_OFFLINE without a row).
int resource_state_on(Db &db, const std::string &resource, const std::string &node);

// The enabled resources, of any group, that depend on `resource` through
// Resource_dependencies, Resource_dependencies_restart or
// Network_resources_used and run (online or monitor-failed) on some node,
// each as "NAME (PROPERTY, online on NODE)".  Weak dependencies do not
// count: the dependent runs on without the resource.
std::vector<std::string> online_dependents(Db &db, const std::string &resource);
// The reason a disable of the resource is refused, or "" when nothing that
// runs depends on it.
std::string disable_refusal(Db &db, const std::string &resource);

// The enabled resources of other groups that run and depend strongly (as
// for a disable) on one of the group's resources, as "NAME (PROPERTY,
// online on NODE) depends on RESOURCE; ...", or "" when there are none.
// Dependents inside the group are stopped with it, in order.
std::string group_dependents(Db &db, const std::string &group);

// The reason taking the group offline is refused, or "": it has running
// dependents in other groups (group_dependents).  Every move that stops the
// group where it runs asks this; `action` says what was asked ("taken
// offline", "switched to NODE", "given over").
std::string offline_refusal(Db &db, const std::string &group,
                            const std::string &action = "taken offline");

// The group's Nodelist.
std::vector<std::string> nodelist(Db &db, const std::string &group);
// Whether a node can take a group: a member node with a manager running.
bool node_eligible(Db &db, const std::string &node);
// The next eligible node after `from` in the group's Nodelist (wrapping
// round), or none.
std::optional<std::string> next_eligible(Db &db, const std::string &group, const std::string &from);
// For a group that left `left` and could not come online on `here`: the
// next eligible node after `here` in the Nodelist as it runs from `left`
// (wrapping round, `left` excluded), or none.
std::optional<std::string> next_eligible_after(Db &db, const std::string &group,
                                               const std::string &left, const std::string &here);

}  // namespace orva

#endif  // ORVA_MANAGER_H
