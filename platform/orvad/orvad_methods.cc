// The manager's steps on one resource: its states in the store, one method
// run under the timed runner, START and STOP with what follows from their
// failure, and the process-monitor tags it remembers.
#include <syslog.h>

#include <optional>
#include <string>
#include <vector>

#include "orva.h"
#include "orva_events.h"
#include "orvad_manager.h"
#include "orvad_runs.h"

namespace orvad {

void Manager::state_event(Db &db, const std::string &group,
                          const std::optional<std::string> &resource, const std::string &text) {
    orva::Event e;
    e.kind = "state";
    e.group = group;
    e.resource = resource;
    e.node = node_;
    e.text = text;
    orva::add_event(db, std::move(e));
}

void Manager::set_rs(const Resource &r, int state) {
    defer("the state " + resource_state_word(state) + " of " + r.name,
          [this, name = r.name, group = r.group, state](Db &db) {
              if (orva::resource_state_on(db, name, node_) == state) return;
              Query(db,
                    "INSERT INTO resource_nodes(resource, node, state) VALUES (?1, ?2, ?3)"
                    " ON CONFLICT(resource, node) DO UPDATE SET state = excluded.state")
                  .bind(1, name)
                  .bind(2, node_)
                  .bind(3, int64_t{state})
                  .run();
              state_event(db, group, name, name + " " + resource_state_word(state));
          });
    log_ << "resource " << r.name << " " << resource_state_word(state) << "\n" << std::flush;
}

void Manager::set_rg(const std::string &group, int state) {
    write([&](Db &db) {
        if (orva::group_state_on(db, group, node_) == state) return 0;
        Query(db,
              "INSERT INTO group_nodes(grp, node, state) VALUES (?1, ?2, ?3)"
              " ON CONFLICT(grp, node) DO UPDATE SET state = excluded.state")
            .bind(1, group)
            .bind(2, node_)
            .bind(3, int64_t{state})
            .run();
        state_event(db, group, std::nullopt, group + " " + group_state_word(state));
        return 0;
    });
    log_ << "group " << group << " " << group_state_word(state) << "\n" << std::flush;
}

void Manager::group_event(const std::string &group, const std::string &text) {
    write([&](Db &db) {
        state_event(db, group, std::nullopt, text);
        return 0;
    });
    log_ << text << "\n" << std::flush;
}

void Manager::give_up(const std::string &text) {
    syslog(LOG_ERR, "manager for %s: %s", node_.c_str(), text.c_str());
    log_ << text << "\n" << std::flush;
}

int Manager::rs(const Resource &r) {
    return read([&](Db &db) { return orva::resource_state_on(db, r.name, node_); });
}

// Records a run's timed runner as it starts, so that a successor of a
// manager that dies during the run waits for it.  A record that cannot
// be written is logged: the run goes on, only unguarded.
void Manager::record_run(const Resource &r, const char *method, int timeout, pid_t pid) {
    try {
        std::optional<ProcessId> who = identify(pid);
        if (!who) return;  // ended and reaped already: nothing to guard
        write([&](Db &db) {
            orvad::record_run(db, node_, {*who, r.name, method, orva::now_ms(), timeout});
            return 0;
        });
    } catch (const orva::Error &e) {
        log_ << "cannot record the run of " << method << " of " << r.name << ": " << e.message
             << "\n"
             << std::flush;
    }
}

// Runs one method of a resource, if its type has it; false when it
// failed, with the reason.
bool Manager::step(const Resource &r, const char *method, std::string &reason) {
    auto m = r.methods.find(method);
    if (m == r.methods.end()) return true;
    const std::string &program = m->second;
    const int timeout = r.timeouts.at(method);
    pid_t runner = 0;
    MethodResult result =
        runner_.run(program, timeout, {"-R", r.name, "-T", r.type, "-G", r.group}, [&](pid_t pid) {
            runner = pid;
            record_run(r, method, timeout, pid);
        });
    orva::Event e;
    e.kind = "method";
    e.group = r.group;
    e.resource = r.name;
    e.node = node_;
    e.text = std::string(method) + (result.ok() ? "" : ": " + result.reason);
    e.duration_ms = result.duration_ms;
    e.result = result.exit_code;
    // The run has ended: its record and event are written with the next
    // run's record (a successor that still finds the record takes the run
    // for cut off and runs the resource's methods again).  Two writes, so
    // that neither is lost should the other fail.
    const std::string run = std::string(method) + " of " + r.name + " in " + r.group;
    if (runner > 0) {
        defer("the end of the run record of " + run,
              [this, runner](Db &db) { forget_run(db, node_, runner); });
    }
    defer("the event of " + run, [e](Db &db) { orva::add_event(db, orva::Event(e)); });
    log_ << method << " " << r.name << ": " << (result.ok() ? "ok" : result.reason) << " ("
         << result.duration_ms << " ms)\n"
         << std::flush;
    if (!result.ok()) {
        reason =
            std::string(method) + " of " + r.name + " failed on " + node_ + ": " + result.reason;
    }
    return result.ok();
}

// The process-monitor tags the agent's methods give a resource.
std::vector<std::string> Manager::tags_of(const Resource &r) {
    return {r.group + "," + r.name + ",0.svc", r.group + "," + r.name + ",0.mon"};
}

void Manager::remember_tags(const Resource &r) {
    flush();  // the method runs are over: their records go before the queries
    std::vector<std::string> known;
    for (const std::string &tag : tags_of(r)) {
        if (runner_.query_tag(tag) == 0) known.push_back(tag);
    }
    write([&](Db &db) {
        Query(db, "DELETE FROM resource_tags WHERE resource = ?1 AND node = ?2")
            .bind(1, r.name)
            .bind(2, node_)
            .run();
        for (const std::string &tag : known) {
            Query(db, "INSERT INTO resource_tags(resource, node, tag) VALUES (?1, ?2, ?3)")
                .bind(1, r.name)
                .bind(2, node_)
                .bind(3, tag)
                .run();
        }
        return 0;
    });
}

std::vector<std::string> Manager::remembered_tags(const Resource &r) {
    return read([&](Db &db) {
        Query q(db, "SELECT tag FROM resource_tags WHERE resource = ?1 AND node = ?2");
        q.bind(1, r.name).bind(2, node_);
        std::vector<std::string> tags;
        while (q.step()) tags.push_back(q.text(0));
        return tags;
    });
}

// START then MONITOR_START.  A failed START is followed by STOP, so that
// nothing half-started stays.
Outcome Manager::start_resource(const Resource &r) {
    std::string reason;
    if (!step(r, "START", reason)) {
        std::string ignored;
        if (!step(r, "STOP", ignored)) {
            set_rs(r, ORVA_RS_STOP_FAILED);
            return Outcome::fail(reason + "; its STOP failed too");
        }
        set_rs(r, ORVA_RS_START_FAILED);
        return Outcome::fail(reason);
    }
    if (r.monitored && !step(r, "MONITOR_START", reason)) {
        set_rs(r, ORVA_RS_MONITOR_FAILED);
        remember_tags(r);
        return Outcome::fail(reason + " (the service runs unmonitored)");
    }
    set_rs(r, ORVA_RS_ONLINE);
    remember_tags(r);
    return {};
}

// MONITOR_STOP then STOP; a failure leaves the resource stop-failed.
Outcome Manager::stop_resource(const Resource &r) {
    std::string reason;
    if ((r.monitored || rs(r) == ORVA_RS_MONITOR_FAILED) && !step(r, "MONITOR_STOP", reason)) {
        set_rs(r, ORVA_RS_STOP_FAILED);
        return Outcome::fail(reason);
    }
    if (!step(r, "STOP", reason)) {
        set_rs(r, ORVA_RS_STOP_FAILED);
        return Outcome::fail(reason);
    }
    set_rs(r, ORVA_RS_OFFLINE);
    defer("the removal of the tags of " + r.name, [this, name = r.name](Db &db) {
        Query(db, "DELETE FROM resource_tags WHERE resource = ?1 AND node = ?2")
            .bind(1, name)
            .bind(2, node_)
            .run();
    });
    return {};
}

void Manager::set_switch(const Resource &r, const char *name, bool on) {
    write([&](Db &db) {
        Query(db,
              "UPDATE resource_props SET value = ?1 WHERE resource = ?2 AND scope = 0 AND"
              " name = ?3")
            .bind(1, on ? "1" : "0")
            .bind(2, r.name)
            .bind(3, name)
            .run();
        int64_t generation = orva::next_generation(db);
        Query(db, "UPDATE resources SET generation = ?1 WHERE name = ?2")
            .bind(1, generation)
            .bind(2, r.name)
            .run();
        state_event(db, r.group, r.name, r.name + " " + name + " " + (on ? "Enabled" : "Disabled"));
        return 0;
    });
}

}  // namespace orvad
