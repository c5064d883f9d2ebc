/*
 * Appends events to the store's events table, trims it and reads it back through a filter. The row
 * id SQLite gives each insert orders the events, decides when and how far to trim, and is what a
 * follower passes as after_id. The functions open no transaction themselves, so they are run
 * inside transact().
 */
#include "orva_events.h"

#include <chrono>

namespace orva {

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t add_event(Db &db, Event event) {
    if (event.time_ms == 0) event.time_ms = now_ms();
    Query(db,
          "INSERT INTO events(time_ms, kind, grp, resource, node, text, duration_ms, result)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
        .bind(1, event.time_ms)
        .bind(2, event.kind)
        .bind_maybe(3, event.group)
        .bind_maybe(4, event.resource)
        .bind_maybe(5, event.node)
        .bind(6, event.text)
        .bind_maybe_int(7, event.duration_ms)
        .bind_maybe_int(8, event.result)
        .run();
    int64_t id = sqlite3_last_insert_rowid(db.raw());
    // Trimming now and then keeps the cost off most inserts.
    if (id % 1024 == 0) {
        // Insert 102400 deletes ids up to 2400 and leaves 100000; until the next trim up to 1023
        // more pile up. Below 100000 the bound is negative and nothing goes.
        Query(db, "DELETE FROM events WHERE id <= ?1").bind(1, id - kEventsKept).run();
    }
    return id;
}

std::vector<Event> read_events(Db &db, const EventFilter &filter) {
    // The newest `limit` rows that pass, read newest first and turned round.
    Query q(db,
            "SELECT id, time_ms, kind, grp, resource, node, text, duration_ms, result FROM events"
            " WHERE (?1 IS NULL OR resource = ?1) AND time_ms >= ?2 AND id > ?3"
            " ORDER BY id DESC LIMIT ?4");
    // A NULL resource lets every resource pass, and SQLite takes a LIMIT of -1 as no limit.
    q.bind_maybe(1, filter.resource)
        .bind(2, filter.since_ms)
        .bind(3, filter.after_id)
        .bind(4, filter.limit == 0 ? int64_t{-1} : static_cast<int64_t>(filter.limit));
    std::vector<Event> events;
    while (q.step()) {
        Event e;
        e.id = q.integer(0);
        e.time_ms = q.integer(1);
        e.kind = q.text(2);
        e.group = q.maybe_text(3);
        e.resource = q.maybe_text(4);
        e.node = q.maybe_text(5);
        e.text = q.text(6);
        if (!q.is_null(7)) e.duration_ms = q.integer(7);
        if (!q.is_null(8)) e.result = q.integer(8);
        events.push_back(std::move(e));
    }
    return {events.rbegin(), events.rend()};
}

}  // namespace orva
