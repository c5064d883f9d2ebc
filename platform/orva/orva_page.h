// The read-only status page: the status view as HTML, and per resource a
// timeline of the last hours drawn as SVG (status bands from the probe
// results the fault monitor recorded, restart and failover requests, method
// runs).  Self-contained: no scripts, no fonts or style sheets from
// elsewhere.
#ifndef ORVA_PAGE_H
#define ORVA_PAGE_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orva_events.h"
#include "orva_view.h"

namespace orva::page {

// What one resource's timeline draws.
struct History {
    std::optional<Event> before;  // the last status event before the window
    std::vector<Event> events;    // the window's events, oldest first
    // The window's state changes of the resource's group as a whole (a group
    // brought online on another node is a failover done), oldest first.
    std::vector<Event> group_events;
};

// Reads every resource's history for the hours up to view.now_ms.
std::map<std::string, History> read_history(const view::StatusView &view, int hours);

// The whole page; refresh_seconds 0: no automatic reload.
std::string render(const view::StatusView &view, const std::map<std::string, History> &history,
                   int hours, int refresh_seconds);

// One resource's timeline as an <svg> element.
std::string timeline_svg(const std::string &resource, const History &history, int64_t now_ms,
                         int hours);

std::string html_escape(const std::string &text);

}  // namespace orva::page

#endif  // ORVA_PAGE_H
