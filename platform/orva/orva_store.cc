// The cluster HA API over the store: handles, gets, status, control
// requests.  Each call is one transaction.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "orva.h"
#include "orva_values.h"
#include "orva_catalog.h"
#include "orva_db.h"
#include "orva_events.h"
#include "orva_manager.h"

namespace {

using orva::add_event;
using orva::Db;
using orva::Error;
using orva::Event;
using orva::fail;
using orva::Mode;
using orva::Query;

using orva_values::Kind;

// Kinds of stored values (the kind column of the property tables).
enum { K_STRING = 0, K_INT = 1, K_BOOLEAN = 2, K_ENUM = 3, K_STRARRAY = 4, K_WORD = 5 };

// The object name under which faults for the cluster handle are set.
constexpr const char *kClusterObject = "cluster";

}  // namespace

// Every value handed out through a handle is owned by it, freed at close.
struct orva_handle_s : orva_values::Owned {
    // Set once in open_handle. Each public get and close passes the kind it expects along with the
    // pointer, and live_handles() checks the two together.
    Kind kind;
    // The name as the caller spelled it at open. Later gets look the object up again by this name,
    // so the handle keeps no row or pointer into the store.
    std::string name;
    // The object's generation as read at open. It is not refreshed by gets, so once the object has
    // changed, gets through this handle answer ORVA_ERR_SEQID until the caller opens a new one.
    int64_t generation = 0;
};

namespace {

// Handles that are open, so that a closed or foreign pointer is refused.
orva_values::LiveSet<orva_handle_s> &live_handles() {
    // A function-local static is built on first use, so an open made during another file's static
    // initialisation still finds a constructed set.
    static orva_values::LiveSet<orva_handle_s> handles;
    return handles;
}

// Has to come before any read of the handle's fields, since the pointer may belong to a handle
// that is already freed.
bool valid(orva_handle_s *handle, Kind kind) {
    return live_handles().valid(handle, kind);
}

using orva_values::same;

// A value as read from the store, before it is copied into a handle.
struct Value {
    // Tells deliver() which type the caller's untyped out-pointer really has. A lookup that sets
    // the wrong shape makes deliver() write through the wrong pointer type.
    enum class Shape { None, Int, Unsigned, String, Array, Status, Extension } shape = Shape::None;
    // Carries integers, booleans, states and node ids, and for Shape::Status the status code.
    int64_t number = 0;
    std::optional<std::string> text;
    std::vector<std::string> items;
    // Set when a type's stored "*" was expanded to the node names, so the delivered array can tell
    // "all nodes" from a list that happens to name them all.
    bool all = false;
    // Holds the stored K_ kind unchanged, while deliver() compares it with the ORVA_PROP_
    // constants, so the two numberings have to stay in step.
    int ext_type = 0;
};

Value int_value(int64_t n) {
    Value v;
    v.shape = Value::Shape::Int;
    v.number = n;
    return v;
}

Value string_value(std::optional<std::string> text) {
    Value v;
    v.shape = Value::Shape::String;
    // An empty string is dropped, so a stored NULL and a stored "" both reach the caller as a
    // missing string.
    if (text && !text->empty()) v.text = std::move(text);
    return v;
}

Value array_value(std::vector<std::string> items, bool all = false) {
    Value v;
    v.shape = Value::Shape::Array;
    v.items = std::move(items);
    v.all = all;
    return v;
}

// A stored property (kind, value) as the value of a get.
Value stored_value(int kind, const std::optional<std::string> &stored) {
    // Numbers are stored as decimal text. A missing value reads as 0, and strtoll stops at the
    // first character that does not fit, so "30s" would give 30. Strings and enums share the
    // default case and stay text.
    switch (kind) {
        case K_INT:
        case K_BOOLEAN:
        case K_WORD:
            return int_value(stored ? std::strtoll(stored->c_str(), nullptr, 10) : 0);
        case K_STRARRAY:
            return array_value(orva::split_array(stored));
        default:
            return string_value(stored);
    }
}

// Copies a value into the handle and writes the caller's out-pointer.
void deliver(orva_handle_s *h, const Value &v, void *out) {
    // run_get calls this after its transaction has ended, so a transaction body that runs more
    // than once does not leave extra copies in the handle. Whatever is allocated here belongs to
    // the handle and lives until it is closed.
    switch (v.shape) {
        case Value::Shape::None:
            break;
        case Value::Shape::Int:
            *static_cast<int *>(out) = static_cast<int>(v.number);
            break;
        case Value::Shape::Unsigned:
            *static_cast<unsigned *>(out) = static_cast<unsigned>(v.number);
            break;
        case Value::Shape::String:
            *static_cast<char **>(out) = h->maybe_copy(v.text);
            break;
        case Value::Shape::Array:
            *static_cast<orva_str_array **>(out) = h->array(v.items, v.all);
            break;
        case Value::Shape::Status: {
            // The struct and its message are both owned by the handle, so the caller frees
            // neither.
            auto *status = h->make<orva_status_value>();
            status->status = static_cast<int>(v.number);
            status->status_msg = h->maybe_copy(v.text);
            *static_cast<orva_status_value **>(out) = status;
            break;
        }
        case Value::Shape::Extension: {
            auto *ext = h->make<orva_extprop_value>();
            ext->ext_type = v.ext_type;
            // Picks the member of val to fill. The caller has to read the member that ext_type
            // names; the others are not set here.
            switch (v.ext_type) {
                case ORVA_PROP_INT:
                    ext->val.val_int = static_cast<int>(v.number);
                    break;
                case ORVA_PROP_BOOLEAN:
                    ext->val.val_boolean = static_cast<int>(v.number);
                    break;
                case ORVA_PROP_ENUM:
                    ext->val.val_enum = h->maybe_copy(v.text);
                    break;
                case ORVA_PROP_STRINGARRAY:
                    ext->val.val_strarray = h->array(v.items, false);
                    break;
                default:
                    ext->val.val_str = h->maybe_copy(v.text);
                    break;
            }
            *static_cast<orva_extprop_value **>(out) = ext;
            break;
        }
    }
}

// With ORVA_CALL_TRACE naming a file, every call that a fault could answer
// appends "OBJECT<TAB>TAG" to it (the lesser object of a control request, the
// most specific tag), one line in one write: a test learns from a clean run
// of a program which faults its runs can meet.
void trace_call(const std::string &object, const std::string &tagged) {
    const char *path = std::getenv("ORVA_CALL_TRACE");
    // An empty variable counts as unset, so tracing can be switched off without removing it from
    // the environment.
    if (path == nullptr || *path == '\0') return;
    // O_APPEND puts each write at the current end of the file, so several processes can trace into
    // one file without overwriting each other. O_CLOEXEC keeps the descriptor out of programs
    // started meanwhile.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // Tracing is best effort: a file that cannot be opened, or a write that fails, does not change
    // the answer of the call being traced.
    if (fd < 0) return;
    std::string line = object + "\t" + tagged + "\n";
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

// The code injected for this call, or 0.  The most specific fault wins:
// this object before any object ('*'), "TAG/ARG" before "TAG"; between the
// two objects of a control request, the lesser name.  A hit is counted down
// in the call's own transaction.
//
// Each candidate is one lookup of the primary key, tried in that order, and
// the first row found ends the search.  No IN lists: SQLite builds an IN
// list into a temporary b-tree with a page cache of its own on every run,
// which on a store that is read through many small calls allocates and frees
// a large block per call.
int injected(Db &db, Mode mode, const std::string &object, const std::string &other_object,
             const std::string &tag, const char *arg) {
    // Tag "Extension" with argument "Port" gives "Extension/Port". Without an argument this equals
    // the tag, and the specific and general lookups below ask for the same row.
    std::string tagged = arg != nullptr ? tag + "/" + arg : tag;
    // Names compare byte by byte. For resource "db-rs" in group "app-rg", first is "app-rg", so a
    // RESTART fault set on the group wins over one set on the resource.
    const std::string &first = std::min(object, other_object);
    const std::string &second = std::max(object, other_object);
    // Traced before the lookup, so a run with no faults set still lists the calls it makes.
    trace_call(first, tagged);
    int64_t rowid = 0, remaining = 0;
    int code = 0;
    {
        // The arms run in the order written and LIMIT 1 stops at the first row. A plain-tag fault
        // on a named object therefore beats a "TAG/ARG" fault on '*'. Rows with remaining 0 are
        // skipped. The enclosing block finishes this statement before the same row is deleted or
        // updated below.
        Query q(db,
                "SELECT rowid, code, remaining FROM faults"
                " WHERE object = ?1 AND tag = ?4 AND remaining != 0"
                " UNION ALL SELECT rowid, code, remaining FROM faults"
                " WHERE object = ?2 AND tag = ?4 AND remaining != 0"
                " UNION ALL SELECT rowid, code, remaining FROM faults"
                " WHERE object = ?1 AND tag = ?3 AND remaining != 0"
                " UNION ALL SELECT rowid, code, remaining FROM faults"
                " WHERE object = ?2 AND tag = ?3 AND remaining != 0"
                " UNION ALL SELECT rowid, code, remaining FROM faults"
                " WHERE object = '*' AND tag = ?4 AND remaining != 0"
                " UNION ALL SELECT rowid, code, remaining FROM faults"
                " WHERE object = '*' AND tag = ?3 AND remaining != 0"
                " LIMIT 1");
        q.bind(1, first).bind(2, second).bind(3, tag).bind(4, tagged);
        // No fault applies, and the call goes on to its real work.
        if (!q.step()) return 0;
        rowid = q.integer(0);
        code = static_cast<int>(q.integer(1));
        remaining = q.integer(2);
    }
    // A negative count is a permanent fault: it is returned on every hit and the row is left
    // alone, so a read transaction is enough for it.
    if (remaining > 0) {
        // The countdown has to write, which a read transaction cannot do. NeedWrite leaves the
        // body before anything has changed and asks for a write transaction, so transaction bodies
        // must be fit to run again from the top.
        if (mode == Mode::Read) throw orva::NeedWrite{};
        // The last hit removes the row instead of leaving a zero. A fault set with remaining 3
        // goes to 2, then 1, then is deleted, and so answers three calls.
        if (remaining == 1) {
            Query(db, "DELETE FROM faults WHERE rowid = ?1").bind(1, rowid).run();
        } else {
            Query(db, "UPDATE faults SET remaining = remaining - 1 WHERE rowid = ?1")
                .bind(1, rowid)
                .run();
        }
    }
    return code;
}

// For calls about a single object. Passing the name twice makes first and second equal, so the
// second lookup of each pair merely repeats the first.
int injected(Db &db, Mode mode, const std::string &object, const std::string &tag,
             const char *arg = nullptr) {
    return injected(db, mode, object, object, tag, arg);
}

// The stored name of a node that is a cluster member.
std::string member_node(Db &db, const char *node) {
    // The order of the checks keeps three mistakes apart: no name given is INVAL, a name without a
    // record is NODE, and a recorded node outside the cluster is MEMBER.
    if (node == nullptr) fail(ORVA_ERR_INVAL);
    Query q(db, "SELECT name, member FROM nodes WHERE name = ?1");
    q.bind(1, std::string_view(node));
    if (!q.step()) fail(ORVA_ERR_NODE);
    if (q.integer(1) == 0) fail(ORVA_ERR_MEMBER);
    return q.text(0);
}

// The stored name of the local node (the host name when it has no record).
std::string local_node(Db &db) {
    std::string host = orva::local_node_name();
    // Unlike member_node, this does not ask whether the node is a member, so calls about the local
    // node also work on a host that is not in the cluster.
    Query q(db, "SELECT name FROM nodes WHERE name = ?1");
    q.bind(1, host);
    return q.step() ? q.text(0) : host;
}

// The part of a resource's row that the calls here need: the generation for staleness checks, and
// the group to compare with the one the caller named.
struct ResourceRow {
    int64_t generation;
    std::string type;
    std::string group;
};

// Absence is returned, not thrown, because open, setstatus and control each have further checks or
// logging to do before they answer.
std::optional<ResourceRow> find_resource(Db &db, const std::string &name) {
    Query q(db, "SELECT generation, type, grp FROM resources WHERE name = ?1");
    q.bind(1, name);
    if (!q.step()) return std::nullopt;
    return ResourceRow{q.integer(0), q.text(1), q.text(2)};
}

// Wording for event texts. ORVA_STATUS_UNKNOWN has no case of its own and shares the default with
// values outside the list.
const char *status_name(int64_t status) {
    switch (status) {
        case ORVA_STATUS_ONLINE:
            return "ONLINE";
        case ORVA_STATUS_OFFLINE:
            return "OFFLINE";
        case ORVA_STATUS_FAULTED:
            return "FAULTED";
        case ORVA_STATUS_DEGRADED:
            return "DEGRADED";
        default:
            return "UNKNOWN";
    }
}

// Records a status event when the status or its message differs from what
// the node had: a fault monitor sets the same status after every probe, and
// the history keeps only what changed.
void record_status_change(Db &db, const ResourceRow &row, const char *resource,
                          const std::string &node, int status,
                          const std::optional<std::string> &message) {
    // Reads what the node had before, so this must run before the caller writes the new status.
    // Afterwards the old and new values would be equal and no event would be recorded.
    Query q(db, "SELECT status, status_msg FROM resource_nodes WHERE resource = ?1 AND node = ?2");
    q.bind(1, std::string_view(resource)).bind(2, node);
    int64_t old_status = ORVA_STATUS_OFFLINE;
    std::optional<std::string> old_message;
    if (q.step()) {
        old_status = q.integer(0);
        old_message = q.maybe_text(1);
    } else {
        // Makes the first report on a node count as a change, even when it is OFFLINE without a
        // message, which is also what a get answers for a node with no row.
        old_status = -1;  // never set on this node
    }
    // The messages compare as optionals, so a missing message and an empty one are different here
    // although they give the same event text.
    if (old_status == status && old_message == message) return;
    Event event;
    event.kind = "status";
    event.group = row.group;
    event.resource = resource;
    event.node = node;
    event.text = status_name(status);
    // FAULTED with the message "probe timed out" becomes "FAULTED: probe timed out"; without a
    // message the text is the bare status name.
    if (message && !message->empty()) event.text += ": " + *message;
    event.result = status;
    add_event(db, std::move(event));
}

// Gives the current generation, or nothing when the object does not exist. The caller picks the
// error, with missing_code or its own.
std::optional<int64_t> find_generation(Db &db, Kind kind, const std::string &name) {
    const char *sql = nullptr;
    switch (kind) {
        case Kind::Resource:
            sql = "SELECT generation FROM resources WHERE name = ?1";
            break;
        case Kind::Group:
            sql = "SELECT generation FROM groups WHERE name = ?1";
            break;
        case Kind::Type:
            sql = "SELECT generation FROM types WHERE name = ?1";
            break;
        case Kind::Cluster:
            // The cluster has one generation, kept in meta as text, hence the cast. The test on ?1
            // holds for any name bound here; it is there so that the statement has the parameter
            // that the shared bind below fills.
            sql =
                "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'cluster_generation'"
                " AND ?1 IS NOT NULL";
            break;
    }
    Query q(db, sql);
    q.bind(1, name);
    if (!q.step()) return std::nullopt;
    return q.integer(0);
}

// A missing resource, group or type is the caller's mistake. A missing cluster generation means
// the store itself is not in order, so it is reported as a store error.
int missing_code(Kind kind) {
    switch (kind) {
        case Kind::Resource:
            return ORVA_ERR_RSRC;
        case Kind::Group:
            return ORVA_ERR_RG;
        case Kind::Type:
            return ORVA_ERR_RT;
        case Kind::Cluster:
            return ORVA_ERR_STORE;
    }
    return ORVA_ERR_INTERNAL;
}

// Codes that end a call without committing: the store failed.
bool store_failure(int code) {
    return code == ORVA_ERR_STORE || code == ORVA_ERR_NOMEM;
}

// The boundary between C++ and the C interface: an exception must not reach a C caller, so each
// one is turned into a code here. Error carries its own code and bad_alloc becomes NOMEM.
template <class Body>
orva_err_t guarded(Body body) {
    try {
        return body();
    } catch (const Error &e) {
        return e.code;
    } catch (const std::bad_alloc &) {
        return ORVA_ERR_NOMEM;
    } catch (...) {
        return ORVA_ERR_INTERNAL;
    }
}

// A name past the store's limit can name no object: it is refused as an
// invalid argument before the store is read or written.
bool overlong(const char *name) {
    // A null name is not overlong, so callers that need a name test for null themselves. A name of
    // exactly kMaxNameLength characters passes.
    return name != nullptr && std::strlen(name) > orva::kMaxNameLength;
}

// Shared by the four public opens. A null group means that the caller does not care which group
// the resource is in; the opens of other kinds pass null.
orva_err_t open_handle(Kind kind, const char *name, const char *group, orva_handle_s **out) {
    if (out == nullptr) return ORVA_ERR_INVAL;
    *out = nullptr;
    // By now the caller's handle has been cleared, so a failed open past this point leaves null
    // there and not an old pointer.
    if (name == nullptr || overlong(name) || overlong(group)) return ORVA_ERR_INVAL;
    return guarded([&]() -> orva_err_t {
        std::string object = name;
        int64_t generation = 0;
        int rc = orva::transact(Mode::Read, [&](Db &db, Mode mode) {
            int code = injected(db, mode, kind == Kind::Cluster ? kClusterObject : object, "open");
            if (code != 0) return code;
            if (kind == Kind::Resource) {
                auto row = find_resource(db, object);
                // The group is checked before the resource, so an unknown group answers RG even
                // when the resource is unknown too. A resource that exists in a different group
                // answers RSRC, as if it were not there.
                if (group != nullptr) {
                    Query g(db, "SELECT 1 FROM groups WHERE name = ?1");
                    if (!g.bind(1, std::string_view(group)).step()) return int{ORVA_ERR_RG};
                }
                if (!row || (group != nullptr && row->group != group)) {
                    return int{ORVA_ERR_RSRC};
                }
                generation = row->generation;
                return int{ORVA_OK};
            }
            auto found = find_generation(db, kind, object);
            if (!found) return missing_code(kind);
            generation = *found;
            return int{ORVA_OK};
        });
        if (rc != ORVA_OK) return rc;
        // The handle is built once the transaction has succeeded, so a failed open has nothing to
        // undo. The live set then takes ownership and a later close gives it up.
        auto handle = std::make_unique<orva_handle_s>();
        handle->kind = kind;
        handle->name = std::move(object);
        handle->generation = generation;
        *out = live_handles().adopt(std::move(handle));
        return ORVA_OK;
    });
}

// Closing also frees every string, array and struct that gets returned through this handle, so a
// caller must copy what it wants to keep.
orva_err_t close_handle(orva_handle_s *handle, Kind kind) {
    return live_handles().close(handle, kind);
}

// One get: the injected code, else the lookup's value with 7 when the
// object's generation moved since the handle was opened.  lookup(db, value)
// returns the object's current generation or throws a code.
template <class Lookup>
orva_err_t run_get(orva_handle_s *h, Kind kind, const char *tag, const char *arg, void *out,
                   Lookup lookup) {
    // Nothing may touch h before this test. The lookups passed in read the handle's name, which is
    // fine because they run later, inside the transaction.
    if (!valid(h, kind)) return ORVA_ERR_HANDLE;
    if (tag == nullptr || out == nullptr) return ORVA_ERR_INVAL;
    return guarded([&]() -> orva_err_t {
        Value value;
        int rc = orva::transact(Mode::Read, [&](Db &db, Mode mode) {
            // The two branches have different types, so the result is a temporary string. Binding
            // it to a const reference keeps it alive to the end of the body.
            const std::string &object = kind == Kind::Cluster ? kClusterObject : h->name;
            int code = injected(db, mode, object, tag, arg);
            // An injected SEQID does not end the get: the lookup still runs, so the caller
            // receives the value together with the code, just as with a real generation change.
            if (code != 0 && code != ORVA_ERR_SEQID) return code;
            try {
                int64_t generation = lookup(db, value);
                // A handle opened at generation 4 on an object now at 5 gets the current value and
                // ORVA_ERR_SEQID. An injected SEQID stays in code when the generations agree.
                if (generation != h->generation) code = ORVA_ERR_SEQID;
            } catch (const Error &e) {
                // Ordinary failures such as an unknown property are returned and not thrown, so
                // the transaction ends normally and keeps a fault countdown made above. A store
                // failure is thrown on, to abandon the transaction.
                if (store_failure(e.code)) throw;
                return e.code;
            }
            return code;
        });
        // With any other code the caller's out-pointer is left as it was.
        if (rc == ORVA_OK || rc == ORVA_ERR_SEQID) deliver(h, value, out);
        return rc;
    });
}

Value resource_state(Db &db, const std::string &resource, const std::string &node) {
    Query q(db, "SELECT state FROM resource_nodes WHERE resource = ?1 AND node = ?2");
    q.bind(1, resource).bind(2, node);
    // A resource with no row for this node has not been started there as far as the store knows,
    // so it reads as offline, not as an error.
    return int_value(q.step() ? q.integer(0) : int64_t{ORVA_RS_OFFLINE});
}

Value resource_status(Db &db, const std::string &resource, const std::string &node) {
    Query q(db, "SELECT status, status_msg FROM resource_nodes WHERE resource = ?1 AND node = ?2");
    q.bind(1, resource).bind(2, node);
    Value v;
    v.shape = Value::Shape::Status;
    // The answer for a node on which no status has been recorded: offline, with no message.
    v.number = ORVA_STATUS_OFFLINE;
    if (q.step()) {
        v.number = q.integer(0);
        v.text = q.maybe_text(1);
    }
    return v;
}

int64_t resource_lookup(Db &db, const std::string &name, const char *tag, const char *arg,
                        Value &value) {
    // Fetched first, so a resource that has gone answers RSRC whatever the tag is. The generation
    // returned at the end comes from this same row.
    auto row = find_resource(db, name);
    if (!row) fail(ORVA_ERR_RSRC);
    if (same(tag, "Type")) {
        value = string_value(row->type);
    } else if (same(tag, "Group")) {
        value = string_value(row->group);
    } else if (same(tag, "Status")) {
        value = resource_status(db, name, local_node(db));
    } else if (same(tag, "Status_Node")) {
        value = resource_status(db, name, member_node(db, arg));
    } else if (same(tag, "Resource_state")) {
        value = resource_state(db, name, local_node(db));
    } else if (same(tag, "Resource_state_Node")) {
        value = resource_state(db, name, member_node(db, arg));
    } else if (same(tag, "Extension")) {
        // The argument is the name of the extension property. Extension properties are stored with
        // scope 1 and the standard ones with scope 0, so one name can exist in both.
        if (arg == nullptr) fail(ORVA_ERR_INVAL);
        Query q(db,
                "SELECT kind, value FROM resource_props WHERE resource = ?1 AND scope = 1"
                " AND name = ?2");
        q.bind(1, name).bind(2, std::string_view(arg));
        if (!q.step()) fail(ORVA_ERR_PROP);
        int kind = static_cast<int>(q.integer(0));
        value = stored_value(kind, q.maybe_text(1));
        // stored_value has filled number, text or items according to the kind. Only the shape
        // changes, so that deliver() wraps the value in a struct that also tells the caller its
        // type.
        value.shape = Value::Shape::Extension;
        value.ext_type = kind;
    } else {
        // Any tag not handled above is taken as the name of a standard property, so a misspelt tag
        // answers PROP and not TAG.
        Query q(db,
                "SELECT kind, value FROM resource_props WHERE resource = ?1 AND scope = 0"
                " AND name = ?2");
        q.bind(1, name).bind(2, std::string_view(tag));
        if (!q.step()) fail(ORVA_ERR_PROP);
        value = stored_value(static_cast<int>(q.integer(0)), q.maybe_text(1));
    }
    return row->generation;
}

int64_t group_lookup(Db &db, const std::string &name, const char *tag, const char *arg,
                     Value &value) {
    auto generation = find_generation(db, Kind::Group, name);
    if (!generation) fail(ORVA_ERR_RG);
    if (same(tag, "Resource_list")) {
        // Ordering by rowid gives the list a fixed order that does not depend on the names.
        Query q(db, "SELECT name FROM resources WHERE grp = ?1 ORDER BY rowid");
        q.bind(1, name);
        std::vector<std::string> names;
        while (q.step()) names.push_back(q.text(0));
        value = array_value(std::move(names));
    } else if (same(tag, "RG_state_Node") || same(tag, "RG_state")) {
        // RG_state_Node without a node goes to member_node, which answers INVAL. RG_state without
        // one means the local node, and with one it behaves like RG_state_Node.
        std::string node =
            arg != nullptr || same(tag, "RG_state_Node") ? member_node(db, arg) : local_node(db);
        Query q(db, "SELECT state FROM group_nodes WHERE grp = ?1 AND node = ?2");
        q.bind(1, name).bind(2, node);
        // As with resources, a group without a row for the node counts as offline there.
        value = int_value(q.step() ? q.integer(0) : int64_t{ORVA_RG_OFFLINE});
    } else {
        Query q(db, "SELECT kind, value FROM group_props WHERE grp = ?1 AND name = ?2");
        q.bind(1, name).bind(2, std::string_view(tag));
        if (!q.step()) fail(ORVA_ERR_PROP);
        value = stored_value(static_cast<int>(q.integer(0)), q.maybe_text(1));
    }
    return *generation;
}

// Lists every node record in id order, including nodes that are not members at the moment.
std::vector<std::string> all_node_names(Db &db) {
    Query q(db, "SELECT name FROM nodes ORDER BY id");
    std::vector<std::string> names;
    while (q.step()) names.push_back(q.text(0));
    return names;
}

int64_t type_lookup(Db &db, const std::string &name, const char *tag, Value &value) {
    auto generation = find_generation(db, Kind::Type, name);
    if (!generation) fail(ORVA_ERR_RT);
    Query q(db, "SELECT kind, value FROM type_props WHERE type = ?1 AND name = ?2");
    q.bind(1, name).bind(2, std::string_view(tag));
    if (!q.step()) fail(ORVA_ERR_PROP);
    int kind = static_cast<int>(q.integer(0));
    auto stored = q.maybe_text(1);
    // A list stored as just "*" is expanded at the time of the get, so a node added later shows up
    // without the type being changed. The flag keeps the fact that it was a wildcard.
    if (kind == K_STRARRAY && stored && *stored == "*") {
        value = array_value(all_node_names(db), true);
    } else {
        value = stored_value(kind, stored);
    }
    return *generation;
}

int64_t cluster_lookup(Db &db, const char *tag, const char *arg, unsigned id, Value &value) {
    auto generation = find_generation(db, Kind::Cluster, kClusterObject);
    if (!generation) fail(ORVA_ERR_STORE);
    if (same(tag, "NodeId_Nodename")) {
        if (arg == nullptr) fail(ORVA_ERR_INVAL);
        Query q(db, "SELECT id FROM nodes WHERE name = ?1");
        q.bind(1, std::string_view(arg));
        if (!q.step()) fail(ORVA_ERR_NODE);
        // Node ids go out through an unsigned pointer, so the shape is set here by hand instead of
        // through int_value.
        value.shape = Value::Shape::Unsigned;
        value.number = q.integer(0);
    } else if (same(tag, "Nodename_Nodeid")) {
        Query q(db, "SELECT name FROM nodes WHERE id = ?1");
        // Widening from unsigned keeps large ids positive in the 64-bit parameter.
        q.bind(1, static_cast<int64_t>(id));
        if (!q.step()) fail(ORVA_ERR_NODE);
        value = string_value(q.text(0));
    } else if (same(tag, "All_Nodenames")) {
        value = array_value(all_node_names(db));
    } else {
        // The cluster has no property table to fall back on, so an unlisted tag is an error in the
        // tag itself.
        fail(ORVA_ERR_TAG);
    }
    return *generation;
}

// With a manager running for the local node, it decides the agent's
// requests: a restart or a move only of a group that is online here with
// nothing else pending for it (so a request cannot pile onto one in
// progress), a move only to a node that can take the group.  Granted work
// is queued for the manager; *wake names the manager to wake once the
// transaction is committed.  A move that would leave a running resource
// of another group without what it depends on is refused, and *why says
// so for the group's events.
int manager_decision(Db &db, const std::string &request, const std::string &group,
                     const std::string &resource, const std::string &node,
                     std::optional<std::string> *wake, std::string *why) {
    if (orva::group_state_on(db, group, node) != ORVA_RG_ONLINE) return ORVA_ERR_ACCESS;
    // Tested inside the caller's write transaction, as is the add_request below, so the check and
    // the queued work belong to one change of the store.
    if (orva::group_busy(db, group)) return ORVA_ERR_ACCESS;
    // Only a question: nothing is queued and wake stays empty. A resource whose monitoring failed
    // still counts as one that may be restarted.
    if (request == "CHECK_RESTART") {
        int state = orva::resource_state_on(db, resource, node);
        return state == ORVA_RS_ONLINE || state == ORVA_RS_MONITOR_FAILED ? ORVA_OK
                                                                          : ORVA_ERR_ACCESS;
    }
    orva::Request r;
    r.node = node;
    r.group = group;
    r.resource = resource;
    r.origin = "agent";
    if (request == "RESTART") {
        r.kind = "restart";
    } else {
        *why = orva::offline_refusal(db, group, "given over");
        // An empty text means no objection. Otherwise the text is both the refusal and the reason
        // that orva_control records for the group.
        if (!why->empty()) return ORVA_ERR_ACCESS;
        auto target = orva::next_eligible(db, group, node);
        if (!target) {
            *why = "group " + group +
                   " cannot be given over: no other node of its Nodelist is a member with a "
                   "manager running";
            return ORVA_ERR_ACCESS;
        }
        r.kind = "giveover";
        // The target is fixed when the request is granted and travels with it, so the queued
        // request names the node that was found eligible here.
        r.target = *target;
    }
    // Joins the caller's transaction, so the request and its control_log row are stored together.
    orva::add_request(db, r);
    *wake = node;
    return ORVA_OK;
}

}  // namespace

extern "C" {

orva_err_t orva_resource_open(const char *resource, const char *group, orva_resource_t *handle) {
    return open_handle(Kind::Resource, resource, group, handle);
}

orva_err_t orva_resource_get(orva_resource_t handle, const char *tag, ...) {
    va_list ap;
    va_start(ap, tag);
    // The variable arguments must be read between va_start and va_end, so they are collected
    // before run_get. How many there are and their types depend on the kind and the tag.
    const orva_values::GetArgs args = orva_values::take_get_args(Kind::Resource, tag, ap);
    va_end(ap);
    // args.name is also the fault argument, so a fault can be set for one case: "Status_Node/n1"
    // answers for node n1 and leaves other nodes alone.
    return run_get(handle, Kind::Resource, tag, args.name, args.out, [&](Db &db, Value &value) {
        return resource_lookup(db, handle->name, tag, args.name, value);
    });
}

orva_err_t orva_resource_close(orva_resource_t handle) {
    return close_handle(handle, Kind::Resource);
}

orva_err_t orva_resourcegroup_open(const char *group, orva_resourcegroup_t *handle) {
    return open_handle(Kind::Group, group, nullptr, handle);
}

orva_err_t orva_resourcegroup_get(orva_resourcegroup_t handle, const char *tag, ...) {
    va_list ap;
    va_start(ap, tag);
    const orva_values::GetArgs args = orva_values::take_get_args(Kind::Group, tag, ap);
    va_end(ap);
    return run_get(handle, Kind::Group, tag, args.name, args.out, [&](Db &db, Value &value) {
        return group_lookup(db, handle->name, tag, args.name, value);
    });
}

orva_err_t orva_resourcegroup_close(orva_resourcegroup_t handle) {
    return close_handle(handle, Kind::Group);
}

orva_err_t orva_resourcetype_open(const char *type, orva_resourcetype_t *handle) {
    return open_handle(Kind::Type, type, nullptr, handle);
}

orva_err_t orva_resourcetype_get(orva_resourcetype_t handle, const char *tag, ...) {
    va_list ap;
    va_start(ap, tag);
    const orva_values::GetArgs args = orva_values::take_get_args(Kind::Type, tag, ap);
    va_end(ap);
    // No argument is passed for faults, so faults on a type's gets are matched by the tag alone.
    return run_get(handle, Kind::Type, tag, nullptr, args.out,
                   [&](Db &db, Value &value) { return type_lookup(db, handle->name, tag, value); });
}

orva_err_t orva_resourcetype_close(orva_resourcetype_t handle) {
    return close_handle(handle, Kind::Type);
}

orva_err_t orva_cluster_open(orva_cluster_t *handle) {
    return open_handle(Kind::Cluster, kClusterObject, nullptr, handle);
}

orva_err_t orva_cluster_get(orva_cluster_t handle, const char *tag, ...) {
    va_list ap;
    va_start(ap, tag);
    const orva_values::GetArgs args = orva_values::take_get_args(Kind::Cluster, tag, ap);
    va_end(ap);
    // The id goes to the lookup but not into the fault tag, which is built from args.name.
    return run_get(handle, Kind::Cluster, tag, args.name, args.out, [&](Db &db, Value &value) {
        return cluster_lookup(db, tag, args.name, args.id, value);
    });
}

orva_err_t orva_cluster_close(orva_cluster_t handle) {
    return close_handle(handle, Kind::Cluster);
}

// Needs no handle, so the name is a plain malloc'd copy that the caller must release with free().
orva_err_t orva_cluster_getnodename(char **name) {
    if (name == nullptr) return ORVA_ERR_INVAL;
    *name = nullptr;
    return guarded([&]() -> orva_err_t {
        std::string node;
        int rc = orva::transact(Mode::Read, [&](Db &db, Mode mode) {
            int code = injected(db, mode, kClusterObject, "getnodename");
            // An injected fault skips the lookup; the code is then returned below before any copy
            // is made.
            if (code == 0) node = local_node(db);
            return code;
        });
        if (rc != ORVA_OK) return rc;
        *name = strdup(node.c_str());
        return *name != nullptr ? ORVA_OK : ORVA_ERR_NOMEM;
    });
}

orva_err_t orva_resource_setstatus(const char *resource, const char *group, int status,
                                   const char *message) {
    // The range test relies on ONLINE being the lowest status value and UNKNOWN the highest. A
    // null group is allowed and leaves the group unchecked.
    if (resource == nullptr || status < ORVA_STATUS_ONLINE || status > ORVA_STATUS_UNKNOWN ||
        overlong(resource) || overlong(group)) {
        return ORVA_ERR_INVAL;
    }
    return guarded([&]() -> orva_err_t {
        return orva::transact(Mode::Write, [&](Db &db, Mode mode) {
            int code = injected(db, mode, resource, "setstatus");
            if (code != 0) return code;
            auto row = find_resource(db, resource);
            // A resource that is in another group gets the same answer as one that does not exist.
            if (!row || (group != nullptr && row->group != group)) return int{ORVA_ERR_RSRC};
            std::string node = local_node(db);
            std::optional<std::string> text =
                message != nullptr ? std::optional<std::string>(message) : std::nullopt;
            // Must stay ahead of the insert below, because it compares the new status with the row
            // that the insert overwrites.
            record_status_change(db, *row, resource, node, status, text);
            // An existing row has just its status columns replaced; the resource's state, kept in
            // the same row, is untouched. A null message clears the old one, and the time moves on
            // even when the status is the same and no event was recorded.
            Query(db,
                  "INSERT INTO resource_nodes(resource, node, status, status_msg, status_time)"
                  " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(resource, node) DO UPDATE SET"
                  " status = excluded.status, status_msg = excluded.status_msg,"
                  " status_time = excluded.status_time")
                .bind(1, std::string_view(resource))
                .bind(2, node)
                .bind(3, static_cast<int64_t>(status))
                .bind_maybe(4, text)
                .bind(5, static_cast<int64_t>(std::time(nullptr)))
                .run();
            return int{ORVA_OK};
        });
    });
}

orva_err_t orva_control(const char *request, const char *group, const char *resource) {
    // Refused before the transaction, so these calls leave no row in control_log and no event,
    // unlike the refusals below.
    if (overlong(group) || overlong(resource)) return ORVA_ERR_INVAL;
    return guarded([&]() -> orva_err_t {
        std::optional<std::string> wake;
        int rc = orva::transact(Mode::Write, [&](Db &db, Mode mode) {
            // The body may run more than once, and a wake left by an abandoned attempt must not
            // outlive it.
            wake.reset();
            std::string why;
            // Null arguments become empty strings here so that even a malformed request can be
            // logged; the original pointers still decide between NULL and text in the log.
            std::string req = request != nullptr ? request : "";
            std::string grp = group != nullptr ? group : "";
            std::string rsc = resource != nullptr ? resource : "";
            int answer = ORVA_OK;
            // Request names are compared exactly, including case, and a null request fails here as
            // well.
            if (req != "CHECK_RESTART" && req != "RESTART" && req != "GIVEOVER") {
                answer = ORVA_ERR_INVAL;
            } else if (group == nullptr || resource == nullptr) {
                answer = ORVA_ERR_INVAL;
            } else if (auto row = find_resource(db, rsc); !row) {
                answer = ORVA_ERR_RSRC;
            } else if (row->group != grp) {
                answer = ORVA_ERR_RG;
            } else {
                // Both names take part, so a fault can be set on the resource or on the group. An
                // injected code is then logged like a real answer and keeps the manager from being
                // asked.
                answer = injected(db, mode, rsc, grp, req, nullptr);
                std::string node = local_node(db);
                // With no manager running on this node, a well-formed request is answered OK and
                // nothing is queued.
                if (answer == ORVA_OK && orva::manager_pid(node) != 0) {
                    answer = manager_decision(db, req, grp, rsc, node, &wake, &why);
                }
            }
            // Runs for refused requests too. That is why the checks above set an answer instead of
            // returning or throwing: leaving early would lose the log row and the event.
            Query(db,
                  "INSERT INTO control_log(time, request, grp, resource, answer)"
                  " VALUES (?1, ?2, ?3, ?4, ?5)")
                .bind(1, static_cast<int64_t>(std::time(nullptr)))
                .bind(2, req)
                .bind_maybe(3, group != nullptr ? std::optional<std::string>(grp) : std::nullopt)
                .bind_maybe(4, resource != nullptr ? std::optional<std::string>(rsc) : std::nullopt)
                .bind(5, static_cast<int64_t>(answer))
                .run();
            Event event;
            event.kind = "request";
            if (group != nullptr) event.group = grp;
            if (resource != nullptr) event.resource = rsc;
            event.node = local_node(db);
            event.text = req.empty() ? "(no request)" : req;
            event.result = answer;
            // Passed as a copy, because the reason event below still takes its node from this one.
            add_event(db, event);
            // Filled when a giveover is refused for its dependants or for want of a target. Other
            // refusals leave it empty and show up just as the request event.
            if (!why.empty()) {
                // Why the manager refused it, among the group's state events.
                Event reason;
                reason.kind = "state";
                reason.group = grp;
                reason.node = event.node;
                reason.text = why;
                add_event(db, std::move(reason));
            }
            return answer;
        });
        // Done after the transaction so that the woken manager can see the request in the store.
        // Set only when a request was queued, and so not for CHECK_RESTART or a refusal.
        if (wake) orva::wake_manager(*wake);
        return rc;
    });
}

const char *orva_strerror(orva_err_t code) {
    // The second argument supplies this store's own wording for a store error, as the message
    // table is shared.
    return orva_values::error_text(code, "the cluster store cannot be opened or read");
}

}  // extern "C"
