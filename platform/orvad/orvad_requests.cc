// The manager's queue: the requests of one node, worked in order, and the
// requests on one resource (restart, update, the switches).
#include <poll.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "orva.h"
#include "orvad_manager.h"

namespace orvad {

// Takes this node's pending requests from the store one at a time, lowest id first, and waits on
// the presence socket when there are none. process_one claims a request, execute routes it by kind
// to a group operation or to resource_request, and the resulting Outcome is written back to the
// same row. An orva::Error thrown while a request is executed becomes a failed Outcome, so it does
// not end the loop. reconcile must come before the first request, and this loop tests the stop
// flag only between requests.
int Manager::run() {
    reconcile();
    while (!*stop_) {
        if (!process_one()) wait_for_work();
    }
    try {
        // A store that refuses this last write is only logged: the manager still reports that it
        // stopped and returns kExitOk.
        flush();
    } catch (const orva::Error &e) {
        log_ << "orvad: " << (e.message.empty() ? orva_strerror(e.code) : e.message) << "\n";
    }
    log_ << "manager for " << node_ << " stopped\n" << std::flush;
    return kExitOk;
}

Outcome Manager::restart(const Resource &r, const orva::Request *req) {
    int gstate = read([&](Db &db) { return orva::group_state_on(db, r.group, node_); });
    if (gstate != ORVA_RG_ONLINE) {
        return Outcome::fail("group " + r.group + " is not online on " + node_);
    }
    if (!r.enabled) return Outcome::fail("resource " + r.name + " is disabled");
    Outcome o = stop_resource(r);
    // After a failed stop the start is not tried, since the old instance may still run; the group
    // goes into its error state instead.
    if (o.code != kDone) {
        set_rg(r.group, ORVA_RG_ERROR_STOP_FAILED);
        return o;
    }
    o = start_resource(r);
    if (o.code == kDone) return o;
    // The Outcome only says that the start failed. The state start_resource left on the resource
    // decides what becomes of the group.
    switch (rs(r)) {
        case ORVA_RS_MONITOR_FAILED:
            return o;  // it runs, unmonitored: the group stays, as an online keeps it
        case ORVA_RS_STOP_FAILED:
            set_rg(r.group, ORVA_RG_ERROR_STOP_FAILED);
            return o;
        default:
            return fail_over(r, o, req);
    }
}

// Runs one monitor method and records the resource state that follows from it. A failure of
// MONITOR_STOP also leaves ORVA_RS_MONITOR_FAILED, not just one of MONITOR_START.
Outcome Manager::monitor_step(const Resource &r, const char *method) {
    std::string reason;
    if (!step(r, method, reason)) {
        set_rs(r, ORVA_RS_MONITOR_FAILED);
        return Outcome::fail(reason);
    }
    set_rs(r, ORVA_RS_ONLINE);
    remember_tags(r);
    return {};
}

// Takes the resource by value because enable changes its copy. The group and resource states are
// read once, before any switch is written, and the branches below decide on those values.
Outcome Manager::resource_request(const orva::Request &req, Resource r) {
    const std::string &kind = req.kind;
    int gstate = read([&](Db &db) { return orva::group_state_on(db, r.group, node_); });
    bool here = gstate == ORVA_RG_ONLINE;
    int state = rs(r);
    if (kind == "restart") return restart(r, &req);
    if (kind == "update") {
        // A resource that does not run has nothing to update, which counts as success.
        if (state != ORVA_RS_ONLINE && state != ORVA_RS_MONITOR_FAILED) return {};
        std::string reason;
        if (!step(r, "UPDATE", reason)) return Outcome::fail(reason);
        return {};
    }
    if (kind == "enable") {
        set_switch(r, "On_off_switch", true);
        // r was loaded before the switch was written, so the copy handed to start_resource has to
        // be brought in line by hand.
        r.enabled = true;
        if (!here || state == ORVA_RS_ONLINE) return {};
        Outcome o = start_resource(r);
        if (o.code == kDone) return o;
        switch (rs(r)) {
            case ORVA_RS_MONITOR_FAILED:
                return o;  // it runs, unmonitored, as an online leaves it
            case ORVA_RS_STOP_FAILED:
                set_rg(r.group, ORVA_RG_ERROR_STOP_FAILED);
                return o;
            default:
                // Its START failed and its STOP ran: the group stays online
                // without it, so the resource stays disabled.
                set_switch(r, "On_off_switch", false);
                return Outcome::fail(o.message + "; " + r.name + " stays disabled");
        }
    }
    if (kind == "disable") {
        // Checked again here: a dependent may have come online since
        // the command looked.
        std::string refusal = read([&](Db &db) { return orva::disable_refusal(db, r.name); });
        if (!refusal.empty()) return Outcome::fail(refusal);
        // Every state but offline goes through the stop, so a resource in ORVA_RS_START_FAILED is
        // stopped too. The switch is written only afterwards: a failed stop leaves the resource
        // enabled.
        if (state != ORVA_RS_OFFLINE) {
            Outcome o = stop_resource(r);
            if (o.code != kDone) {
                set_rg(r.group, ORVA_RG_ERROR_STOP_FAILED);
                return o;
            }
        }
        set_switch(r, "On_off_switch", false);
        return {};
    }
    if (kind == "monitor") {
        // Here the switch is written before the method runs, so it stays on even if MONITOR_START
        // fails. Unmonitor works the other way round and keeps the switch on when MONITOR_STOP
        // fails.
        set_switch(r, "Monitored_switch", true);
        if (state == ORVA_RS_ONLINE || state == ORVA_RS_MONITOR_FAILED) {
            return monitor_step(r, "MONITOR_START");
        }
        return {};
    }
    if (kind == "unmonitor") {
        if (state == ORVA_RS_ONLINE || state == ORVA_RS_MONITOR_FAILED) {
            Outcome o = monitor_step(r, "MONITOR_STOP");
            if (o.code != kDone) return o;
        }
        set_switch(r, "Monitored_switch", false);
        return {};
    }
    return Outcome::fail("unknown request " + kind);
}

Outcome Manager::execute(orva::Request &req) {
    try {
        if (req.kind == "online") {
            Outcome o = online(*req.group);
            // A failed online that the manager itself asked for goes on to carry_on together with
            // its failure; for any other origin the failure is the final result.
            if (o.code != kDone && req.origin == "manager") return carry_on(req, std::move(o));
            return o;
        }
        if (req.kind == "offline") {
            // Checked again here: a dependent may have come online since
            // the command looked.
            std::string refusal =
                read([&](Db &db) { return orva::offline_refusal(db, *req.group); });
            if (!refusal.empty()) return Outcome::fail(refusal);
            return offline(*req.group);
        }
        if (req.kind == "switch" || req.kind == "giveover") return move(req);
        Resource r = read([&](Db &db) { return load_resource(db, *req.resource); });
        return resource_request(req, std::move(r));
    } catch (const orva::Error &e) {
        return Outcome::fail(e.message.empty() ? orva_strerror(e.code) : e.message);
    }
}

// Returns whether there was a request, not whether it succeeded, so run waits only when the queue
// is empty. A row's state goes from 0 (pending) to 1 (taken) to 2 (done).
bool Manager::process_one() {
    std::optional<orva::Request> req = write([&](Db &db) -> std::optional<orva::Request> {
        Query q(db, "SELECT id FROM requests WHERE node = ?1 AND state = 0 ORDER BY id LIMIT 1");
        if (!q.bind(1, node_).step()) return std::nullopt;
        int64_t id = q.integer(0);
        Query(db, "UPDATE requests SET state = 1 WHERE id = ?1").bind(1, id).run();
        return orva::find_request(db, id);
    });
    if (!req) return false;
    log_ << "request " << req->id << ": " << req->kind << " "
         << req->group.value_or(req->resource.value_or("")) << " (" << req->origin << ")\n"
         << std::flush;
    Outcome o = execute(*req);
    // A second write, apart from the one that claimed the request, so that no write is held open
    // while execute runs methods.
    write([&](Db &db) {
        Query(db, "UPDATE requests SET state = 2, result = ?1, message = ?2 WHERE id = ?3")
            .bind(1, int64_t{o.code})
            .bind(2, o.message)
            .bind(3, req->id)
            .run();
        return 0;
    });
    log_ << "request " << req->id << " done: " << (o.code == kDone ? "ok" : "failed")
         << (o.message.empty() ? "" : ": " + o.message) << "\n"
         << std::flush;
    return true;
}

void Manager::wait_for_work() {
    struct pollfd p = {presence_.socket(), POLLIN, 0};
    // The one-second limit bounds how long a stop flag or a request without a wake-up goes
    // unnoticed.
    int n = poll(&p, 1, 1000);
    if (n > 0) {
        char buf[64];
        // Empties the socket, so several wake-ups cost one pass over the queue. Their content is
        // dropped because the work itself is in the store.
        while (recv(presence_.socket(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
}

}  // namespace orvad
