// The manager's work: groups online and offline in dependency order, the
// requests of its queue, and reconciliation with what runs when it starts.
#include "orvad.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "orva.h"
#include "orva_db.h"
#include "orva_events.h"
#include "orva_manager.h"
#include "orva_run.h"
#include "orvad_load.h"
#include "orvad_runs.h"

namespace orvad {

using orva::Db;
using orva::MethodResult;
using orva::Mode;
using orva::NodeRunner;
using orva::Query;

namespace {

// A run of an earlier manager is waited for up to its time-out and this
// much more: the timed runner's own two seconds from SIGTERM to SIGKILL,
// and the time to reap.
constexpr int64_t kRunGraceMs = 2500;

bool same(const std::string &a, const std::string &b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

struct Outcome {
    int code = kDone;
    std::string message;
    static Outcome fail(std::string text) { return {kFailed, std::move(text)}; }
};

class Manager {
  public:
    Manager(std::string node, Presence &presence, volatile std::sig_atomic_t *stop,
            std::ostream &log)
        : node_(std::move(node)), runner_(node_), presence_(presence), stop_(stop), log_(log) {}

    int run() {
        reconcile();
        while (!*stop_) {
            if (!process_one()) wait_for_work();
        }
        log_ << "manager for " << node_ << " stopped\n" << std::flush;
        return kExitOk;
    }

  private:
    // ---- the store -------------------------------------------------------

    template <class Body>
    auto write(Body body) {
        return orva::transact(Mode::Write, [&](Db &db, Mode) { return body(db); });
    }
    template <class Body>
    auto read(Body body) {
        return orva::transact(Mode::Read, [&](Db &db, Mode) { return body(db); });
    }

    void state_event(Db &db, const std::string &group, const std::optional<std::string> &resource,
                     const std::string &text) {
        orva::Event e;
        e.kind = "state";
        e.group = group;
        e.resource = resource;
        e.node = node_;
        e.text = text;
        orva::add_event(db, std::move(e));
    }

    void set_rs(const Resource &r, int state) {
        write([&](Db &db) {
            if (orva::resource_state_on(db, r.name, node_) == state) return 0;
            Query(db,
                  "INSERT INTO resource_nodes(resource, node, state) VALUES (?1, ?2, ?3)"
                  " ON CONFLICT(resource, node) DO UPDATE SET state = excluded.state")
                .bind(1, r.name)
                .bind(2, node_)
                .bind(3, int64_t{state})
                .run();
            state_event(db, r.group, r.name, r.name + " " + rs_word(state));
            return 0;
        });
        log_ << "resource " << r.name << " " << rs_word(state) << "\n" << std::flush;
    }

    void set_rg(const std::string &group, int state) {
        write([&](Db &db) {
            if (orva::group_state_on(db, group, node_) == state) return 0;
            Query(db,
                  "INSERT INTO group_nodes(grp, node, state) VALUES (?1, ?2, ?3)"
                  " ON CONFLICT(grp, node) DO UPDATE SET state = excluded.state")
                .bind(1, group)
                .bind(2, node_)
                .bind(3, int64_t{state})
                .run();
            state_event(db, group, std::nullopt, group + " " + rg_word(state));
            return 0;
        });
        log_ << "group " << group << " " << rg_word(state) << "\n" << std::flush;
    }

    int rs(const Resource &r) {
        return read([&](Db &db) { return orva::resource_state_on(db, r.name, node_); });
    }

    // ---- methods ---------------------------------------------------------

    // Records a run's timed runner as it starts, so that a successor of a
    // manager that dies during the run waits for it.  A record that cannot
    // be written is logged: the run goes on, only unguarded.
    void record_run(const Resource &r, const char *method, int timeout, pid_t pid) {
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
    bool step(const Resource &r, const char *method, std::string &reason) {
        auto m = r.methods.find(method);
        if (m == r.methods.end()) return true;
        const std::string &program = m->second;
        const int timeout = r.timeouts.at(method);
        pid_t runner = 0;
        MethodResult result = runner_.run(
            program, timeout, {"-R", r.name, "-T", r.type, "-G", r.group}, [&](pid_t pid) {
                runner = pid;
                record_run(r, method, timeout, pid);
            });
        write([&](Db &db) {
            if (runner > 0) forget_run(db, node_, runner);
            orva::Event e;
            e.kind = "method";
            e.group = r.group;
            e.resource = r.name;
            e.node = node_;
            e.text = std::string(method) + (result.ok() ? "" : ": " + result.reason);
            e.duration_ms = result.duration_ms;
            e.result = result.exit_code;
            orva::add_event(db, std::move(e));
            return 0;
        });
        log_ << method << " " << r.name << ": " << (result.ok() ? "ok" : result.reason) << " ("
             << result.duration_ms << " ms)\n"
             << std::flush;
        if (!result.ok()) {
            reason = std::string(method) + " of " + r.name + " failed on " + node_ + ": " +
                     result.reason;
        }
        return result.ok();
    }

    // The process-monitor tags the agent's methods give a resource.
    std::vector<std::string> tags_of(const Resource &r) {
        return {r.group + "," + r.name + ",0.svc", r.group + "," + r.name + ",0.mon"};
    }

    void remember_tags(const Resource &r) {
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

    std::vector<std::string> remembered_tags(const Resource &r) {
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
    Outcome start_resource(const Resource &r) {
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
    Outcome stop_resource(const Resource &r) {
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
        write([&](Db &db) {
            Query(db, "DELETE FROM resource_tags WHERE resource = ?1 AND node = ?2")
                .bind(1, r.name)
                .bind(2, node_)
                .run();
            return 0;
        });
        return {};
    }

    // ---- groups ----------------------------------------------------------

    // Why the group cannot come online here, or "".
    std::string blocked(const std::string &group) {
        return read([&](Db &db) -> std::string {
            Query q(db, "SELECT node, state FROM group_nodes WHERE grp = ?1 AND state != ?2");
            q.bind(1, group).bind(2, int64_t{ORVA_RG_OFFLINE});
            while (q.step()) {
                std::string node = q.text(0);
                int state = static_cast<int>(q.integer(1));
                if (state == ORVA_RG_ERROR_STOP_FAILED) {
                    return "group " + group + " is in error on " + node +
                           " after a failed stop: clear the resource with orva resource clear";
                }
                if (!same(node, node_)) {
                    return "group " + group + " is " + rg_word(state) + " on " + node;
                }
            }
            Query r(db,
                    "SELECT n.resource, n.node, n.state FROM resource_nodes n JOIN resources r"
                    " ON r.name = n.resource WHERE r.grp = ?1 AND n.state != ?2 AND n.node != ?3");
            r.bind(1, group).bind(2, int64_t{ORVA_RS_OFFLINE}).bind(3, node_);
            if (r.step() && r.integer(2) != ORVA_RS_START_FAILED) {
                return "resource " + r.text(0) + " is " + rs_word(static_cast<int>(r.integer(2))) +
                       " on " + r.text(1);
            }
            return "";
        });
    }

    Outcome online(const std::string &group) {
        std::string why = blocked(group);
        if (!why.empty()) return Outcome::fail(why);
        auto resources = read([&](Db &db) { return load_group(db, group); });
        set_rg(group, ORVA_RG_PENDING_ONLINE);
        std::vector<const Resource *> started;
        Outcome result;
        for (const Resource &r : resources) {
            if (*stop_) break;
            if (!r.enabled) continue;
            int state = rs(r);
            if (state == ORVA_RS_ONLINE || state == ORVA_RS_MONITOR_FAILED) {
                started.push_back(&r);
                continue;
            }
            Outcome o = start_resource(r);
            if (o.code != kDone && rs(r) == ORVA_RS_MONITOR_FAILED) {
                result = o;  // it runs: carry on, and say so at the end
                started.push_back(&r);
                continue;
            }
            if (o.code != kDone) {
                if (rs(r) == ORVA_RS_STOP_FAILED) {
                    set_rg(group, ORVA_RG_ERROR_STOP_FAILED);
                    return o;
                }
                // Take back what was started, so the group is not half online.
                for (auto it = started.rbegin(); it != started.rend(); ++it) {
                    Outcome s = stop_resource(**it);
                    if (s.code != kDone) {
                        set_rg(group, ORVA_RG_ERROR_STOP_FAILED);
                        return Outcome::fail(o.message + "; then " + s.message);
                    }
                }
                set_rg(group, ORVA_RG_OFFLINE);
                return o;
            }
            started.push_back(&r);
        }
        if (*stop_) return Outcome::fail("the manager was stopped while starting " + group);
        set_rg(group, ORVA_RG_ONLINE);
        return result;
    }

    Outcome offline(const std::string &group) {
        int state = read([&](Db &db) { return orva::group_state_on(db, group, node_); });
        if (state == ORVA_RG_ERROR_STOP_FAILED) {
            return Outcome::fail("group " + group + " is in error on " + node_ +
                                 " after a failed stop: clear the resource with orva resource "
                                 "clear first");
        }
        auto resources = read([&](Db &db) { return load_group(db, group); });
        set_rg(group, ORVA_RG_PENDING_OFFLINE);
        for (auto it = resources.rbegin(); it != resources.rend(); ++it) {
            int rstate = rs(*it);
            if (rstate == ORVA_RS_OFFLINE) continue;
            Outcome o = stop_resource(*it);
            if (o.code != kDone) {
                set_rg(group, ORVA_RG_ERROR_STOP_FAILED);
                return Outcome::fail(o.message + "; group " + group +
                                     " stays in error until orva resource clear " + it->name);
            }
        }
        set_rg(group, ORVA_RG_OFFLINE);
        return {};
    }

    // Queues the group's online for the manager of node as the request that
    // follows req (its next_id), and wakes that manager.
    void hand_on(const orva::Request &req, const std::string &group, const std::string &node) {
        write([&](Db &db) {
            orva::Request on;
            on.node = node;
            on.kind = "online";
            on.group = group;
            on.origin = "manager";
            int64_t id = orva::add_request(db, on);
            Query(db, "UPDATE requests SET next_id = ?1 WHERE id = ?2")
                .bind(1, id)
                .bind(2, req.id)
                .run();
            return 0;
        });
        orva::wake_manager(node);
    }

    // Offline here, then online on the target through its manager.
    Outcome move(orva::Request &req) {
        const std::string group = *req.group;
        std::string target = req.target.value_or("");
        if (req.kind == "switch") {
            // The administrator's choice of node: never another one.
            bool ok = read([&](Db &db) { return orva::node_eligible(db, target); });
            if (!ok) {
                return Outcome::fail("node " + target + " cannot take group " + group +
                                     ": it is not a member or no manager runs for it");
            }
        } else {
            bool ok = read([&](Db &db) {
                if (!target.empty() && orva::node_eligible(db, target)) return true;
                auto next = orva::next_eligible(db, group, node_);
                if (next) target = *next;
                return next.has_value();
            });
            if (!ok) return Outcome::fail("no other node of group " + group + " can take it");
        }
        if (same(target, node_)) return online(group);
        int state = read([&](Db &db) { return orva::group_state_on(db, group, node_); });
        if (req.kind == "giveover" && state != ORVA_RG_ONLINE) {
            return Outcome::fail("group " + group + " is not online on " + node_);
        }
        Outcome o = offline(group);
        if (o.code != kDone) return o;
        hand_on(req, group, target);
        return {kDone, "offline on " + node_ + "; online on " + target + " requested"};
    }

    // The requests that led to this one (each names the next in next_id),
    // first the switch or giveover that started the move.
    std::vector<orva::Request> chain_to(const orva::Request &req) {
        return read([&](Db &db) {
            std::vector<orva::Request> chain{req};
            for (;;) {
                Query q(db, "SELECT id FROM requests WHERE next_id = ?1");
                if (!q.bind(1, chain.front().id).step()) break;
                auto before = orva::find_request(db, q.integer(0));
                if (!before || chain.size() > 1024) break;
                chain.insert(chain.begin(), *before);
            }
            return chain;
        });
    }

    // The online of a move failed here.  A switch names its node: the failure
    // is the administrator's answer.  A giveover goes on to the next eligible
    // node of the Nodelist after this one (never the node it left, never a
    // node without a manager), one at a time so that no two nodes hold the
    // group; it stops when a STOP failed, and with no node left the group
    // stays offline with every node's reason in the events.
    Outcome carry_on(orva::Request &req, Outcome failed) {
        const std::string group = *req.group;
        std::vector<orva::Request> chain = chain_to(req);
        const orva::Request &root = chain.front();
        if (root.id == req.id || (root.kind != "switch" && root.kind != "giveover")) {
            return failed;
        }
        const std::string &left = root.node;
        int here = read([&](Db &db) { return orva::group_state_on(db, group, node_); });
        if (root.kind == "switch") {
            std::string text = "switch of " + group + " to " + node_ + " failed: " + failed.message;
            if (here == ORVA_RG_OFFLINE) text += "; " + group + " is offline";
            return Outcome::fail(text);
        }
        auto event = [&](const std::string &text) {
            write([&](Db &db) {
                state_event(db, group, std::nullopt, text);
                return 0;
            });
            log_ << text << "\n" << std::flush;
        };
        if (here != ORVA_RG_OFFLINE) {
            std::string text = "giveover of " + group + " from " + left + " stopped on " + node_ +
                               ": " + failed.message;
            event(text);
            return Outcome::fail(text);
        }
        std::optional<std::string> next =
            read([&](Db &db) { return orva::next_eligible_after(db, group, left, node_); });
        if (!next) {
            std::string reasons;
            for (const orva::Request &r : chain) {
                if (r.id == root.id) continue;
                std::string why = r.id == req.id ? failed.message : r.message;
                reasons += (reasons.empty() ? "" : "; ") + r.node + ": " + why;
            }
            std::string text = "giveover of " + group + " from " + left +
                               " found no node to take it (" + reasons + "); " + group +
                               " stays offline";
            event(text);
            return Outcome::fail(text);
        }
        hand_on(req, group, *next);
        event("giveover of " + group + " from " + left + ": online on " + node_ + " failed (" +
              failed.message + "); trying " + *next);
        return failed;
    }

    // ---- resources -------------------------------------------------------

    Outcome restart(const Resource &r) {
        int gstate = read([&](Db &db) { return orva::group_state_on(db, r.group, node_); });
        if (gstate != ORVA_RG_ONLINE) {
            return Outcome::fail("group " + r.group + " is not online on " + node_);
        }
        if (!r.enabled) return Outcome::fail("resource " + r.name + " is disabled");
        Outcome o = stop_resource(r);
        if (o.code != kDone) {
            set_rg(r.group, ORVA_RG_ERROR_STOP_FAILED);
            return o;
        }
        return start_resource(r);
    }

    void set_switch(const Resource &r, const char *name, bool on) {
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
            state_event(db, r.group, r.name,
                        r.name + " " + name + " " + (on ? "Enabled" : "Disabled"));
            return 0;
        });
    }

    Outcome resource_request(const std::string &kind, Resource r) {
        int gstate = read([&](Db &db) { return orva::group_state_on(db, r.group, node_); });
        bool here = gstate == ORVA_RG_ONLINE;
        int state = rs(r);
        if (kind == "restart") return restart(r);
        if (kind == "update") {
            if (state != ORVA_RS_ONLINE && state != ORVA_RS_MONITOR_FAILED) return {};
            std::string reason;
            if (!step(r, "UPDATE", reason)) return Outcome::fail(reason);
            return {};
        }
        if (kind == "enable") {
            set_switch(r, "On_off_switch", true);
            r.enabled = true;
            if (here && state != ORVA_RS_ONLINE) return start_resource(r);
            return {};
        }
        if (kind == "disable") {
            // Checked again here: a dependent may have come online since
            // the command looked.
            std::string refusal = read([&](Db &db) { return orva::disable_refusal(db, r.name); });
            if (!refusal.empty()) return Outcome::fail(refusal);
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
            set_switch(r, "Monitored_switch", true);
            if (state == ORVA_RS_ONLINE || state == ORVA_RS_MONITOR_FAILED) {
                std::string reason;
                if (!step(r, "MONITOR_START", reason)) {
                    set_rs(r, ORVA_RS_MONITOR_FAILED);
                    return Outcome::fail(reason);
                }
                set_rs(r, ORVA_RS_ONLINE);
                remember_tags(r);
            }
            return {};
        }
        if (kind == "unmonitor") {
            if (state == ORVA_RS_ONLINE || state == ORVA_RS_MONITOR_FAILED) {
                std::string reason;
                if (!step(r, "MONITOR_STOP", reason)) {
                    set_rs(r, ORVA_RS_MONITOR_FAILED);
                    return Outcome::fail(reason);
                }
                set_rs(r, ORVA_RS_ONLINE);
                remember_tags(r);
            }
            set_switch(r, "Monitored_switch", false);
            return {};
        }
        return Outcome::fail("unknown request " + kind);
    }

    // ---- the queue -------------------------------------------------------

    Outcome execute(orva::Request &req) {
        try {
            if (req.kind == "online") {
                Outcome o = online(*req.group);
                if (o.code != kDone && req.origin == "manager") return carry_on(req, std::move(o));
                return o;
            }
            if (req.kind == "offline") return offline(*req.group);
            if (req.kind == "switch" || req.kind == "giveover") return move(req);
            Resource r = read([&](Db &db) { return load_resource(db, *req.resource); });
            return resource_request(req.kind, std::move(r));
        } catch (const orva::Error &e) {
            return Outcome::fail(e.message.empty() ? orva_strerror(e.code) : e.message);
        }
    }

    bool process_one() {
        std::optional<orva::Request> req = write([&](Db &db) -> std::optional<orva::Request> {
            Query q(db,
                    "SELECT id FROM requests WHERE node = ?1 AND state = 0 ORDER BY id LIMIT 1");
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

    void wait_for_work() {
        struct pollfd p = {presence_.socket(), POLLIN, 0};
        int n = poll(&p, 1, 1000);
        if (n > 0) {
            char buf[64];
            while (recv(presence_.socket(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
        }
    }

    // The method runs an earlier manager of this node left.  One that still
    // goes on is waited for (up to its time-out, the runner's own two
    // seconds to kill and a little more), then ended as the runner ends a
    // program on a time-out; nothing is decided for its resource before.
    // Returns the resources whose runs were cut off, or none when the
    // manager is told to stop meanwhile.
    struct Cut {
        std::set<std::string> resources;
        std::set<std::string> stuck;  // a run that could not be ended
    };
    std::optional<Cut> await_runs() {
        write([&](Db &db) {
            db.exec(orva::kMethodRunsTable);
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
    void reconcile() {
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
            log_ << "reconciling group " << group << " (" << rg_word(state) << ")\n" << std::flush;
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
                            log_ << "a method of " << r.name << " was cut off: "
                                 << (r.enabled ? "restarting it" : "stopping it") << "\n";
                            if (r.enabled) {
                                restart(r);
                            } else if (stop_resource(r).code != kDone) {
                                set_rg(group, ORVA_RG_ERROR_STOP_FAILED);
                            }
                            continue;
                        }
                        if (rs(r) != ORVA_RS_ONLINE) continue;
                        for (const std::string &tag : remembered_tags(r)) {
                            if (runner_.query_tag(tag) == 0) continue;
                            log_ << "tag " << tag << " is gone: restarting " << r.name << "\n";
                            restart(r);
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

    std::string node_;
    NodeRunner runner_;
    Presence &presence_;
    volatile std::sig_atomic_t *stop_;
    std::ostream &log_;
};

}  // namespace

Presence::~Presence() {
    release();
}

void Presence::release() {
    if (sock_ >= 0) {
        close(sock_);
        unlink(sock_path_.c_str());
        sock_ = -1;
    }
    if (lock_ >= 0) close(lock_);
    lock_ = -1;
}

int Presence::acquire(const std::string &node, std::string &error) {
    std::string dir, lock_path;
    try {
        dir = orva::manager_dir();
        lock_path = orva::manager_lock_path(node);
        sock_path_ = orva::manager_socket_path(node);
    } catch (const orva::Error &e) {
        error = e.message;
        return kExitSystem;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    lock_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_ < 0) {
        error = "cannot open " + lock_path + ": " + std::strerror(errno);
        return kExitSystem;
    }
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(lock_, F_OFD_SETLK, &lock) != 0) {
        int err = errno;
        pid_t other = orva::manager_pid(node);
        close(lock_);
        lock_ = -1;
        if (err == EAGAIN || err == EACCES) {
            error =
                "a manager runs for node " + node + " already (pid " + std::to_string(other) + ")";
            return kExitRunning;
        }
        error = "cannot lock " + lock_path + ": " + std::strerror(err);
        return kExitSystem;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(lock_, 0) != 0 || pwrite(lock_, pid.data(), pid.size(), 0) < 0) {
        error = "cannot write " + lock_path + ": " + std::strerror(errno);
        return kExitSystem;
    }
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    sock_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock_ < 0) {
        error = std::string("cannot make a socket: ") + std::strerror(errno);
        return kExitSystem;
    }
    if (sock_path_.size() < sizeof addr.sun_path) {
        // Held lock: any socket file there is a dead manager's.
        unlink(sock_path_.c_str());
        std::memcpy(addr.sun_path, sock_path_.c_str(), sock_path_.size() + 1);
        if (bind(sock_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
            error = "cannot bind " + sock_path_ + ": " + std::strerror(errno);
            return kExitSystem;
        }
    }  // else: too long a path for a socket; the queue is read every second
    return kExitOk;
}

bool resolve_node(const std::string &wanted, std::string &node, std::string &error) {
    try {
        std::string name = wanted.empty() ? orva::local_node_name() : wanted;
        bool found = orva::transact(Mode::Read, [&](Db &db, Mode) {
            Query q(db, "SELECT name FROM nodes WHERE name = ?1");
            if (!q.bind(1, name).step()) return false;
            node = q.text(0);
            return true;
        });
        if (!found) error = "the cluster store has no node named " + name + " (orva node add)";
        return found;
    } catch (const orva::Error &e) {
        error = e.message.empty() ? orva_strerror(e.code) : e.message;
        return false;
    }
}

int run_manager(const std::string &node, Presence &presence, volatile std::sig_atomic_t *stop,
                std::ostream &log) {
    try {
        Manager manager(node, presence, stop, log);
        log << "manager for " << node << " running (pid " << getpid() << ")\n" << std::flush;
        return manager.run();
    } catch (const orva::Error &e) {
        log << "orvad: " << (e.message.empty() ? orva_strerror(e.code) : e.message) << "\n";
        return kExitSystem;
    }
}

}  // namespace orvad
