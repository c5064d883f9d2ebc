// The health check's properties through the real validation program: a
// bad value on the command line or in the store fails with its reason, a
// good one passes, and a resource without any of them validates as before.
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

// Runs the validation program with the words given, through the shell
// (each word quoted).
Outcome validate(const std::vector<std::string> &words) {
    std::string line = std::string(VELA_TEST_METHODS_DIR) + "/apache_validate";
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
    Outcome update(const std::vector<std::string> &values) {
        std::vector<std::string> words{"-u", "-R", "web", "-T", "KOVA.apache", "-G", group_};
        for (const std::string &v : values) {
            words.push_back("-x");
            words.push_back(v);
        }
        return validate(words);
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

}  // namespace
