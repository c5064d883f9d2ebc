/*
 * Builds a throwaway cluster with one Apache resource in a temporary directory and lets benchmarks
 * watch it recover from faults. The constructor points VELA_PLATFORM_ROOT at that directory and
 * setup() drives the admin program step by step; the destructor takes down whatever was reached,
 * even after a failed setup. The environment variable is process-wide and is inherited by the
 * spawned programs, which ties them to this cluster. The waiting methods poll the pid file, the
 * SQLite store or a socket until a deadline on the monotonic clock. They also give up once a
 * signal has been recorded, so that the caller can return and cleanup can run.
 */
#include "recovery_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "apache_resource.h"
#include "bench_support.h"

// Handed to posix_spawn, so that children see the variables that setenv has changed in this
// process.
extern char **environ;

namespace recovery {

namespace fs = std::filesystem;

// The monotonic clock is not moved by changes of the wall time. Its values only make sense when
// compared with one another.
int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double ms(int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

std::string summary(const std::vector<double> &millis) {
    // min_element on an empty range returns the end iterator, which must not be dereferenced
    // below.
    if (millis.empty()) return "no runs";
    char line[160];
    std::snprintf(line, sizeof line, "median %.1f ms (min %.1f, max %.1f, %zu runs)",
                  median(millis), *std::min_element(millis.begin(), millis.end()),
                  *std::max_element(millis.begin(), millis.end()), millis.size());
    return line;
}

namespace {

// A volatile sig_atomic_t is what the language lets a signal handler write. Zero means that no
// signal has arrived.
volatile sig_atomic_t interrupt_signal = 0;

// Does no more than record the number; the polling loops notice it through interrupted().
void on_interrupt(int signal) {
    interrupt_signal = signal;
}

void catch_interrupts() {
    struct sigaction action {};
    // sa_flags stays zero, so SA_RESTART is off and a poll in progress returns early when a signal
    // arrives. Spawned programs do not keep the handler, because exec resets caught signals to
    // their default action.
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

// argv[0] must be a path, as posix_spawn does not search PATH. Returns -1 if the program could not
// be started.
pid_t start(const std::vector<std::string> &argv, bool show) {
    std::vector<char *> args;
    // The pointers borrow the strings in argv, which therefore must stay unchanged until
    // posix_spawn returns.
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With an empty standard input a child cannot wait for the terminal. Output is dropped too,
    // unless show is set.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!show) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// A file that cannot be opened gives an empty string, which server_pid() turns into 0.
std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One read-only query of the store under root: sql with the texts bound to
// ?1, ?2, ... in order; row sees the first row of the answer (not called when
// there is none, or the store cannot be read).
void query_store(const std::string &root, const char *sql, const std::vector<std::string> &texts,
                 const std::function<void(sqlite3_stmt *)> &row) {
    const std::string db = root + "/var/cluster/orva/cluster.db";
    sqlite3 *h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // The cluster programs write to the same database. While one of them holds the lock, the
        // query retries for up to a second before it fails.
        sqlite3_busy_timeout(h, 1000);
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK) {
            for (std::size_t i = 0; i < texts.size(); ++i) {
                // SQLite numbers parameters from 1, hence i + 1.
                sqlite3_bind_text(st, static_cast<int>(i + 1), texts[i].c_str(), -1,
                                  SQLITE_TRANSIENT);
            }
            if (sqlite3_step(st) == SQLITE_ROW) row(st);
        }
        // Finalizing a null statement does nothing, so this also covers a failed prepare. The
        // close below also runs after a failed open, since SQLite may hand back a handle even
        // then.
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
}

}  // namespace

bool interrupted() {
    return interrupt_signal != 0;
}

// Sleeps in slices of at most 50 ms so that an interrupt is noticed soon. A pause of 120 ms
// becomes slices of 50, 50 and about 19 ms; the rest, under a millisecond, rounds down to 0 and
// ends the wait. Returns false if interrupted.
bool pause_ms(int64_t ms) {
    const int64_t deadline = now_ns() + ms * 1000000;
    while (!interrupted()) {
        int64_t left = (deadline - now_ns()) / 1000000;
        if (left <= 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 50)));
    }
    return false;
}

// Does not wait: the caller owns the child and has to reap it.
pid_t spawn(const std::vector<std::string> &argv) {
    return start(argv, false);
}

int run(const std::vector<std::string> &argv, bool show) {
    return wait_exit(start(argv, show));
}

bool http_ok(int port, int timeout_ms) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // One deadline covers the connect and the reads together, so a slow server cannot use up
    // timeout_ms once for each step.
    const int64_t deadline = now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    auto wait_for = [&](short events) {
        pollfd p{fd, events, 0};
        // The remaining time is worked out anew for each wait. At 0 the poll still checks once
        // without blocking.
        int64_t left = (deadline - now_ns()) / 1000000;
        return left >= 0 && poll(&p, 1, static_cast<int>(left)) == 1;
    };
    bool ok = false;
    // A non-blocking connect normally reports EINPROGRESS. The socket turns writable on success
    // and on failure alike, so SO_ERROR has to be read to tell the two apart.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ||
        (errno == EINPROGRESS && wait_for(POLLOUT))) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        const char request[] = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        // The length leaves out the terminating NUL. MSG_NOSIGNAL turns a write to a closed
        // connection into an error instead of a SIGPIPE that would end the benchmark.
        if (error == 0 && send(fd, request, sizeof request - 1, MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(sizeof request - 1)) {
            std::string head;
            char buffer[256];
            // The status line may arrive in pieces. Twelve bytes are enough to judge it: in
            // "HTTP/1.1 200" the prefix fills 0 to 4, the version 5 to 7, and " 200" sits at 8 to
            // 11.
            while (head.size() < 12 && wait_for(POLLIN)) {
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                head.append(buffer, static_cast<size_t>(n));
            }
            ok = head.size() >= 12 && head.compare(0, 5, "HTTP/") == 0 &&
                 head.compare(8, 4, " 200") == 0;
        }
    }
    close(fd);
    return ok;
}

// ---------------------------------------------------------------------------

Cluster::Cluster(const std::vector<std::string> &web_props, bool two_nodes)
    : group("bench-rg-" + std::to_string(getpid())), two_nodes_(two_nodes) {
    // Installed before anything is created, so that from here on these signals are only recorded
    // and the destructor still gets to run.
    catch_interrupts();
    root = (fs::temp_directory_path() / "recovery-bench-XXXXXX").string();
    if (mkdtemp(root.data()) == nullptr) {
        // An empty root tells teardown() that there is nothing to remove.
        root.clear();
        return;
    }
    // The server's workers run as nobody when this runs as root: they read
    // the document root below this folder.
    chmod(root.c_str(), 0755);
    setenv("VELA_PLATFORM_ROOT", root.c_str(), 1);
    // A value left over from the caller's environment would otherwise be passed on to the programs
    // started here.
    unsetenv("ORVA_NODE");
    ok_ = setup(web_props);
}

Cluster::~Cluster() {
    teardown();
}

int Cluster::orva(const std::vector<std::string> &args, bool show) const {
    std::vector<std::string> argv{RECOVERY_BENCH_ORVA};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, show);
}

int Cluster::method(const std::string &program, const std::vector<std::string> &extra) const {
    std::vector<std::string> argv{std::string(RECOVERY_BENCH_METHODS) + "/" + program,
                                  "-R",
                                  resource,
                                  "-T",
                                  "KOVA.apache",
                                  "-G",
                                  group};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run(argv);
}

bool Cluster::setup(const std::vector<std::string> &web_props) {
    host = bench::host_name();
    std::error_code error;
    fs::create_directories(root + "/usr/cluster/bin", error);
    fs::create_directories(root + "/etc", error);
    fs::create_symlink("/proc/self/mounts", root + "/etc/mnttab", error);
    fs::create_symlink(RECOVERY_BENCH_TENDCTL, root + "/usr/cluster/bin/tendctl", error);
    fs::create_symlink(RECOVERY_BENCH_LIMITEXEC, root + "/usr/cluster/bin/limitexec", error);
    fs::create_symlink(RECOVERY_BENCH_ORVAD, root + "/usr/cluster/bin/orvad", error);
    if (error) {
        std::fprintf(stderr, "recovery bench: cannot lay out %s: %s\n", root.c_str(),
                     error.message().c_str());
        return false;
    }
    port = free_port();
    apache_dir = root + "/apache";
    if (run({RECOVERY_BENCH_SOURCE "/kit/make-apache-instance", apache_dir, std::to_string(port)},
            true) != 0) {
        std::fprintf(stderr, "recovery bench: the kit could not make an Apache instance\n");
        return false;
    }
    const std::string types = RECOVERY_BENCH_SOURCE "/platform/orva/types/";
    // Gives "host,node2" with two nodes and just the host name with one.
    std::string nodelist = host + (two_nodes_ ? ",node2" : "");
    std::vector<std::vector<std::string>> steps{
        {"init"},
        {"type", "register", types + "KOVA.apache.json", "-p",
         std::string("RT_basedir=") + RECOVERY_BENCH_METHODS},
        {"type", "register", types + "KOVA.LogicalHostname.json"},
        {"group", "create", group, "-p", "Nodelist=" + nodelist},
        {"resource", "create", "bench-lh", "-t", "KOVA.LogicalHostname", "-g", group, "-p",
         "HostnameList=127.0.0.1"},
    };
    // Inserted directly after "init": the store has to exist first, and the group created later
    // names node2 in its Nodelist.
    if (two_nodes_) steps.insert(steps.begin() + 1, {"node", "add", "node2"});
    std::vector<std::string> web = vela_test::apache_resource_create(
        resource, group, std::to_string(port) + "/tcp", "bench-lh", apache_dir, web_props);
    // The managers start before the web resource is created and before the group is brought
    // online, which comes last because it needs everything above.
    steps.push_back({"manager", "start", host});
    if (two_nodes_) steps.push_back({"manager", "start", "node2"});
    steps.push_back(web);
    steps.push_back({"group", "online", group, host});
    for (const auto &step : steps) {
        if (orva(step) != 0) {
            std::string line;
            for (const auto &w : step) line += " " + w;
            std::fprintf(stderr, "recovery bench: orva%s failed:\n", line.c_str());
            // The first attempt ran with its output discarded. The step is run again only to show
            // its messages, and its result is ignored.
            orva(step, true);
            return false;
        }
    }
    // A successful "group online" is not taken as proof: the benchmarks measure from a state in
    // which the server really answers.
    if (!http_ok(port, 2000)) {
        std::fprintf(stderr, "recovery bench: the server does not answer on port %d\n", port);
        orva({"show"}, true);
        return false;
    }
    if (!monitor_listening()) {
        std::fprintf(stderr, "recovery bench: the fault monitor does not listen\n");
        return false;
    }
    return true;
}

// May find a cluster at any stage of setup, so each part first checks that what it needs exists.
// The order goes from the orderly way to the forceful one: group offline, managers stopped,
// leftover tags killed, apachectl stop, then SIGKILL.
void Cluster::teardown() {
    if (root.empty()) return;
    unsetenv("ORVA_NODE");
    const std::string tendctl = root + "/usr/cluster/bin/tendctl";
    // A stopped server must be able to take the stop.
    for (pid_t pid : server_processes()) kill(pid, SIGCONT);
    if (fs::exists(root + "/var/cluster/orva/cluster.db")) {
        orva({"group", "offline", group});
        orva({"manager", "stop", host});
        if (two_nodes_) orva({"manager", "stop", "node2"});
    }
    // Whatever the managers left: the tags of both nodes' process monitors.
    std::vector<std::string> tend_roots{root};
    // The second node keeps its own platform root below the first one.
    if (two_nodes_) tend_roots.push_back(root + "/var/cluster/nodes/node2");
    for (const std::string &tend_root : tend_roots) {
        if (!fs::exists(tend_root)) continue;
        // Points tendctl at the node whose tags are to be stopped. The variable is set back to the
        // main root after the loop.
        setenv("VELA_PLATFORM_ROOT", tend_root.c_str(), 1);
        for (const char *suffix : {",0.mon", ",0.svc"})
            run({tendctl, "-s", group + "," + resource + suffix, "-w", "10", "9"});
    }
    setenv("VELA_PLATFORM_ROOT", root.c_str(), 1);
    if (fs::exists(apache_dir + "/bin/apachectl")) run({apache_dir + "/bin/apachectl", "stop"});
    for (pid_t pid : server_processes()) kill(pid, SIGKILL);
    std::error_code ignored;
    // Errors are ignored because a destructor calls this and has nobody to report them to.
    fs::remove_all(root, ignored);
    unsetenv("VELA_PLATFORM_ROOT");
}

// Returns 0 when the pid file is missing or holds no number, for example during a restart, so
// callers have to test for a positive pid.
pid_t Cluster::server_pid() const {
    return static_cast<pid_t>(std::atol(read_text(apache_dir + "/run/httpd.pid").c_str()));
}

std::vector<pid_t> Cluster::server_processes() const {
    std::vector<pid_t> out;
    pid_t master = server_pid();
    // Signal 0: only whether master is this instance's server.
    if (!bench::signal_server_group(master, conf(), 0)) return out;
    // Numeric names in /proc are process ids. The server's processes are those whose process group
    // is led by master; one that exits during the scan makes getpgid return -1 and is left out.
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
        if (getpgid(pid) == master) out.push_back(pid);
    }
    return out;
}

// Returns the now_ns() time of the first answer, so the caller subtracts its own start time; -1
// means the limit passed or a signal came. The pause of poll_us between attempts limits how exact
// the figure can be.
int64_t Cluster::wait_new_answer(pid_t old, int64_t limit_ms, int poll_us) const {
    const int64_t deadline = now_ns() + limit_ms * 1000000;
    while (now_ns() < deadline && !interrupted()) {
        pid_t pid = server_pid();
        // The old server may still answer while it is going down, so a different pid is required
        // before the request is made.
        if (pid > 0 && pid != old && http_ok(port, 200)) return now_ns();
        std::this_thread::sleep_for(std::chrono::microseconds(poll_us));
    }
    return -1;
}

bool Cluster::idle(int64_t limit_ms) const {
    const int64_t deadline = now_ns() + limit_ms * 1000000;
    while (now_ns() < deadline && !interrupted()) {
        // Stays false when the store cannot be read, so a failed query counts as busy and is tried
        // again.
        bool none = false;
        query_store(root, "SELECT count(*) FROM requests WHERE state != 2", {},
                    [&](sqlite3_stmt *st) { none = sqlite3_column_int(st, 0) == 0; });
        if (none) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool Cluster::wait_status(const std::string &message, int64_t limit_ms,
                          const std::string &node) const {
    // An empty node stands for the host this runs on.
    const std::string on = node.empty() ? host : node;
    const int64_t deadline = now_ns() + limit_ms * 1000000;
    while (now_ns() < deadline && !interrupted()) {
        bool found = false;
        query_store(root,
                    "SELECT status_msg FROM resource_nodes"
                    " WHERE resource = ?1 AND node = ?2",
                    {resource, on}, [&](sqlite3_stmt *st) {
                        // An SQL NULL comes back as a null pointer and must be ruled out before
                        // the comparison. The message has to match in full.
                        const unsigned char *text = sqlite3_column_text(st, 0);
                        found = text != nullptr && message == reinterpret_cast<const char *>(text);
                    });
        if (found) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int Cluster::requests(const std::string &kind) const {
    // count(*) yields a row even when nothing matches, so 0 means no such request, while -1 is
    // left only when the query failed.
    int count = -1;
    query_store(root, "SELECT count(*) FROM control_log WHERE request = ?1", {kind},
                [&](sqlite3_stmt *st) { count = sqlite3_column_int(st, 0); });
    return count;
}

bool Cluster::monitor_listening(int64_t limit_ms) const {
    const std::string path = "/tmp/." + group + "_" + resource + ".sock";
    const int64_t deadline = now_ns() + limit_ms * 1000000;
    while (now_ns() < deadline && !interrupted()) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        // Connecting succeeds only while a process listens. A socket file left behind by a dead
        // one refuses, so testing for the file alone would not do.
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace recovery
