// Several processes on one store: a writer changing a resource while this
// process reads and sets status, and a writer holding the write lock while
// this process waits for it.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orva_test_util.h"

namespace {

class ConcurrencyTest : public orva_test::StoreTest {
  protected:
    std::string db_path() const { return root_.at("var/cluster/orva/cluster.db"); }

    // Waits for a child and gives its exit code.
    static int wait_child(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

TEST_F(ConcurrencyTest, ReadsAndStatusUpdatesWhileAnotherProcessWrites) {
    constexpr int kWrites = 150;
    // This process holds an open connection when it forks: the child must
    // not use it, and opens its own.
    orva_resource_t h = nullptr;
    ASSERT_EQ(orva_resource_open("web", "rg", &h), ORVA_OK);
    orva_resource_close(h);

    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int failures = 0;
        for (int i = 0; i < kWrites; ++i) {
            orva_test::Admin admin;
            std::string value = "Retry_count=" + std::to_string(i % 11);
            if (admin({"resource", "set", "web", "-p", value}) != 0) ++failures;
            if (orva_control("RESTART", "rg", "web") != ORVA_OK) ++failures;
        }
        _exit(failures > 0 ? 1 : 0);
    }

    int reads = 0, changed = 0, bad = 0, status_failures = 0;
    for (;;) {
        int status = 0;
        bool done = waitpid(writer, &status, WNOHANG) == writer;
        ASSERT_EQ(orva_resource_open("web", "rg", &h), ORVA_OK);
        for (int i = 0; i < 5; ++i) {
            int value = -1;
            int rc = orva_resource_get(h, "Retry_count", &value);
            ++reads;
            if (rc == ORVA_ERR_SEQID) ++changed;
            if ((rc != ORVA_OK && rc != ORVA_ERR_SEQID) || value < 0 || value > 10) ++bad;
        }
        orva_resource_close(h);
        if (orva_resource_setstatus("web", "rg", ORVA_STATUS_ONLINE, "up") != ORVA_OK) {
            ++status_failures;
        }
        if (done) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0) << "the writer failed";
            break;
        }
    }
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
    EXPECT_EQ(status_failures, 0);
    RecordProperty("reads", reads);
    RecordProperty("changed", changed);

    // The last value written is there, every control request is logged, and
    // the file is sound.
    ASSERT_EQ(orva_resource_open("web", "rg", &h), ORVA_OK);
    int value = -1;
    EXPECT_EQ(orva_resource_get(h, "Retry_count", &value), ORVA_OK);
    EXPECT_EQ(value, (kWrites - 1) % 11);
    orva_resource_close(h);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)), "ok");
    sqlite3_finalize(stmt);
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM control_log", -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), kWrites);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST_F(ConcurrencyTest, AWriterWaitsForTheLockAndAReaderDoesNot) {
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Takes the write lock and keeps it until told, then a little
        // longer, so that the parent's writer has to wait for it.
        sqlite3 *db = nullptr;
        char byte = 0;
        if (sqlite3_open(db_path().c_str(), &db) != SQLITE_OK) _exit(2);
        if (sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE nodes SET member = member;", nullptr, nullptr,
                         nullptr) != SQLITE_OK) {
            _exit(3);
        }
        if (write(ready[1], "r", 1) != 1 || read(release[0], &byte, 1) != 1) _exit(4);
        usleep(300 * 1000);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) _exit(5);
        sqlite3_close(db);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    // Reading goes on while the lock is held.
    orva_resource_t h = nullptr;
    ASSERT_EQ(orva_resource_open("web", "rg", &h), ORVA_OK);
    int value = -1;
    EXPECT_EQ(orva_resource_get(h, "Retry_count", &value), ORVA_OK);
    EXPECT_EQ(value, 2);
    orva_resource_close(h);
    // A write waits for the lock (the busy timeout) and then succeeds.
    ASSERT_EQ(write(release[1], "g", 1), 1);
    EXPECT_EQ(orva_resource_setstatus("web", "rg", ORVA_STATUS_ONLINE, "up"), ORVA_OK);
    EXPECT_EQ(orva_control("CHECK_RESTART", "rg", "web"), ORVA_OK);
    EXPECT_EQ(wait_child(holder), 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(ConcurrencyTest, AFaultCountsDownOnceForEachOfManyProcesses) {
    constexpr int kChildren = 6, kGets = 20;
    orva_test::must({"fault", "set", "web", "Retry_count", "9", "50"});
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int hits = 0;
            orva_resource_t h = nullptr;
            if (orva_resource_open("web", "rg", &h) != ORVA_OK) _exit(200);
            for (int i = 0; i < kGets; ++i) {
                int value = 0;
                int rc = orva_resource_get(h, "Retry_count", &value);
                if (rc == ORVA_ERR_ACCESS)
                    ++hits;
                else if (rc != ORVA_OK)
                    _exit(201);
            }
            orva_resource_close(h);
            _exit(hits);
        }
        children.push_back(pid);
    }
    int hits = 0;
    for (pid_t pid : children) {
        int code = wait_child(pid);
        ASSERT_LT(code, 200) << "a child failed";
        hits += code;
    }
    // The fault answered exactly its count, whoever asked.
    EXPECT_EQ(hits, 50);
}

}  // namespace
