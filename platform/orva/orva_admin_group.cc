// orva group create|set|delete.
#include "orva_admin_cli.h"

#include <map>

namespace orva::cli {

namespace {

// Creates, changes and deletes resource groups and their rows in group_props. Create and set both
// pass the -p pairs through group_values, which checks each against group_specs() before
// set_group_prop stores any of them. A set then has the group's resources validate the change
// after the rows are written, so it relies on the caller's transaction to undo them on a refusal.
// Delete turns down a group that still holds resources.
std::map<std::string, std::optional<std::string>> group_values(Db &db, const Args &a) {
    std::map<std::string, std::optional<std::string>> values;
    for (const auto &[key, text] : key_values(a.props)) {
        const PropDef *pdef = find_spec(group_specs(), key);
        if (pdef == nullptr) {
            // Resource_list appears in the output of show but is worked out there, so it gets a
            // message of its own instead of being called unknown.
            if (same(key, "Resource_list")) bad("Resource_list follows from the resources");
            bad("resource groups have no property " + in_quotes(key));
        }
        // The key is the name from the spec, so a property that came twice leaves one entry, with
        // the later value.
        values[pdef->name] = parse_value(*pdef, text, node_check(db));
    }
    return values;
}

void set_group_prop(Db &db, const std::string &group, const PropDef &pdef,
                    const std::optional<std::string> &value) {
    // A property that already has a row keeps its kind, and only the value is replaced.
    Query(db,
          "INSERT INTO group_props(grp, name, kind, value) VALUES (?1, ?2, ?3, ?4)"
          " ON CONFLICT(grp, name) DO UPDATE SET value = excluded.value")
        .bind(1, group)
        .bind(2, pdef.name)
        .bind(3, int64_t{pdef.kind})
        .bind_maybe(4, value)
        .run();
}

}  // namespace

void group_create(Db &db, const Args &a) {
    const std::string &name = a.positional[0];
    require_safe("resource group", name);
    if (group_exists(db, name)) bad("resource group " + in_quotes(name) + " exists already");
    // All values are parsed before the first insert, so a bad one stops the command with nothing
    // written.
    auto values = group_values(db, a);
    int64_t generation = next_generation(db);
    Query(db, "INSERT INTO groups(name, generation) VALUES (?1, ?2)")
        .bind(1, name)
        .bind(2, generation)
        .run();
    for (const PropDef &pdef : group_specs()) {
        auto given = values.find(pdef.name);
        // Presence in the map decides, not the value: a property given without a value is stored
        // as null and does not fall back to its default.
        if (given != values.end()) {
            set_group_prop(db, name, pdef, given->second);
        } else if (pdef.name == "Nodelist") {
            // A group created without a Nodelist runs on the local node alone.
            set_group_prop(db, name, pdef, local_node_of(db));
        } else {
            set_group_prop(db, name, pdef, pdef.default_value);
        }
    }
}

void group_set(Db &db, const Args &a) {
    const std::string &name = a.positional[0];
    if (!group_exists(db, name)) bad("no resource group named " + in_quotes(name));
    if (a.props.empty()) usage("group set needs -p KEY=VALUE");
    // The change is described to validate as an option list: -u for an update, then a -g
    // NAME=VALUE pair for each property.
    std::vector<std::string> proposed{"-u"};
    for (const auto &[key, value] : group_values(db, a)) {
        const PropDef &pdef = *find_spec(group_specs(), key);
        set_group_prop(db, name, pdef, value);
        proposed.push_back("-g");
        proposed.push_back(pdef.name + "=" + show_value(pdef, value));
    }
    // Each resource of the group judges the change as it affects it.
    std::vector<std::pair<std::string, std::string>> held;
    Query r(db, "SELECT name, type FROM resources WHERE grp = ?1 ORDER BY rowid");
    r.bind(1, name);
    while (r.step()) held.emplace_back(r.text(0), r.text(1));
    for (const auto &[resource, type] : held) validate(db, resource, type, name, proposed);
    bump_group(db, name);
}

void group_delete(Db &db, const Args &a) {
    const std::string &name = a.positional[0];
    if (!group_exists(db, name)) bad("no resource group named " + in_quotes(name));
    Query held(db, "SELECT name FROM resources WHERE grp = ?1 ORDER BY rowid");
    held.bind(1, name);
    std::string names;
    while (held.step()) names += (names.empty() ? "" : ", ") + held.text(0);
    if (!names.empty()) bad("resource group " + in_quotes(name) + " holds resources: " + names);
    // Rows that refer to the group go first and the group's own row last.
    for (const char *sql :
         {"DELETE FROM group_props WHERE grp = ?1", "DELETE FROM group_nodes WHERE grp = ?1",
          "DELETE FROM groups WHERE name = ?1"}) {
        Query(db, sql).bind(1, name).run();
    }
}

}  // namespace orva::cli
