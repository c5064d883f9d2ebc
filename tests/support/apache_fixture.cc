/*
 * Gives the tests a controllable environment for the Apache agent: a stepped clock and shell, a
 * hand-filled property table, real server instances and a store filled through the orva program.
 * The clock and the stderr log install themselves on construction and put the previous one back on
 * destruction, so nested ones must end in reverse order. The table holds raw pointers into strings
 * and vectors beside it, which is why changes to those go through sync() or the setters. Store
 * helpers build on one another: make_store() registers the types that the group and resource
 * commands then name.
 */
#include "apache_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "apache_resource.h"
#include "test_support.h"

namespace apache_test {

const char *const kMethodPrograms[7] = {
    "apache_svc_start",     "apache_svc_stop",     "apache_validate", "apache_update",
    "apache_monitor_start", "apache_monitor_stop", "apache_probe"};

// Expects a basedir without these names in it: create_symlink does not replace an existing entry,
// so linking twice into one directory fails. A failure is both reported to the test and returned
// as false.
bool link_programs(const std::string &basedir) {
    vela_test::make_dirs(basedir);
    std::error_code error;
    for (const char *name : kMethodPrograms) {
        std::filesystem::create_symlink(std::string(VELA_TEST_METHODS_DIR) + "/" + name,
                                        basedir + "/" + name, error);
        // Leaves at the first failure because the next successful create_symlink would clear the
        // error and hide it.
        if (error) break;
    }
    // The action program is linked apart from the others because its path comes from its own
    // macro, not from the methods directory.
    if (!error) {
        std::filesystem::create_symlink(VELA_TEST_ACTION, basedir + "/apache_pmf_action", error);
    }
    if (error)
        ADD_FAILURE() << "cannot link the programs into " << basedir << ": " << error.message();
    return !error;
}

SteppedClock::SteppedClock(int64_t start) : now(start), previous_(vela::set_env(this)) {}

SteppedClock::~SteppedClock() {
    vela::set_env(previous_);
}

// Takes no real time: from now = 1000, a sleep of 30 only records 30 and sets now to 1030. The
// hook runs last, so it sees the advanced clock and can change the scene for the caller's next
// step.
void SteppedClock::sleep_seconds(unsigned seconds) {
    sleeps.push_back(seconds);
    now += seconds;
    if (after_sleep) after_sleep();
}

// The command is recorded before it runs, so it is listed whatever its outcome. Without a shell
// hook the base class runs it for real.
int SteppedClock::run_shell(const char *command) {
    commands.emplace_back(command);
    if (shell) return shell(command);
    return vela::Env::run_shell(command);
}

// The pointers are taken only after the strings rest in items_, since moving a short string can
// change where its characters live. They hold until the next set(), which replaces both vectors.
// An empty list gives a count of 0 and a null array.
void StrArray::set(std::vector<std::string> items) {
    items_ = std::move(items);
    pointers_.clear();
    for (auto &item : items_) pointers_.push_back(item.data());
    array_.array_cnt = static_cast<unsigned>(items_.size());
    array_.is_ALL_value = 0;
    array_.str_array = pointers_.empty() ? nullptr : pointers_.data();
}

Table::Table() {
    table.r_props = &r_props;
    table.rg_props = &rg_props;
    table.rt_props = &rt_props;
    r_props.sysdef = &sysdef;
    r_props.extprops = &extprops;
    sysdef.Retry_count = 2;
    sysdef.Retry_interval = 300;
    sysdef.Thorough_probe_interval = 60;
    sysdef.Cheap_probe_interval = 30;
    sysdef.Failover_mode = 1;
    sysdef.START_TIMEOUT = 300;
    sysdef.STOP_TIMEOUT = 300;
    sysdef.MONITOR_STOP_TIMEOUT = 300;
    extprops.Monitor_retry_count = 4;
    extprops.Monitor_retry_interval = 2;
    extprops.Probe_timeout = 30;
    rg_props.RG_mode = 1;
    rg_props.Maximum_primaries = 1;
    rg_props.Desired_primaries = 1;
    rt_props.Failover = 1;
    // Name pointers are filled last, from the strings' initial values; a test that changes a name
    // calls sync() again.
    sync();
}

Table::~Table() {
    release_entries();
}

// Assigning to a std::string can move its buffer, so the C pointers are stale after any change to
// these five strings until this runs.
void Table::sync() {
    table.r_name = r_name.data();
    table.rt_name = rt_name.data();
    table.rg_name = rg_name.data();
    rt_props.RT_basedir = basedir.data();
    rt_props.svc_name = svc_name.data();
}

void Table::release_entries() {
    // The address arrays are the parser's or the wait's, both malloc'd.
    for (auto &entry : entries) std::free(entry.ips);
    entries.clear();
    // Cleared along with the entries so that the table never points at a vector whose elements are
    // gone.
    sysdef.port_entries = nullptr;
}

// Returns the parser's code, or 0 for an empty list, which leaves port_entries null. Old entries
// are released first, because assign() would overwrite their ips pointers and leak the arrays.
int Table::set_port_list(const std::vector<std::string> &elements) {
    release_entries();
    port_list.set(elements);
    sysdef.Port_list = port_list.get();
    if (elements.empty()) return 0;
    // Zeroed entries have null ips, so release_entries() can free each one even if the parser
    // stops before filling them all.
    entries.assign(elements.size(), vela_port_entry{});
    sysdef.port_entries = entries.data();
    int code = 0;
    char *text = nullptr;
    int rc = vela_parse_port_list(port_list.get(), 0, proto_names, &code, &text, entries.data());
    std::free(text);
    return rc;
}

StderrLog::StderrLog() : previous_(vela::set_log_sink(this)) {}

StderrLog::~StderrLog() {
    vela::set_log_sink(previous_);
}

void StderrLog::write(int priority, const char *message) {
    std::fprintf(stderr, "<%d> %s\n", priority, message);
}

// The directories are recorded before the script runs, so a teardown that looks at bin_dir also
// tries to stop an instance whose creation failed halfway.
bool ApacheInstance::make(const std::string &where, int port, const std::string &address) {
    dir = where;
    bin_dir = dir + "/bin";
    int status =
        vela_test::run_program({std::string(VELA_TEST_SOURCE_DIR) + "/kit/make-apache-instance",
                                dir, std::to_string(port), address});
    return status == 0;
}

bool ApacheInstance::make_tls(const std::string &where, int port, const std::string &cert,
                              const std::string &key, const std::string &address) {
    dir = where;
    bin_dir = dir + "/bin";
    int status =
        vela_test::run_program({std::string(VELA_TEST_SOURCE_DIR) + "/kit/make-apache-instance",
                                "--tls", cert, key, dir, std::to_string(port), address});
    return status == 0;
}

// Makes a self-signed pair, cert.pem and an unencrypted key.pem, for the name web.test; a client
// that verifies host names must ask for that name.
bool make_certificate(const std::string &dir, int days) {
    vela_test::make_dirs(dir);
    return vela_test::run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                   dir + "/key.pem", "-out", dir + "/cert.pem", "-days",
                                   std::to_string(days), "-subj", "/CN=web.test", "-addext",
                                   "subjectAltName=DNS:web.test", "-batch"}) == 0;
}

int ApacheInstance::apachectl(const std::string &argument) const {
    return vela_test::run_program({bin_dir + "/apachectl", argument});
}

// Returns 0 when the pid file is missing or does not start with a number, so a result above 0
// means that a pid was recorded, not that the process is alive.
int ApacheInstance::pid() const {
    std::ifstream in(dir + "/run/httpd.pid");
    int value = 0;
    if (!(in >> value)) return 0;
    return value;
}

std::vector<std::string> ApacheInstance::resource_create(
    const std::string &resource, const std::string &group, int port, const std::string &lh,
    const std::vector<std::string> &props) const {
    return vela_test::apache_resource_create(resource, group, std::to_string(port) + "/tcp", lh,
                                             dir, props);
}

// Returns the exit code, 127 when the program cannot be executed, or -1 when the pipe or fork
// fails or a signal ends the child. Standard output and standard error share one pipe, so output
// holds both in the order written.
int orva(const std::vector<std::string> &args, std::string *output) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    std::vector<std::string> words{VELA_TEST_ORVA};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent's copy of the write end must go first; while it is open, read() would never
    // report the end of the output.
    close(pipe_fds[1]);
    // The output is drained before waitpid(): a child that fills the pipe blocks until someone
    // reads, and waiting first would hang both.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (output != nullptr) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Records a non-fatal failure with the command line and its output, so the caller carries on with
// its next command.
void orva_must(const std::vector<std::string> &args) {
    std::string output;
    int rc = orva(args, &output);
    std::string line = "orva";
    for (const auto &a : args) line += " " + a;
    if (rc != 0) ADD_FAILURE() << line << " exited " << rc << ": " << output;
}

std::string type_file(const std::string &type) {
    return std::string(VELA_TEST_SOURCE_DIR) + "/platform/orva/types/" + type + ".json";
}

// Needs the types registered already, as make_store() does. The store and the table are given the
// same names, so code that reads either finds the same group and resource.
void make_web_group(Table &table, const std::string &group, const std::string &resource,
                    const std::string &hostnames, const std::string &basedir) {
    orva_must({"group", "create", group, "-p", "Nodelist=" + local_node()});
    orva_must({"resource", "create", "lh", "-t", "KOVA.LogicalHostname", "-g", group, "-p",
               "HostnameList=" + hostnames});
    orva_must({"resource", "create", resource, "-t", "KOVA.apache", "-g", group, "-p",
               "Port_list=8080/tcp", "-p", "Bin_dir=/nonexistent", "-p", "Confdir_list=/x"});
    table.r_name = resource;
    table.rg_name = group;
    table.basedir = basedir;
    table.sync();
    table.resource_list.set({"lh", resource});
    table.rg_props.Resource_list = table.resource_list.get();
}

void make_store() {
    orva_must({"init"});
    for (const char *type :
         {"KOVA.apache", "KOVA.LogicalHostname", "KOVA.SharedAddress", "KOVA.DiskWarden"}) {
        orva_must({"type", "register", type_file(type)});
    }
    orva_must({"node", "add", "node2"});
}

// False means only that the programs could not be linked; a failed orva command is reported as a
// test failure and true is still returned. For group "rg1" the address resource is named "rg1-lh".
bool make_programs_store(const std::string &basedir, const std::string &group, int port) {
    make_store();
    if (!link_programs(basedir)) return false;
    const std::string lh = group + "-lh";
    orva_must({"type", "set", "KOVA.apache", "-p", "RT_basedir=" + basedir});
    orva_must({"group", "create", group, "-p", "Nodelist=" + local_node()});
    orva_must({"resource", "create", lh, "-t", "KOVA.LogicalHostname", "-g", group, "-p",
               "HostnameList=127.0.0.1"});
    orva_must({"resource", "create", "web", "-t", "KOVA.apache", "-g", group, "-p",
               "Port_list=" + std::to_string(port) + "/tcp", "-p", "Network_resources_used=" + lh,
               "-p", "Bin_dir=/nonexistent", "-p", "Confdir_list=/x"});
    return true;
}

// Gives a default RecordedStatus when the resource cannot be opened or has no value for this node.
RecordedStatus recorded_status(const std::string &resource, const std::string &group) {
    RecordedStatus out;
    orva_resource_t handle = nullptr;
    if (orva_resource_open(resource.c_str(), group.c_str(), &handle) != ORVA_OK) return out;
    orva_status_value *value = nullptr;
    std::string node = local_node();
    int rc = orva_resource_get(handle, "Status_Node", node.c_str(), &value);
    // ORVA_ERR_SEQID is accepted as well as ORVA_OK, as long as a value came with it. The message
    // is copied into a string before the handle is closed.
    if ((rc == ORVA_OK || rc == ORVA_ERR_SEQID) && value != nullptr) {
        out.code = value->status;
        out.message = value->status_msg != nullptr ? value->status_msg : "";
    }
    orva_resource_close(handle);
    return out;
}

bool apache_available() {
    return access("/usr/sbin/apache2", X_OK) == 0;
}

// Binding loopback port 0 makes the kernel pick an unused port, which getsockname() then reads
// back. The socket is closed before returning so that the server under test can bind the number;
// -1 means that none was obtained.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t length = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

// True once a TCP connection to loopback is established; nothing is sent, so it says nothing about
// HTTP or TLS.
bool port_answers(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace apache_test
