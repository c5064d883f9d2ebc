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

// One resource as the manager drives it.
struct Resource {
    std::string name, type, group;
    std::map<std::string, std::string> methods;  // START -> program
    std::map<std::string, int> timeouts;         // START -> seconds
    bool enabled = true, monitored = true, network = false;
    std::vector<std::string> uses;  // resources it depends on
};

std::optional<std::string> resource_prop(Db &db, const std::string &resource, int scope,
                                         const char *name) {
    Query q(db,
            "SELECT value FROM resource_props WHERE resource = ?1 AND scope = ?2 AND name = ?3");
    if (!q.bind(1, resource).bind(2, int64_t{scope}).bind(3, name).step()) return std::nullopt;
    return q.maybe_text(0);
}

std::optional<std::string> type_prop(Db &db, const std::string &type, const char *name) {
    Query q(db, "SELECT value FROM type_props WHERE type = ?1 AND name = ?2");
    if (!q.bind(1, type).bind(2, name).step()) return std::nullopt;
    return q.maybe_text(0);
}

const char *const kMethods[] = {"START",  "STOP",          "VALIDATE",
                                "UPDATE", "MONITOR_START", "MONITOR_STOP"};

Resource load_resource(Db &db, const std::string &name) {
    Resource r;
    Query q(db, "SELECT type, grp FROM resources WHERE name = ?1");
    if (!q.bind(1, name).step()) orva::fail(ORVA_ERR_RSRC, "no resource named " + name);
    r.name = name;
    r.type = q.text(0);
    r.group = q.text(1);
    for (const char *m : kMethods) {
        std::string program = orva::method_program(db, r.type, m);
        if (!program.empty()) r.methods[m] = program;
        std::string key = std::string(m) + "_TIMEOUT";
        auto t = resource_prop(db, name, 0, key.c_str());
        if (!t) {
            Query d(db,
                    "SELECT default_value FROM type_params WHERE type = ?1 AND scope = 0"
                    " AND name = ?2");
            if (d.bind(1, r.type).bind(2, key).step()) t = d.maybe_text(0);
        }
        int seconds = t ? std::atoi(t->c_str()) : 0;
        r.timeouts[m] = seconds > 0 ? seconds : 300;
    }
    r.enabled = resource_prop(db, name, 0, "On_off_switch").value_or("1") == "1";
    r.monitored = resource_prop(db, name, 0, "Monitored_switch").value_or("1") == "1";
    r.network = type_prop(db, r.type, "Is_Logical_hostname").value_or("0") == "1" ||
                type_prop(db, r.type, "Is_Shared_address").value_or("0") == "1";
    for (const char *dep : {"Network_resources_used", "Resource_dependencies",
                            "Resource_dependencies_weak", "Resource_dependencies_restart"}) {
        for (const std::string &d : orva::split_array(resource_prop(db, name, 0, dep))) {
            r.uses.push_back(d);
        }
    }
    return r;
}

// The group's resources in start order: each after those it uses (network
// resources before the others when the group has implicit network
// dependencies), otherwise in the order they were created.
std::vector<Resource> load_group(Db &db, const std::string &group) {
    std::vector<Resource> all;
    {
        Query q(db, "SELECT name FROM resources WHERE grp = ?1 ORDER BY rowid");
        q.bind(1, group);
        std::vector<std::string> names;
        while (q.step()) names.push_back(q.text(0));
        for (const std::string &n : names) all.push_back(load_resource(db, n));
    }
    Query imp(db,
              "SELECT value FROM group_props WHERE grp = ?1 AND name ="
              " 'Implicit_network_dependencies'");
    bool implicit = !imp.bind(1, group).step() || imp.maybe_text(0).value_or("1") == "1";
    std::set<std::string> in_group;
    for (const Resource &r : all) in_group.insert(r.name);
    std::vector<Resource> ordered;
    std::set<std::string> placed;
    while (ordered.size() < all.size()) {
        bool progress = false;
        for (const Resource &r : all) {
            if (placed.count(r.name)) continue;
            bool ready = true;
            for (const std::string &d : r.uses) {
                if (in_group.count(d) && !placed.count(d) && d != r.name) ready = false;
            }
            if (implicit && !r.network) {
                for (const Resource &n : all) {
                    if (n.network && !placed.count(n.name)) ready = false;
                }
            }
            if (!ready) continue;
            ordered.push_back(r);
            placed.insert(r.name);
            progress = true;
            break;
        }
        if (!progress) {
            orva::fail(ORVA_ERR_INVAL,
                       "the resources of group " + group + " depend on each other in a cycle");
        }
    }
    return ordered;
}

struct Outcome {
    int code = kDone;
    std::string message;
    static Outcome fail(std::string text) { return {kFailed, std::move(text)}; }
};

const char *rs_word(int state) {
    switch (state) {
        case ORVA_RS_ONLINE:
            return "online";
        case ORVA_RS_OFFLINE:
            return "offline";
        case ORVA_RS_START_FAILED:
            return "start-failed";
        case ORVA_RS_STOP_FAILED:
            return "stop-failed";
        case ORVA_RS_MONITOR_FAILED:
            return "monitor-failed";
    }
    return "unknown";
}

const char *rg_word(int state) {
    switch (state) {
        case ORVA_RG_OFFLINE:
            return "offline";
        case ORVA_RG_ONLINE:
            return "online";
        case ORVA_RG_PENDING_ONLINE:
            return "pending-online";
        case ORVA_RG_PENDING_OFFLINE:
            return "pending-offline";
        case ORVA_RG_ERROR_STOP_FAILED:
            return "error-stop-failed";
    }
    return "unknown";
}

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
                Query(db,
                      "INSERT OR REPLACE INTO method_runs(node, pid, start_ticks, boot_id,"
                      " resource, method, started_ms, timeout) VALUES (?1, ?2, ?3, ?4, ?5, ?6,"
                      " ?7, ?8)")
                    .bind(1, node_)
                    .bind(2, int64_t{pid})
                    .bind(3, static_cast<int64_t>(who->start_ticks))
                    .bind(4, who->boot_id)
                    .bind(5, r.name)
                    .bind(6, method)
                    .bind(7, orva::now_ms())
                    .bind(8, int64_t{timeout})
                    .run();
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
            if (runner > 0) {
                Query(db, "DELETE FROM method_runs WHERE node = ?1 AND pid = ?2")
                    .bind(1, node_)
                    .bind(2, int64_t{runner})
                    .run();
            }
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
        write([&](Db &db) {
            orva::Request next;
            next.node = target;
            next.kind = "online";
            next.group = group;
            next.origin = "manager";
            int64_t id = orva::add_request(db, next);
            Query(db, "UPDATE requests SET next_id = ?1 WHERE id = ?2")
                .bind(1, id)
                .bind(2, req.id)
                .run();
            return 0;
        });
        orva::wake_manager(target);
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
        std::optional<std::string> next = read([&](Db &db) -> std::optional<std::string> {
            std::vector<std::string> nodes = orva::nodelist(db, group);
            size_t from = 0;
            for (size_t i = 0; i < nodes.size(); ++i) {
                if (same(nodes[i], left)) from = i + 1;
            }
            bool after_here = false;
            for (size_t k = 0; k < nodes.size(); ++k) {
                const std::string &n = nodes[(from + k) % nodes.size()];
                if (same(n, left)) continue;
                if (same(n, node_)) {
                    after_here = true;
                    continue;
                }
                if (!after_here) continue;
                if (orva::node_eligible(db, n)) {
                    Query q(db, "SELECT name FROM nodes WHERE name = ?1");
                    q.bind(1, n).step();
                    return q.text(0);
                }
            }
            return std::nullopt;
        });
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
        write([&](Db &db) {
            orva::Request on;
            on.node = *next;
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
        orva::wake_manager(*next);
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
    std::optional<std::set<std::string>> await_runs() {
        write([&](Db &db) {
            db.exec(orva::kMethodRunsTable);
            return 0;
        });
        struct Run {
            ProcessId who;
            std::string resource, method;
            int64_t started_ms = 0, timeout = 0;
        };
        auto runs = read([&](Db &db) {
            std::vector<Run> found;
            Query q(db,
                    "SELECT pid, start_ticks, boot_id, resource, method, started_ms, timeout FROM"
                    " method_runs WHERE node = ?1 ORDER BY started_ms");
            q.bind(1, node_);
            while (q.step()) {
                Run run;
                run.who.pid = static_cast<pid_t>(q.integer(0));
                run.who.start_ticks = static_cast<uint64_t>(q.integer(1));
                run.who.boot_id = q.text(2);
                run.resource = q.text(3);
                run.method = q.text(4);
                run.started_ms = q.integer(5);
                run.timeout = q.integer(6);
                found.push_back(std::move(run));
            }
            return found;
        });
        std::set<std::string> cut;
        for (const Run &run : runs) {
            cut.insert(run.resource);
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
                    if (!gone) continue;  // kept: the next manager looks again
                } else {
                    event(what + " ended");
                }
            }
            write([&](Db &db) {
                Query(db, "DELETE FROM method_runs WHERE node = ?1 AND pid = ?2")
                    .bind(1, node_)
                    .bind(2, int64_t{run.who.pid})
                    .run();
                return 0;
            });
        }
        return cut;
    }

    // What an earlier manager of this node left: method runs that go on, a
    // request it was running, a group it was starting or stopping, a
    // resource whose method was cut off, a service that is gone.
    void reconcile() {
        std::optional<std::set<std::string>> cut = await_runs();
        if (!cut) return;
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
                        if (cut->count(r.name)) {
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
        std::set<std::string> visited;
        for (const auto &entry : groups) visited.insert(entry.first);
        for (const std::string &name : *cut) {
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
