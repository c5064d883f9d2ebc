// Hostile names given to the method programs and the fault monitor on their
// command lines, against a real store, the real process monitor and a real
// Apache: every program refuses a name that names nothing with its reason,
// validation of a new resource accepts only names the agent can run, and
// no name ever runs a command or leaves a socket behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "apache_fixture.h"
#include "hostile_names.h"
#include "test_support.h"

namespace {

using apache_test::kMethodPrograms;

// What a program wrote, run (vela_test::run_program_in) in the canary's
// directory, where an injected command would leave its canary.
using Outcome = vela_test::ProgramOutput;

class HostileProgramNames : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.install_standins();
        ASSERT_TRUE(apache_test::make_programs_store(basedir_, group_, port_));
    }
    void TearDown() override {
        // Whatever a program might have started under a tag of this group.
        root_.end_resource(group_, "web");
    }
    static void must(const std::vector<std::string> &args) { apache_test::orva_must(args); }
    std::string program(const char *name) const { return basedir_ + "/" + name; }

    vela_test::PlatformRoot root_;
    vela_test::CanaryDir canary_;
    std::string basedir_ = root_.at("opt/agent/bin");
    std::string group_ = vela_test::unique_name("hostile-rg");
    std::string lh_ = group_ + "-lh";  // the logical host of make_programs_store
    int port_ = apache_test::free_port();
};

// A hostile resource, type or group names nothing: every program fails
// with its reason on standard error, and nothing runs.
TEST_F(HostileProgramNames, NamingNothingFailsWithTheReason) {
    for (const vela_test::HostileName &h : vela_test::hostile_names()) {
        for (int role = 0; role < 3; ++role) {
            const std::string r = role == 0 ? h.name : "web";
            const std::string t = role == 1 ? h.name : "KOVA.apache";
            const std::string g = role == 2 ? h.name : group_;
            for (const char *name : kMethodPrograms) {
                SCOPED_TRACE(std::string(h.label) + " as " + "RTG"[role] + " of " + name);
                Outcome o = vela_test::run_program_in(canary_.path(),
                                                      {program(name), "-R", r, "-T", t, "-G", g});
                if (h.name.empty()) {
                    // An empty name is a wrong command line: the reason,
                    // then the usage.
                    static const char *const kWords[] = {"RESOURCE", "TYPE", "GROUP"};
                    EXPECT_EQ(o.exit_code, 2) << o.err;
                    EXPECT_EQ(o.err.rfind(std::string(name) + ": option -" + "RTG"[role] + " " +
                                              kWords[role] + " is empty\nusage: ",
                                          0),
                              0u)
                        << o.err;
                    continue;
                }
                // 3: the configuration cannot be read (no such object).
                EXPECT_EQ(o.exit_code, 3) << o.err;
                EXPECT_EQ(o.err.rfind(std::string(name) + ": ", 0), 0u) << o.err;
                EXPECT_GT(o.err.size(), std::string(name).size() + 3) << o.err;
                EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
            }
        }
    }
    EXPECT_FALSE(canary_.tripped());
}

// The action program takes its names from the tag it is given: whatever
// they hold, it only tries the monitor socket they name (directly in /tmp,
// or none) and exits 0 so that the server is restarted.
TEST_F(HostileProgramNames, TheActionProgramTakesAnyTagSafely) {
    for (const vela_test::HostileName &h : vela_test::hostile_names()) {
        SCOPED_TRACE(h.label);
        for (const std::string &tag :
             {h.name + ",web,0.svc", group_ + "," + h.name + ",0.svc", h.name}) {
            Outcome o =
                vela_test::run_program_in(canary_.path(), {VELA_TEST_ACTION, "failed", tag});
            EXPECT_EQ(o.exit_code, 0) << o.err;
        }
    }
    EXPECT_FALSE(canary_.tripped());
}

// Validating a new resource reads no resource: the names must be ones the
// agent can run, and hostile ones that it can run safely are accepted.
TEST_F(HostileProgramNames, ValidationOfANewResourceRefusesNamesTheAgentCannotRun) {
    ASSERT_TRUE(apache_test::apache_available()) << "Debian's apache2 is not installed";
    apache_test::ApacheInstance www;
    ASSERT_TRUE(www.make(root_.at("www"), port_));
    for (const vela_test::HostileName &h : vela_test::hostile_names()) {
        SCOPED_TRACE(h.label);
        Outcome o = vela_test::run_program_in(
            canary_.path(), {program("apache_validate"), "-c", "-R", h.name, "-T", "KOVA.apache",
                             "-G", group_, "-r", "Port_list=" + std::to_string(port_) + "/tcp",
                             "-r", "Network_resources_used=" + lh_, "-x", "Bin_dir=" + www.bin_dir,
                             "-x", "Confdir_list=" + www.dir + "/conf", "-g", "RG_mode=Failover"});
        if (h.name.empty()) {
            // No resource named: a wrong command line.
            EXPECT_EQ(o.exit_code, 2);
            EXPECT_EQ(o.err.rfind("apache_validate: option -R RESOURCE is empty\n", 0), 0u)
                << o.err;
        } else if (h.name.find('/') != std::string::npos) {
            EXPECT_EQ(o.exit_code, 1);
            EXPECT_NE(o.err.find("holds a slash"), std::string::npos) << o.err;
        } else if (h.name.size() > 1000) {
            EXPECT_EQ(o.exit_code, 1);
            EXPECT_EQ(o.err,
                      "apache_validate: Resource group name or resource name is too long.\n");
        } else {
            EXPECT_EQ(o.exit_code, 0) << o.err;
        }
        std::error_code no_throw;
        EXPECT_FALSE(std::filesystem::exists("/tmp/." + group_ + "_" + h.name + ".sock", no_throw));
    }
    EXPECT_FALSE(canary_.tripped());
}

}  // namespace
