// What a manager started after a crash finds: method runs of its
// predecessor that still go on, a request it was running, a group it was
// starting or stopping, a service whose process-monitor tag is gone.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orva.h"
#include "orva_events.h"
#include "orvad_manager.h"
#include "orvad_runs.h"

namespace orvad {

namespace {

// A run of an earlier manager is waited for up to its time-out and this
// much more: the timed runner's own two seconds from SIGTERM to SIGKILL,
// and the time to reap.
constexpr int64_t kRunGraceMs = 2500;

}  // namespace

std::optional<Manager::Cut> Manager::await_runs() {
    // A store made before the managers kept their runs gains the table.
    write([&](Db &db) {
        db.exec(orva::schema_table("method_runs").c_str());
        return 0;
    });
    auto runs = read([&](Db &db) { return recorded_runs(db, node_); });
    Cut cut;
    for (const RecordedRun &run : runs) {
        cut.resources.insert(run.resource);
        const std::string what = run.method + " of " + run.resource + " (runner pid " +
                                 std::to_string(run.who.pid) + ")";
        if (still_runs(run.who)) {
            auto event = [&](const std::string &text) {
                write([&](Db &db) {
                    std::string group;
                    Query g(db, "SELECT grp FROM resources WHERE name = ?1");
                    if (g.bind(1, run.resource).step()) group = g.text(0);
                    orva::Event e;
                    e.kind = "state";
                    if (!group.empty()) e.group = group;
                    e.resource = run.resource;
                    e.node = node_;
                    e.text = text;
                    orva::add_event(db, std::move(e));
                    return 0;
                });
                log_ << text << "\n" << std::flush;
            };
            event(what + " from an earlier manager still runs: waiting for it to end");
            int64_t deadline = run.started_ms + run.timeout * 1000 + kRunGraceMs;
            WaitResult waited = wait_for_end(run.who, deadline, stop_);
            if (waited == WaitResult::kStopped) return std::nullopt;
            if (waited == WaitResult::kTimedOut) {
                bool gone = end_run(run.who);
                event(what + " ran past its time-out of " + std::to_string(run.timeout) +
                      " s: " + (gone ? "ended" : "could not be ended"));
                if (!gone) {
                    // Kept for the next manager; nothing of its group is touched.
                    cut.stuck.insert(run.resource);
                    continue;
                }
            } else {
                event(what + " ended");
            }
        }
        write([&](Db &db) {
            forget_run(db, node_, run.who.pid);
            return 0;
        });
    }
    return cut;
}

// What an earlier manager of this node left: method runs that go on, a
// request it was running, a group it was starting or stopping, a
// resource whose method was cut off, a service that is gone.
void Manager::reconcile() {
    std::optional<Cut> cut = await_runs();
    if (!cut) return;
    // A group with a method that could not be ended is left as it is.
    std::set<std::string> held = read([&](Db &db) {
        std::set<std::string> found;
        for (const std::string &name : cut->stuck) {
            Query q(db, "SELECT grp FROM resources WHERE name = ?1");
            if (q.bind(1, name).step()) found.insert(q.text(0));
        }
        return found;
    });
    write([&](Db &db) {
        Query(db,
              "UPDATE requests SET state = 2, result = ?1, message = ?2 WHERE node = ?3 AND"
              " state = 1")
            .bind(1, int64_t{kFailed})
            .bind(2, "interrupted: the manager of " + node_ +
                         " stopped; its successor reconciled the group")
            .bind(3, node_)
            .run();
        return 0;
    });
    auto groups = read([&](Db &db) {
        std::vector<std::pair<std::string, int>> found;
        Query q(db, "SELECT grp, state FROM group_nodes WHERE node = ?1 AND state != ?2");
        q.bind(1, node_).bind(2, int64_t{ORVA_RG_OFFLINE});
        while (q.step()) found.emplace_back(q.text(0), static_cast<int>(q.integer(1)));
        return found;
    });
    for (const auto &entry : groups) {
        // Named copies: lambdas below capture them (clang before 16
        // cannot capture structured bindings).
        const std::string &group = entry.first;
        const int state = entry.second;
        if (held.count(group)) {
            log_ << "group " << group << " is left as it is: a method of it still runs\n";
            continue;
        }
        log_ << "reconciling group " << group << " (" << group_state_word(state) << ")\n"
             << std::flush;
        try {
            if (state == ORVA_RG_PENDING_ONLINE) {
                // Where the start got to is unknown: stop what may run, start again.
                auto resources = read([&](Db &db) { return load_group(db, group); });
                bool clean = true;
                for (auto it = resources.rbegin(); it != resources.rend() && clean; ++it) {
                    if (!it->enabled && rs(*it) == ORVA_RS_OFFLINE) continue;
                    clean = stop_resource(*it).code == kDone;
                }
                if (!clean) {
                    set_rg(group, ORVA_RG_ERROR_STOP_FAILED);
                    continue;
                }
                online(group);
            } else if (state == ORVA_RG_PENDING_OFFLINE) {
                offline(group);
            } else if (state == ORVA_RG_ONLINE) {
                auto resources = read([&](Db &db) { return load_group(db, group); });
                for (const Resource &r : resources) {
                    if (cut->resources.count(r.name)) {
                        // Where its method got to is unknown: stop it, and
                        // start it again when it is enabled.
                        log_ << "a method of " << r.name
                             << " was cut off: " << (r.enabled ? "restarting it" : "stopping it")
                             << "\n";
                        if (r.enabled) {
                            restart(r, nullptr);
                        } else if (stop_resource(r).code != kDone) {
                            set_rg(group, ORVA_RG_ERROR_STOP_FAILED);
                        }
                        continue;
                    }
                    if (rs(r) != ORVA_RS_ONLINE) continue;
                    for (const std::string &tag : remembered_tags(r)) {
                        if (runner_.query_tag(tag) == 0) continue;
                        log_ << "tag " << tag << " is gone: restarting " << r.name << "\n";
                        restart(r, nullptr);
                        break;
                    }
                }
            }
        } catch (const orva::Error &e) {
            log_ << "cannot reconcile group " << group << ": " << e.message << "\n";
        }
    }
    // A method cut off in a group that was offline here: make sure that
    // nothing of it runs.
    std::set<std::string> visited = held;
    for (const auto &entry : groups) visited.insert(entry.first);
    for (const std::string &name : cut->resources) {
        try {
            auto r = read([&](Db &db) -> std::optional<Resource> {
                Query q(db, "SELECT grp FROM resources WHERE name = ?1");
                if (!q.bind(1, name).step() || visited.count(q.text(0))) return std::nullopt;
                return load_resource(db, name);
            });
            if (!r) continue;
            log_ << "a method of " << name << " was cut off in an offline group: stopping it\n";
            stop_resource(*r);
        } catch (const orva::Error &e) {
            log_ << "cannot reconcile resource " << name << ": " << e.message << "\n";
        }
    }
}

}  // namespace orvad
