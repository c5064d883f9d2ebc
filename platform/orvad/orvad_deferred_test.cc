// The manager's deferred writes against a real store: a write that fails
// every time is given up without holding back the others, and a fault at
// any store call loses nothing and doubles nothing.
#include "orvad_deferred.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "orva.h"
#include "orva_test_util.h"

namespace {

using orva::Db;
using orva::Mode;
using orva::Query;
using orvad::DeferredWrites;

// Each write adds a control_log row named for it.
DeferredWrites::Write row(const std::string &name) {
    return [name](Db &db) {
        Query(db, "INSERT INTO control_log(time, request, answer) VALUES (1, ?1, 0)")
            .bind(1, name)
            .run();
    };
}

// A write that fails the same way every time: a table the store lacks.
void drifted(Db &db) {
    Query(db, "INSERT INTO no_such_table(x) VALUES (1)").run();
}

class DeferredTest : public testing::Test {
  protected:
    void SetUp() override { orva_test::must({"init"}); }

    // How many rows each name has.
    std::map<std::string, int> rows() {
        return orva::transact(Mode::Read, [](Db &db, Mode) {
            std::map<std::string, int> found;
            Query q(db, "SELECT request, count(*) FROM control_log GROUP BY request");
            while (q.step()) found[q.text(0)] = static_cast<int>(q.integer(1));
            return found;
        });
    }
    // A body that writes its row and returns 7.
    static auto body(const std::string &name) {
        return [name](Db &db) {
            row(name)(db);
            return 7;
        };
    }

    vela_test::PlatformRoot root_;
    std::vector<std::string> reports_;
    DeferredWrites deferred_{[this](const std::string &text) { reports_.push_back(text); }};
};

TEST_F(DeferredTest, AWriteThatAlwaysFailsIsGivenUpAndHoldsBackNothing) {
    deferred_.add("a", row("a"));
    deferred_.add("the drifted write", drifted);
    deferred_.add("b", row("b"));
    std::map<std::string, int> expected{{"a", 1}, {"b", 1}};
    for (int round = 1; round <= DeferredWrites::kTries; ++round) {
        const std::string name = "body" + std::to_string(round);
        EXPECT_EQ(deferred_.write(body(name)), 7);
        expected[name] = 1;
        EXPECT_EQ(rows(), expected) << "round " << round;
        if (round < DeferredWrites::kTries) {
            EXPECT_EQ(deferred_.size(), 1u) << "round " << round;
            EXPECT_TRUE(reports_.empty()) << "round " << round;
            // Deferred in the meantime: goes after the one kept.
            deferred_.add("c" + std::to_string(round), row("c" + std::to_string(round)));
            expected["c" + std::to_string(round)] = 1;
        }
    }
    EXPECT_TRUE(deferred_.empty());
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_NE(reports_[0].find("cannot write the drifted write"), std::string::npos) << reports_[0];
    EXPECT_NE(reports_[0].find("no such table: no_such_table"), std::string::npos) << reports_[0];
    EXPECT_NE(reports_[0].find("given up"), std::string::npos) << reports_[0];
    EXPECT_EQ(deferred_.write(body("after")), 7);
    expected["after"] = 1;
    EXPECT_EQ(rows(), expected);
}

// With the store failing from call N on (for one call, a few, or every
// call after), the round throws or not; after the store is well again,
// every deferred write is there exactly once, the body once when its round
// returned and never when it threw, and nothing was given up.  A store that
// takes no write at all (a failure of every call, or one held busy) charges
// no try to a write.
TEST_F(DeferredTest, AFaultAtAnyCallLosesNothingAndWritesNothingTwice) {
    struct Case {
        int count;
        int sqlite_code;
    };
    int round = 0;
    for (Case c : {Case{1, SQLITE_IOERR}, Case{2, SQLITE_IOERR}, Case{3, SQLITE_CONSTRAINT},
                   Case{1000, SQLITE_FULL}, Case{1000, SQLITE_BUSY}}) {
        for (int n = 1;; ++n) {
            ++round;
            const std::string tag = std::to_string(round);
            const std::string what = "fault " + std::to_string(c.sqlite_code) + " x" +
                                     std::to_string(c.count) + " from call " + std::to_string(n);
            std::map<std::string, int> expected = rows();
            for (const char *w : {"a", "b", "c"}) {
                deferred_.add(w + tag, row(w + tag));
                expected[w + tag] = 1;
            }
            orva::StoreFaults faults;
            faults.fail_from = n;
            faults.fail_count = c.count;
            faults.sqlite_code = c.sqlite_code;
            orva::StoreFaults *previous = orva::set_store_faults(&faults);
            bool threw = false;
            try {
                EXPECT_EQ(deferred_.write(body("body" + tag)), 7) << what;
            } catch (const orva::Error &e) {
                threw = true;
                EXPECT_EQ(e.sqlite_code, c.sqlite_code) << what;
            }
            // A store that fails every call: as many rounds again as a
            // write may fail alone.
            for (int i = 1; threw && c.count == 1000 && i < DeferredWrites::kTries; ++i) {
                EXPECT_THROW(deferred_.write(body("body" + tag)), orva::Error) << what;
            }
            orva::set_store_faults(previous);
            // A busy store is waited for once a round, not again for each
            // write alone.
            if (threw && c.sqlite_code == SQLITE_BUSY) {
                EXPECT_EQ(faults.calls, n + DeferredWrites::kTries - 1) << what;
            }
            const bool reached = faults.calls >= n;
            if (!threw) expected["body" + tag] = 1;
            if (c.count == 1000 && threw) {
                EXPECT_EQ(deferred_.size(), 3u) << what;
            }
            // The store is well again.
            deferred_.write([](Db &) { return 0; });
            EXPECT_TRUE(deferred_.empty()) << what;
            ASSERT_EQ(rows(), expected) << what;
            EXPECT_TRUE(reports_.empty()) << what;
            if (!reached) break;  // past the last call of the round
        }
    }
}

}  // namespace
