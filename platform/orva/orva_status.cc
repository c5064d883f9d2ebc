// Renders the status view as text and as JSON.
#include "orva_status.h"

#include <nlohmann/json.hpp>

#include <sstream>

#include "orva_admin_cli.h"
#include "orva_admin_events.h"

namespace orva::view {

namespace {

using cli::dash;
using cli::Table;

// Turns a collected StatusView into a screen of text or one JSON object. Both forms take their
// facts from the view and walk it in the same order: nodes, groups with their resources, then
// injected faults. Small helpers turn optional values into a word for the screen or null for JSON,
// so that "not known" stays apart from "stopped" in both. The screen leaves out what does not
// apply, such as the fault section when there are no faults, while the JSON object keeps its keys
// and puts null or an empty array there.
std::string manager_word(const std::optional<bool> &manager) {
    if (!manager) return "unknown";
    return *manager ? "running" : "stopped";
}

// Absence has two levels here. No TagView gives null for the whole value; a TagView whose running
// is empty still gives an object, with the tag and a null "running".
nlohmann::json maybe_running(const std::optional<TagView> &tag) {
    if (!tag) return nullptr;
    nlohmann::json j = {{"tag", tag->tag}};
    // Both arms are wrapped in json because a bool and nullptr have no common type for the
    // conditional operator.
    j["running"] = tag->running ? nlohmann::json(*tag->running) : nlohmann::json(nullptr);
    return j;
}

// Optional fields become null instead of being left out, so an event object has the same eleven
// keys whatever kind of event it holds.
nlohmann::json event_json(const Event &e) {
    nlohmann::json j = {
        {"id", e.id},     {"time_ms", e.time_ms}, {"time", cli::time_ms_text(e.time_ms)},
        {"kind", e.kind}, {"text", e.text},       {"summary", cli::event_text(e)}};
    j["group"] = e.group ? nlohmann::json(*e.group) : nlohmann::json(nullptr);
    j["resource"] = e.resource ? nlohmann::json(*e.resource) : nlohmann::json(nullptr);
    j["node"] = e.node ? nlohmann::json(*e.node) : nlohmann::json(nullptr);
    j["duration_ms"] = e.duration_ms ? nlohmann::json(*e.duration_ms) : nlohmann::json(nullptr);
    j["result"] = e.result ? nlohmann::json(*e.result) : nlohmann::json(nullptr);
    return j;
}

}  // namespace

std::string tag_word(const std::optional<TagView> &tag) {
    if (!tag) return "-";
    if (!tag->running) return "unknown";
    return *tag->running ? "running" : "stopped";
}

std::string status_text(const StatusView &v) {
    std::ostringstream out;
    // The time text carries milliseconds; its first 19 characters end at the seconds, as in
    // "2026-12-24 10:00:00".
    out << "Cluster status at " << cli::time_ms_text(v.now_ms).substr(0, 19) << " on "
        << v.local_node << "\n";

    out << "\nNodes:\n";
    Table nodes({"NODE", "ID", "MEMBER", "MANAGER"});
    for (const NodeView &n : v.nodes) {
        nodes.add({n.name + (n.local ? " (local)" : ""), std::to_string(n.id),
                   n.member ? "yes" : "no", manager_word(n.manager)});
    }
    nodes.print(out);

    if (v.groups.empty()) out << "\nNo resource groups.\n";
    for (const GroupView &g : v.groups) {
        out << "\nGroup " << g.name << ":";
        if (g.states.empty()) out << " (no nodes)";
        // A state entry is a pair of node and state, printed the other way round: "online on
        // node1, offline on node2".
        for (size_t i = 0; i < g.states.size(); ++i) {
            out << (i == 0 ? " " : ", ") << g.states[i].second << " on " << g.states[i].first;
        }
        out << "\n";
        if (g.resources.empty()) {
            out << "  (no resources)\n";
            continue;
        }
        Table t({"RESOURCE", "NODE", "STATE", "STATUS", "MESSAGE"});
        for (const ResourceView &r : g.resources) {
            // The name stands only on the resource's first row, so later nodes read as its
            // continuation. If first is still true after the loop, the resource has no nodes, and
            // a row of dashes keeps it in the table.
            bool first = true;
            for (const ResourceOnNode &n : r.nodes) {
                t.add({first ? r.name : "", n.node, n.state, n.status, dash(n.message)});
                first = false;
            }
            if (first) t.add({r.name, "-", "-", "-", "-"});
        }
        t.print(out);
        for (const ResourceView &r : g.resources) {
            out << "  " << r.name << " (" << r.type << ")";
            if (!r.enabled) out << " disabled";
            if (!r.monitored) out << " unmonitored";
            // A resource with neither program, like web-lh in the tests, skips this part. With
            // only one of the two, tag_word prints "-" for the other.
            if (r.server || r.monitor) {
                out << ": server " << tag_word(r.server) << ", fault monitor "
                    << tag_word(r.monitor);
            }
            out << "; within " << r.retry_interval << " s: " << r.failures << " failures, "
                << r.requests << " restart/failover requests (Retry_count " << r.retry_count
                << ")\n";
            out << "    last event: "
                << (r.last_event ? cli::time_ms_text(r.last_event->time_ms) + " " +
                                       r.last_event->kind + ": " + cli::event_text(*r.last_event)
                                 : std::string("none"))
                << "\n";
        }
    }

    if (!v.faults.empty()) {
        out << "\n*** INJECTED TEST FAULTS: these calls answer with a forced code ***\n";
        Table f({"OBJECT", "TAG", "CODE", "LEFT"});
        for (const FaultView &fault : v.faults) {
            // A negative remaining means the fault has no limit. The JSON form passes the number
            // on as it is, so its readers must know this rule.
            f.add({fault.object, fault.tag, std::to_string(fault.code),
                   fault.remaining < 0 ? "forever" : std::to_string(fault.remaining)});
        }
        f.print(out);
        out << "  (orva fault clear removes them)\n";
    }
    return out.str();
}

std::string status_json(const StatusView &v) {
    nlohmann::json j;
    j["time_ms"] = v.now_ms;
    j["time"] = cli::time_ms_text(v.now_ms);
    j["local_node"] = v.local_node;
    // Set before the loop so that an empty list comes out as [] and not as a missing key; the
    // other lists below do the same.
    j["nodes"] = nlohmann::json::array();
    for (const NodeView &n : v.nodes) {
        nlohmann::json node = {
            {"name", n.name}, {"id", n.id}, {"member", n.member}, {"local", n.local}};
        node["manager"] = n.manager ? nlohmann::json(*n.manager) : nlohmann::json(nullptr);
        j["nodes"].push_back(node);
    }
    j["groups"] = nlohmann::json::array();
    for (const GroupView &g : v.groups) {
        nlohmann::json group = {{"name", g.name}};
        group["states"] = nlohmann::json::array();
        for (const auto &[node, state] : g.states)
            group["states"].push_back({{"node", node}, {"state", state}});
        group["resources"] = nlohmann::json::array();
        for (const ResourceView &r : g.resources) {
            nlohmann::json res = {{"name", r.name},
                                  {"type", r.type},
                                  {"enabled", r.enabled},
                                  {"monitored", r.monitored},
                                  {"failures", r.failures},
                                  {"requests", r.requests},
                                  {"retry_count", r.retry_count},
                                  {"retry_interval", r.retry_interval}};
            res["nodes"] = nlohmann::json::array();
            for (const ResourceOnNode &n : r.nodes) {
                res["nodes"].push_back({{"node", n.node},
                                        {"state", n.state},
                                        {"status", n.status},
                                        {"message", n.message}});
            }
            res["server"] = maybe_running(r.server);
            res["fault_monitor"] = maybe_running(r.monitor);
            res["last_event"] = r.last_event ? event_json(*r.last_event) : nlohmann::json(nullptr);
            group["resources"].push_back(res);
        }
        j["groups"].push_back(group);
    }
    j["injected_faults"] = nlohmann::json::array();
    for (const FaultView &f : v.faults) {
        j["injected_faults"].push_back(
            {{"object", f.object}, {"tag", f.tag}, {"code", f.code}, {"remaining", f.remaining}});
    }
    return j.dump(2) + "\n";
}

}  // namespace orva::view
