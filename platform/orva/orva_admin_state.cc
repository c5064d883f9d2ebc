// orva state resource|group|status: per-node states and statuses.
#include "orva_admin_cli.h"

#include <ctime>

namespace orva::cli {

namespace {

// Records the state or status of a group or resource on a node. Three thin commands call state_set
// with the kind of record, and it checks the object, the node and the word before writing.
// state_word turns a word into its number, ignoring case. Rows are upserted, so a first record and
// a later one take the same path.
int state_word(const std::vector<Word> &words, const std::string &text) {
    std::string others;
    for (const Word &w : words) {
        if (same(text, w.word)) return w.value;
        // Words other than online and offline are gathered for the error message, which names
        // those two itself.
        if (!same(w.word, "online") && !same(w.word, "offline")) {
            others += (others.empty() ? "" : ", ") + std::string(w.word);
        }
    }
    bad("a state is online or offline, or one the manager records (" + others + "), not " +
        in_quotes(text));
}

// what is "group", "resource" or "status"; a status also belongs to a resource, so the last two
// share the checks below.
void state_set(Db &db, const Args &a, const std::string &what) {
    const std::string &object = a.positional[0];
    if (what == "group") {
        if (!group_exists(db, object)) bad("no resource group named " + in_quotes(object));
        std::string node = known_node(db, a.positional[1]);
        Query(db,
              "INSERT INTO group_nodes(grp, node, state) VALUES (?1, ?2, ?3)"
              " ON CONFLICT(grp, node) DO UPDATE SET state = excluded.state")
            .bind(1, object)
            .bind(2, node)
            .bind(3, int64_t{state_word(kGroupStateWords, a.positional[2])})
            .run();
        return;
    }
    if (!resource_exists(db, object)) bad("no resource named " + in_quotes(object));
    std::string node = known_node(db, a.positional[1]);
    if (what == "resource") {
        // Only the state is replaced on conflict, so a status and message already recorded for the
        // node stay.
        Query(db,
              "INSERT INTO resource_nodes(resource, node, state) VALUES (?1, ?2, ?3)"
              " ON CONFLICT(resource, node) DO UPDATE SET state = excluded.state")
            .bind(1, object)
            .bind(2, node)
            .bind(3, int64_t{state_word(kResourceStateWords, a.positional[2])})
            .run();
        return;
    }
    // Optional, since 0 could be the number of a real status.
    std::optional<int> status;
    for (const Word &w : kStatusWords) {
        if (same(a.positional[2], w.word)) status = w.value;
    }
    if (!status) {
        bad("a status is online, offline, faulted, degraded or unknown, not " +
            in_quotes(a.positional[2]));
    }
    std::optional<std::string> message;
    // The fourth word is optional, and an empty one is stored as null.
    if (a.positional.size() > 3 && !a.positional[3].empty()) message = a.positional[3];
    // Status, message and time are replaced together, so a new status without a message clears the
    // old one. The state column is left alone.
    Query(db,
          "INSERT INTO resource_nodes(resource, node, status, status_msg, status_time)"
          " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(resource, node) DO UPDATE SET"
          " status = excluded.status, status_msg = excluded.status_msg,"
          " status_time = excluded.status_time")
        .bind(1, object)
        .bind(2, node)
        .bind(3, int64_t{*status})
        .bind_maybe(4, message)
        .bind(5, static_cast<int64_t>(std::time(nullptr)))
        .run();
}

}  // namespace

void state_resource(Db &db, const Args &a) {
    state_set(db, a, "resource");
}
void state_group(Db &db, const Args &a) {
    state_set(db, a, "group");
}
void state_status(Db &db, const Args &a) {
    state_set(db, a, "status");
}

}  // namespace orva::cli
