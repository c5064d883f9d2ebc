// The store's connection, cached statements and transactions.  Internal to
// the library and the admin command.
#ifndef ORVA_DB_H
#define ORVA_DB_H

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orva {

// A failure carrying one of the API's codes and, for the admin command, a
// text that names what is wrong.  Thrown inside; the API returns the code.
struct Error {
    int code;
    std::string message;
    int sqlite_code = 0;  // SQLite's extended result code behind a store error, or 0
};

// Whether the store error is one that passes on its own: the store held
// busy or locked by another connection past the busy time-out.
bool transient(const Error &e);

[[noreturn]] void fail(int code, std::string message = {});

// Thrown by a read transaction that finds it must write (a fault to count
// down): the caller runs the whole call again in a write transaction.
struct NeedWrite {};

// The process's one connection, to the store under the platform root in
// force.  It is re-opened when the root changed since it was opened, and
// never used across fork (a child opens its own).
class Db {
  public:
    // The open connection; throws ORVA_ERR_STORE when there is no store.
    static Db &get();
    // Creates a new store at the path of the current root; throws when one
    // exists already or it cannot be made.
    static Db &create();
    // The store's path for the current root.
    static std::string current_path();

    sqlite3 *raw() const { return db_; }
    const std::string &path() const { return path_; }
    sqlite3_stmt *prepare(const char *sql);
    void exec(const char *sql);
    [[noreturn]] void raise(int rc) const;
    // Throws the fault the installed StoreFaults names for this call, if any.
    void inject_fault() const;

    ~Db();

  private:
    Db(sqlite3 *db, std::string path);
    static void drop_current();

    sqlite3 *db_;
    std::string path_;
    long pid_;
    std::unordered_map<std::string, sqlite3_stmt *> cache_;
};

// One cached statement in use: bound, stepped, reset when it goes.
class Query {
  public:
    Query(Db &db, const char *sql);
    ~Query();
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;

    Query &bind(int index, std::string_view text);
    Query &bind(int index, const std::string &text) { return bind(index, std::string_view(text)); }
    Query &bind(int index, const char *text) { return bind(index, std::string_view(text)); }
    // NULL when there is no text.
    Query &bind_maybe(int index, const std::optional<std::string> &text);
    Query &bind(int index, int64_t value);
    // NULL when there is no value.
    Query &bind_maybe_int(int index, const std::optional<int64_t> &value);
    Query &bind_null(int index);
    // True while there is a row.
    bool step();
    // Steps to the end (statements without rows).
    void run();

    int64_t integer(int column) const;
    bool is_null(int column) const;
    std::string text(int column) const;
    std::optional<std::string> maybe_text(int column) const;

  private:
    Db &db_;
    sqlite3_stmt *stmt_;
};

enum class Mode { Read, Write };

// A transaction: rolled back unless committed.
class Transaction {
  public:
    Transaction(Db &db, Mode mode);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit();
    Mode mode() const { return mode_; }

  private:
    Db &db_;
    Mode mode_;
    bool open_;
};

// Runs body(db, mode) in one transaction, first as a reader when asked to
// read, again as a writer when the reader finds it must write.
template <class Body>
auto transact(Mode mode, Body body) {
    for (;;) {
        Db &db = Db::get();
        Transaction txn(db, mode);
        try {
            auto result = body(db, mode);
            txn.commit();
            return result;
        } catch (const NeedWrite &) {
            mode = Mode::Write;
        }
    }
}

// The schema's CREATE TABLE statement of the table, made "CREATE TABLE IF
// NOT EXISTS": run on a store made before the table was, it adds the table
// exactly as a new store has it.  Throws ORVA_ERR_INTERNAL for a table the
// schema does not make.
std::string schema_table(std::string_view table);

// Test seam: while a StoreFaults is installed, the store's statements (each
// one stepped or run, BEGIN and COMMIT included) are counted from 1, and
// calls fail_from .. fail_from + fail_count - 1 fail with SQLite's code
// sqlite_code (an I/O error unless set), nothing of the statement done.
// fail_from 0 fails none.
struct StoreFaults {
    int fail_from = 0;
    int fail_count = 1;
    int sqlite_code = SQLITE_IOERR;
    int calls = 0;
};
// Installs faults (nullptr: none); returns what was installed before.
StoreFaults *set_store_faults(StoreFaults *faults);

// Raises the store's generation counter and returns the new value: every
// configuration change gives its object this value.
int64_t next_generation(Db &db);

// The local node's name: $ORVA_NODE when set, else the host name.
std::string local_node_name();

// String arrays are kept in one column, elements joined by newlines (which
// no element may hold).
std::string join_array(const std::vector<std::string> &items);
std::vector<std::string> split_array(const std::optional<std::string> &stored);

}  // namespace orva

#endif  // ORVA_DB_H
