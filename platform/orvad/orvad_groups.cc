// A group's transitions on this node: online in dependency order, offline
// in reverse, and a move to another node (switch, giveover) with the hand-on
// to the next node when the online fails there.
#include <optional>
#include <string>
#include <vector>

#include "orva.h"
#include "orva_events.h"
#include "orvad_manager.h"

namespace orvad {

// Why the group cannot come online here, or "".
std::string Manager::blocked(const std::string &group) {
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
                return "group " + group + " is " + group_state_word(state) + " on " + node;
            }
        }
        Query r(db,
                "SELECT n.resource, n.node, n.state FROM resource_nodes n JOIN resources r"
                " ON r.name = n.resource WHERE r.grp = ?1 AND n.state != ?2 AND n.node != ?3");
        r.bind(1, group).bind(2, int64_t{ORVA_RS_OFFLINE}).bind(3, node_);
        if (r.step() && r.integer(2) != ORVA_RS_START_FAILED) {
            return "resource " + r.text(0) + " is " +
                   resource_state_word(static_cast<int>(r.integer(2))) + " on " + r.text(1);
        }
        return "";
    });
}

Outcome Manager::online(const std::string &group) {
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

Outcome Manager::offline(const std::string &group) {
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
        // A resource whose START failed had its STOP run then.
        if (rstate == ORVA_RS_OFFLINE || rstate == ORVA_RS_START_FAILED) continue;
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
void Manager::hand_on(int64_t after, const std::string &group, const std::string &node) {
    write([&](Db &db) {
        orva::Request on;
        on.node = node;
        on.kind = "online";
        on.group = group;
        on.origin = "manager";
        int64_t id = orva::add_request(db, on);
        Query(db, "UPDATE requests SET next_id = ?1 WHERE id = ?2")
            .bind(1, id)
            .bind(2, after)
            .run();
        return 0;
    });
    orva::wake_manager(node);
}

// Offline here, then online on the target through its manager.
Outcome Manager::move(orva::Request &req) {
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
    // Checked again here, before anything stops: a dependent in another
    // group may have come online since the request was made.
    std::string refusal = read([&](Db &db) {
        return orva::offline_refusal(db, group,
                                     req.kind == "switch" ? "switched to " + target : "given over");
    });
    if (!refusal.empty()) {
        if (req.kind == "giveover") group_event(group, refusal);
        return Outcome::fail(refusal);
    }
    Outcome o = offline(group);
    if (o.code != kDone) return o;
    hand_on(req.id, group, target);
    return {kDone, "offline on " + node_ + "; online on " + target + " requested"};
}

// The requests that led to this one (each names the next in next_id),
// first the switch or giveover that started the move.
std::vector<orva::Request> Manager::chain_to(const orva::Request &req) {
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
// is the administrator's answer.  A giveover, or the failover after a
// restart whose START failed, goes on to the next eligible node of the
// Nodelist after this one (never the node it left, never a node without a
// manager), one at a time so that no two nodes hold the group; it stops
// when a STOP failed, and with no node left the group stays offline with
// every node's reason in the events.
Outcome Manager::carry_on(orva::Request &req, Outcome failed) {
    const std::string group = *req.group;
    std::vector<orva::Request> chain = chain_to(req);
    const orva::Request &root = chain.front();
    if (root.id == req.id ||
        (root.kind != "switch" && root.kind != "giveover" && root.kind != "restart")) {
        return failed;
    }
    const std::string &left = root.node;
    int here = read([&](Db &db) { return orva::group_state_on(db, group, node_); });
    if (root.kind == "switch") {
        std::string text = "switch of " + group + " to " + node_ + " failed: " + failed.message;
        if (here == ORVA_RG_OFFLINE) text += "; " + group + " is offline";
        return Outcome::fail(text);
    }
    const std::string name = root.kind == "restart"
                                 ? "failover of " + group + " from " + left + " (restart of " +
                                       root.resource.value_or("") + " failed)"
                                 : "giveover of " + group + " from " + left;
    auto event = [&](const std::string &text) { group_event(group, text); };
    if (here != ORVA_RG_OFFLINE) {
        std::string text = name + " stopped on " + node_ + ": " + failed.message;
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
        std::string text =
            name + " found no node to take it (" + reasons + "); " + group + " stays offline";
        event(text);
        return Outcome::fail(text);
    }
    hand_on(req.id, group, *next);
    event(name + ": online on " + node_ + " failed (" + failed.message + "); trying " + *next);
    return failed;
}

// A restart's START failed here and its STOP took back what started: the
// group cannot claim online with that resource.  It goes offline here in
// reverse order and online on the next eligible node of its Nodelist, as a
// giveover goes; a failed STOP leaves it in error here, and with no node to
// take it the group stays offline.  req is the restart's request (none when
// the manager restarts a resource on its own as it reconciles).
//
// Running dependents in other groups do not hold this move, as they hold
// an offline, a switch or a giveover: the resource has failed already and
// the group cannot stay online here, and a dependency is met by the
// resource online on any node, so coming online elsewhere is what gives
// the dependents back what they need.  The events name them.
Outcome Manager::fail_over(const Resource &r, const Outcome &failed, const orva::Request *req) {
    const std::string &group = r.group;
    const std::string what =
        "restart of " + r.name + " failed on " + node_ + " (" + failed.message + ")";
    const std::string held = read([&](Db &db) { return orva::group_dependents(db, group); });
    auto without = [&](const char *when) {
        return held.empty() ? std::string() : "; " + (when + held);
    };
    Outcome off = offline(group);
    if (off.code != kDone) {
        std::string text = what + "; then " + off.message;
        group_event(group, text);
        return Outcome::fail(text);
    }
    std::optional<std::string> next =
        read([&](Db &db) { return orva::next_eligible(db, group, node_); });
    if (!next) {
        std::string text = what + "; no other node can take " + group + "; " + group +
                           " stays offline" + without("without it: ");
        group_event(group, text);
        return Outcome::fail(text);
    }
    const std::string result = what + "; " + group + " is offline on " + node_;
    int64_t root = req ? req->id : write([&](Db &db) {
        // The record of the manager's own restart, that the online it hands
        // on follows.
        orva::Request own;
        own.node = node_;
        own.kind = "restart";
        own.group = group;
        own.resource = r.name;
        own.origin = "manager";
        int64_t id = orva::add_request(db, own);
        Query(db, "UPDATE requests SET state = 2, result = ?1, message = ?2 WHERE id = ?3")
            .bind(1, int64_t{kFailed})
            .bind(2, result)
            .bind(3, id)
            .run();
        return id;
    });
    hand_on(root, group, *next);
    group_event(group, what + "; " + group + " is offline there; trying " + *next +
                           without("without it until then: "));
    return Outcome::fail(result);
}

}  // namespace orvad
