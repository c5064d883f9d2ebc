// The writes a manager defers to its next transaction: the record of a
// method run that ended, its event, a resource's state after it.  They go
// with the next write transaction, before its own work, so that each read
// sees the manager's own writes and the next method never waits for them.
// Internal to orvad.
#ifndef ORVAD_DEFERRED_H
#define ORVAD_DEFERRED_H

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "orva_db.h"

namespace orvad {

class DeferredWrites {
  public:
    using Write = std::function<void(orva::Db &)>;
    // Told of each write given up, in a line that names it and says why.
    using Report = std::function<void(const std::string &)>;

    // A write that failed alone this many times, each time while the store
    // took other writes, is given up.
    static constexpr int kTries = 3;

    explicit DeferredWrites(Report report) : report_(std::move(report)) {}

    // Queues a write for the next transaction; what names it in a report.
    void add(std::string what, Write write) {
        pending_.push_back({std::move(what), std::move(write), 0, {}});
    }
    bool empty() const { return pending_.empty(); }
    size_t size() const { return pending_.size(); }

    // Runs body(db) in one write transaction that first makes the queued
    // writes, and returns what body returns.
    //
    // When that transaction fails, nothing of it was written.  A store held
    // busy fails any transaction alike: the queued writes stay queued, and
    // the failure is thrown.  Otherwise each queued write is tried alone,
    // then body alone, so that a write that fails every time (a row it
    // cannot take, a table that is not there) holds back neither body nor
    // the others.  A write that failed alone stays queued; it counts as a
    // try only when another transaction of the same round wrote something
    // (a store that takes no write at all, a full disk, is the store's
    // fault, not the write's), and after kTries it is reported and given
    // up.  What body throws alone is thrown.
    template <class Body>
    auto write(Body body) {
        std::vector<Entry> carried;
        carried.swap(pending_);
        std::exception_ptr failure;
        try {
            return orva::transact(orva::Mode::Write, [&](orva::Db &db, orva::Mode) {
                for (const Entry &e : carried) e.write(db);
                return body(db);
            });
        } catch (...) {
            failure = std::current_exception();
        }
        if (carried.empty() || store_busy(failure)) {
            requeue(std::move(carried), false);
            std::rethrow_exception(failure);
        }
        bool wrote = write_alone(carried);
        try {
            bool changed = false;
            auto result = orva::transact(orva::Mode::Write, [&](orva::Db &db, orva::Mode) {
                const int64_t before = sqlite3_total_changes64(db.raw());
                auto r = body(db);
                changed = sqlite3_total_changes64(db.raw()) != before;
                return r;
            });
            requeue(std::move(carried), wrote || changed);
            return result;
        } catch (...) {
            requeue(std::move(carried), wrote);
            throw;
        }
    }

  private:
    struct Entry {
        std::string what;
        Write write;
        int tries;           // failed alone while the store took other writes
        std::string reason;  // of its last failure
    };

    static bool store_busy(const std::exception_ptr &failure);
    // Commits each write in a transaction of its own; leaves in carried
    // those that failed, with their reasons.  Returns whether a committed
    // one changed a row.
    bool write_alone(std::vector<Entry> &carried);
    // Puts the writes that failed back before what was queued since;
    // counted: the store took another write meanwhile.
    void requeue(std::vector<Entry> failed, bool counted);

    std::vector<Entry> pending_;
    Report report_;
};

}  // namespace orvad

#endif  // ORVAD_DEFERRED_H
