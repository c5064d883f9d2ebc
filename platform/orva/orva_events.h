// The store's event history: what happened to groups and resources, in the
// order it happened.  Internal to the platform (the library, the admin
// command, the manager); the agent reaches it only through the orva_ calls
// that record into it.
#ifndef ORVA_EVENTS_H
#define ORVA_EVENTS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orva_db.h"

namespace orva {

// How many events the store keeps; older ones are dropped as new ones come.
inline constexpr int64_t kEventsKept = 100000;

struct Event {
    int64_t id = 0;       // set by the store
    int64_t time_ms = 0;  // milliseconds since the epoch; 0: now
    std::string kind;     // "status", "request", "method", "state"
    std::optional<std::string> group;
    std::optional<std::string> resource;
    std::optional<std::string> node;
    std::string text;
    std::optional<int64_t> duration_ms;
    std::optional<int64_t> result;
};

// Appends an event inside the caller's write transaction; returns its id.
int64_t add_event(Db &db, Event event);

struct EventFilter {
    std::optional<std::string> resource;  // this resource's events only
    int64_t since_ms = 0;                 // at or after this time
    int64_t after_id = 0;                 // with a larger id (for following)
    std::size_t limit = 0;                // the newest this many; 0: all
};

// The events that pass the filter, oldest first.
std::vector<Event> read_events(Db &db, const EventFilter &filter);

// The current time in milliseconds since the epoch.
int64_t now_ms();

}  // namespace orva

#endif  // ORVA_EVENTS_H
