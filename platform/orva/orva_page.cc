// Draws the status page and its timelines.
#include "orva_page.h"

#include <cstdio>
#include <sstream>

#include "markup.h"
#include "orva.h"
#include "orva_admin_events.h"
#include "orva_status.h"

namespace orva::page {

namespace {

// Turns a cluster's status view and the recorded events of its resources into one HTML page with
// an SVG timeline for each resource. read_history goes first and does the database work; render
// and timeline_svg then build text from the values they are given. render looks up each resource's
// History by name and hands it to timeline_svg. The view's now_ms and the same hours value must
// reach both steps, because they fix the window that the queries select as well as the time axis
// that the drawing scales to.
constexpr int kWidth = 760;   // the SVG's width
constexpr int kLeft = 10;     // the time axis runs from kLeft ...
constexpr int kRight = 750;   // ... to kRight
// The rows must not run into each other: request marks reach from 7 to 21 (kMarkY plus and minus
// 7), the band from 26 to 42, method bars from 46 to 58, and the hour labels have their baseline
// at kHeight - 6 = 78. Moving one row means checking its neighbours.
constexpr int kBandTop = 26;  // the status band
constexpr int kBandHeight = 16;
constexpr int kMarkY = 14;    // restart and failover marks above it
constexpr int kMethodY = 52;  // method runs below it
constexpr int kHeight = 84;

// The colour goes into the fill attribute of the band, since kStyle has no rule for the band
// classes. Keep the cases in step with status_class: OFFLINE shares the default grey here, and
// only the class name tells it from a status that is not known.
const char *status_colour(int64_t status) {
    switch (status) {
        case ORVA_STATUS_ONLINE:
            return "#2e9d4f";
        case ORVA_STATUS_DEGRADED:
            return "#e59b12";
        case ORVA_STATUS_FAULTED:
            return "#d32f2f";
        case ORVA_STATUS_UNKNOWN:
            return "#8e6cc0";
        default:
            return "#9e9e9e";  // offline, or not known yet
    }
}

const char *status_class(int64_t status) {
    switch (status) {
        case ORVA_STATUS_ONLINE:
            return "online";
        case ORVA_STATUS_DEGRADED:
            return "degraded";
        case ORVA_STATUS_FAULTED:
            return "faulted";
        case ORVA_STATUS_UNKNOWN:
            return "unknown";
        case ORVA_STATUS_OFFLINE:
            return "offline";
        default:
            return "none";
    }
}

// One decimal is enough for coordinates: 380 becomes "380.0" and 25.4167 becomes "25.4". snprintf
// keeps the text within the buffer.
std::string number(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

// The title an operator sees on hovering over a mark.
std::string tooltip(const Event &e) {
    // The parts are joined first and escaped as a whole, so that a "<" or "&" in an event's text
    // cannot break the SVG. An event without a node shows "-" in its place.
    return "<title>" +
           markup_escape(cli::time_ms_text(e.time_ms) + " " + e.node.value_or("-") + " " + e.kind +
                         ": " + cli::event_text(e)) +
           "</title>";
}

// render builds the s- class names from the status word of a table row, so their spelling must
// match that word exactly, capitals included.
const char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;color:#222;background:#fafafa}"
    "h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.6em}"
    "table{border-collapse:collapse;margin:.4em 0}"
    "th,td{border:1px solid #ccc;padding:.2em .6em;text-align:left}"
    "th{background:#eee}"
    ".s-ONLINE{color:#1b7a38}.s-FAULTED{color:#c62828;font-weight:bold}"
    ".s-DEGRADED{color:#b26a00}.s-UNKNOWN{color:#6a4c9c}.s-OFFLINE{color:#666}"
    ".faults{border:3px solid #c62828;background:#fff3f3;padding:.5em 1em}"
    ".faults h2{color:#c62828;margin-top:.2em}"
    ".resource{margin:.8em 0 1.2em}"
    ".legend span{display:inline-block;margin-right:1em}"
    "svg text{font-family:sans-serif;font-size:10px;fill:#555}";

}  // namespace

// Reads everything in one read transaction, so the histories of all resources come from the same
// state of the store. Every resource of the view gets an entry, even with no events at all.
std::map<std::string, History> read_history(const view::StatusView &v, int hours) {
    const int64_t start = v.now_ms - int64_t{hours} * 3600 * 1000;
    return transact(Mode::Read, [&](Db &db, Mode) {
        std::map<std::string, History> all;
        for (const view::GroupView &g : v.groups) {
            for (const view::ResourceView &r : g.resources) {
                History h;
                EventFilter f;
                f.resource = r.name;
                f.since_ms = start;
                // Events recorded after the view was taken are dropped, because the axis ends at
                // v.now_ms and x_of would pile them up on the "now" line.
                for (Event &e : read_events(db, f))
                    if (e.time_ms <= v.now_ms) h.events.push_back(std::move(e));
                // Rows with no resource are the changes of the group as a whole. The query runs
                // again for each resource, as each History holds its own copy of the group's
                // events.
                Query gq(db,
                         "SELECT id, time_ms, text, node FROM events WHERE grp = ?1 AND"
                         " resource IS NULL AND kind = 'state' AND time_ms >= ?2 AND"
                         " time_ms <= ?3 ORDER BY id");
                gq.bind(1, g.name).bind(2, start).bind(3, v.now_ms);
                while (gq.step()) {
                    Event e;
                    e.id = gq.integer(0);
                    e.time_ms = gq.integer(1);
                    e.kind = "state";
                    e.group = g.name;
                    e.text = gq.text(2);
                    e.node = gq.maybe_text(3);
                    h.group_events.push_back(std::move(e));
                }
                // Finds the status that was already in force when the window opens. The comparison
                // is strictly before start, and of several events with the same time the one with
                // the highest id wins.
                Query q(db,
                        "SELECT id, time_ms, text, result, node FROM events WHERE resource = ?1"
                        " AND kind = 'status' AND time_ms < ?2 ORDER BY time_ms DESC, id DESC"
                        " LIMIT 1");
                if (q.bind(1, r.name).bind(2, start).step()) {
                    Event e;
                    e.id = q.integer(0);
                    e.time_ms = q.integer(1);
                    e.kind = "status";
                    e.text = q.text(2);
                    // A NULL result stays unset instead of turning into a number that timeline_svg
                    // would take for a recorded status.
                    if (!q.is_null(3)) e.result = q.integer(3);
                    e.node = q.maybe_text(4);
                    h.before = std::move(e);
                }
                all[r.name] = std::move(h);
            }
        }
        return all;
    });
}

// Draws in layers, later elements covering earlier ones: frame, hour lines, status band, group
// changes, then the resource's marks. The events must be oldest first, since each status lasts
// until the next one in the list, and hours must be above zero because the span is a divisor.
std::string timeline_svg(const std::string &resource, const History &h, int64_t now_ms, int hours) {
    const int64_t span = int64_t{hours} * 3600 * 1000;
    const int64_t start = now_ms - span;
    // Maps a time to the axis and clamps it to the window. With hours = 6 the span is 21600000 ms,
    // so a time three hours ago lands at 10 + 0.5 * 740 = 380. The clamping is what makes
    // h.before, which is older than start, begin at the left edge.
    auto x_of = [&](int64_t t) {
        if (t < start) t = start;
        if (t > now_ms) t = now_ms;
        return kLeft +
               static_cast<double>(t - start) * (kRight - kLeft) / static_cast<double>(span);
    };
    std::ostringstream s;
    s << "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"timeline\" id=\"timeline-"
      << markup_escape(resource) << "\" width=\"" << kWidth << "\" height=\"" << kHeight
      << "\" viewBox=\"0 0 " << kWidth << " " << kHeight << "\" role=\"img\" aria-label=\""
      << markup_escape("timeline of " + resource) << "\">";
    s << "<rect x=\"0\" y=\"0\" width=\"" << kWidth << "\" height=\"" << kHeight
      << "\" fill=\"#ffffff\" stroke=\"#ddd\"/>";
    // Hour lines and their labels.
    for (int i = 0; i <= hours; ++i) {
        // There is one more line than there are hours, as both ends get one. With hours = 6, i = 0
        // is at x = 10 with the label "-6 h", and i = 6 is at x = 750 with "now".
        double x = kLeft + static_cast<double>(i) * (kRight - kLeft) / hours;
        s << "<line x1=\"" << number(x) << "\" y1=\"" << kBandTop - 4 << "\" x2=\"" << number(x)
          << "\" y2=\"" << kBandTop + kBandHeight + 4 << "\" stroke=\"#ccc\"/>";
        int ago = hours - i;
        std::string label = ago == 0 ? "now" : "-" + std::to_string(ago) + " h";
        s << "<text x=\"" << number(x) << "\" y=\"" << kHeight - 6 << "\" text-anchor=\"middle\">"
          << label << "</text>";
    }
    // The status band: from each status event to the next, in its colour.
    std::vector<const Event *> statuses;
    // The pointers refer into h, which outlives the vector, so no event is copied.
    if (h.before) statuses.push_back(&*h.before);
    for (const Event &e : h.events)
        if (e.kind == "status") statuses.push_back(&e);
    // Fills the stretch before the first known status with light grey. It spans the whole axis
    // when there is no status, and is left out when h.before exists or an event falls exactly on
    // start.
    if (statuses.empty() || statuses.front()->time_ms > start) {
        double x0 = x_of(start);
        double x1 = statuses.empty() ? x_of(now_ms) : x_of(statuses.front()->time_ms);
        s << "<rect class=\"band none\" x=\"" << number(x0) << "\" y=\"" << kBandTop
          << "\" width=\"" << number(x1 - x0) << "\" height=\"" << kBandHeight
          << "\" fill=\"#eeeeee\"><title>no status recorded</title></rect>";
    }
    for (size_t i = 0; i < statuses.size(); ++i) {
        const Event &e = *statuses[i];
        int64_t status = e.result.value_or(-1);
        double x0 = x_of(e.time_ms);
        // The last status is taken to hold until now. A short one is widened to 1.5 units to stay
        // visible: in a 6 hour window one unit is about 29 s, so a status of 10 s would be only
        // 0.3 wide. The next rectangle starts at its true place and covers the excess.
        double x1 = i + 1 < statuses.size() ? x_of(statuses[i + 1]->time_ms) : x_of(now_ms);
        s << "<rect class=\"band " << status_class(status) << "\" x=\"" << number(x0) << "\" y=\""
          << kBandTop << "\" width=\"" << number(x1 - x0 < 1.5 ? 1.5 : x1 - x0) << "\" height=\""
          << kBandHeight << "\" fill=\"" << status_colour(status) << "\">" << tooltip(e)
          << "</rect>";
    }
    // The group's own state changes across the whole height.
    for (const Event &e : h.group_events) {
        double x = x_of(e.time_ms);
        s << "<line class=\"mark group-state\" x1=\"" << number(x) << "\" y1=\"4\" x2=\""
          << number(x) << "\" y2=\"" << kMethodY + 8 << "\" stroke=\"#455a64\""
          << " stroke-dasharray=\"3 2\">" << tooltip(e) << "</line>";
    }
    // Requests above the band; method runs and the resource's state changes
    // below it.
    for (const Event &e : h.events) {
        double x = x_of(e.time_ms);
        if (e.kind == "state") {
            // Goes by the word within the text, so "start-failed" counts as a failure, as does any
            // other state with "failed" in its name.
            bool failed = e.text.find("failed") != std::string::npos;
            s << "<circle class=\"mark state" << (failed ? " failed" : "") << "\" cx=\""
              << number(x) << "\" cy=\"" << kMethodY << "\" r=\"3.5\" fill=\""
              << (failed ? "#c62828" : "#ffffff") << "\" stroke=\"#455a64\">" << tooltip(e)
              << "</circle>";
            continue;
        }
        if (e.kind == "request") {
            // Any request other than GIVEOVER is drawn as a restart. The shape is filled only when
            // the result is ORVA_OK and is an outline otherwise.
            bool failover = e.text == "GIVEOVER";
            bool granted = e.result.value_or(-1) == ORVA_OK;
            const char *colour = failover ? "#6a1b9a" : "#1565c0";
            if (failover) {
                // A diamond centred on the request's time: from (x, 7) to the right corner (x + 6,
                // 14), the bottom (x, 21) and the left corner (x - 6, 14), then closed.
                s << "<path class=\"mark failover" << (granted ? "" : " refused") << "\" d=\"M"
                  << number(x) << " " << kMarkY - 7 << " l6 7 l-6 7 l-6 -7 z\" fill=\""
                  << (granted ? colour : "none") << "\" stroke=\"" << colour << "\">" << tooltip(e)
                  << "</path>";
            } else {
                // A triangle pointing down, with its tip at (x, 21) on the request's time and its
                // flat side at height 9, from x - 6 to x + 6.
                s << "<path class=\"mark restart" << (granted ? "" : " refused") << "\" d=\"M"
                  << number(x) << " " << kMarkY + 7 << " l-6 -12 h12 z\" fill=\""
                  << (granted ? colour : "none") << "\" stroke=\"" << colour << "\">" << tooltip(e)
                  << "</path>";
            }
        } else if (e.kind == "method") {
            // A method event without a result counts as failed. The bar has a fixed width and
            // marks the event's time; how long the method ran does not change it. Status events
            // match none of these branches, as the band has shown them already.
            bool ok = e.result.value_or(-1) == 0;
            s << "<rect class=\"mark method" << (ok ? "" : " failed") << "\" x=\"" << number(x - 1)
              << "\" y=\"" << kMethodY - 6 << "\" width=\"3\" height=\"12\" fill=\""
              << (ok ? "#2e7d32" : "#c62828") << "\">" << tooltip(e) << "</rect>";
        }
    }
    s << "</svg>";
    return s.str();
}

// Writes the page from top to bottom into one string. Names and messages pass through
// markup_escape wherever they are put into text or attributes, and new ones must do the same.
std::string render(const view::StatusView &v, const std::map<std::string, History> &history,
                   int hours, int refresh_seconds) {
    using html = std::string;
    std::ostringstream p;
    p << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
    if (refresh_seconds > 0)
        p << "<meta http-equiv=\"refresh\" content=\"" << refresh_seconds << "\">";
    p << "<title>Cluster status on " << markup_escape(v.local_node) << "</title><style>" << kStyle
      << "</style></head><body>\n";
    p << "<h1>Cluster status on " << markup_escape(v.local_node) << "</h1>\n";
    // Keeps the first 19 characters, as many as "2026-12-24 10:00:00" has.
    p << "<p id=\"generated\">At " << markup_escape(cli::time_ms_text(v.now_ms).substr(0, 19))
      << (refresh_seconds > 0 ? "; reloads every " + std::to_string(refresh_seconds) + " s" : "")
      << ".  Read-only; <a href=\"status.json\">status.json</a> for scripts.</p>\n";
    p << "<p id=\"spans\">Timelines of the last";
    for (int span : {1, 6, 24, 48}) {
        // The window in use is plain bold text and the others are links relative to the page's own
        // address. With an hours value outside the list, all four are links.
        if (span == hours)
            p << " <strong>" << span << " h</strong>";
        else
            p << " <a href=\"?hours=" << span << "\">" << span << " h</a>";
    }
    p << ".</p>\n";

    if (!v.faults.empty()) {
        p << "<section class=\"faults\" id=\"injected-faults\"><h2>INJECTED TEST FAULTS</h2>"
          << "<p>These calls answer with a forced code (<code>orva fault clear</code> removes "
             "them).</p><table><tr><th>Object</th><th>Tag</th><th>Code</th><th>Left</th></tr>";
        // A negative remaining count stands for a fault with no limit and is shown as "forever".
        for (const view::FaultView &f : v.faults) {
            p << "<tr><td>" << markup_escape(f.object) << "</td><td>" << markup_escape(f.tag)
              << "</td><td>" << f.code << "</td><td>"
              << (f.remaining < 0 ? html("forever") : std::to_string(f.remaining)) << "</td></tr>";
        }
        p << "</table></section>\n";
    }

    p << "<h2>Nodes</h2><table id=\"nodes\"><tr><th>Node</th><th>Id</th><th>Member</th>"
         "<th>Manager</th></tr>";
    // n.manager has three outcomes: unset gives "unknown", otherwise the value inside decides
    // between "running" and "stopped".
    for (const view::NodeView &n : v.nodes) {
        p << "<tr><td>" << markup_escape(n.name) << (n.local ? " (local)" : "") << "</td><td>"
          << n.id << "</td><td>" << (n.member ? "yes" : "no") << "</td><td>"
          << (n.manager ? (*n.manager ? "running" : "stopped") : "unknown") << "</td></tr>";
    }
    p << "</table>\n";

    for (const view::GroupView &g : v.groups) {
        p << "<h2 class=\"group\" id=\"group-" << markup_escape(g.name) << "\">Group "
          << markup_escape(g.name) << "</h2><p>";
        // Each pair holds the node first and the state second, and is printed the other way round,
        // as in "online on node1, offline on node2".
        for (size_t i = 0; i < g.states.size(); ++i) {
            p << (i == 0 ? "" : ", ") << markup_escape(g.states[i].second) << " on "
              << markup_escape(g.states[i].first);
        }
        if (g.states.empty()) p << "no nodes";
        p << "</p>\n";
        if (g.resources.empty()) {
            p << "<p>No resources.</p>\n";
            continue;
        }
        for (const view::ResourceView &r : g.resources) {
            p << "<div class=\"resource\" id=\"resource-" << markup_escape(r.name) << "\"><h3>"
              << markup_escape(r.name) << " <small>(" << markup_escape(r.type) << ")</small></h3>";
            p << "<table><tr><th>Node</th><th>State</th><th>Status</th><th>Message</th></tr>";
            for (const view::ResourceOnNode &n : r.nodes) {
                p << "<tr><td>" << markup_escape(n.node) << "</td><td>" << markup_escape(n.state)
                  << "</td><td class=\"status s-" << markup_escape(n.status) << "\">"
                  << markup_escape(n.status) << "</td><td>" << markup_escape(n.message)
                  << "</td></tr>";
            }
            p << "</table><p class=\"summary\">";
            if (!r.enabled) p << "Disabled. ";
            if (!r.monitored) p << "Not monitored. ";
            if (r.server || r.monitor) {
                p << "Server " << view::tag_word(r.server) << ", fault monitor "
                  << view::tag_word(r.monitor) << ". ";
            }
            p << "Within " << r.retry_interval << " s: " << r.failures << " failures, "
              << r.requests << " restart/failover requests (Retry_count " << r.retry_count
              << "). Last event: "
              << (r.last_event
                      ? markup_escape(cli::time_ms_text(r.last_event->time_ms) + " " +
                                      r.last_event->kind + ": " + cli::event_text(*r.last_event))
                      : html("none"))
              << "</p>";
            // A resource missing from the map is drawn with an empty History, which gives a grey
            // band over the full width instead of an error.
            auto found = history.find(r.name);
            p << timeline_svg(r.name, found != history.end() ? found->second : History{}, v.now_ms,
                              hours);
            p << "</div>\n";
        }
    }
    // The legend repeats by hand the colours of status_colour and of the marks in timeline_svg, so
    // a change there must be made here too.
    p << "<p class=\"legend\"><span style=\"color:#2e9d4f\">&#9632; online</span>"
         "<span style=\"color:#e59b12\">&#9632; degraded</span>"
         "<span style=\"color:#d32f2f\">&#9632; faulted</span>"
         "<span style=\"color:#9e9e9e\">&#9632; offline</span>"
         "<span style=\"color:#1565c0\">&#9660; restart</span>"
         "<span style=\"color:#6a1b9a\">&#9670; failover</span>"
         "<span>(hollow: refused)</span>"
         "<span style=\"color:#2e7d32\">| method run</span>"
         "<span style=\"color:#c62828\">| failed method</span>"
         "<span>&#9675; state change (red: failed)</span>"
         "<span>&#8942; group state change</span></p>\n";
    p << "</body></html>\n";
    return p.str();
}

}  // namespace orva::page
