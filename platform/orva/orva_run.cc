// Method runs: a child under limitexec with the node's environment, its
// output kept in an anonymous file (a server the method leaves running may
// hold the descriptor open for ever, so the manager waits for the runner's
// exit, never for the end of the output).
#include "orva_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform_root.h"

// Runs a node's resource methods as child processes and turns the way each one ends into an exit
// code, a duration and a one-line reason. The constructor settles the root directory and the
// environment that all later children get. run refreshes the mirrored root if the node has one,
// starts the method through spawn_wait and picks the reason from its output with last_line;
// query_tag uses spawn_wait alone. The calls block until the child has ended.
extern char **environ;

namespace orva {

namespace fs = std::filesystem;

namespace {

std::string host_name() {
    // The zeroed array and the size less one keep the name terminated even when it is cut short.
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

// The last line of the output that holds anything but blanks.
std::string last_line(const std::string &text) {
    // Walks back from the end, one line at a time. For "a\nb\n" the first round finds the empty
    // text after the last newline, sets end to 3 and the second round returns "b".
    size_t end = text.size();
    while (end > 0) {
        size_t start = text.rfind('\n', end - 1);
        start = start == std::string::npos ? 0 : start + 1;
        std::string line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        if (!line.empty()) return line;
        if (start == 0) break;
        end = start - 1;
    }
    return "";
}

}  // namespace

NodeRunner::NodeRunner(std::string node) : node_(std::move(node)) {
    std::string error;
    platform::root(store_root_, error);
    root_ = store_root_;
    // Host names are compared without regard to case. Any other node gets a root of its own below
    // the store, so that several nodes can share one machine without sharing var/cluster/run.
    if (strcasecmp(node_.c_str(), host_name().c_str()) != 0) {
        root_ = store_root_ + "/var/cluster/nodes/" + node_;
        mirror_root();
    }
    for (char **e = environ; *e != nullptr; ++e) {
        // The inherited values are left out because a second entry of the same name would leave it
        // open which one the child sees.
        if (std::strncmp(*e, "ORVA_NODE=", 10) == 0) continue;
        if (std::strncmp(*e, "VELA_PLATFORM_ROOT=", 19) == 0) continue;
        env_.push_back(*e);
    }
    env_.push_back("ORVA_NODE=" + node_);
    if (!root_.empty()) env_.push_back("VELA_PLATFORM_ROOT=" + root_);
}

// Links every entry of the store's root into the node's root, except the
// directories on the way to var/cluster/run, which the node has of its own.
// Run before each method, so entries made after the manager started appear.
void NodeRunner::mirror_root() {
    std::error_code ec;
    const std::string base = store_root_.empty() ? "/" : store_root_;
    struct Level {
        const char *dir;  // relative to both roots
        const char *own;  // the entry that is made, not linked
    };
    // Goes from the outer directory inwards: var is made and its siblings linked, then cluster,
    // then run. A linked directory shows its later contents by itself, so only new entries on
    // these three levels need another pass.
    const Level levels[] = {{"", "var"}, {"var", "cluster"}, {"var/cluster", "run"}};
    for (const Level &level : levels) {
        fs::path from = fs::path(base) / level.dir;
        fs::path to = fs::path(root_) / level.dir;
        fs::create_directories(to / level.own, ec);
        for (const auto &entry : fs::directory_iterator(from, ec)) {
            std::string name = entry.path().filename();
            if (name == level.own) continue;
            // A link to nodes would lead from the node's root back into the directory that holds
            // it.
            if (std::string(level.dir) == "var/cluster" && name == "nodes") continue;
            fs::path link = to / name;
            // symlink_status looks at the link itself, so a link whose target is gone still counts
            // as present and is left alone.
            if (fs::symlink_status(link, ec).type() != fs::file_type::not_found) continue;
            fs::create_symlink(entry.path(), link, ec);
        }
    }
}

int NodeRunner::spawn_wait(const std::vector<std::string> &argv, std::string *output,
                           const std::function<void(pid_t)> &started) {
    int out = memfd_create("orvad-method", MFD_CLOEXEC);
    if (out < 0) {
        if (output) *output = std::string("cannot make an output file: ") + std::strerror(errno);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both streams share one file offset, so output and errors follow each other in the order
    // written instead of overwriting one another.
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals would otherwise pass from the manager to the method, which could
    // then miss a SIGTERM.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char *> args, env;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : env_) env.push_back(const_cast<char *>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        close(out);
        if (output) *output = "cannot run " + argv[0] + ": " + std::strerror(rc);
        return 127;
    }
    // The child is not reaped yet, so its pid cannot have been given to another process while the
    // callback uses it.
    if (started) started(pid);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = -1;
            break;
        }
    }
    if (output != nullptr) {
        output->clear();
        char buf[4096];
        off_t at = 0;
        for (;;) {
            // pread keeps its own position. The offset is shared with the child and stands at the
            // end after its writes, and moving it would disturb a server that still writes there.
            ssize_t n = pread(out, buf, sizeof buf, at);
            if (n <= 0) break;
            // Only the end matters: keep the last 64 KiB.
            output->append(buf, static_cast<size_t>(n));
            if (output->size() > 65536) output->erase(0, output->size() - 65536);
            at += n;
        }
    }
    close(out);
    if (status < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) gives 137, as in a shell.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

MethodResult NodeRunner::run(const std::string &program, int timeout,
                             const std::vector<std::string> &args,
                             const std::function<void(pid_t)> &started) {
    if (root_ != store_root_) mirror_root();
    MethodResult result;
    std::string limitexec = store_root_ + "/usr/cluster/bin/limitexec";
    std::vector<std::string> argv{limitexec, "-t", std::to_string(timeout), program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto start = std::chrono::steady_clock::now();
    std::string output;
    result.exit_code = spawn_wait(argv, &output, started);
    result.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    result.reason = last_line(output);
    // 124 is taken as limitexec's sign for a timeout, and the method's last line is added in
    // brackets. For the other codes that line is the better reason, and the general texts fill in
    // only when it is empty.
    if (result.exit_code == 124) {
        result.reason = "timed out after " + std::to_string(timeout) + " s" +
                        (result.reason.empty() ? "" : " (" + result.reason + ")");
    } else if (result.exit_code == 127 && result.reason.empty()) {
        result.reason = program + " not found";
    } else if (result.exit_code == 126 && result.reason.empty()) {
        result.reason = program + " cannot be run";
    } else if (result.exit_code != 0 && result.reason.empty()) {
        result.reason = "exit status " + std::to_string(result.exit_code);
    }
    return result;
}

int NodeRunner::query_tag(const std::string &tag) {
    // Only the exit code is of interest here. The call does not go through limitexec, so no time
    // limit applies.
    return spawn_wait({store_root_ + "/usr/cluster/bin/tendctl", "-q", tag}, nullptr);
}

}  // namespace orva
