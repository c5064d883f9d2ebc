// orva node add|set: nodes and their membership.
#include "orva_admin_cli.h"

namespace orva::cli {

namespace {

// Adds nodes and changes their membership. Both commands write the nodes table and then call
// bump_cluster, so a change of membership counts as a change of the cluster. yes_no reads the
// --member value for both.
bool yes_no(const std::string &text) {
    if (same(text, "yes") || same(text, "true")) return true;
    if (same(text, "no") || same(text, "false")) return false;
    bad("--member takes yes or no, not " + in_quotes(text));
}

}  // namespace

void node_add(Db &db, const Args &a) {
    const std::string &name = a.positional[0];
    require_safe("node", name);
    if (node_exists(db, name)) bad("node " + in_quotes(name) + " exists already");
    int64_t id;
    if (a.id) {
        id = parse_number("the node id", *a.id, 1);
        Query used(db, "SELECT name FROM nodes WHERE id = ?1");
        // An id given by hand must be free; the message names the node that holds it.
        if (used.bind(1, id).step()) {
            bad("node id " + *a.id + " belongs to node " + in_quotes(used.text(0)));
        }
    } else {
        // One above the highest id: 1 in an empty table, 4 after ids 1 and 3, so gaps are not
        // filled.
        Query top(db, "SELECT coalesce(max(id), 0) + 1 FROM nodes");
        top.step();
        id = top.integer(0);
    }
    bool member = a.member ? yes_no(*a.member) : true;
    Query(db, "INSERT INTO nodes(name, id, member) VALUES (?1, ?2, ?3)")
        .bind(1, name)
        .bind(2, id)
        .bind(3, int64_t{member})
        .run();
    bump_cluster(db);
}

void node_set(Db &db, const Args &a) {
    // The update uses the name known_node returns, not the word typed.
    std::string name = known_node(db, a.positional[0]);
    if (!a.member) usage("node set needs --member yes|no");
    Query(db, "UPDATE nodes SET member = ?1 WHERE name = ?2")
        .bind(1, int64_t{yes_no(*a.member)})
        .bind(2, name)
        .run();
    bump_cluster(db);
}

}  // namespace orva::cli
