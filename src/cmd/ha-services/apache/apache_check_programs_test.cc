// The health check's properties through the real validation program: a
// bad value on the command line or in the store fails with its reason, a
// good one passes, and a resource without any of them validates as before;
// TLS is refused with its reason where the TLS module is missing.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "apache_fixture.h"
#include "test_support.h"

namespace {

struct Outcome {
    int exit_code = -1;
    std::string output;  // standard output and error
};

const std::string kValidate = std::string(VELA_TEST_METHODS_DIR) + "/apache_validate";

// Runs a program with the words given, through the shell (each word
// quoted).
Outcome run(const std::string &program, const std::vector<std::string> &words) {
    std::string line = program;
    for (const std::string &w : words) {
        std::string quoted = "'";
        for (char c : w) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += " " + quoted + "'";
    }
    Outcome o;
    FILE *pipe = popen((line + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return o;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) o.output += buffer;
    int status = pclose(pipe);
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

class CheckPrograms : public ::testing::Test {
  protected:
    void SetUp() override {
        apache_test::make_store();
        // A server whose configuration test passes.
        root_.write_file("www/bin/apachectl", "#!/bin/sh\nexit 0\n", 0755);
        root_.write_file("www/conf/httpd.conf", "Listen 8080\nSSLEngine on\n");
        must({"group", "create", group_, "-p", "Nodelist=" + apache_test::local_node()});
        must({"resource", "create", group_ + "-lh", "-t", "KOVA.LogicalHostname", "-g", group_,
              "-p", "HostnameList=127.0.0.1"});
        must({"resource", "create", "web", "-t", "KOVA.apache", "-g", group_, "-p",
              "Port_list=8080/tcp", "-p", "Network_resources_used=" + group_ + "-lh", "-p",
              "Bin_dir=" + root_.at("www/bin"), "-p", "Confdir_list=" + root_.at("www/conf")});
    }
    static void must(const std::vector<std::string> &args) { apache_test::orva_must(args); }
    Outcome update(const std::vector<std::string> &values, const std::string &program = kValidate) {
        std::vector<std::string> words{"-u", "-R", "web", "-T", "KOVA.apache", "-G", group_};
        for (const std::string &v : values) {
            words.push_back("-x");
            words.push_back(v);
        }
        return run(program, words);
    }

    vela_test::PlatformRoot root_;
    std::string group_ = vela_test::unique_name("chk-rg");
};

TEST_F(CheckPrograms, ValuesOnTheCommandLineAreValidated) {
    struct Case {
        std::vector<std::string> values;
        const char *reason;  // null: valid
    } cases[] = {
        {{}, nullptr},
        {{"Probe_path=/health", "Probe_status=200,204", "Probe_match=^ok$"}, nullptr},
        {{"Probe_tls_ports=8080", "Probe_cert_warn_days=14", "Probe_tls_verify=true"}, nullptr},
        {{"Probe_timeout_ms=250", "Probe_interval_ms=200", "Probe_again_on_partial=true"}, nullptr},
        {{"Probe_path=health"}, "Property Probe_path must start with \"/\""},
        {{"Probe_path=/", "Probe_status=2xx"}, "Property Probe_status is not a list"},
        {{"Probe_path=/", "Probe_match=a(b"}, "Property Probe_match is not an extended"},
        {{"Probe_tls_ports=8443"}, "lists port 8443, which Port_list does not hold"},
        {{"Probe_slow_percent=150"}, "Property Probe_slow_percent must be"},
        {{"Probe_timeout_ms=soon"}, "Property Probe_timeout_ms has a value that cannot be read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.values));
        Outcome o = update(c.values);
        if (c.reason == nullptr) {
            EXPECT_EQ(o.exit_code, 0) << o.output;
        } else {
            EXPECT_EQ(o.exit_code, 1) << o.output;
            EXPECT_NE(o.output.find(c.reason), std::string::npos) << o.output;
        }
    }
}

TEST_F(CheckPrograms, ValuesInTheStoreAreValidatedToo) {
    // The store's own limits let this one through; the check refuses it.
    must({"resource", "set", "web", "-p", "Probe_path=/", "-p", "Probe_match=[z-a]"});
    Outcome o = update({});
    EXPECT_EQ(o.exit_code, 1) << o.output;
    EXPECT_NE(o.output.find("Property Probe_match is not an extended"), std::string::npos)
        << o.output;
    // A value given with the update replaces the stored one.
    EXPECT_EQ(update({"Probe_match=[a-z]"}).exit_code, 0);
}

TEST_F(CheckPrograms, TlsNeedsTheModuleBesideTheProgram) {
    namespace fs = std::filesystem;
    // Copies of the programs in a folder without the TLS module, and a link
    // to the built program from another folder (as a type's RT_basedir
    // holds them): the module is looked for beside the program's own file.
    const std::string copies = root_.at("copies"), links = root_.at("links");
    fs::create_directories(copies);
    fs::create_directories(links);
    for (const char *name : {"apache_validate", "apache_probe"}) {
        fs::copy_file(std::string(VELA_TEST_METHODS_DIR) + "/" + name, copies + "/" + name);
    }
    fs::create_symlink(kValidate, links + "/apache_validate");
    const std::string module = copies + "/apache_tls.so";
    const std::string missing = "Cannot set up TLS: cannot load the TLS module: " + module;
    struct Case {
        std::string program;
        std::vector<std::string> values;
        std::string reason;  // empty: valid
    } cases[] = {
        // Without TLS nothing needs the module.
        {copies + "/apache_validate", {}, ""},
        {copies + "/apache_validate", {"Probe_path=/", "Probe_status=200"}, ""},
        // TLS asked for where the module is missing is an error.
        {copies + "/apache_validate", {"Probe_tls_ports=8080"}, missing},
        {copies + "/apache_validate", {"Probe_path=/", "Probe_tls_ports=all"}, missing},
        {links + "/apache_validate", {"Probe_tls_ports=8080"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program + " " + testing::PrintToString(c.values));
        Outcome o = update(c.values, c.program);
        if (c.reason.empty()) {
            EXPECT_EQ(o.exit_code, 0) << o.output;
        } else {
            EXPECT_EQ(o.exit_code, 1) << o.output;
            EXPECT_EQ(o.output, "apache_validate: " + c.reason +
                                    ": cannot open shared object file: No such file or "
                                    "directory.\n");
        }
    }

    // The fault monitor of a resource with TLS checks fails at once with
    // the same reason (bounded, should it run on instead).
    must({"resource", "set", "web", "-p", "Probe_tls_ports=8080"});
    Outcome monitor = run(VELA_TEST_LIMITEXEC, {"-t", "30", copies + "/apache_probe", "-R", "web",
                                                "-T", "KOVA.apache", "-G", group_});
    EXPECT_EQ(monitor.exit_code, 1) << monitor.output;
    EXPECT_NE(monitor.output.find("apache_probe: " + missing), std::string::npos) << monitor.output;

    // With the module put beside the copy, the copy checks TLS.
    fs::copy_file(std::string(VELA_TEST_METHODS_DIR) + "/apache_tls.so", module);
    Outcome o = update({"Probe_tls_ports=8080"}, copies + "/apache_validate");
    EXPECT_EQ(o.exit_code, 0) << o.output;
}

}  // namespace
