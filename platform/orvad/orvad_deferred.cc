// The deferred writes of a manager, tried alone when their transaction fails.
#include "orvad_deferred.h"

#include <iterator>

namespace orvad {

// Sorts out a failed batch of queued writes: store_busy rethrows the stored exception to see
// whether it is a transient store error, write_alone gives each write its own transaction, and
// requeue puts the failures back or drops them.
bool DeferredWrites::store_busy(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const orva::Error &e) {
        return orva::transient(e);
    } catch (...) {
        return false;
    }
}

bool DeferredWrites::write_alone(std::vector<Entry> &carried) {
    bool wrote = false;
    std::vector<Entry> failed;
    for (Entry &e : carried) {
        try {
            bool changed = orva::transact(orva::Mode::Write, [&](orva::Db &db, orva::Mode) {
                // Compared inside the transaction: a write that commits but changes no row is no
                // proof that the store takes writes.
                const int64_t before = sqlite3_total_changes64(db.raw());
                e.write(db);
                return sqlite3_total_changes64(db.raw()) != before;
            });
            if (changed) wrote = true;
        } catch (const orva::Error &error) {
            e.reason =
                error.message.empty() ? "store error " + std::to_string(error.code) : error.message;
            failed.push_back(std::move(e));
        } catch (const std::exception &error) {
            e.reason = error.what();
            failed.push_back(std::move(e));
        }
    }
    carried = std::move(failed);
    return wrote;
}

void DeferredWrites::requeue(std::vector<Entry> failed, bool counted) {
    std::vector<Entry> kept;
    for (Entry &e : failed) {
        // tries rises only when counted is true. With kTries at 3, the first and second counted
        // failures keep the write and the third drops it.
        if (counted && ++e.tries >= kTries) {
            report_("cannot write " + e.what + " (failed alone " + std::to_string(e.tries) +
                    " times while the store took other writes): " + e.reason + "; given up");
            continue;
        }
        kept.push_back(std::move(e));
    }
    // Older failures go first, so the next transaction runs the writes in the order they were
    // queued.
    kept.insert(kept.end(), std::make_move_iterator(pending_.begin()),
                std::make_move_iterator(pending_.end()));
    pending_ = std::move(kept);
}

}  // namespace orvad
