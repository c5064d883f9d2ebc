// The store's connection, statement cache and transactions.
#include "orva_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "orva.h"
#include "orva_catalog.h"
#include "platform_root.h"

namespace orva {

namespace {

// Keeps one SQLite connection per process and hands it out through Db::get, which opens a new one
// when the store's path or the process id has changed; Db::create builds a new store. A Query
// borrows a cached statement from the connection, binds and steps it, and gives it back reset when
// it is destroyed. A Transaction rolls back unless committed. Failures travel as Error, carrying
// the SQLite code that transient examines to recognise lock conflicts.
const char kSchema[] =
#include "orva_schema.inc"
    ;

constexpr int kBusyTimeoutMs = 5000;
constexpr const char *kSchemaVersion = "1";

StoreFaults *faults = nullptr;

std::unique_ptr<Db> current;
// Connections inherited over fork: never used or closed by the child, only
// kept reachable.
std::vector<Db *> inherited;

void make_parent_dirs(const std::string &path) {
    // The search starts at 1 to skip the root slash, and the last component is never made:
    // "/a/b/c.db" makes "/a" and "/a/b". A directory that already exists is accepted.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            fail(ORVA_ERR_STORE, "cannot make " + dir + ": " + std::strerror(errno));
        }
    }
}

sqlite3 *open_file(const std::string &path, int flags) {
    // Memory statistics cost a global lock on every allocation; nothing
    // reads them.  (Refused, harmlessly, once SQLite is initialised.)
    static const int unused_config = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)unused_config;
    sqlite3 *db = nullptr;
    // NOMUTEX leaves the connection without a lock of its own, so two threads must not use it at
    // the same time.
    int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed.
        // The text is copied first because closing frees it.
        std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        fail(rc == SQLITE_NOMEM ? ORVA_ERR_NOMEM : ORVA_ERR_STORE,
             "cannot open the cluster store " + path + ": " + text);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return db;
}

}  // namespace

void fail(int code, std::string message) {
    throw Error{code, std::move(message)};
}

bool transient(const Error &e) {
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5,
    // SQLITE_BUSY.
    int primary = e.sqlite_code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// The caller keeps ownership of the object, which must outlive its installation; the returned
// pointer lets it put the previous one back.
StoreFaults *set_store_faults(StoreFaults *installed) {
    StoreFaults *previous = faults;
    faults = installed;
    return previous;
}

std::string schema_table(std::string_view table) {
    const std::string_view schema(kSchema);
    const std::string_view create = "CREATE TABLE ";
    const std::string head = std::string(create) + std::string(table) + "(";
    size_t at = schema.find(head);
    // A match inside a longer name or in a comment is no statement.
    while (at != std::string_view::npos && at != 0 && schema[at - 1] != '\n') {
        at = schema.find(head, at + 1);
    }
    // The statement ends at the first semicolon outside a string or a
    // comment.
    size_t end = at;
    while (end != std::string_view::npos) {
        end = schema.find(';', end + 1);
        // A semicolon inside a quoted default leaves the text incomplete, so the search moves on
        // to the next one.
        if (end != std::string_view::npos &&
            sqlite3_complete(std::string(schema.substr(at, end + 1 - at)).c_str())) {
            break;
        }
    }
    // Also reached when the table was not found: at is then npos, end starts as npos and the loop
    // above is skipped.
    if (end == std::string_view::npos) {
        fail(ORVA_ERR_INTERNAL, "the store's schema makes no table " + std::string(table));
    }
    const size_t name = at + create.size();
    return "CREATE TABLE IF NOT EXISTS " + std::string(schema.substr(name, end + 1 - name));
}

std::string Db::current_path() {
    std::string path, error;
    if (!platform::path(platform::kStorePath, path, error)) fail(ORVA_ERR_STORE, error);
    return path;
}

Db::Db(sqlite3 *db, std::string path) : db_(db), path_(std::move(path)), pid_(getpid()) {}

Db::~Db() {
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    for (auto &entry : cache_) sqlite3_finalize(entry.second);
    sqlite3_close(db_);
}

// For an inherited connection, release empties current, so the reset below destroys nothing and
// the parent's connection stays untouched.
void Db::drop_current() {
    if (current != nullptr && current->pid_ != getpid()) {
        inherited.push_back(current.release());
    }
    current.reset();
}

// A reference obtained earlier dangles once a call here or to create replaces the connection, so
// callers should not keep it across a change of path.
Db &Db::get() {
    std::string path = current_path();
    if (current != nullptr && current->path_ == path && current->pid_ == getpid()) {
        return *current;
    }
    drop_current();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fail(ORVA_ERR_STORE, "there is no cluster store " + path + " (orva init makes one)");
    }
    current.reset(new Db(open_file(path, SQLITE_OPEN_READWRITE), path));
    // On a throw, unwinding destroys version before the handler resets current; its destructor
    // still needs the connection's statement.
    try {
        current->exec("PRAGMA synchronous=NORMAL");
        Query version(*current, "SELECT value FROM meta WHERE key = 'schema'");
        if (!version.step() || version.text(0) != kSchemaVersion) fail(ORVA_ERR_STORE);
    } catch (const Error &) {
        current.reset();
        fail(ORVA_ERR_STORE, path + " is not a cluster store of this version");
    }
    return *current;
}

Db &Db::create() {
    std::string path = current_path();
    drop_current();
    struct stat st;
    if (stat(path.c_str(), &st) == 0) fail(ORVA_ERR_INVAL, "the cluster store exists: " + path);
    make_parent_dirs(path);
    current.reset(new Db(open_file(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), path));
    Db &db = *current;
    try {
        // The journal mode is kept in the file and cannot be switched to WAL inside a transaction,
        // so it comes before BEGIN. The synchronous setting belongs to the connection, which is
        // why get sets it again.
        db.exec("PRAGMA journal_mode=WAL");
        db.exec("PRAGMA synchronous=NORMAL");
        // Two processes may both pass the stat above. The exclusive lock lets one build the
        // schema; the other then finds sqlite_master filled and gives up without removing the
        // file.
        db.exec("BEGIN EXCLUSIVE");
        Query made(db, "SELECT count(*) FROM sqlite_master");
        made.step();
        if (made.integer(0) != 0) {
            db.exec("ROLLBACK");
            fail(ORVA_ERR_INVAL, "the cluster store exists: " + path);
        }
    } catch (const Error &) {
        current.reset();
        throw;
    }
    try {
        db.exec(kSchema);
        Query(db, "INSERT INTO meta(key, value) VALUES ('schema', ?1)")
            .bind(1, kSchemaVersion)
            .run();
        Query(db, "INSERT INTO meta(key, value) VALUES ('cluster_generation', '1')").run();
        Query(db, "INSERT INTO counter(id, generation) VALUES (1, 1)").run();
        Query(db, "INSERT INTO nodes(name, id, member) VALUES (?1, 1, 1)")
            .bind(1, local_node_name())
            .run();
        db.exec("COMMIT");
    } catch (const Error &) {
        // Called directly rather than through exec, so that a failing rollback cannot throw and
        // replace the original error. The connection is closed before the file is unlinked.
        sqlite3_exec(db.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
        current.reset();
        unlink(path.c_str());
        throw;
    }
    return db;
}

// Live Query objects that get the same cached statement share its cursor and bindings, so they
// must not overlap.
sqlite3_stmt *Db::prepare(const char *sql) {
    auto found = cache_.find(sql);
    if (found != cache_.end()) return found->second;
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) raise(rc);
    cache_.emplace(sql, stmt);
    return stmt;
}

void Db::exec(const char *sql) {
    inject_fault();
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) raise(rc);
}

// The connection's extended code is used only if its primary part matches rc: rc 5 with 517
// reports 517, but an unrelated last error leaves rc as it is.
void Db::raise(int rc) const {
    int code = (rc & 0xff) == SQLITE_NOMEM ? ORVA_ERR_NOMEM : ORVA_ERR_STORE;
    int extended = sqlite3_extended_errcode(db_);
    throw Error{code, "cluster store " + path_ + ": " + sqlite3_errmsg(db_),
                (extended & 0xff) == (rc & 0xff) ? extended : rc};
}

void Db::inject_fault() const {
    if (faults == nullptr) return;
    // Calls are counted even while nothing is set to fail. With fail_from 3 and fail_count 2,
    // calls 3 and 4 throw and call 5 goes through.
    int call = ++faults->calls;
    if (faults->fail_from > 0 && call >= faults->fail_from &&
        call < faults->fail_from + faults->fail_count) {
        throw Error{ORVA_ERR_STORE,
                    "cluster store " + path_ + ": injected fault (call " + std::to_string(call) +
                        "): " + sqlite3_errstr(faults->sqlite_code),
                    faults->sqlite_code};
    }
}

Query::Query(Db &db, const char *sql) : db_(db), stmt_(db.prepare(sql)) {}

// The reset ends any read the statement still holds open. Bindings survive a reset, so they are
// cleared separately, or the next user could inherit old values.
Query::~Query() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

Query &Query::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before the
    // step.
    int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) db_.raise(rc);
    return *this;
}

Query &Query::bind_maybe(int index, const std::optional<std::string> &text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Query &Query::bind_maybe_int(int index, const std::optional<int64_t> &value) {
    return value ? bind(index, *value) : bind_null(index);
}

Query &Query::bind(int index, int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) db_.raise(rc);
    return *this;
}

Query &Query::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) db_.raise(rc);
    return *this;
}

bool Query::step() {
    db_.inject_fault();
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    db_.raise(rc);
}

void Query::run() {
    while (step()) {
    }
}

// Columns count from 0, while bind indexes count from 1. A NULL reads as 0 here, so is_null must
// tell the two apart.
int64_t Query::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

bool Query::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string Query::text(int column) const {
    const unsigned char *value = sqlite3_column_text(stmt_, column);
    if (value == nullptr) return std::string();
    // The byte count is asked for after the text, since fetching the text may convert the value;
    // using it keeps embedded zero bytes.
    return std::string(reinterpret_cast<const char *>(value),
                       static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Query::maybe_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

Transaction::Transaction(Db &db, Mode mode) : db_(db), mode_(mode), open_(false) {
    // IMMEDIATE takes the write lock at the start, where the busy timeout applies. A plain BEGIN
    // that reads first may be refused at once when it later tries to write.
    Query(db, mode == Mode::Write ? "BEGIN IMMEDIATE" : "BEGIN").run();
    open_ = true;
}

Transaction::~Transaction() {
    if (open_) sqlite3_exec(db_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    // If COMMIT throws, open_ stays true and the destructor rolls back.
    Query(db_, "COMMIT").run();
    open_ = false;
}

int64_t next_generation(Db &db) {
    // Increment and read are one statement, so no two callers get the same number. SQLite applies
    // the update before returning the first row, so one step is enough; a new store, starting at
    // 1, gives 2.
    Query q(db, "UPDATE counter SET generation = generation + 1 WHERE id = 1 RETURNING generation");
    if (!q.step()) fail(ORVA_ERR_STORE, "cluster store " + db.path() + ": no generation counter");
    return q.integer(0);
}

std::string local_node_name() {
    const char *node = std::getenv("ORVA_NODE");
    if (node != nullptr && node[0] != '\0') {
        if (!safe_name(node)) fail(ORVA_ERR_INTERNAL, "ORVA_NODE holds no node name");
        return node;
    }
    char name[256];
    if (gethostname(name, sizeof name) != 0) fail(ORVA_ERR_INTERNAL, "cannot read the host name");
    // A truncated host name may come back without a terminator.
    name[sizeof name - 1] = '\0';
    return name;
}

// Items must hold no newline, or split_array would cut them apart. An empty list and a list of one
// empty string both become "", which reads back as no items.
std::string join_array(const std::vector<std::string> &items) {
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += items[i];
    }
    return joined;
}

std::vector<std::string> split_array(const std::optional<std::string> &stored) {
    std::vector<std::string> items;
    if (!stored || stored->empty()) return items;
    size_t start = 0;
    for (;;) {
        size_t end = stored->find('\n', start);
        // At the last item end is npos, and the huge length makes substr take the rest. "a\n\nb"
        // gives "a", "" and "b".
        items.push_back(stored->substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return items;
}

}  // namespace orva
