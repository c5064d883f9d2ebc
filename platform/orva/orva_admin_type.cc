// orva type register|set|delete: resource types from their type files.
#include "orva_admin_cli.h"

#include <fstream>
#include <sstream>

#include "orva_typefile.h"

namespace orva::cli {

namespace {

// Keeps resource types in three tables: types holds a type's name and generation, type_props the
// type's own property values, type_params the properties declared for its resources. Registering
// parses a type file and fills all three; setting rewrites single type_props rows and then bumps
// the generation; deleting first makes sure that no resource uses the type. Bad input ends a
// command through bad or usage.
void insert_param(Db &db, const std::string &type, int scope, const PropDef &pdef, int position) {
    std::optional<std::string> choices;
    if (!pdef.choices.empty()) choices = join_array(pdef.choices);
    Query q(
        db,
        "INSERT INTO type_params(type, scope, name, kind, has_default, default_value,"
        " minimum, maximum, choices, position) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    q.bind(1, type).bind(2, int64_t{scope}).bind(3, pdef.name).bind(4, int64_t{pdef.kind});
    q.bind(5, int64_t{pdef.has_default}).bind_maybe(6, pdef.default_value);
    // A limit that is not declared is left unbound, and SQLite stores an unbound parameter as
    // NULL.
    if (pdef.minimum) q.bind(7, *pdef.minimum);
    if (pdef.maximum) q.bind(8, *pdef.maximum);
    q.bind_maybe(9, choices).bind(10, int64_t{position});
    q.run();
}

// Serves registration and type set alike: a second write of the same type and name replaces the
// value only and leaves the stored kind as it was.
void set_type_prop(Db &db, const std::string &type, const PropDef &pdef,
                   const std::optional<std::string> &value) {
    Query(db,
          "INSERT INTO type_props(type, name, kind, value) VALUES (?1, ?2, ?3, ?4)"
          " ON CONFLICT(type, name) DO UPDATE SET value = excluded.value")
        .bind(1, type)
        .bind(2, pdef.name)
        .bind(3, int64_t{pdef.kind})
        .bind_maybe(4, value)
        .run();
}

}  // namespace

void type_register(Db &db, const Args &a) {
    const std::string &file = a.positional[0];
    std::ifstream in(file);
    if (!in) bad("cannot read the type file " + in_quotes(file));
    std::stringstream text;
    text << in.rdbuf();
    TypeFileOptions options;
    options.where = file;
    options.overrides = key_values(a.props);
    options.on_name = [&db](const std::string &name) {
        if (type_exists(db, name)) {
            bad("resource type " + in_quotes(name) + " is registered already");
        }
    };
    TypeFile type = read_type_file(text.str(), options);

    int64_t generation = next_generation(db);
    Query(db, "INSERT INTO types(name, generation) VALUES (?1, ?2)")
        .bind(1, type.name)
        .bind(2, generation)
        .run();
    for (const auto &[pdef, value] : type.props) set_type_prop(db, type.name, *pdef, value);
    // One counter runs through both lists, so two system and three extension parameters get
    // positions 0 to 4, with the extension ones from 2 on.
    int position = 0;
    for (const PropDef &pdef : type.system) insert_param(db, type.name, 0, pdef, position++);
    for (const PropDef &pdef : type.extension) insert_param(db, type.name, 1, pdef, position++);
}

void type_set(Db &db, const Args &a) {
    const std::string &name = a.positional[0];
    if (!type_exists(db, name)) bad("no resource type named " + in_quotes(name));
    if (a.props.empty()) usage("type set needs -p KEY=VALUE");
    // parse_value wants a node check, but no entry of type_specs has Element::Node, so this one is
    // never asked.
    NodeCheck any = [](const std::string &) { return true; };
    for (const auto &[key, text] : key_values(a.props)) {
        const PropDef *pdef = find_spec(type_specs(), key);
        if (pdef == nullptr) bad("resource types have no property " + in_quotes(key));
        auto value = parse_value(*pdef, text, any);
        // parse_value returns nothing only for empty text of a string property. Then RT_basedir,
        // with neither default nor optional, is refused; RT_version, being optional, loses its
        // row; START, which has a default, keeps a row without a value.
        if (!value && !pdef->has_default && !pdef->optional) bad(pdef->name + " needs a value");
        if (!value && pdef->optional) {
            Query(db, "DELETE FROM type_props WHERE type = ?1 AND name = ?2")
                .bind(1, name)
                .bind(2, pdef->name)
                .run();
        } else {
            set_type_prop(db, name, *pdef, value);
        }
    }
    // One bump covers all the pairs given.
    bump(db, "UPDATE types SET generation = ?1 WHERE name = ?2", name);
}

void type_delete(Db &db, const Args &a) {
    const std::string &name = a.positional[0];
    if (!type_exists(db, name)) bad("no resource type named " + in_quotes(name));
    // One user is enough to refuse; the message names the one with the lowest rowid.
    Query used(db, "SELECT name FROM resources WHERE type = ?1 ORDER BY rowid LIMIT 1");
    if (used.bind(1, name).step()) {
        bad("resource type " + in_quotes(name) + " is in use by resource " +
            in_quotes(used.text(0)));
    }
    // The types row goes last, after the rows that refer to it by name.
    for (const char *sql :
         {"DELETE FROM type_props WHERE type = ?1", "DELETE FROM type_params WHERE type = ?1",
          "DELETE FROM types WHERE name = ?1"}) {
        Query(db, sql).bind(1, name).run();
    }
}

}  // namespace orva::cli
