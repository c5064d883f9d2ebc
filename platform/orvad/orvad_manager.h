// The manager of one node inside orvad: its groups' transitions, the
// requests of its queue and its reconciliation after a crash, each in a file
// of its own (orvad_methods.cc, orvad_groups.cc, orvad_requests.cc,
// orvad_reconcile.cc).  Internal to orvad.
#ifndef ORVAD_MANAGER_H
#define ORVAD_MANAGER_H

#include <strings.h>
#include <sys/types.h>

#include <csignal>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "orva_db.h"
#include "orva_manager.h"
#include "orva_run.h"
#include "orva_view.h"
#include "orvad.h"
#include "orvad_deferred.h"
#include "orvad_load.h"

namespace orvad {

using orva::Db;
using orva::MethodResult;
using orva::Mode;
using orva::NodeRunner;
using orva::Query;
using orva::view::group_state_word;
using orva::view::resource_state_word;

inline bool same(const std::string &a, const std::string &b) {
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
        : node_(std::move(node)),
          runner_(node_),
          presence_(presence),
          stop_(stop),
          log_(log),
          deferred_([this](const std::string &text) { give_up(text); }) {}

    // Reconciles, then works the queue until told to stop.
    int run();

  private:
    // ---- the store -------------------------------------------------------

    // A write transaction; it first writes what was deferred (below), so
    // that each read sees the manager's own writes.  Once it is over, the
    // commands that wait on this manager are told.  A transaction that
    // fails keeps what it carried for others deferred for the next one (a
    // store held busy past its time-out must not lose the state of a
    // method that has run); a deferred write that fails on its own is
    // given up after a few tries, logged (DeferredWrites).
    template <class Body>
    auto write(Body body) {
        try {
            auto result = deferred_.write(std::move(body));
            presence_.announce();
            return result;
        } catch (...) {
            presence_.announce();  // deferred writes may have gone alone
            throw;
        }
    }
    template <class Body>
    auto read(Body body) {
        if (!deferred_.empty()) return write(std::move(body));
        return orva::transact(Mode::Read, [&](Db &db, Mode) { return body(db); });
    }
    // A write that the next method run need not wait for: the record of a
    // method that ended, a resource's state after it.  It goes into the
    // manager's next transaction (at the latest the record of the next
    // run, written while that run starts, or flush()); what names it in
    // the log should it be given up.
    void defer(std::string what, DeferredWrites::Write body) {
        deferred_.add(std::move(what), std::move(body));
    }
    // Writes what was deferred now, when no method run follows at once.
    void flush() {
        if (!deferred_.empty()) write([](Db &) { return 0; });
    }
    // A deferred write given up: in the log and the system log.
    void give_up(const std::string &text);

    void state_event(Db &db, const std::string &group, const std::optional<std::string> &resource,
                     const std::string &text);

    void set_rs(const Resource &r, int state);

    void set_rg(const std::string &group, int state);

    int rs(const Resource &r);

    // A state event of the group on this node, also in the log.
    void group_event(const std::string &group, const std::string &text);

    // ---- methods ---------------------------------------------------------

    // Records a run's timed runner as it starts, so that a successor of a
    // manager that dies during the run waits for it.  A record that cannot
    // be written is logged: the run goes on, only unguarded.
    void record_run(const Resource &r, const char *method, int timeout, pid_t pid);

    // Runs one method of a resource, if its type has it; false when it
    // failed, with the reason.
    bool step(const Resource &r, const char *method, std::string &reason);

    // The process-monitor tags the agent's methods give a resource.
    std::vector<std::string> tags_of(const Resource &r);

    void remember_tags(const Resource &r);

    std::vector<std::string> remembered_tags(const Resource &r);

    // START then MONITOR_START.  A failed START is followed by STOP, so that
    // nothing half-started stays.
    Outcome start_resource(const Resource &r);

    // MONITOR_STOP then STOP; a failure leaves the resource stop-failed.
    Outcome stop_resource(const Resource &r);

    // ---- groups ----------------------------------------------------------

    // Why the group cannot come online here, or "".
    std::string blocked(const std::string &group);

    Outcome online(const std::string &group);

    Outcome offline(const std::string &group);

    // Queues the group's online for the manager of node as the request that
    // follows the request `after` (its next_id), and wakes that manager.
    void hand_on(int64_t after, const std::string &group, const std::string &node);

    // Offline here, then online on the target through its manager.
    Outcome move(orva::Request &req);

    // The requests that led to this one (each names the next in next_id),
    // first the switch or giveover that started the move.
    std::vector<orva::Request> chain_to(const orva::Request &req);

    // The online of a move failed here.  A switch names its node: the failure
    // is the administrator's answer.  A giveover goes on to the next eligible
    // node of the Nodelist after this one (never the node it left, never a
    // node without a manager), one at a time so that no two nodes hold the
    // group; it stops when a STOP failed, and with no node left the group
    // stays offline with every node's reason in the events.
    Outcome carry_on(orva::Request &req, Outcome failed);

    // ---- resources -------------------------------------------------------

    // MONITOR_STOP, STOP, START, MONITOR_START of the resource; when its
    // START fails, the group fails over (req: the restart's request, if any).
    Outcome restart(const Resource &r, const orva::Request *req);
    Outcome fail_over(const Resource &r, const Outcome &failed, const orva::Request *req);

    void set_switch(const Resource &r, const char *name, bool on);

    // MONITOR_START or MONITOR_STOP of a running resource: online after it
    // (with the tags it leaves remembered), monitor-failed when it fails.
    Outcome monitor_step(const Resource &r, const char *method);

    Outcome resource_request(const orva::Request &req, Resource r);

    // ---- the queue -------------------------------------------------------

    Outcome execute(orva::Request &req);

    bool process_one();

    void wait_for_work();

    // ---- reconciliation --------------------------------------------------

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
    std::optional<Cut> await_runs();

    // What an earlier manager of this node left: method runs that go on, a
    // request it was running, a group it was starting or stopping, a
    // resource whose method was cut off, a service that is gone.
    void reconcile();

    std::string node_;
    NodeRunner runner_;
    Presence &presence_;
    volatile std::sig_atomic_t *stop_;
    std::ostream &log_;
    DeferredWrites deferred_;
};

}  // namespace orvad

#endif  // ORVAD_MANAGER_H
