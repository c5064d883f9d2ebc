/*
 * Gives tests hooks for logging and allocation, a private platform root, a reader for the syslog
 * listener's file, and several ways to run programs. The hook objects and PlatformRoot change
 * state of the whole process when constructed and put the earlier state back when destroyed, so
 * nested ones must end in reverse order. Whatever happens in another process is waited for by
 * polling up to a deadline, and the caller then checks what was found.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "argv.h"

extern char **environ;

namespace vela_test {

namespace fs = std::filesystem;

LogCapture::LogCapture() : previous_(vela::set_log_sink(this)) {}

LogCapture::~LogCapture() {
    vela::set_log_sink(previous_);
}

void LogCapture::open(const char *id, int opt, int fac) {
    // A later call overwrites these values; opens tells how many calls there were.
    ident = id;
    option = opt;
    facility = fac;
    ++opens;
}

void LogCapture::write(int priority, const char *message) {
    records_.push_back({priority, message});
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto &r : records_) out.push_back(r.message);
    return out;
}

std::vector<std::string> LogCapture::messages_at(int priority) const {
    std::vector<std::string> out;
    for (const auto &r : records_)
        if (r.priority == priority) out.push_back(r.message);
    return out;
}

bool LogCapture::has(int priority, const std::string &message) const {
    for (const auto &r : records_)
        if (r.priority == priority && r.message == message) return true;
    return false;
}

// Counts records, not occurrences: a message holding text twice adds one.
int LogCapture::count_containing(const std::string &text) const {
    int n = 0;
    for (const auto &r : records_)
        if (r.message.find(text) != std::string::npos) ++n;
    return n;
}

FailingAllocation::FailingAllocation(int n) : fail_at(n), previous_(vela::set_env(this)) {}

FailingAllocation::~FailingAllocation() {
    vela::set_env(previous_);
}

void *FailingAllocation::alloc_zeroed(std::size_t count, std::size_t size) {
    // The call is counted before the comparison, so from a count of 0 a fail_at of 2 lets the
    // first call through, fails the second and lets the third through again.
    return ++calls == fail_at ? nullptr : vela::Env::alloc_zeroed(count, size);
}

void make_dirs(const std::string &path) {
    fs::create_directories(path);
}

// The error code form does not throw on a file system error, which matters because destructors
// call this.
void remove_tree(const std::string &path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// A file that cannot be opened reads as an empty string; process_alive relies on that for a pid
// that is gone.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string read_source(const std::string &relative) {
    return read_file(std::string(VELA_TEST_SOURCE_DIR) + "/" + relative);
}

std::string local_node() {
    char name[256] = {0};
    // A name cut to fit may come back unterminated; the last byte, left out of the size, stays
    // zero.
    gethostname(name, sizeof name - 1);
    return name;
}

std::vector<std::string> items(const orva_str_array *array) {
    std::vector<std::string> out;
    if (array == nullptr) return out;
    for (unsigned int i = 0; i < array->array_cnt; ++i) out.emplace_back(array->str_array[i]);
    return out;
}

// The caller owns the descriptor returned; -1 means that nothing accepted the connection.
int connect_unix(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

PlatformRoot::PlatformRoot() {
    std::string pattern = (fs::temp_directory_path() / "vela-root-XXXXXX").string();
    // The chosen name replaces the X's inside the string itself.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    const char *old = std::getenv("VELA_PLATFORM_ROOT");
    // Remembers unset apart from set but empty, so that the destructor can restore either.
    had_root_ = old != nullptr;
    if (had_root_) saved_root_ = old;
    setenv("VELA_PLATFORM_ROOT", path_.c_str(), 1);
    make_dirs(at("etc"));
    // Code that reads etc/mnttab under this root sees the live mount table of the process reading
    // it.
    fs::create_symlink("/proc/self/mounts", at("etc/mnttab"));
    make_dirs(at("usr/cluster/bin"));
    make_dirs(at("var/cluster/rgm/rt"));
    make_dirs(at("var/cluster/orva"));
    make_dirs(at("var/cluster/run/tend"));
}

PlatformRoot::~PlatformRoot() {
    if (had_root_) {
        setenv("VELA_PLATFORM_ROOT", saved_root_.c_str(), 1);
    } else {
        unsetenv("VELA_PLATFORM_ROOT");
    }
    // The variable only has to exist: even an empty value keeps the tree for inspection.
    if (std::getenv("VELA_TEST_KEEP_ROOT") == nullptr) remove_tree(path_);
}

std::string PlatformRoot::at(const std::string &relative) const {
    return path_ + "/" + relative;
}

void PlatformRoot::write_file(const std::string &relative, const std::string &content,
                              int mode) const {
    fs::path file = at(relative);
    make_dirs(file.parent_path().string());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // The block above has closed the stream, so the content is written out before a mode without
    // write permission could apply. Unlike a mode given at creation, chmod's is not reduced by the
    // umask.
    chmod(file.c_str(), static_cast<mode_t>(mode));
}

void PlatformRoot::install_standins() const {
    std::error_code ignored;
    // create_symlink throws when the name exists, so the old entry goes first and the call can be
    // repeated. A missing entry is no error here.
    fs::remove(at("usr/cluster/bin/tendctl"), ignored);
    fs::remove(at("usr/cluster/bin/limitexec"), ignored);
    fs::create_symlink(VELA_TEST_TENDCTL, at("usr/cluster/bin/tendctl"));
    fs::create_symlink(VELA_TEST_LIMITEXEC, at("usr/cluster/bin/limitexec"));
    fs::remove(at("usr/cluster/bin/orvad"), ignored);
    fs::create_symlink(VELA_TEST_ORVAD, at("usr/cluster/bin/orvad"));
}

void PlatformRoot::set_debug_level(const std::string &type, const std::string &content) const {
    write_file("var/cluster/rgm/rt/" + type + "/loglevel", content);
}

void PlatformRoot::end_resource(const std::string &group, const std::string &resource) const {
    // For group g and resource r the tags are "g,r,0.mon" and "g,r,0.svc". The results are
    // ignored, so calling this with nothing running does no harm.
    for (const char *suffix : {",0.mon", ",0.svc"}) {
        run_program_output({at("usr/cluster/bin/tendctl"), "-s", group + "," + resource + suffix,
                            "-w", "10", "9"});
    }
}

namespace {

// Undoes the listener's escaping of one line: "\n" and "\\".
std::string unescape(const std::string &line) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        // Both characters are consumed together, so an escaped backslash followed by the letter n
        // comes out as those two characters and not as a line break. A lone backslash at the end
        // of the line is kept.
        if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            out += line[i] == 'n' ? '\n' : line[i];
        } else {
            out += line[i];
        }
    }
    return out;
}

// A datagram as the C library's syslog writes it:
// "<PRI>Mmm dd hh:mm:ss IDENT: MESSAGE" (or IDENT[PID]).
bool parse_datagram(const std::string &raw, SyslogRecord &record) {
    if (raw.size() < 3 || raw[0] != '<') return false;
    size_t close = raw.find('>');
    if (close == std::string::npos) return false;
    int pri = std::atoi(raw.substr(1, close - 1).c_str());
    // A PRI of 30 gives facility 24 and severity 6. The facility stays unshifted, the form in
    // which syslog.h defines its LOG_ facility constants.
    record.facility = pri & ~7;
    record.severity = pri & 7;
    size_t rest = close + 1 + 16;  // the timestamp and its blank
    if (rest > raw.size()) return false;
    // The search starts behind the timestamp and stops at the first match, so a message with ": "
    // in it stays whole.
    size_t colon = raw.find(": ", rest);
    if (colon == std::string::npos) return false;
    record.ident = raw.substr(rest, colon - rest);
    // "web[123]" becomes "web". The suffix goes only when nothing but digits stands between the
    // last bracket and the closing one, so other bracketed text stays part of the ident.
    size_t bracket = record.ident.rfind('[');
    if (bracket != std::string::npos && record.ident.back() == ']' &&
        record.ident.find_first_not_of("0123456789", bracket + 1) == record.ident.size() - 1) {
        record.ident.resize(bracket);
    }
    record.message = raw.substr(colon + 2);
    return true;
}

// Where the listener's file ended when this test program started: every
// record a test looks for comes later.  The file is shared by every run on
// the machine and grows without end; reading it whole on every query made
// queries slower with each run (seconds under the sanitizers).
std::streamoff log_size_at(const char *file) {
    struct stat st;
    return file != nullptr && stat(file, &st) == 0 ? static_cast<std::streamoff>(st.st_size) : 0;
}
const std::streamoff log_start = log_size_at(std::getenv("VELA_TEST_SYSLOG"));

// Reads the records again from log_start every 20 ms until min_count of them match or 10 seconds
// have passed. After the deadline it returns what it has, possibly fewer than asked for, so
// callers must check the size. A min_count of 0 means a single pass without waiting.
template <typename Match>
std::vector<SyslogRecord> wait_for_records(Match match, size_t min_count) {
    std::vector<SyslogRecord> out;
    const char *file = std::getenv("VELA_TEST_SYSLOG");
    if (file == nullptr) return out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        out.clear();
        std::ifstream in(file);
        std::string line;
        // Looks at the byte before the start: with log_start 100, a newline at offset 99 shows
        // that a line begins at 100.
        if (log_start > 0 && in.seekg(log_start - 1)) {
            // Started in the middle of a line: that line is an earlier one.
            if (in.get() != '\n') std::getline(in, line);
        } else {
            // A failed seek leaves the stream in an error state in which every later read would
            // fail.
            in.clear();
            in.seekg(0);
        }
        while (std::getline(in, line)) {
            SyslogRecord record;
            if (parse_datagram(unescape(line), record) && match(record)) out.push_back(record);
        }
        if (out.size() >= min_count || std::chrono::steady_clock::now() > deadline) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

bool syslog_available() {
    const char *file = std::getenv("VELA_TEST_SYSLOG");
    return file != nullptr && access(file, R_OK) == 0;
}

std::vector<SyslogRecord> syslog_records(const std::string &ident, size_t min_count) {
    return wait_for_records([&](const SyslogRecord &r) { return r.ident == ident; }, min_count);
}

std::vector<SyslogRecord> syslog_records_containing(const std::string &text, size_t min_count) {
    return wait_for_records(
        [&](const SyslogRecord &r) { return r.message.find(text) != std::string::npos; },
        min_count);
}

std::vector<SyslogRecord> syslog_records_of(const std::string &ident, const std::string &text,
                                            size_t min_count) {
    return wait_for_records(
        [&](const SyslogRecord &r) {
            return r.ident == ident && r.message.find(text) != std::string::npos;
        },
        min_count);
}

std::string unique_name(const std::string &prefix) {
    static std::atomic<int> counter{0};
    // The pid keeps programs running side by side apart, the counter the calls within one: "a" in
    // process 42 gives "a-42-0", then "a-42-1".
    return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// Stops at the first true and does not call cond again. run_program_in needs this, because its
// condition reaps the child and a second waitpid for it would fail.
bool eventually(const std::function<bool()> &cond, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!cond()) {
        // One last try, so that a condition met during the final sleep still counts.
        if (std::chrono::steady_clock::now() > deadline) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may hold blanks or parentheses itself, so only
    // the last ")" is a sure mark. The state letter follows one blank later; a zombie (Z) or dead
    // process (X) counts as not alive.
    std::string::size_type close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

// Returns the raw wait status, so an exit code of 1 comes back as 256 on Linux; -1 means it could
// not be started. posix_spawn does not search PATH, so argv must begin with a path to the program.
int run_program(const std::vector<std::string> &argv) {
    Argv args(argv);
    pid_t pid;
    if (posix_spawn(&pid, args.argv()[0], nullptr, nullptr, args.argv(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

ProgramOutput run_program_output(const std::vector<std::string> &argv) {
    ProgramOutput result;
    int out_pipe[2], err_pipe[2];
    // Close-on-exec leaves the child only the copies made as descriptors 1 and 2, and keeps
    // programs spawned by other threads from holding the pipes open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    Argv args(argv);
    pid_t pid;
    int spawned = posix_spawn(&pid, args.argv()[0], &actions, nullptr, args.argv(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // End of file arrives only once no write end is left, so the parent's copies have to go before
    // the loop.
    close(out_pipe[1]);
    close(err_pipe[1]);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_count = spawned == 0 ? 2 : 0;
    // Both pipes are drained side by side. Reading one to its end first could hang both processes
    // once the child had filled the other.
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors; the real one stays in its pipe array for the
                // close below.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (spawned != 0) return result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal leaves exit_code at its initial value, as a failed spawn does.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

ProgramOutput run_program_in(const std::string &dir, const std::vector<std::string> &argv,
                             double seconds) {
    // With files instead of pipes nothing has to be read while the program runs, so its output
    // cannot block it.
    const std::string out = dir + "/out", err = dir + "/err";
    // Spawned rather than forked: the test may run threads, and a forked
    // child of a threaded process must not allocate before exec.  The files
    // are opened before the change of directory, where this process reads
    // them.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    Argv args(argv);
    pid_t child;
    int spawned = posix_spawn(&child, args.argv()[0], &actions, nullptr, args.argv(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ProgramOutput result;
    if (spawned != 0) return result;
    int status = 0;
    if (!eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, seconds)) {
        // Out of time: the child is killed and reaped, exit_code keeps its initial value, and the
        // output written so far is still returned.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    } else if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
}

}  // namespace vela_test
