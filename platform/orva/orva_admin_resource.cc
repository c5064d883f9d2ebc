// orva resource create|set|delete.
#include "orva_admin_cli.h"

#include <map>

namespace orva::cli {

// Creates, changes and deletes resources, their properties and their per-node rows. Create and set
// check each -p value against the parameters of the resource type, write the rows, and pass the
// same values to validate as an option list. Since some checks follow the first write, both need
// the caller's transaction to roll back when bad() or validate refuses. Each command ends by
// bumping a generation: the group's for create and delete, the resource's own for set.
void resource_create(Db &db, const Args &a) {
    const std::string &name = a.positional[0];
    require_safe("resource", name);
    if (!a.type) usage("resource create needs -t TYPE");
    if (!a.group) usage("resource create needs -g GROUP");
    if (resource_exists(db, name)) bad("resource " + in_quotes(name) + " exists already");
    if (!type_exists(db, *a.type)) bad("no resource type named " + in_quotes(*a.type));
    if (!group_exists(db, *a.group)) bad("no resource group named " + in_quotes(*a.group));
    // The parameters of the type drive everything below: which keys are accepted, how they are
    // parsed and which rows are written.
    auto params = type_params(db, *a.type);
    std::map<std::string, std::optional<std::string>> values;
    for (const auto &[key, text] : key_values(a.props)) {
        const Param &p = param_for(params, *a.type, key);
        values[p.pdef.name] = parse_value(p.pdef, text, node_check(db));
    }
    // The option list for validate: -c for a creation, then -r for a system property, -x for an
    // extension property and -g for a group property.
    std::vector<std::string> proposed{"-c"};
    int64_t generation = next_generation(db);
    Query(db, "INSERT INTO resources(name, type, grp, generation) VALUES (?1, ?2, ?3, ?4)")
        .bind(1, name)
        .bind(2, *a.type)
        .bind(3, *a.group)
        .bind(4, generation)
        .run();
    // Each parameter of the type gets a row, given or not, so that resource_set can later use a
    // plain UPDATE.
    for (const Param &p : params) {
        auto given = values.find(p.pdef.name);
        std::optional<std::string> value;
        if (given != values.end()) {
            value = given->second;
        } else if (p.pdef.has_default) {
            value = p.pdef.default_value;
        } else {
            // The resource row is already inserted here. Creating a KOVA.apache resource without
            // Port_list ends at this point, and the rollback removes the row again.
            bad("property " + p.pdef.name + " of resource type " + in_quotes(*a.type) +
                " has no default: give it with -p " + p.pdef.name + "=VALUE");
        }
        Query(db,
              "INSERT INTO resource_props(resource, scope, name, kind, value)"
              " VALUES (?1, ?2, ?3, ?4, ?5)")
            .bind(1, name)
            .bind(2, int64_t{p.scope})
            .bind(3, p.pdef.name)
            .bind(4, int64_t{p.pdef.kind})
            .bind_maybe(5, value)
            .run();
        // A value that is null or empty is stored but not proposed.
        if (value && !value->empty()) {
            proposed.push_back(p.scope == 0 ? "-r" : "-x");
            proposed.push_back(p.pdef.name + "=" + show_value(p.pdef, value));
        }
    }
    // A resource that does not exist yet is judged on every value, its
    // group's included.
    Query g(db, "SELECT name, value FROM group_props WHERE grp = ?1");
    g.bind(1, *a.group);
    while (g.step()) {
        const PropDef *pdef = find_spec(group_specs(), g.text(0));
        auto value = g.maybe_text(1);
        // Group properties without a value are left out, as are rows whose name is not in the
        // specs.
        if (pdef == nullptr || !value || value->empty()) continue;
        proposed.push_back("-g");
        proposed.push_back(pdef->name + "=" + show_value(*pdef, value));
    }
    validate(db, name, *a.type, *a.group, proposed);
    bump_group(db, *a.group);
}

void resource_set(Db &db, const Args &a) {
    const std::string &name = a.positional[0];
    std::string group;
    // Looks up the type and, through the pointer, the group, both of which validate needs.
    std::string type = resource_type(db, name, &group);
    std::vector<std::string> proposed{"-u"};
    if (a.props.empty()) usage("resource set needs -p KEY=VALUE");
    auto params = type_params(db, type);
    for (const auto &[key, text] : key_values(a.props)) {
        const Param &p = param_for(params, type, key);
        // Parsing and writing alternate here, so a bad second pair is found after the first is
        // stored. Only the rollback keeps the first from being applied.
        auto value = parse_value(p.pdef, text, node_check(db));
        Query(db,
              "UPDATE resource_props SET value = ?1 WHERE resource = ?2 AND scope = ?3"
              " AND name = ?4")
            .bind_maybe(1, value)
            .bind(2, name)
            .bind(3, int64_t{p.scope})
            .bind(4, p.pdef.name)
            .run();
        // Unlike at creation, a value that became empty is proposed too, so validate learns that
        // it was cleared.
        proposed.push_back(p.scope == 0 ? "-r" : "-x");
        proposed.push_back(p.pdef.name + "=" + show_value(p.pdef, value));
    }
    validate(db, name, type, group, proposed);
    bump(db, "UPDATE resources SET generation = ?1 WHERE name = ?2", name);
}

void resource_delete(Db &db, const Args &a) {
    const std::string &name = a.positional[0];
    std::string group;
    // Called for the group, which is needed after the resource's row is gone, and to refuse an
    // unknown name; the type is not used.
    resource_type(db, name, &group);
    // A resource the manager runs somewhere is stopped first, not forgotten.
    Query held(db, "SELECT node, state FROM resource_nodes WHERE resource = ?1 AND state != ?2");
    // One node in another state than offline is enough to refuse, and the message names the first
    // one found.
    if (held.bind(1, name).bind(2, int64_t{ORVA_RS_OFFLINE}).step()) {
        bad("resource " + in_quotes(name) + " is " + word_of(kResourceStateWords, held.integer(1)) +
            " on " + held.text(0) + ": take it offline (orva resource disable " + name +
            ") or clear it before deleting it");
    }
    for (const char *sql : {"DELETE FROM resource_props WHERE resource = ?1",
                            "DELETE FROM resource_nodes WHERE resource = ?1",
                            "DELETE FROM resources WHERE name = ?1"}) {
        Query(db, sql).bind(1, name).run();
    }
    bump_group(db, group);
}

}  // namespace orva::cli
