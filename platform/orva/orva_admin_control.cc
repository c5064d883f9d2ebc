// The commands that ask the resource group managers to act and wait for
// them: orva manager start|stop, orva group online|offline|switch, orva
// resource restart|enable|disable|monitor|unmonitor|clear, and UPDATE after
// orva resource set.  A request is queued in the store for the node's
// manager, which is woken; the command then prints one line per method the
// manager runs for it, until the request is done, reading the store again
// each time it changes (ProgressWatch).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "orva_admin.h"
#include "orva_admin_cli.h"
#include "orva_admin_wait.h"
#include "orva_events.h"
#include "orva_manager.h"
#include "orva_run.h"
#include "platform_root.h"

// POSIX leaves it to the program to declare this variable. run_wait passes it on, so that the
// child gets the environment of this command.
extern char **environ;

namespace orva::cli {

namespace {

std::string no_manager(const std::string &node) {
    return "no resource group manager runs for node " + node + " (orva manager start " + node +
           " starts one)";
}

// An unknown node is bad input here, so what follows can rely on the stored spelling.
std::string canonical_node(Db &db, const std::string &name) {
    return known_node(db, name);
}

void require_group(Db &db, const std::string &group) {
    if (!group_exists(db, group)) bad("no resource group named " + in_quotes(group));
}

// The nodes where the group is anything but offline.
std::vector<std::pair<std::string, int>> group_nodes_not_offline(Db &db, const std::string &group) {
    std::vector<std::pair<std::string, int>> nodes;
    // Pending and error states count too, not just online. The order by node gives group_switch
    // and group_online the same first node for the same rows.
    Query q(db, "SELECT node, state FROM group_nodes WHERE grp = ?1 AND state != ?2 ORDER BY node");
    q.bind(1, group).bind(2, int64_t{ORVA_RG_OFFLINE});
    while (q.step()) nodes.emplace_back(q.text(0), static_cast<int>(q.integer(1)));
    return nodes;
}

void require_member(Db &db, const std::string &node) {
    Query m(db, "SELECT member FROM nodes WHERE name = ?1");
    // A node without a row passes, so callers must have put the name through canonical_node first.
    if (m.bind(1, node).step() && m.integer(0) == 0) {
        bad("node " + node + " is not a cluster member");
    }
}

bool in_nodelist(Db &db, const std::string &group, const std::string &node) {
    for (const std::string &n : nodelist(db, group)) {
        // The Nodelist may spell a node in another case than the nodes table does.
        if (same(n, node)) return true;
    }
    return false;
}

std::string ms_text(int64_t ms) {
    return std::to_string(ms) + " ms";
}

// A queued request and what the command waits for.
struct Queued {
    int64_t request = 0;
    // The highest event id already dealt with: follow reads the events above it and moves it on as
    // it prints.
    int64_t events_after = 0;
    std::string node;
    std::string group;
};

// Reads the last event id and adds the request in one write transaction, so events the manager
// writes for this request get ids above the mark and none is skipped.
Queued queue(const Request &r) {
    Queued q;
    q.node = r.node;
    q.group = r.group.value_or("");
    transact(Mode::Write, [&](Db &db, Mode) {
        // max(id) is null while there are no events; coalesce turns that into 0, so the first
        // event counts as new.
        Query last(db, "SELECT coalesce(max(id), 0) FROM events");
        last.step();
        q.events_after = last.integer(0);
        // follow picks events by group, so a request that names just a resource needs the group of
        // that resource.
        if (q.group.empty() && r.resource) {
            Query g(db, "SELECT grp FROM resources WHERE name = ?1");
            if (g.bind(1, *r.resource).step()) q.group = g.text(0);
        }
        q.request = add_request(db, r);
        return 0;
    });
    // Woken after the transaction, so that the manager finds the request when it looks.
    wake_manager(r.node);
    return q;
}

// Follows the request (and the requests that carry it on) to its end,
// printing each method run of the group as the managers report it.
int follow(Queued q, const Args &a, std::ostream &out) {
    // With --no-wait a queued request is already success; what becomes of it is not reported here.
    if (a.no_wait) {
        out << "request " << q.request << " queued for the manager of " << q.node << "\n";
        return kExitOk;
    }
    // Watching before the first look: no change after it is missed.
    ProgressWatch watch;
    for (;;) {
        struct Seen {
            std::vector<Event> methods;
            std::optional<Request> request;
        };
        // Events and request are read in one transaction. If the request were read later on its
        // own, it could show as done while its last methods were not among the events, and these
        // would not be printed.
        Seen seen = transact(Mode::Read, [&](Db &db, Mode) {
            Seen s;
            // The choice is by group, not by request, so methods run in the group for another
            // reason during the wait are printed too.
            Query e(db,
                    "SELECT id, resource, node, text, duration_ms, result FROM events"
                    " WHERE id > ?1 AND kind = 'method' AND grp = ?2 ORDER BY id");
            e.bind(1, q.events_after).bind(2, q.group);
            while (e.step()) {
                Event ev;
                ev.id = e.integer(0);
                ev.resource = e.maybe_text(1);
                ev.node = e.maybe_text(2);
                ev.text = e.text(3);
                if (!e.is_null(4)) ev.duration_ms = e.integer(4);
                if (!e.is_null(5)) ev.result = e.integer(5);
                s.methods.push_back(std::move(ev));
            }
            s.request = find_request(db, q.request);
            return s;
        });
        for (const Event &ev : seen.methods) {
            // Moving the mark with each event keeps the next pass from printing it again.
            q.events_after = ev.id;
            std::string method = ev.text, reason;
            // The event text is the method name, with ": " and a reason after it if there is one:
            // "X: no reply" gives the method X and the reason "no reply". The first ": " splits,
            // so the reason may contain more of them.
            size_t colon = method.find(": ");
            if (colon != std::string::npos) {
                reason = method.substr(colon + 2);
                method = method.substr(0, colon);
            }
            out << "  " << method << " " << ev.resource.value_or("-") << " on "
                << ev.node.value_or("-") << ": " << ms_text(ev.duration_ms.value_or(0)) << ", ";
            // A missing result is taken as -1 and so counts as a failure.
            if (ev.result.value_or(-1) == 0) {
                out << "ok\n";
            } else {
                out << "failed (" << ev.result.value_or(-1) << "): " << reason << "\n";
            }
            // The next line may be a long method away, so this one must not stay in a buffer.
            out.flush();
        }
        if (!seen.request) refuse(kExitFailed, "request " + std::to_string(q.request) + " is gone");
        const Request &r = *seen.request;
        if (r.state == kDone) {
            // A request that is done but has no result counts as failed, with code 4.
            int64_t code = r.result.value_or(kExitFailed);
            if (r.next_id) {
                // Carried on by another manager (a giveover that goes on to
                // the next node after a failed online).
                auto next = transact(Mode::Read,
                                     [&](Db &db, Mode) { return find_request(db, *r.next_id); });
                // If the next request cannot be found, this one's own result decides below.
                if (next) {
                    if (code != 0) {
                        out << "  " << r.message << "; going on to " << next->node << "\n"
                            << std::flush;
                    }
                    // events_after and group stay as they are, so the output goes on where it
                    // stopped. The continue skips the wait, because the next request may be done
                    // already.
                    q.request = next->id;
                    q.node = next->node;
                    continue;
                }
            }
            // Failure leaves by exception, so a return from follow means kExitOk.
            if (code != 0) refuse(static_cast<int>(code), r.message);
            if (!r.message.empty()) out << r.message << "\n";
            return kExitOk;
        }
        // Looked at on each pass, so that the wait ends when the manager is gone instead of
        // hanging on a request nobody works on.
        if (manager_pid(r.node) == 0) {
            refuse(kExitNoManager, "the manager of " + r.node +
                                       " stopped before it finished; a manager started again "
                                       "for the node reconciles the group");
        }
        watch.wait();
    }
}

// Sets what requests of this command have in common; the caller adds group, resource or target.
Request make(const std::string &node, const char *kind) {
    Request r;
    r.node = node;
    r.kind = kind;
    r.origin = "admin";
    return r;
}

// The node where the resource's group is online or on its way, if any.
std::optional<std::string> active_node(Db &db, const std::string &group) {
    for (const auto &[node, state] : group_nodes_not_offline(db, group)) {
        // A node in error-stop-failed is passed over: with n1 in that state and n2 online the
        // answer is n2, and with n1 alone there is none.
        if (state != ORVA_RG_ERROR_STOP_FAILED) return node;
    }
    return std::nullopt;
}

// Shared by restart and the four switch commands. If the group is active on a node, a request goes
// to the manager there and nothing is stored here. If not, the switch is written straight to the
// store. A null prop means there is no switch to store, as for restart, and then the value of on
// has no effect.
int switch_request(const Args &a, std::ostream &out, const char *kind, const char *prop, bool on) {
    const std::string &name = a.positional[0];
    struct Plan {
        std::string group;
        std::optional<std::string> node;
    };
    // A write transaction even when nothing gets written: the look for an active node and the
    // change that depends on it must not be parted by another writer.
    Plan plan = transact(Mode::Write, [&](Db &db, Mode) {
        Plan p;
        resource_type(db, name, &p.group);
        // Asked before the active node is looked up, so the refusal also holds when just the
        // stored switch would change.
        if (std::string(kind) == "disable") {
            std::string refusal = disable_refusal(db, name);
            if (!refusal.empty()) refuse(kExitFailed, refusal);
        }
        p.node = active_node(db, p.group);
        if (!p.node && prop != nullptr) {
            // The group runs nowhere: only the switch changes.
            Query(db,
                  "UPDATE resource_props SET value = ?1 WHERE resource = ?2 AND scope = 0 AND"
                  " name = ?3")
                .bind(1, on ? "1" : "0")
                .bind(2, name)
                .bind(3, prop)
                .run();
            bump(db, "UPDATE resources SET generation = ?1 WHERE name = ?2", name);
        }
        return p;
    });
    if (!plan.node) {
        // Restart has nothing to do without a running group, so it fails, while a switch command
        // has already done its work in the transaction.
        if (prop == nullptr) {
            refuse(kExitFailed,
                   "group " + plan.group + " of resource " + name + " is not online on any node");
        }
        out << "resource " << name << ": " << prop << " " << (on ? "Enabled" : "Disabled")
            << " (group " << plan.group << " is offline: no method to run)\n";
        return kExitOk;
    }
    // Tested before queuing, so a command refused here leaves no request behind.
    if (manager_pid(*plan.node) == 0) refuse(kExitNoManager, no_manager(*plan.node));
    Request r = make(*plan.node, kind);
    r.resource = name;
    return follow(queue(r), a, out);
}

// Runs a program and waits; its output goes where ours goes.
int run_wait(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    // The pointers lead into the strings of argv, which outlive the call. posix_spawn wants char
    // *, hence the cast, and a null pointer to end the list. It does not search PATH, so argv[0]
    // must be a path.
    for (const std::string &s : argv) args.push_back(const_cast<char *>(s.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    // A program that could not be spawned gives a negative error number, apart from exit codes,
    // which are 0 to 255: ENOENT, 2 on Linux, comes back as -2.
    if (rc != 0) return -rc;
    int status = 0;
    // A signal handled here can break off waitpid while the child still runs, so it is called
    // again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is told as shells do it: SIGTERM, 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string node_or_local(const Args &a, size_t index) {
    return transact(Mode::Read, [&](Db &db, Mode) {
        // The local node must be known to the store as well: its host name is looked up like a
        // typed name and is bad input if absent.
        return a.positional.size() > index ? canonical_node(db, a.positional[index])
                                           : canonical_node(db, local_node_name());
    });
}

}  // namespace

int manager_start(const Args &a, std::ostream &out) {
    std::string node = node_or_local(a, 0);
    // Starting a manager that runs already is a success, so the command can be repeated.
    if (pid_t pid = manager_pid(node); pid != 0) {
        out << "the manager of " << node << " runs already (pid " << pid << ")\n";
        return kExitOk;
    }
    std::string root, error;
    if (!platform::root(root, error)) fail(ORVA_ERR_STORE, error);
    std::string program = root + "/usr/cluster/bin/orvad";
    // Checked ahead of the spawn so that a missing program gets a message with its path rather
    // than a bare number.
    if (access(program.c_str(), X_OK) != 0) {
        fail(ORVA_ERR_STORE, "no manager program " + program);
    }
    // The child writes to the same output. Text still in our buffer would otherwise come out after
    // the child's.
    out.flush();
    int rc = run_wait({program, "-n", node});
    if (rc != 0)
        refuse(kExitFailed,
               "the manager of " + node + " did not start (orvad exit " + std::to_string(rc) + ")");
    // The pid is asked for anew, because the process that run_wait waited for has ended by now.
    out << "the manager of " << node << " runs (pid " << manager_pid(node) << ")\n";
    return kExitOk;
}

int manager_stop(const Args &a, std::ostream &out) {
    std::string node = node_or_local(a, 0);
    pid_t pid = manager_pid(node);
    if (pid == 0) {
        out << "no manager runs for node " << node << "\n";
        return kExitOk;
    }
    // ESRCH means the manager ended between the two calls, which is what was wanted; the loop
    // below then finds it gone.
    if (kill(pid, SIGTERM) != 0 && errno != ESRCH) {
        refuse(kExitFailed, "cannot stop the manager of " + node + " (pid " + std::to_string(pid) +
                                "): " + std::strerror(errno));
    }
    // It finishes the method it runs first: give it that method's time.
    // It closes its lock as it ends, which wakes the watch.
    ProgressWatch watch;
    // The notice is held back for half a second, so a manager that stops at once gives no needless
    // line.
    const auto said = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    bool told = false;
    // The loop has no time limit of its own: it goes on for as long as a manager is found for the
    // node.
    while (manager_pid(node) != 0) {
        if (!told && std::chrono::steady_clock::now() >= said) {
            out << "waiting for the manager of " << node << " to finish its method\n" << std::flush;
            told = true;
        }
        // Until the notice is out, the wait is kept to 500 ms so that it comes about on time even
        // if nothing changes. After that the longer rhythm of the watch will do.
        watch.wait(told ? ProgressWatch::kFallbackMs : 500);
    }
    out << "the manager of " << node << " stopped\n";
    return kExitOk;
}

// Picks one node and asks its manager. A node that is named must be in the Nodelist and a member.
// Without one the order is: where the group is not offline, the first eligible node of the
// Nodelist, the first node of the Nodelist. For a group that is offline, with the Nodelist n1 n2
// n3 and n1 not eligible, that is n2.
int group_online(const Args &a, std::ostream &out) {
    const std::string &group = a.positional[0];
    std::string node = transact(Mode::Read, [&](Db &db, Mode) {
        require_group(db, group);
        if (a.positional.size() > 1) {
            std::string n = canonical_node(db, a.positional[1]);
            if (!in_nodelist(db, group, n)) {
                bad("node " + n + " is not in the Nodelist of group " + group);
            }
            require_member(db, n);
            return n;
        }
        for (const auto &[n, state] : group_nodes_not_offline(db, group)) {
            (void)state;
            return n;  // where it is (the manager there says whether it can)
        }
        std::string first;
        for (const std::string &n : nodelist(db, group)) {
            if (node_eligible(db, n)) return canonical_node(db, n);
            // Kept in case no node is eligible. The request then still goes to the first node
            // listed.
            if (first.empty()) first = n;
        }
        // first is still empty here when the Nodelist has no nodes, so there is nowhere to send
        // the request.
        if (first.empty()) bad("group " + group + " has an empty Nodelist");
        return canonical_node(db, first);
    });
    if (manager_pid(node) == 0) refuse(kExitNoManager, no_manager(node));
    Request r = make(node, "online");
    r.group = group;
    return follow(queue(r), a, out);
}

int group_offline(const Args &a, std::ostream &out) {
    const std::string &group = a.positional[0];
    auto nodes = transact(Mode::Read, [&](Db &db, Mode) {
        require_group(db, group);
        auto found = group_nodes_not_offline(db, group);
        // A group that is offline everywhere takes nothing away from others, so the refusal is not
        // asked for and the command succeeds.
        if (!found.empty()) {
            std::string refusal = offline_refusal(db, group);
            if (!refusal.empty()) refuse(kExitFailed, refusal);
        }
        return found;
    });
    if (nodes.empty()) {
        out << "group " << group << " is offline\n";
        return kExitOk;
    }
    // The managers are checked in a loop of their own, before anything is queued. With both steps
    // in one loop, a missing manager on the second node would be noticed after the first had been
    // taken offline.
    for (const auto &[node, state] : nodes) {
        (void)state;
        if (manager_pid(node) == 0) refuse(kExitNoManager, no_manager(node));
    }
    int rc = kExitOk;
    // Nodes are taken one after the other. A failure throws out of follow, so the nodes after it
    // get no request.
    for (const auto &[node, state] : nodes) {
        (void)state;
        Request r = make(node, "offline");
        r.group = group;
        rc = follow(queue(r), a, out);
    }
    return rc;
}

// Becomes one of two requests. With the group on n1 and the target n2, the manager of n1 gets
// "switch" with n2 as its target. If the group is offline everywhere, or the first node found is
// the target, the manager of the target gets a plain "online".
int group_switch(const Args &a, std::ostream &out) {
    const std::string &group = a.positional[0];
    struct Plan {
        std::string target;
        std::optional<std::string> from;
    };
    Plan plan = transact(Mode::Read, [&](Db &db, Mode) {
        require_group(db, group);
        Plan p;
        p.target = canonical_node(db, a.positional[1]);
        if (!in_nodelist(db, group, p.target)) {
            bad("node " + p.target + " is not in the Nodelist of group " + group);
        }
        require_member(db, p.target);
        auto nodes = group_nodes_not_offline(db, group);
        // If the group is not offline on several nodes, the first by name is taken as the one to
        // leave.
        if (!nodes.empty()) p.from = nodes.front().first;
        if (p.from && !same(*p.from, p.target)) {
            // The group leaves where it runs: nothing of another group that
            // runs may lose what it depends on.
            std::string refusal = offline_refusal(db, group, "switched to " + p.target);
            if (!refusal.empty()) refuse(kExitFailed, refusal);
        }
        return p;
    });
    // The manager of the target must run even when the request goes to the node the group leaves,
    // since the group is to come up there. It is tested before anything is stopped.
    if (manager_pid(plan.target) == 0) refuse(kExitNoManager, no_manager(plan.target));
    if (!plan.from || same(*plan.from, plan.target)) {
        Request r = make(plan.target, "online");
        r.group = group;
        return follow(queue(r), a, out);
    }
    if (manager_pid(*plan.from) == 0) refuse(kExitNoManager, no_manager(*plan.from));
    Request r = make(*plan.from, "switch");
    r.group = group;
    r.target = plan.target;
    return follow(queue(r), a, out);
}

int resource_restart(const Args &a, std::ostream &out) {
    // No property stands behind a restart, hence the null, and the last argument plays no part.
    return switch_request(a, out, "restart", nullptr, true);
}
int resource_enable(const Args &a, std::ostream &out) {
    return switch_request(a, out, "enable", "On_off_switch", true);
}
int resource_disable(const Args &a, std::ostream &out) {
    // The one kind for which switch_request asks disable_refusal, as switching a resource off can
    // be forbidden by the state of others.
    return switch_request(a, out, "disable", "On_off_switch", false);
}
int resource_monitor(const Args &a, std::ostream &out) {
    return switch_request(a, out, "monitor", "Monitored_switch", true);
}
int resource_unmonitor(const Args &a, std::ostream &out) {
    return switch_request(a, out, "unmonitor", "Monitored_switch", false);
}

// The administrator says a failed resource is stopped: its failed states
// go, and a group in error on that node no longer is.
int resource_clear(const Args &a, std::ostream &out) {
    const std::string &name = a.positional[0];
    // Lines are collected here and printed after the transaction, so that output does not tell of
    // changes that were not stored.
    std::ostringstream text;
    transact(Mode::Write, [&](Db &db, Mode) {
        std::string group;
        resource_type(db, name, &group);
        // The rows are gathered before the updates, because the loop changes the very column the
        // query selects by. monitor-failed is not looked for: such a resource counts as running
        // further down.
        std::vector<std::pair<std::string, int>> failed;
        Query q(db,
                "SELECT node, state FROM resource_nodes WHERE resource = ?1 AND state IN (?2, ?3)"
                " ORDER BY node");
        q.bind(1, name)
            .bind(2, int64_t{ORVA_RS_START_FAILED})
            .bind(3, int64_t{ORVA_RS_STOP_FAILED});
        while (q.step()) failed.emplace_back(q.text(0), static_cast<int>(q.integer(1)));
        if (failed.empty()) {
            text << "resource " << name << " has no failed state to clear\n";
            return 0;
        }
        for (const auto &[node, state] : failed) {
            Query(db, "UPDATE resource_nodes SET state = ?1 WHERE resource = ?2 AND node = ?3")
                .bind(1, int64_t{ORVA_RS_OFFLINE})
                .bind(2, name)
                .bind(3, node)
                .run();
            text << "resource " << name << " on " << node << ": "
                 << word_of(kResourceStateWords, state) << " cleared, now offline\n";
            Event e;
            e.kind = "state";
            e.group = group;
            e.resource = name;
            e.node = node;
            e.text = name + " " + word_of(kResourceStateWords, state) + " cleared";
            add_event(db, e);
            // The group's state is worked out anew just where it is in error. Clearing a
            // start-failed resource in a group with another state leaves the group as it is.
            if (group_state_on(db, group, node) != ORVA_RG_ERROR_STOP_FAILED) continue;
            // The cleared resource is offline by now and so is not among these rows; what is left
            // is the other resources of the group on this node.
            Query left(db,
                       "SELECT n.state FROM resource_nodes n JOIN resources r ON r.name ="
                       " n.resource WHERE r.grp = ?1 AND n.node = ?2 AND n.state != ?3");
            left.bind(1, group).bind(2, node).bind(3, int64_t{ORVA_RS_OFFLINE});
            bool stop_failed = false, running = false;
            while (left.step()) {
                int s = static_cast<int>(left.integer(0));
                if (s == ORVA_RS_STOP_FAILED) stop_failed = true;
                // monitor-failed counts as running, since the resource was not stopped.
                // start-failed counts neither as running nor as a reason to keep the error.
                if (s == ORVA_RS_ONLINE || s == ORVA_RS_MONITOR_FAILED) running = true;
            }
            // The group stays in error until its last stop-failed resource on the node is cleared.
            // With r1 and r2 both stop-failed, clearing r1 changes nothing for the group; clearing
            // r2 then makes it offline, or online if an r3 still runs.
            if (stop_failed) continue;
            int next = running ? ORVA_RG_ONLINE : ORVA_RG_OFFLINE;
            Query(db, "UPDATE group_nodes SET state = ?1 WHERE grp = ?2 AND node = ?3")
                .bind(1, int64_t{next})
                .bind(2, group)
                .bind(3, node)
                .run();
            text << "group " << group << " on " << node << ": " << word_of(kGroupStateWords, next)
                 << (running ? " (resources still run there: orva group offline stops them)" : "")
                 << "\n";
        }
        return 0;
    });
    out << text.str();
    return kExitOk;
}

namespace {

// UPDATE of the resource on every node where it is online.
int update_resource(const std::string &name, const Args &a, std::ostream &out) {
    auto nodes = transact(Mode::Read, [&](Db &db, Mode) {
        std::vector<std::string> found;
        // A resource whose monitor failed still runs, so it gets its UPDATE as well.
        Query q(db, "SELECT node FROM resource_nodes WHERE resource = ?1 AND state IN (?2, ?3)");
        q.bind(1, name).bind(2, int64_t{ORVA_RS_ONLINE}).bind(3, int64_t{ORVA_RS_MONITOR_FAILED});
        while (q.step()) found.push_back(q.text(0));
        return found;
    });
    int rc = kExitOk;
    for (const std::string &node : nodes) {
        // The new values are already committed when this runs, so a missing manager gives a note
        // and not an error, and the other nodes still get their turn.
        if (manager_pid(node) == 0) {
            out << "resource " << name << " is online on " << node
                << ", where no manager runs: its UPDATE did not run\n";
            continue;
        }
        Request r = make(node, "update");
        r.resource = name;
        // A failed UPDATE throws out of follow, which ends the round over the nodes and, under
        // group_updated, over the resources too.
        rc = follow(queue(r), a, out);
    }
    return rc;
}

}  // namespace

int resource_updated(const Args &a, std::ostream &out) {
    return update_resource(a.positional[0], a, out);
}

int group_updated(const Args &a, std::ostream &out) {
    auto names = transact(Mode::Read, [&](Db &db, Mode) {
        std::vector<std::string> found;
        // The names are read first and the read transaction ends before any request is queued, so
        // it is not held open during the waits.
        Query q(db, "SELECT name FROM resources WHERE grp = ?1 ORDER BY rowid");
        q.bind(1, a.positional[0]);
        while (q.step()) found.push_back(q.text(0));
        return found;
    });
    int rc = kExitOk;
    for (const std::string &name : names) rc = update_resource(name, a, out);
    return rc;
}

// Runs inside the caller's transaction and changes nothing itself. It returns without a word when
// it cannot validate here: no local manager, no VALIDATE method, or a program that cannot be
// executed. A return therefore means "not refused", not "checked".
void validate(Db &db, const std::string &resource, const std::string &type,
              const std::string &group, const std::vector<std::string> &options) {
    // Validation is the manager's: without one for this node the store
    // takes the change as it is.
    std::string node = local_node_of(db);
    if (manager_pid(node) == 0) return;
    std::string program = method_program(db, type, "VALIDATE");
    if (program.empty()) return;
    // A type registered on a machine that does not have its programs
    // installed is validated where they are.
    if (access(program.c_str(), X_OK) != 0) return;
    int timeout = 300;
    // Read through the caller's Db, so a timeout set earlier in the same transaction already
    // counts.
    Query t(db,
            "SELECT value FROM resource_props WHERE resource = ?1 AND scope = 0 AND name = "
            "'VALIDATE_TIMEOUT'");
    if (t.bind(1, resource).step() && !t.is_null(0)) timeout = std::atoi(t.text(0).c_str());
    // atoi gives 0 for text that is not a number, so such a value falls back to 300, like zero and
    // negative ones.
    if (timeout <= 0) timeout = 300;
    // The method's own options first (-c or -u), then whose, then the values.
    std::vector<std::string> args(options.begin(), options.begin() + (options.empty() ? 0 : 1));
    for (const std::string &w :
         {std::string("-R"), resource, std::string("-T"), type, std::string("-G"), group}) {
        args.push_back(w);
    }
    // The first option is in place already, so the rest starts at index 1. The options -c -r A=1
    // for resource r of type t in group g become -c -R r -T t -G g -r A=1. The test for empty
    // keeps begin() + 1 from going past the end.
    if (!options.empty()) args.insert(args.end(), options.begin() + 1, options.end());
    NodeRunner runner(node);
    MethodResult result = runner.run(program, timeout, args);
    // Throwing hands the refusal to the command that called, which then does not go on with its
    // change.
    if (!result.ok()) {
        bad("VALIDATE of " + resource + " refused the change: " + result.reason);
    }
}

}  // namespace orva::cli
