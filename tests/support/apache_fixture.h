// Fixtures of the web server layer's tests and the storage check's tests:
// a clock that only sleeps move, a property table built by hand, a log sink
// for death tests, and private Apache instances made with the kit.
#ifndef VELA_APACHE_FIXTURE_H
#define VELA_APACHE_FIXTURE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "vela_internal.h"

namespace apache_test {

// While it lives: the clock stands still except that every sleep moves it
// on by the seconds slept, without waiting.  The shell is the real one
// unless a hook answers in its place.
class SteppedClock : public vela::Env {
  public:
    explicit SteppedClock(int64_t start = 1'700'000'000);
    ~SteppedClock() override;
    SteppedClock(const SteppedClock &) = delete;
    SteppedClock &operator=(const SteppedClock &) = delete;

    int64_t now_seconds() override { return now; }
    void sleep_seconds(unsigned seconds) override;
    int run_shell(const char *command) override;

    int64_t now;
    std::vector<unsigned> sleeps;
    std::vector<std::string> commands;
    std::function<int(const char *)> shell;
    // Runs after each sleep (e.g. to change the cluster mid-check).
    std::function<void()> after_sleep;

  private:
    vela::Env *previous_;
};

// A string array that owns its strings.
class StrArray {
  public:
    StrArray() = default;
    explicit StrArray(std::vector<std::string> items) { set(std::move(items)); }
    StrArray(const StrArray &) = delete;
    StrArray &operator=(const StrArray &) = delete;
    void set(std::vector<std::string> items);
    orva_str_array *get() { return &array_; }

  private:
    std::vector<std::string> items_;
    std::vector<char *> pointers_;
    orva_str_array array_{};
};

// A property table with every record, owned by the fixture and filled with
// the values of a valid failover web server resource (no Port_list yet).
struct Table {
    Table();
    ~Table();
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;

    // Sets Port_list and parses it as the table construction does; returns
    // the parser's result (0 when every element is good).
    int set_port_list(const std::vector<std::string> &elements);
    // Points the table at the name strings again after a test changed them.
    void sync();

    std::string r_name = "web-rs";
    std::string rt_name = "KOVA.apache";
    std::string rg_name = "web-rg";
    std::string basedir = "/opt/web/bin";
    std::string svc_name = "apache";
    StrArray port_list;
    StrArray nodelist;
    StrArray dependencies;
    StrArray weak_dependencies;
    StrArray network_resources;
    StrArray resource_list;
    std::vector<vela_port_entry> entries;
    vela_r_sysdef_props sysdef{};
    vela_r_ext_props extprops{};
    vela_r_props r_props{};
    vela_rg_props rg_props{};
    vela_rt_props rt_props{};
    vela_ptable table{};

  private:
    void release_entries();
};

// Sends the toolkit's log to standard error, where a death test's matcher
// sees it.
class StderrLog : public vela::LogSink {
  public:
    StderrLog();
    ~StderrLog() override;
    void open(const char *, int, int) override {}
    void write(int priority, const char *message) override;

  private:
    vela::LogSink *previous_;
};

// A private Apache instance made by kit/make-apache-instance in dir.
struct ApacheInstance {
    // Makes the instance listening on address:port; returns whether the kit
    // succeeded.
    bool make(const std::string &dir, int port, const std::string &address = "127.0.0.1");
    // The same, serving TLS with the PEM certificate and key files given.
    bool make_tls(const std::string &dir, int port, const std::string &cert, const std::string &key,
                  const std::string &address = "127.0.0.1");
    // Runs bin/apachectl with one argument; returns its wait status.
    int apachectl(const std::string &argument) const;
    // The server's pid from its pid file, or 0.
    int pid() const;
    // The admin command's words that create resource in group as the web
    // server resource of this instance on port, using the network resource
    // lh; each of props follows as one more property.
    std::vector<std::string> resource_create(const std::string &resource, const std::string &group,
                                             int port, const std::string &lh,
                                             const std::vector<std::string> &props = {}) const;
    std::string dir;
    std::string bin_dir;
};

// The store's admin command: runs `orva ARGS...`; returns its exit status
// (-1 when it could not run) and keeps what it wrote in *output.
int orva(const std::vector<std::string> &args, std::string *output = nullptr);
// Runs the admin command and records a test failure when it does not succeed.
void orva_must(const std::vector<std::string> &args);
// The path of a shipped resource type file ("KOVA.apache").
std::string type_file(const std::string &type);
// The local node's name, as the store knows it.
using vela_test::local_node;
// A fresh store under the current platform root with the shipped resource
// types and a second member node "node2".
void make_store();
// Creates a group of the local node holding the logical host "lh" (its
// HostnameList hostnames) and the web server resource (Port_list 8080/tcp, no
// server of its own), and points table at them with the type's programs in
// basedir.
void make_web_group(Table &table, const std::string &group, const std::string &resource,
                    const std::string &hostnames, const std::string &basedir);
// A fresh store (make_store) whose web server type runs the built programs,
// linked into basedir (link_programs), and a group of the local node holding
// the logical host GROUP-lh (127.0.0.1) and the web server resource "web" on
// port, with no server of its own.  Returns whether the links were made.
bool make_programs_store(const std::string &basedir, const std::string &group, int port);
// The status code and message recorded for the resource on the local node.
struct RecordedStatus {
    int code = -1;
    std::string message;
};
RecordedStatus recorded_status(const std::string &resource, const std::string &group);

// Makes a self-signed certificate for the name web.test, valid for days,
// as dir/cert.pem and dir/key.pem (openssl's command); returns whether it
// succeeded.
bool make_certificate(const std::string &dir, int days);

// The method programs of the web server type, as the build makes them.
extern const char *const kMethodPrograms[7];
// Makes basedir (a type's RT_basedir) with links to every built method
// program and to the action program; records a test failure and returns
// false when a link cannot be made.
bool link_programs(const std::string &basedir);

// Whether Debian's web server is installed here.
bool apache_available();
// A free TCP port on 127.0.0.1 (bound and released).
int free_port();
// Whether something accepts connections on 127.0.0.1:port.
bool port_answers(int port);

}  // namespace apache_test

#endif  // VELA_APACHE_FIXTURE_H
