// The event history as the operator reads it: one line per event, the time
// given to `--since`, and the follow loop.  Shared by `orva events`,
// `orva status` and the status page.
#ifndef ORVA_ADMIN_EVENTS_H
#define ORVA_ADMIN_EVENTS_H

#include <cstdint>
#include <optional>
#include <string>

#include "orva_events.h"

namespace orva::cli {

// "2026-12-24 09:51:57.123" in local time.
std::string time_ms_text(int64_t time_ms);
// What happened, with the answer, exit code and duration where the event
// has them: "RESTART: answered 0 (no error)", "apache_svc_start: exit 0 in 812 ms".
std::string event_text(const Event &event);
// "GROUP/RESOURCE", "GROUP", "RESOURCE" or "-".
std::string event_object(const Event &event);
// TIME NODE OBJECT KIND: TEXT
std::string event_line(const Event &event);

// A point in time for --since, in milliseconds since the epoch: @SECONDS,
// a span back from now_ms (30s, 10m, 2h, 1d), or a local date and time
// (YYYY-MM-DD, YYYY-MM-DD HH:MM[:SS], with T or a space between).  nullopt
// when the text is none of these.
std::optional<int64_t> parse_since(const std::string &text, int64_t now_ms);

}  // namespace orva::cli

#endif  // ORVA_ADMIN_EVENTS_H
