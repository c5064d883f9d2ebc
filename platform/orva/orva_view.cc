// Reads the cluster at a glance from the store and the process monitor.
#include "orva_view.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "orva.h"
#include "orva_admin_cli.h"
#include "orva_catalog.h"
#include "orva_manager.h"
#include "platform_root.h"

// Builds the StatusView from the store and then fills in which servers and fault monitors run.
// collect calls read_store in a single read transaction; that walks nodes, groups and faults, and
// read_resource gathers the state, switches, tags and event counts of each resource. The tags
// leave the transaction without an answer, and tag_running then asks tendctl about them one at a
// time. The current time is passed in once, so the retry windows of all resources end at the same
// moment.
extern char **environ;

namespace orva::view {

namespace {

using cli::same;

// A system-defined property of a resource as an integer, else the type's
// default, else fallback.
int64_t resource_int(Db &db, const std::string &resource, const std::string &type, const char *name,
                     int64_t fallback) {
    // A missing row and a NULL value both fall through to the next source. With no value on the
    // resource and a type default of 2 the result is 2, whatever the fallback.
    Query q(db, "SELECT value FROM resource_props WHERE resource = ?1 AND scope = 0 AND name = ?2");
    if (q.bind(1, resource).bind(2, name).step() && !q.is_null(0)) return q.integer(0);
    Query d(db, "SELECT default_value FROM type_params WHERE type = ?1 AND name = ?2");
    if (d.bind(1, type).bind(2, name).step() && !d.is_null(0)) return d.integer(0);
    return fallback;
}

// A type has the method only when the property's row exists and its text is not empty.
bool type_has_method(Db &db, const std::string &type, const char *method) {
    Query q(db, "SELECT value FROM type_props WHERE type = ?1 AND name = ?2");
    return q.bind(1, type).bind(2, method).step() && !q.text(0).empty();
}

ResourceOnNode on_node(Db &db, const std::string &resource, const std::string &node) {
    // A node without a row for the resource is reported with these starting values; a row replaces
    // the state, status and message together.
    ResourceOnNode r{node, "offline", "OFFLINE", ""};
    Query q(
        db,
        "SELECT state, status, status_msg FROM resource_nodes WHERE resource = ?1 AND node = ?2");
    if (q.bind(1, resource).bind(2, node).step()) {
        r.state = resource_state_word(q.integer(0));
        r.status = word_of(cli::kStatusWords, q.integer(1));
        r.message = q.text(2);
    }
    return r;
}

ResourceView read_resource(Db &db, const std::string &name, const std::string &type,
                           const std::string &group, const std::vector<std::string> &nodelist,
                           int64_t now_ms) {
    ResourceView r;
    r.name = name;
    r.type = type;
    r.group = group;
    // Only the value 1 counts as on. A switch set neither on the resource nor by the type takes
    // the fallback 1 and so is on as well.
    r.enabled = resource_int(db, name, type, "On_off_switch", 1) == 1;
    r.monitored = resource_int(db, name, type, "Monitored_switch", 1) == 1;
    // The group's nodes come first in their configured order, then nodes that have a row but are
    // not in the list. A nodelist of a,b with rows for b and c gives a, b, c.
    std::vector<std::string> nodes = nodelist;
    Query extra(db, "SELECT node FROM resource_nodes WHERE resource = ?1 ORDER BY node");
    extra.bind(1, name);
    while (extra.step()) {
        std::string node = extra.text(0);
        bool listed = false;
        for (const std::string &n : nodes) listed = listed || same(n, node);
        if (!listed) nodes.push_back(node);
    }
    for (const std::string &node : nodes) r.nodes.push_back(on_node(db, name, node));
    // For resource web in group rg the tag is "rg,web,0.svc". It has to equal the tag the process
    // monitor knows, or tag_running would report the server as not running.
    if (type_has_method(db, type, "START")) r.server = TagView{group + "," + name + ",0.svc", {}};
    if (type_has_method(db, type, "MONITOR_START"))
        r.monitor = TagView{group + "," + name + ",0.mon", {}};
    r.retry_count = resource_int(db, name, type, "Retry_count", 0);
    r.retry_interval = resource_int(db, name, type, "Retry_interval", 0);
    // The interval is in seconds, event times in milliseconds. With now_ms 1000000 and an interval
    // of 300 the window starts at 700000: an event at exactly that time is out, one at 1000000 is
    // in. An interval of 0 leaves an empty window, so both counts are 0.
    const int64_t window_start = now_ms - r.retry_interval * 1000;
    Query failures(db,
                   "SELECT count(*) FROM events WHERE resource = ?1 AND kind = 'status'"
                   " AND result IN (?4, ?5) AND time_ms > ?2 AND time_ms <= ?3");
    // The numbers refer to ?1 to ?5, not to the order in which they appear in the text. A count(*)
    // query yields a row even when nothing matches, so the result of step() needs no test.
    failures.bind(1, name)
        .bind(2, window_start)
        .bind(3, now_ms)
        .bind(4, int64_t{ORVA_STATUS_FAULTED})
        .bind(5, int64_t{ORVA_STATUS_DEGRADED})
        .step();
    r.failures = static_cast<int>(failures.integer(0));
    Query requests(db,
                   "SELECT count(*) FROM events WHERE resource = ?1 AND kind = 'request'"
                   " AND text IN ('CHECK_RESTART', 'RESTART', 'GIVEOVER') AND time_ms > ?2"
                   " AND time_ms <= ?3");
    requests.bind(1, name).bind(2, window_start).bind(3, now_ms).step();
    r.requests = static_cast<int>(requests.integer(0));
    // This filter sets no time bound, so the last event may be older than the retry window.
    EventFilter last;
    last.resource = name;
    last.limit = 1;
    std::vector<Event> newest = read_events(db, last);
    if (!newest.empty()) r.last_event = newest.back();
    return r;
}

StatusView read_store(Db &db, int64_t now_ms) {
    StatusView v;
    v.now_ms = now_ms;
    // Must be set before the node loop, which compares each name with it.
    v.local_node = cli::local_node_of(db);
    {
        Query q(db, "SELECT name, id, member FROM nodes ORDER BY id");
        while (q.step()) {
            NodeView n;
            n.name = q.text(0);
            n.id = q.integer(1);
            n.member = q.integer(2) != 0;
            n.local = same(n.name, v.local_node);
            n.manager = manager_pid(n.name) != 0;
            v.nodes.push_back(std::move(n));
        }
    }
    std::vector<std::string> groups;
    {
        Query q(db, "SELECT name FROM groups ORDER BY rowid");
        while (q.step()) groups.push_back(q.text(0));
    }
    for (const std::string &g : groups) {
        GroupView gv;
        gv.name = g;
        // Read once per group and shared by the group's states and its resources, so both list the
        // nodes in the same order.
        std::vector<std::string> nodelist = cli::group_nodelist(db, g);
        for (const std::string &node : nodelist)
            gv.states.emplace_back(node, cli::group_state(db, g, node));
        Query q(db, "SELECT name, type FROM resources WHERE grp = ?1 ORDER BY rowid");
        q.bind(1, g);
        std::vector<std::pair<std::string, std::string>> members;
        while (q.step()) members.emplace_back(q.text(0), q.text(1));
        for (const auto &[name, type] : members)
            gv.resources.push_back(read_resource(db, name, type, g, nodelist, now_ms));
        v.groups.push_back(std::move(gv));
    }
    Query f(db, "SELECT object, tag, code, remaining FROM faults ORDER BY object, tag");
    while (f.step()) v.faults.push_back({f.text(0), f.text(1), f.integer(2), f.integer(3)});
    return v;
}

}  // namespace

std::string resource_state_word(int64_t state) {
    return word_of(cli::kResourceStateWords, state);
}

std::string group_state_word(int64_t state) {
    return word_of(cli::kGroupStateWords, state);
}

// Runs tendctl with -q and the tag, waits for it to end and reads the answer from its exit code
// alone.
std::optional<bool> tag_running(const std::string &tag) {
    std::string tendctl, error;
    if (!platform::path(platform::kTendctlPath, tendctl, error)) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's input and output go to /dev/null so that nothing it prints can mix with the
    // status text or JSON of the caller.
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    std::string q = "-q";
    std::string word = tag;
    // argv takes pointers to writable characters, hence the local strings; they must live until
    // posix_spawn returns.
    char *argv[] = {tendctl.data(), q.data(), word.data(), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, tendctl.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return std::nullopt;
    if (WEXITSTATUS(status) == 0) return true;
    if (WEXITSTATUS(status) == 1) return false;
    // Any other exit code is no answer. This covers 127, with which a child may end when the
    // program could not be executed after the spawn itself succeeded.
    return std::nullopt;
}

StatusView collect(int64_t now_ms) {
    StatusView v = transact(Mode::Read, [&](Db &db, Mode) { return read_store(db, now_ms); });
    // Each tag costs one child process, run to its end before the next starts, so the time taken
    // grows with the number of resources. Types without the program have no tag and are skipped.
    for (GroupView &g : v.groups) {
        for (ResourceView &r : g.resources) {
            if (r.server) r.server->running = tag_running(r.server->tag);
            if (r.monitor) r.monitor->running = tag_running(r.monitor->tag);
        }
    }
    return v;
}

}  // namespace orva::view
