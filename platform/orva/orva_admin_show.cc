// orva show: the configuration and status at a glance, or of one name.
#include "orva_admin_cli.h"

#include <map>
#include <sstream>

#include "orva.h"

namespace orva::cli {

namespace {

// Prints the cluster's configuration and state, either all of it or whatever bears one name. show
// runs show_all or show_one in a read transaction and collects their output in a string, which it
// prints once the transaction is over. Both draw a resource's nodes from resource_nodes and each
// node's state from resource_node, so the two views list the same nodes. A NodeStatus starts out
// as offline, and that is what a node without a recorded row shows.
struct NodeStatus {
    std::string state = "offline";
    std::string status = "OFFLINE";
    std::string message;
    std::string time;
};

// The defaults stand when there is no row for this pair. A row replaces the state, status and
// message, and the time only if one is stored.
NodeStatus resource_node(Db &db, const std::string &resource, const std::string &node) {
    NodeStatus ns;
    Query q(db,
            "SELECT state, status, status_msg, status_time FROM resource_nodes"
            " WHERE resource = ?1 AND node = ?2");
    if (q.bind(1, resource).bind(2, node).step()) {
        ns.state = word_of(kResourceStateWords, q.integer(0));
        ns.status = word_of(kStatusWords, q.integer(1));
        ns.message = q.text(2);
        // A state can be recorded without a status, so a null time is left as an empty string
        // instead of being formatted.
        if (!q.is_null(3)) ns.time = time_text(q.integer(3));
    }
    return ns;
}

// Nodes of a resource's rows: its group's Nodelist, then any node with a
// recorded state.
std::vector<std::string> resource_nodes(Db &db, const std::string &resource,
                                        const std::string &group) {
    // The Nodelist order comes first and the extra nodes follow by name. With a Nodelist of
    // node1,node2 and rows for node2 and node3, the result is node1, node2, node3.
    std::vector<std::string> nodes = group_nodelist(db, group);
    Query q(db, "SELECT node FROM resource_nodes WHERE resource = ?1 ORDER BY node");
    q.bind(1, resource);
    while (q.step()) {
        std::string node = q.text(0);
        // Names are compared with same, which ignores case, so a node spelled differently in the
        // two places is not listed twice.
        bool listed = std::any_of(nodes.begin(), nodes.end(),
                                  [&](const std::string &n) { return same(n, node); });
        if (!listed) nodes.push_back(node);
    }
    return nodes;
}

// Reads a switch from the system properties (scope 0). A type that does not declare the switch
// leaves no row, shown as "-"; a stored value other than 1 counts as Disabled.
std::string switch_word(Db &db, const std::string &resource, const char *prop) {
    Query q(db, "SELECT value FROM resource_props WHERE resource = ?1 AND scope = 0 AND name = ?2");
    if (!q.bind(1, resource).bind(2, prop).step()) return "-";
    return q.integer(0) == 1 ? "Enabled" : "Disabled";
}

// Prints the sections in a fixed order. Apart from the nodes, a section with no rows says "(none)"
// in place of a table.
void show_all(Db &db, std::ostream &out) {
    std::string local = local_node_of(db);
    out << "Nodes:\n";
    Table nodes({"NAME", "ID", "MEMBER", "LOCAL"});
    {
        Query q(db, "SELECT name, id, member FROM nodes ORDER BY id");
        while (q.step()) {
            nodes.add({q.text(0), std::to_string(q.integer(1)), q.integer(2) ? "yes" : "no",
                       same(q.text(0), local) ? "yes" : "no"});
        }
    }
    nodes.print(out);

    out << "\nResource types:\n";
    Table types({"NAME", "RT_BASEDIR", "RESOURCES"});
    {
        // The property name is tested in the join, not in a WHERE, so a type without an RT_basedir
        // row still appears. The resources are counted in a subquery of their own, which gives 0
        // for an unused type.
        Query q(db,
                "SELECT t.name, p.value, (SELECT count(*) FROM resources r WHERE r.type = t.name)"
                " FROM types t LEFT JOIN type_props p ON p.type = t.name AND p.name = 'RT_basedir'"
                " ORDER BY t.name");
        while (q.step()) types.add({q.text(0), dash(q.text(1)), std::to_string(q.integer(2))});
    }
    if (types.empty())
        out << "  (none)\n";
    else
        types.print(out);

    // Ordering by rowid lists the groups in the order they were added, not by name.
    std::vector<std::string> groups;
    {
        Query q(db, "SELECT name FROM groups ORDER BY rowid");
        while (q.step()) groups.push_back(q.text(0));
    }
    out << "\nResource groups:\n";
    Table gt({"NAME", "MODE", "NODE", "STATE", "RESOURCES"});
    for (const std::string &g : groups) {
        Query mode(db, "SELECT value FROM group_props WHERE grp = ?1 AND name = 'RG_mode'");
        std::string mode_text =
            mode.bind(1, g).step()
                ? show_value(*find_spec(group_specs(), "RG_mode"), mode.maybe_text(0))
                : "-";
        // A count without GROUP BY returns one row even when nothing matches, so the result of
        // step needs no test.
        Query count(db, "SELECT count(*) FROM resources WHERE grp = ?1");
        count.bind(1, g).step();
        std::string held = std::to_string(count.integer(0));
        // A group takes one line for each node, and the columns that belong to the whole group are
        // filled only on the first. A group on two nodes prints its name, mode and count beside
        // the first node and blanks beside the second.
        bool first = true;
        for (const std::string &node : group_nodelist(db, g)) {
            gt.add({first ? g : "", first ? mode_text : "", node, group_state(db, g, node),
                    first ? held : ""});
            first = false;
        }
        // Still true when the Nodelist is empty: the group then gets one line with dashes, so it
        // does not vanish from the table.
        if (first) gt.add({g, mode_text, "-", "-", held});
    }
    if (groups.empty())
        out << "  (none)\n";
    else
        gt.print(out);

    out << "\nResources:\n";
    Table rt(
        {"NAME", "TYPE", "GROUP", "SWITCH", "MONITORED", "NODE", "STATE", "STATUS", "MESSAGE"});
    bool any = false;
    {
        Query q(db, "SELECT name, type, grp FROM resources ORDER BY rowid");
        while (q.step()) {
            any = true;
            std::string name = q.text(0), type = q.text(1), group = q.text(2);
            std::string on = switch_word(db, name, "On_off_switch");
            std::string mon = switch_word(db, name, "Monitored_switch");
            bool first = true;
            // Same layout as for the groups: the resource's own columns appear on its first line
            // only.
            for (const std::string &node : resource_nodes(db, name, group)) {
                NodeStatus ns = resource_node(db, name, node);
                if (first) {
                    rt.add({name, type, group, on, mon, node, ns.state, ns.status, ns.message});
                } else {
                    rt.add({"", "", "", "", "", node, ns.state, ns.status, ns.message});
                }
                first = false;
            }
            // A resource whose group has no Nodelist and which has no recorded state still gets a
            // line.
            if (first) rt.add({name, type, group, on, mon, "-", "-", "-", ""});
        }
    }
    if (!any)
        out << "  (none)\n";
    else
        rt.print(out);

    out << "\nInjected test faults (orva fault clear removes them):\n";
    Table ft({"OBJECT", "TAG", "CODE", "LEFT"});
    {
        Query q(db, "SELECT object, tag, code, remaining FROM faults ORDER BY object, tag");
        while (q.step()) {
            // A negative count marks a fault that does not run out.
            int64_t left = q.integer(3);
            ft.add({q.text(0), q.text(1), std::to_string(q.integer(2)),
                    left < 0 ? "forever" : std::to_string(left)});
        }
    }
    if (ft.empty())
        out << "  (none)\n";
    else
        ft.print(out);

    Query log(db, "SELECT count(*) FROM control_log");
    log.step();
    out << "\nControl requests: " << log.integer(0) << " (orva log lists them)\n";
}

// Nodes, types, groups and resources are separate tables, so one name may match in several. Each
// match prints its own section, and false is returned when there was none.
bool show_one(Db &db, const std::string &name, std::ostream &out) {
    bool found = false;
    // Puts a blank line before each section but the first, and records that something was found.
    // Each branch has to call it before printing.
    auto section = [&](const std::string &title) {
        if (found) out << "\n";
        found = true;
        out << title << "\n";
    };
    {
        Query q(db, "SELECT name, id, member FROM nodes WHERE name = ?1");
        if (q.bind(1, name).step()) {
            section("Node " + q.text(0) + ":");
            Table t({"PROPERTY", "VALUE"});
            t.add({"Id", std::to_string(q.integer(1))});
            t.add({"Member", q.integer(2) ? "yes" : "no"});
            t.add({"Local", same(q.text(0), local_node_of(db)) ? "yes" : "no"});
            t.print(out);
        }
    }
    if (type_exists(db, name)) {
        section("Resource type " + name + ":");
        Table t({"PROPERTY", "VALUE"});
        Query q(db, "SELECT name, kind, value FROM type_props WHERE type = ?1");
        q.bind(1, name);
        // The rows are collected by name first so that the table can follow the order of
        // type_specs(). A row with a name the specs lack is not shown.
        std::map<std::string, std::pair<int, std::optional<std::string>>> props;
        while (q.step()) props[q.text(0)] = {static_cast<int>(q.integer(1)), q.maybe_text(2)};
        for (const PropDef &pdef : type_specs()) {
            auto p = props.find(pdef.name);
            if (p != props.end()) t.add({pdef.name, dash(show_value(pdef, p->second.second))});
        }
        t.print(out);
        out << "  Resource properties:\n";
        Table d({"NAME", "SCOPE", "KIND", "DEFAULT", "RANGE"});
        for (const Param &p : type_params(db, name)) {
            std::string range;
            // The first rule that applies describes the range: a list of choices as A|B, the words
            // of a K_WORD property likewise, and bounds as 0..10, or 1.. when only the minimum is
            // set.
            if (!p.pdef.choices.empty()) {
                for (const std::string &c : p.pdef.choices) range += (range.empty() ? "" : "|") + c;
            } else if (p.pdef.kind == K_WORD) {
                for (const Word &w : p.pdef.words)
                    range += (range.empty() ? "" : "|") + std::string(w.word);
            } else if (p.pdef.minimum || p.pdef.maximum) {
                range = (p.pdef.minimum ? std::to_string(*p.pdef.minimum) : "") + ".." +
                        (p.pdef.maximum ? std::to_string(*p.pdef.maximum) : "");
            }
            // A parameter without a default is marked "(required)", since resource_create refuses
            // to go on without a value for it.
            d.add(
                {p.pdef.name, p.scope == 0 ? "system" : "extension", kind_name(p.pdef.kind),
                 p.pdef.has_default ? dash(show_value(p.pdef, p.pdef.default_value)) : "(required)",
                 dash(range)});
        }
        d.print(out);
    }
    if (group_exists(db, name)) {
        section("Resource group " + name + ":");
        Table t({"PROPERTY", "VALUE"});
        Query q(db, "SELECT name, value FROM group_props WHERE grp = ?1");
        q.bind(1, name);
        std::map<std::string, std::optional<std::string>> props;
        while (q.step()) props[q.text(0)] = q.maybe_text(1);
        for (const PropDef &pdef : group_specs()) {
            auto p = props.find(pdef.name);
            if (p != props.end()) t.add({pdef.name, dash(show_value(pdef, p->second))});
        }
        // Resource_list has no row in group_props: it is built here from the resources that name
        // this group, in the order they were added.
        std::string list;
        Query r(db, "SELECT name FROM resources WHERE grp = ?1 ORDER BY rowid");
        r.bind(1, name);
        while (r.step()) list += (list.empty() ? "" : ",") + r.text(0);
        t.add({"Resource_list", dash(list)});
        t.print(out);
        Table s({"NODE", "STATE"});
        for (const std::string &node : group_nodelist(db, name)) {
            s.add({node, group_state(db, name, node)});
        }
        s.print(out);
    }
    if (resource_exists(db, name)) {
        std::string group;
        std::string type = resource_type(db, name, &group);
        section("Resource " + name + ":");
        Table t({"PROPERTY", "VALUE"});
        t.add({"Type", type});
        t.add({"Group", group});
        // Walks the type's parameters, not the stored rows, so a declared property appears even if
        // the resource has no value for it.
        for (const Param &p : type_params(db, type)) {
            Query v(db,
                    "SELECT value FROM resource_props WHERE resource = ?1 AND scope = ?2"
                    " AND name = ?3");
            // The scope is part of the lookup, so a row is matched by both scope and name.
            v.bind(1, name).bind(2, int64_t{p.scope}).bind(3, p.pdef.name);
            std::optional<std::string> value = v.step() ? v.maybe_text(0) : std::nullopt;
            t.add({(p.scope == 1 ? "Extension " : "") + p.pdef.name,
                   dash(show_value(p.pdef, value))});
        }
        t.print(out);
        Table s({"NODE", "STATE", "STATUS", "MESSAGE", "SINCE"});
        for (const std::string &node : resource_nodes(db, name, group)) {
            NodeStatus ns = resource_node(db, name, node);
            s.add({node, ns.state, ns.status, dash(ns.message), dash(ns.time)});
        }
        s.print(out);
    }
    return found;
}

}  // namespace

int show(const Args &a, std::ostream &out) {
    std::ostringstream text;
    bool found = transact(Mode::Read, [&](Db &db, Mode) {
        if (a.positional.empty()) {
            show_all(db, text);
            return true;
        }
        return show_one(db, a.positional[0], text);
    });
    // Reached only with a name given, because show_all makes the result true; positional[0]
    // therefore exists.
    if (!found) bad("nothing is named " + in_quotes(a.positional[0]));
    out << text.str();
    return 0;
}

}  // namespace orva::cli
