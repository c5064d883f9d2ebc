// The store's connection: the schema's tables made again for an older
// store, and the fault seam against real transactions.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "orva.h"
#include "orva_db.h"
#include "orva_test_util.h"

namespace {

using orva::Db;
using orva::Mode;
using orva::Query;

// The statements that made the store's tables, or the one table named.
std::string table_sql(Db &db, const std::string &table) {
    // sqlite_master holds the CREATE statement each table was made with; a name that has no row
    // gives "(none)", which no statement can equal.
    Query q(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
    return q.bind(1, table).step() ? q.text(0) : "(none)";
}

// Sorted by name; SQLite's own sqlite_ tables are left out, since a CREATE TABLE statement may not
// use such a name.
std::vector<std::string> tables(Db &db) {
    std::vector<std::string> names;
    Query q(db,
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
            " ORDER BY name");
    while (q.step()) names.push_back(q.text(0));
    return names;
}

class DbTest : public testing::Test {
  protected:
    // root_ is a member, so it stands before init runs and goes only after the test body.
    void SetUp() override { orva_test::must({"init"}); }
    vela_test::PlatformRoot root_;
};

TEST_F(DbTest, AStoreWithoutTheRunsTableGainsExactlyTheSchemasTable) {
    Db &db = Db::get();
    const std::string made = table_sql(db, "method_runs");
    ASSERT_NE(made, "(none)");
    db.exec("DROP TABLE method_runs");
    ASSERT_EQ(table_sql(db, "method_runs"), "(none)");

    db.exec(orva::schema_table("method_runs").c_str());
    // SQLite drops IF NOT EXISTS from the text it records, so the table made again can match the
    // first one's text exactly.
    EXPECT_EQ(table_sql(db, "method_runs"), made);
    Query(db,
          "INSERT INTO method_runs(node, pid, start_ticks, boot_id, resource, method, started_ms,"
          " timeout) VALUES ('n', 1, 2, 'b', 'r', 'START', 3, 4)")
        .run();
    // Again on a store that has it: nothing changes, no row goes.
    db.exec(orva::schema_table("method_runs").c_str());
    // A count of 1 after the second run of the statement shows that the existing table was left
    // alone.
    Query rows(db, "SELECT count(*) FROM method_runs");
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.integer(0), 1);
}

TEST_F(DbTest, EveryTableOfTheSchemaIsMadeAsANewStoreHasIt) {
    Db &db = Db::get();
    // A separate empty database, so that a statement really makes its table here; in the store IF
    // NOT EXISTS would do nothing.
    sqlite3 *scratch = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &scratch), SQLITE_OK);
    const std::vector<std::string> names = tables(db);
    // Keeps the loop from passing on an empty or badly short list.
    ASSERT_GT(names.size(), 10u);
    for (const std::string &name : names) {
        const std::string sql = orva::schema_table(name);
        ASSERT_EQ(sqlite3_exec(scratch, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << name << ": " << sqlite3_errmsg(scratch);
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(scratch, "SELECT sql FROM sqlite_master WHERE name = ?1", -1,
                                     &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << name;
        EXPECT_EQ(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)), table_sql(db, name));
        sqlite3_finalize(st);
    }
    sqlite3_close(scratch);
    // Parts of method_runs, a longer name and the empty one: only a whole table name may match.
    for (const char *unknown : {"method", "runs", "method_runs_old", "events_by_resource", ""}) {
        try {
            orva::schema_table(unknown);
            ADD_FAILURE() << "a statement for " << unknown;
        } catch (const orva::Error &e) {
            EXPECT_EQ(e.code, ORVA_ERR_INTERNAL) << unknown;
        }
    }
}

// A transaction of three statements with the Nth store call failing: all of
// it or nothing is written, and the calls after the faults go through.
TEST_F(DbTest, AFaultAtAnyCallOfATransactionWritesNothingOfIt) {
    auto count = [] {
        return orva::transact(Mode::Read, [](Db &db, Mode) {
            Query q(db, "SELECT count(*) FROM control_log");
            q.step();
            return q.integer(0);
        });
    };
    auto insert = [] {
        orva::transact(Mode::Write, [](Db &db, Mode) {
            for (int i = 0; i < 3; ++i) {
                Query(db, "INSERT INTO control_log(time, request, answer) VALUES (1, 'x', 0)")
                    .run();
            }
            return 0;
        });
    };
    int64_t expected = 0;
    // Calls are numbered BEGIN 1, inserts 2 to 4, COMMIT 5. Rounds 1 to 5 therefore fail and leave
    // expected at 0; in round 6 the fault lies past the last call, insert() succeeds, expected
    // becomes 3 and the loop ends.
    for (int n = 1;; ++n) {
        orva::StoreFaults faults;
        faults.fail_from = n;
        orva::StoreFaults *previous = orva::set_store_faults(&faults);
        bool failed = false;
        try {
            insert();
        } catch (const orva::Error &e) {
            failed = true;
            EXPECT_EQ(e.code, ORVA_ERR_STORE);
            EXPECT_EQ(e.sqlite_code, SQLITE_IOERR);
        }
        // Uninstalled before count() runs, or its statements would be counted too, and before
        // faults goes out of scope while the store still points to it.
        orva::set_store_faults(previous);
        if (!failed) expected += 3;
        ASSERT_EQ(count(), expected) << "fault at call " << n;
        if (!failed) {
            // BEGIN, three inserts, COMMIT: every one of them can fail.
            EXPECT_EQ(n, 6);
            break;
        }
    }
    insert();
    EXPECT_EQ(count(), expected + 3);
}

}  // namespace
