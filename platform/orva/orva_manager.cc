// The managers' lock, wake-up socket and request queue.
#include "orva_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "orva.h"
#include "orva_events.h"
#include "orva_values.h"
#include "platform_root.h"

namespace orva {

// A path that cannot be formed under the platform root is thrown as ORVA_ERR_STORE; manager_pid
// and wake_manager catch it, since for them it only means there is no manager to reach.
std::string manager_dir() {
    std::string path, error;
    if (!platform::path("/var/cluster/orvad", path, error)) fail(ORVA_ERR_STORE, error);
    return path;
}

std::string manager_lock_path(const std::string &node) {
    return manager_dir() + "/" + node + ".lock";
}

std::string manager_socket_path(const std::string &node) {
    return manager_dir() + "/" + node + ".sock";
}

// The lock is an open-file-description lock: it belongs to the manager's
// one descriptor, so a look from any process (the manager's own included)
// neither sees itself as the holder nor drops it.  The file holds the pid.
pid_t manager_pid(const std::string &node) {
    std::string path;
    try {
        path = manager_lock_path(node);
    } catch (const Error &) {
        return 0;
    }
    // Read access is enough, as the lock is only asked about. A file that cannot be opened gives
    // 0, the answer for no manager.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock lock;
    // Zeroing matters: F_OFD_GETLK wants l_pid to be 0, and a start and length of 0 cover the
    // whole file.
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    pid_t pid = 0;
    // The kernel sets l_type to F_UNLCK when a write lock could be had, so any other value means
    // the lock is held. For an open-file-description lock l_pid comes back as -1, which is why the
    // pid is read from the file.
    if (fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) {
        char buf[32] = {0};
        ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
        pid = n > 0 ? static_cast<pid_t>(std::atol(buf)) : 0;
        if (pid <= 0) pid = 1;  // held, pid not written yet
    }
    close(fd);
    return pid;
}

// A nudge only: every failure returns quietly, so a caller must not rely on the manager having
// been reached.
void wake_manager(const std::string &node) {
    std::string path;
    try {
        path = manager_socket_path(node);
    } catch (const Error &) {
        return;
    }
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return;  // it reads its queue on its own soon
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    char byte = 1;
    (void)sendto(fd, &byte, 1, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&addr),
                 sizeof addr);
    close(fd);
}

std::string network_methods_dir() {
    std::string root, error;
    if (!platform::root(root, error)) return "";
    // realpath follows the link to the installed program, and the methods are looked for beside
    // that: a link resolving to /srv/a/bin/orvad gives /srv/a/bin/net. A link that does not
    // resolve gives the empty string.
    char resolved[PATH_MAX];
    std::string link = root + "/usr/cluster/bin/orvad";
    if (realpath(link.c_str(), resolved) == nullptr) return "";
    std::string program = resolved;
    return program.substr(0, program.rfind('/')) + "/net";
}

bool network_type(Db &db, const std::string &type) {
    Query q(db,
            "SELECT 1 FROM type_props WHERE type = ?1 AND name IN ('Is_Logical_hostname',"
            " 'Is_Shared_address') AND value = '1'");
    return q.bind(1, type).step();
}

// Finds the program in three steps: the type's own method joined to RT_basedir, else nothing if
// the type names some other method, else the net_ program for a network type. An empty result
// means there is no program to run.
std::string method_program(Db &db, const std::string &type, const std::string &method) {
    std::string basedir;
    bool any_method = false;
    std::string program;
    Query q(db, "SELECT name, value FROM type_props WHERE type = ?1");
    q.bind(1, type);
    // Rows come in no set order, so RT_basedir may follow the method; the path is put together
    // only after the loop.
    while (q.step()) {
        std::string name = q.text(0);
        std::string value = q.maybe_text(1).value_or("");
        if (strcasecmp(name.c_str(), "RT_basedir") == 0) basedir = value;
        for (const char *m :
             {"START", "STOP", "VALIDATE", "UPDATE", "MONITOR_START", "MONITOR_STOP"}) {
            // An empty or NULL value counts as not declared. A type with only START set, asked for
            // STOP, leaves program empty but any_method true, which rules out the network
            // fallback.
            if (strcasecmp(name.c_str(), m) == 0 && !value.empty()) {
                any_method = true;
                if (strcasecmp(m, method.c_str()) == 0) program = value;
            }
        }
    }
    if (!program.empty()) return basedir + "/" + program;
    if (any_method || !network_type(db, type)) return "";
    std::string dir = network_methods_dir();
    if (dir.empty()) return "";
    std::string name = "net_" + method;
    // MONITOR_START becomes net_monitor_start. The cast to unsigned char is needed because tolower
    // is undefined for negative values other than EOF.
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return dir + "/" + name;
}

int64_t add_request(Db &db, const Request &r) {
    Query(db,
          "INSERT INTO requests(time_ms, node, kind, grp, resource, target, origin)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .bind(1, r.time_ms != 0 ? r.time_ms : now_ms())
        .bind(2, r.node)
        .bind(3, r.kind)
        .bind_maybe(4, r.group)
        .bind_maybe(5, r.resource)
        .bind_maybe(6, r.target)
        .bind(7, r.origin)
        .run();
    int64_t id = sqlite3_last_insert_rowid(db.raw());
    // The queue keeps the last requests done, for the commands that follow them.
    if (id % 256 == 0) {
        // Request 8192 removes done requests up to id 4096; those in another state stay however
        // old they are. Up to id 4096 the bound is not positive and nothing goes.
        Query(db, "DELETE FROM requests WHERE state = 2 AND id <= ?1").bind(1, id - 4096).run();
    }
    return id;
}

std::optional<Request> find_request(Db &db, int64_t id) {
    Query q(db,
            "SELECT id, time_ms, node, kind, grp, resource, target, origin, state, result,"
            " message, next_id FROM requests WHERE id = ?1");
    if (!q.bind(1, id).step()) return std::nullopt;
    Request r;
    r.id = q.integer(0);
    r.time_ms = q.integer(1);
    r.node = q.text(2);
    r.kind = q.text(3);
    r.group = q.maybe_text(4);
    r.resource = q.maybe_text(5);
    r.target = q.maybe_text(6);
    r.origin = q.text(7);
    r.state = static_cast<int>(q.integer(8));
    if (!q.is_null(9)) r.result = q.integer(9);
    r.message = q.text(10);
    if (!q.is_null(11)) r.next_id = q.integer(11);
    return r;
}

// State 2 is done; a request in any other state makes the group busy, also one that names just a
// resource of the group and leaves grp NULL.
bool group_busy(Db &db, const std::string &group) {
    Query q(db,
            "SELECT 1 FROM requests WHERE state != 2 AND (grp = ?1 OR resource IN"
            " (SELECT name FROM resources WHERE grp = ?1)) LIMIT 1");
    return q.bind(1, group).step();
}

int group_state_on(Db &db, const std::string &group, const std::string &node) {
    Query q(db, "SELECT state FROM group_nodes WHERE grp = ?1 AND node = ?2");
    return q.bind(1, group).bind(2, node).step() ? static_cast<int>(q.integer(0)) : ORVA_RG_OFFLINE;
}

int resource_state_on(Db &db, const std::string &resource, const std::string &node) {
    Query q(db, "SELECT state FROM resource_nodes WHERE resource = ?1 AND node = ?2");
    return q.bind(1, resource).bind(2, node).step() ? static_cast<int>(q.integer(0))
                                                    : ORVA_RS_OFFLINE;
}

namespace {

// online_dependents, leaving out the dependents in the group skip (when
// not empty).
std::vector<std::string> running_dependents(Db &db, const std::string &resource,
                                            const std::string &skip) {
    struct Dependent {
        std::string name, property;
    };
    std::vector<Dependent> found;
    {
        Query q(db,
                "SELECT p.resource, p.name, p.value FROM resource_props p JOIN resources r ON"
                " r.name = p.resource WHERE p.scope = 0 AND p.resource != ?1 AND p.name IN"
                " ('Resource_dependencies', 'Resource_dependencies_restart',"
                " 'Network_resources_used') AND (?2 = '' OR r.grp != ?2) ORDER BY r.rowid,"
                " p.name");
        q.bind(1, resource).bind(2, skip);
        while (q.step()) {
            // Names are the store's, which compares them without case.
            for (const std::string &used : split_array(q.maybe_text(2))) {
                // Compared element by element, as SQL sees only the joined text. The break gives
                // one entry per property even if the resource is listed twice; a dependent using
                // it through two properties gets two entries.
                if (strcasecmp(used.c_str(), resource.c_str()) == 0) {
                    found.push_back({q.text(0), q.text(1)});
                    break;
                }
            }
        }
    }
    std::vector<std::string> running;
    for (const Dependent &d : found) {
        Query on(db,
                 "SELECT value FROM resource_props WHERE resource = ?1 AND scope = 0 AND name ="
                 " 'On_off_switch'");
        // A dependent switched off does not hold the resource, even if it is recorded online
        // somewhere; an absent or NULL switch counts as on.
        if (on.bind(1, d.name).step() && on.maybe_text(0).value_or("1") != "1") continue;
        // ORVA_RS_MONITOR_FAILED counts as running here, so such a dependent holds the resource
        // just as an online one does.
        Query where(db,
                    "SELECT node FROM resource_nodes WHERE resource = ?1 AND state IN (?2, ?3)"
                    " ORDER BY node");
        where.bind(1, d.name)
            .bind(2, int64_t{ORVA_RS_ONLINE})
            .bind(3, int64_t{ORVA_RS_MONITOR_FAILED});
        std::vector<std::string> nodes;
        while (where.step()) nodes.push_back(where.text(0));
        if (!nodes.empty())
            running.push_back(orva_values::running_dependent(d.name, d.property, nodes));
    }
    return running;
}

}  // namespace

std::vector<std::string> online_dependents(Db &db, const std::string &resource) {
    return running_dependents(db, resource, "");
}

// An empty string means there is no objection, here and in offline_refusal; any other result is
// the text to show.
std::string disable_refusal(Db &db, const std::string &resource) {
    std::vector<std::string> dependents = online_dependents(db, resource);
    if (dependents.empty()) return "";
    return "resource " + resource +
           " cannot be disabled: " + orva_values::depend_on(dependents, "it") +
           " (disable or take offline what depends on it first)";
}

std::string group_dependents(Db &db, const std::string &group) {
    std::string held;
    Query q(db, "SELECT name FROM resources WHERE grp = ?1 ORDER BY rowid");
    q.bind(1, group);
    while (q.step()) {
        const std::string resource = q.text(0);
        // Passing the group as skip leaves out dependents inside it, so only resources of other
        // groups can hold it.
        std::vector<std::string> dependents = running_dependents(db, resource, group);
        if (dependents.empty()) continue;
        if (!held.empty()) held += "; ";
        held += orva_values::depend_on(dependents, resource);
    }
    return held;
}

std::string offline_refusal(Db &db, const std::string &group, const std::string &action) {
    std::string held = group_dependents(db, group);
    if (held.empty()) return "";
    return "group " + group + " cannot be " + action + ": " + held +
           " (take offline or disable what depends on it first)";
}

std::vector<std::string> nodelist(Db &db, const std::string &group) {
    Query q(db, "SELECT value FROM group_props WHERE grp = ?1 AND name = 'Nodelist'");
    return q.bind(1, group).step() ? split_array(q.maybe_text(0)) : std::vector<std::string>{};
}

// Needs both a member row and a held manager lock. The name is taken from the row, since the lock
// file's name must match in case while the store's comparison ignores it.
bool node_eligible(Db &db, const std::string &node) {
    Query q(db, "SELECT name FROM nodes WHERE name = ?1 AND member = 1");
    return q.bind(1, node).step() && manager_pid(q.text(0)) != 0;
}

// Walks the ring once, starting after from. With nodes a, b, c and from b the order is c, a; with
// from c, start is 3 and wraps to a. A from that is not listed starts at the first node, and an
// empty list never reaches the modulo.
std::optional<std::string> next_eligible(Db &db, const std::string &group,
                                         const std::string &from) {
    std::vector<std::string> nodes = nodelist(db, group);
    size_t start = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (strcasecmp(nodes[i].c_str(), from.c_str()) == 0) start = i + 1;
    }
    for (size_t k = 0; k < nodes.size(); ++k) {
        const std::string &node = nodes[(start + k) % nodes.size()];
        if (strcasecmp(node.c_str(), from.c_str()) == 0) continue;
        if (node_eligible(db, node)) {
            Query q(db, "SELECT name FROM nodes WHERE name = ?1");
            q.bind(1, node).step();
            return q.text(0);
        }
    }
    return std::nullopt;
}

// Goes round from the node after left but accepts nodes only once here has been passed. With a, b,
// c, d, left b and here c, it tries d, then a; with here a, nothing follows but b itself, so there
// is none. The result is also empty when here is not listed or equals left, as after_here then
// stays false.
std::optional<std::string> next_eligible_after(Db &db, const std::string &group,
                                               const std::string &left, const std::string &here) {
    std::vector<std::string> nodes = nodelist(db, group);
    size_t from = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (strcasecmp(nodes[i].c_str(), left.c_str()) == 0) from = i + 1;
    }
    bool after_here = false;
    for (size_t k = 0; k < nodes.size(); ++k) {
        const std::string &node = nodes[(from + k) % nodes.size()];
        if (strcasecmp(node.c_str(), left.c_str()) == 0) continue;
        if (strcasecmp(node.c_str(), here.c_str()) == 0) {
            after_here = true;
        } else if (after_here && node_eligible(db, node)) {
            Query q(db, "SELECT name FROM nodes WHERE name = ?1");
            q.bind(1, node).step();
            return q.text(0);
        }
    }
    return std::nullopt;
}

}  // namespace orva
