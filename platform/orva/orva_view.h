// The cluster at a glance, as one value: what `orva status` prints, its
// JSON form and the status page draw.  Read from the store in one read
// transaction; whether servers and fault monitors run is asked of the
// process monitor afterwards, outside the transaction.
#ifndef ORVA_VIEW_H
#define ORVA_VIEW_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orva_db.h"
#include "orva_events.h"

namespace orva::view {

struct NodeView {
    std::string name;
    int64_t id = 0;
    bool member = false;
    bool local = false;
    // Whether a manager (orvad) holds the node's lock; nullopt when that
    // cannot be told.
    std::optional<bool> manager;
};

struct ResourceOnNode {
    std::string node;
    std::string state;   // online, offline, ...
    std::string status;  // ONLINE, FAULTED, ...
    std::string message;
};

// A process monitor tag of a resource: nullopt running when the type has no
// such program or the process monitor could not be asked.
struct TagView {
    std::string tag;
    std::optional<bool> running;
};

struct ResourceView {
    std::string name, type, group;
    bool enabled = true, monitored = true;
    std::vector<ResourceOnNode> nodes;
    std::optional<TagView> server, monitor;  // nullopt: the type runs none
    // Within the last Retry_interval seconds: the failures the fault monitor
    // recorded (status changes to FAULTED or DEGRADED), and the restart and
    // failover requests it made (CHECK_RESTART, RESTART, GIVEOVER).
    int failures = 0;
    int requests = 0;
    int64_t retry_count = 0, retry_interval = 0;
    std::optional<Event> last_event;
};

struct GroupView {
    std::string name;
    std::vector<std::pair<std::string, std::string>> states;  // node, state
    std::vector<ResourceView> resources;
};

struct FaultView {
    std::string object, tag;
    int64_t code = 0, remaining = 0;  // remaining -1: forever
};

struct StatusView {
    int64_t now_ms = 0;
    std::string local_node;
    std::vector<NodeView> nodes;
    std::vector<GroupView> groups;
    std::vector<FaultView> faults;  // injected test faults
};

// Reads the store as it is at now_ms (the retry windows end then), then
// asks the process monitor about every tag.
StatusView collect(int64_t now_ms);

// The process monitor's answer for a tag: true running, false not known to
// it, nullopt when it cannot be asked.
std::optional<bool> tag_running(const std::string &tag);

// Words for stored states.
std::string resource_state_word(int64_t state);
std::string group_state_word(int64_t state);

}  // namespace orva::view

#endif  // ORVA_VIEW_H
