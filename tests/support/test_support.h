// Test support shared by every test executable.
#ifndef VELA_TEST_SUPPORT_H
#define VELA_TEST_SUPPORT_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "vela_internal.h"

namespace vela_test {

struct LogRecord {
    int priority;
    std::string message;
};

// Captures every record of the toolkit's log while it lives.
class LogCapture : public vela::LogSink {
  public:
    LogCapture();
    ~LogCapture() override;
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    void open(const char *ident, int option, int facility) override;
    void write(int priority, const char *message) override;

    const std::vector<LogRecord> &records() const { return records_; }
    // Messages only, in order.
    std::vector<std::string> messages() const;
    // Messages written at the given priority.
    std::vector<std::string> messages_at(int priority) const;
    // Whether some record has exactly this text at this priority.
    bool has(int priority, const std::string &message) const;
    // How many records contain the text.
    int count_containing(const std::string &text) const;
    void clear() { records_.clear(); }

    std::string ident;
    int option = -1;
    int facility = -1;
    int opens = 0;

  private:
    std::vector<LogRecord> records_;
    vela::LogSink *previous_;
};

// While it lives, the toolkit's environment: allocation number fail_at
// (counting from 1; 0 fails none) made through vela::Env fails, every
// allocation is counted, and everything else is the system's.
class FailingAllocation : public vela::Env {
  public:
    explicit FailingAllocation(int fail_at = 0);
    ~FailingAllocation() override;
    FailingAllocation(const FailingAllocation &) = delete;
    FailingAllocation &operator=(const FailingAllocation &) = delete;

    void *alloc_zeroed(std::size_t count, std::size_t size) override;
    // Whether the allocation meant to fail was asked for.
    bool failed() const { return fail_at > 0 && calls >= fail_at; }

    int fail_at;
    int calls = 0;

  private:
    vela::Env *previous_;
};

// A private single-node platform in a fresh temporary directory: sets
// VELA_PLATFORM_ROOT for this process (and its children) while it lives,
// links etc/mnttab to /proc/self/mounts, and can install the stand-ins.
class PlatformRoot {
  public:
    PlatformRoot();
    ~PlatformRoot();
    PlatformRoot(const PlatformRoot &) = delete;
    PlatformRoot &operator=(const PlatformRoot &) = delete;

    const std::string &path() const { return path_; }
    // The root joined with a relative path ("usr/cluster/bin").
    std::string at(const std::string &relative) const;
    // Writes a file below the root (directories made as needed).
    void write_file(const std::string &relative, const std::string &content, int mode = 0644) const;
    // Puts the built tendctl, limitexec and orvad into usr/cluster/bin.
    void install_standins() const;
    // Sets the resource type's debug level file.
    void set_debug_level(const std::string &type, const std::string &content) const;
    // Ends what the installed process monitor runs for a resource (its
    // server and fault monitor tags), stopped so that nothing restarts it:
    // SIGKILL after 10 s.
    void end_resource(const std::string &group, const std::string &resource) const;

  private:
    std::string path_;
    std::string saved_root_;
    bool had_root_ = false;
};

// The strings of a string array, in order (none for a null array).
std::vector<std::string> items(const orva_str_array *array);

// A blocking connection to the Unix socket at path; -1 when none is made.
int connect_unix(const std::string &path);

// Makes directories like mkdir -p.
void make_dirs(const std::string &path);
// Removes a tree like rm -rf.
void remove_tree(const std::string &path);
std::string read_file(const std::string &path);
// A file of the source tree, by its path below the tree's top.
std::string read_source(const std::string &relative);

// A record read back from the system log listener's file.
struct SyslogRecord {
    int facility;
    int severity;
    std::string ident;
    std::string message;
};

// The system log as the listener wrote it (file named by VELA_TEST_SYSLOG),
// or an empty optional when no listener of ours runs on this machine.
bool syslog_available();
// Records whose identity is exactly ident, waiting (bounded) until at least
// min_count are there.
std::vector<SyslogRecord> syslog_records(const std::string &ident, size_t min_count = 1);
// Records whose message contains text (for lines logged before an identity).
std::vector<SyslogRecord> syslog_records_containing(const std::string &text, size_t min_count = 1);
// Records of identity ident whose message contains text, waiting (bounded)
// until at least min_count are there (other programs on the machine may log
// the same text).
std::vector<SyslogRecord> syslog_records_of(const std::string &ident, const std::string &text,
                                            size_t min_count = 1);

// This machine's host name: the local node's name in a store.
std::string local_node();

// A name unique to this process and call, for groups and resources that must
// not collide with other tests running at the same time.
std::string unique_name(const std::string &prefix);

// Polls cond every 10 ms for up to seconds; returns whether it came true.
// For waiting on real processes, which no clock seam can drive.
bool eventually(const std::function<bool()> &cond, double seconds = 15);

// Whether the process exists and has not died (a zombie counts as dead);
// false for pids that were never read (0 or negative).
bool process_alive(pid_t pid);

// Runs a program (no shell) and returns its wait status.
int run_program(const std::vector<std::string> &argv);

// What a program wrote and how it ended.
struct ProgramOutput {
    int exit_code = -1;  // -1: did not exit (a signal) or could not start
    std::string out, err;
};
// Runs a program (no shell) with standard input on /dev/null, collecting its
// standard output and error.
ProgramOutput run_program_output(const std::vector<std::string> &argv);
// Runs a program (no shell) in directory dir, its standard output and error
// in the files dir/out and dir/err; one still running after seconds is
// killed and reported as not exited.
ProgramOutput run_program_in(const std::string &dir, const std::vector<std::string> &argv,
                             double seconds = 60);

}  // namespace vela_test

#endif  // VELA_TEST_SUPPORT_H
