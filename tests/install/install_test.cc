// The installed tree: every program, the toolkit library with its C header
// and pkg-config file, the type files and the manual pages land under the
// prefix given to `cmake --install`, and the demo's programs work from there
// (their HTTPS check with the installed TLS module too).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "apache_fixture.h"
#include "orva_manager.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kBinPrograms = {"orva",      "orva-statusd", "tendctl",
                                               "limitexec", "vela_logd",    "fm_answer"};
const std::vector<std::string> kAgentPrograms = {
    "apache_pmf_action",    "apache_validate",     "apache_svc_start", "apache_svc_stop",
    "apache_monitor_start", "apache_monitor_stop", "apache_update",    "apache_probe"};

vela_test::ProgramOutput shell(const std::string &line) {
    return vela_test::run_program_output({"/bin/sh", "-c", line});
}

// One install per test case, into a prefix inside the case's platform root.
class Installed : public ::testing::Test {
  protected:
    void SetUp() override {
        prefix_ = root_.at("prefix");
        vela_test::ProgramOutput run = vela_test::run_program_output(
            {VELA_TEST_CMAKE, "--install", VELA_TEST_BINARY_DIR, "--prefix", prefix_});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        // The library directory is lib, or lib/ARCH under /usr only.
        libdir_ = prefix_ + "/lib";
        agent_ = prefix_ + "/libexec/vela/apache";
    }

    vela_test::PlatformRoot root_;
    std::string prefix_, libdir_, agent_;
};

TEST_F(Installed, EveryProgramHasAManualPageThatRendersCleanly) {
    for (const auto &name : kBinPrograms)
        EXPECT_EQ(access((prefix_ + "/bin/" + name).c_str(), X_OK), 0) << name;
    for (const auto &name : kAgentPrograms)
        EXPECT_EQ(access((agent_ + "/" + name).c_str(), X_OK), 0) << name;
    // Every program installed, also one added later, has its page.
    std::vector<std::string> programs;
    for (const std::string &dir : {prefix_ + "/bin", prefix_ + "/sbin", prefix_ + "/libexec/vela",
                                   agent_, prefix_ + "/libexec/vela/net"}) {
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(dir, ec)) {
            if (fs::is_regular_file(entry.path()) && access(entry.path().c_str(), X_OK) == 0)
                programs.push_back(entry.path());
        }
    }
    EXPECT_GE(programs.size(), kBinPrograms.size() + kAgentPrograms.size());
    // OCF agents have their pages as ocf_PROVIDER_NAME(7).
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(prefix_ + "/lib/ocf/resource.d/vela", ec))
        programs.push_back(entry.path());
    const std::string man = prefix_ + "/share/man";
    for (const std::string &program : programs) {
        std::string name = fs::path(program).filename();
        if (program.find("/ocf/resource.d/vela/") != std::string::npos) name = "ocf_vela_" + name;
        std::string page;
        for (const char *section : {"1", "7", "8"}) {
            std::string candidate = std::string("man") + section + "/" + name + "." + section;
            if (fs::exists(man + "/" + candidate)) page = candidate;
        }
        ASSERT_FALSE(page.empty()) << "no manual page for " << name;
        // From the manual directory, as man(1) reads it, so that a page that
        // sources another (.so) finds it.
        vela_test::ProgramOutput render =
            shell("cd '" + man + "' && groff -man -ww -rHY=0 -Tutf8 -P-cbou '" + page + "'");
        EXPECT_EQ(render.exit_code, 0) << page << render.err;
        EXPECT_EQ(render.err, "") << page;
        EXPECT_NE(render.out.find(name), std::string::npos) << page;
        EXPECT_NE(render.out.find("EXIT STATUS"), std::string::npos) << page;
    }
}

TEST_F(Installed, OwnProgramsAnswerHelpAndVersion) {
    for (const char *name : {"orva", "orva-statusd", "limitexec", "vela_logd", "fm_answer"}) {
        std::string program = prefix_ + "/bin/" + name;
        vela_test::ProgramOutput help = vela_test::run_program_output({program, "--help"});
        EXPECT_EQ(help.exit_code, 0) << name;
        EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("xit "), std::string::npos) << name << ": no exit codes";
        EXPECT_EQ(help.err, "") << name;
        vela_test::ProgramOutput version = vela_test::run_program_output({program, "--version"});
        EXPECT_EQ(version.exit_code, 0) << name;
        EXPECT_EQ(version.out, std::string(name) + " " + VELA_VERSION + "\n");
        // A wrong command line: the problem on standard error, nothing on
        // standard output, and not success.
        vela_test::ProgramOutput wrong = vela_test::run_program_output({program, "--no-such"});
        EXPECT_NE(wrong.exit_code, 0) << name;
        EXPECT_EQ(wrong.out, "") << name;
        EXPECT_NE(wrong.err, "") << name;
    }
}

TEST_F(Installed, TheOcfAgentDescribesItself) {
    const std::string agent = prefix_ + "/lib/ocf/resource.d/vela/apache";
    if (access(agent.c_str(), X_OK) != 0) GTEST_SKIP() << "built without the Pacemaker agent";
    vela_test::ProgramOutput meta = vela_test::run_program_output({agent, "meta-data"});
    EXPECT_EQ(meta.exit_code, 0) << meta.err;
    EXPECT_EQ(meta.out.rfind("<?xml", 0), 0u) << meta.out.substr(0, 200);
    EXPECT_NE(meta.out.find("<resource-agent name=\"apache\""), std::string::npos);
    EXPECT_NE(meta.out.find("</resource-agent>"), std::string::npos);
}

TEST_F(Installed, AProgramBuildsAgainstTheLibraryThroughPkgConfig) {
    for (const char *file : {"vela.h", "orva.h", "vela_platform.h"}) {
        EXPECT_TRUE(fs::exists(prefix_ + "/include/vela/" + file)) << file;
    }
    for (const char *type : {"KOVA.apache", "KOVA.LogicalHostname", "KOVA.SharedAddress"}) {
        EXPECT_TRUE(fs::exists(prefix_ + "/share/vela/types/" + type + ".json")) << type;
    }
    // The C header test, compiled as C and linked with what pkg-config names.
    std::string program = root_.at("c-agent");
    vela_test::ProgramOutput build =
        shell("PKG_CONFIG_PATH='" + libdir_ +
              "/pkgconfig' && export PKG_CONFIG_PATH && cc -std=c11 -o '" + program +
              "' '" VELA_TEST_SOURCE_DIR
              "/src/lib/libdsutil/common/vela_c_header_test.c' $(pkg-config --cflags --libs vela)");
    ASSERT_EQ(build.exit_code, 0) << build.err;
    vela_test::ProgramOutput run = vela_test::run_program_output({program});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "4 passed, 0 failed\n");
    vela_test::ProgramOutput version =
        shell("PKG_CONFIG_PATH='" + libdir_ + "/pkgconfig' pkg-config --modversion vela");
    EXPECT_EQ(version.out, std::string(VELA_VERSION) + "\n");
}

// The demo's sequence, every program taken from the prefix: the store
// configured with the installed type file, the server started and stopped
// through the installed methods under the installed process monitor.
class InstalledDemo : public Installed {
  protected:
    void TearDown() override {
        // Whatever happened, leave no manager, tree or server behind.
        if (manager_started_) {
            run_orva({"manager", "stop"});
            // A manager that would not stop is ended by its pid.
            pid_t left = orva::manager_pid(node_);
            if (left > 1) kill(left, SIGKILL);
        }
        for (const char *suffix : {",0.mon", ",0.svc"}) {
            vela_test::run_program_output(
                {tendctl_, "-s", group_ + "," + resource_ + suffix, "-w", "5", "9"});
        }
        if (!apache_.bin_dir.empty())
            vela_test::run_program_output({apache_.bin_dir + "/apachectl", "stop"});
    }
    vela_test::ProgramOutput run_orva(const std::vector<std::string> &args) {
        std::vector<std::string> argv{prefix_ + "/bin/orva"};
        argv.insert(argv.end(), args.begin(), args.end());
        return vela_test::run_program_output(argv);
    }
    int orva(const std::vector<std::string> &args) {
        vela_test::ProgramOutput run = run_orva(args);
        EXPECT_EQ(run.exit_code, 0) << testing::PrintToString(args) << run.err;
        return run.exit_code;
    }
    // Runs a method from the prefix; its exit code (a failure's reason is
    // shown with the test's failure).
    int method(const std::string &name) {
        vela_test::ProgramOutput run = vela_test::run_program_output(
            {agent_ + "/" + name, "-R", resource_, "-T", "KOVA.apache", "-G", group_});
        if (run.exit_code != 0) std::fprintf(stderr, "%s: %s", name.c_str(), run.err.c_str());
        return run.exit_code;
    }
    bool tag_known(const std::string &suffix) {
        return vela_test::run_program_output({tendctl_, "-q", group_ + "," + resource_ + suffix})
                   .exit_code == 0;
    }
    // The platform's programs linked from the prefix, an Apache instance, and
    // the demo's group configured with the installed type files.  With tls,
    // the server speaks TLS and the resource checks it over TLS.
    void configure(bool tls = false) {
        vela_test::make_dirs(root_.at("usr/cluster/bin"));
        for (const char *name : {"tendctl", "limitexec", "orvad"}) {
            fs::create_symlink(prefix_ + "/bin/" + name, root_.at("usr/cluster/bin/") + name);
        }
        tendctl_ = root_.at("usr/cluster/bin/tendctl");
        int port = apache_test::free_port();
        if (tls) {
            // The server's workers (nobody, when run as root) read the page
            // that the check asks for.
            chmod(root_.path().c_str(), 0755);
            const std::string certs = root_.at("certs");
            ASSERT_TRUE(apache_test::make_certificate(certs, 30));
            ASSERT_TRUE(apache_.make_tls(root_.at("apache"), port, certs + "/cert.pem",
                                         certs + "/key.pem"));
        } else {
            ASSERT_TRUE(apache_.make(root_.at("apache"), port));
        }
        node_ = apache_test::local_node();
        ASSERT_EQ(orva({"init"}), 0);
        ASSERT_EQ(orva({"type", "register", prefix_ + "/share/vela/types/KOVA.apache.json", "-p",
                        "RT_basedir=" + agent_}),
                  0);
        ASSERT_EQ(
            orva({"type", "register", prefix_ + "/share/vela/types/KOVA.LogicalHostname.json"}), 0);
        ASSERT_EQ(orva({"group", "create", group_, "-p", "Nodelist=" + node_}), 0);
        ASSERT_EQ(orva({"resource", "create", resource_ + "-lh", "-t", "KOVA.LogicalHostname", "-g",
                        group_, "-p", "HostnameList=127.0.0.1"}),
                  0);
        std::vector<std::string> props;
        // Short limits, so that a check that fails fails the start soon.
        if (tls)
            props = {"Probe_path=/", "Probe_tls_ports=all", "Probe_timeout=2", "START_TIMEOUT=60"};
        ASSERT_EQ(orva(apache_.resource_create(resource_, group_, port, resource_ + "-lh", props)),
                  0);
    }

    std::string group_ = vela_test::unique_name("rg");
    std::string resource_ = vela_test::unique_name("rs");
    std::string tendctl_, node_;
    bool manager_started_ = false;
    apache_test::ApacheInstance apache_;
};

TEST_F(InstalledDemo, TheMethodsStartMonitorAndStopTheServer) {
    if (!apache_test::apache_available()) GTEST_SKIP() << "no Apache on this machine";
    ASSERT_NO_FATAL_FAILURE(configure());
    ASSERT_EQ(orva({"state", "group", group_, node_, "online"}), 0);
    EXPECT_EQ(method("apache_validate"), 0);
    ASSERT_EQ(method("apache_svc_start"), 0);
    EXPECT_GT(apache_.pid(), 0);
    EXPECT_TRUE(tag_known(",0.svc"));
    ASSERT_EQ(method("apache_monitor_start"), 0);
    EXPECT_TRUE(tag_known(",0.mon"));
    EXPECT_EQ(method("apache_monitor_stop"), 0);
    EXPECT_EQ(method("apache_svc_stop"), 0);
    EXPECT_FALSE(tag_known(",0.svc"));
    EXPECT_FALSE(tag_known(",0.mon"));
}

TEST_F(InstalledDemo, AnHttpsCheckRunsWithTheInstalledTlsModule) {
    if (!apache_test::apache_available()) GTEST_SKIP() << "no Apache on this machine";
    // The programs load OpenSSL only through the module beside them.
    for (const std::string &dir : {agent_, prefix_ + "/libexec/vela/apache-pcmk"}) {
        if (!fs::exists(dir)) continue;
        EXPECT_TRUE(fs::exists(dir + "/apache_tls.so")) << dir;
        vela_test::ProgramOutput needed =
            shell("readelf -d '" + dir + "/apache_probe' '" + dir + "/apache_validate'");
        ASSERT_EQ(needed.exit_code, 0) << needed.err;
        EXPECT_NE(needed.out.find("(NEEDED)"), std::string::npos);
        EXPECT_EQ(needed.out.find("libssl"), std::string::npos) << needed.out;
        EXPECT_EQ(needed.out.find("libcrypto"), std::string::npos) << needed.out;
    }
    ASSERT_NO_FATAL_FAILURE(configure(true));
    ASSERT_EQ(orva({"state", "group", group_, node_, "online"}), 0);
    EXPECT_EQ(method("apache_validate"), 0);
    // The start waits until GET / answers over TLS, and the fault monitor
    // sets its check up before it listens.
    ASSERT_EQ(method("apache_svc_start"), 0);
    ASSERT_EQ(method("apache_monitor_start"), 0);
    EXPECT_EQ(method("apache_monitor_stop"), 0);
    EXPECT_EQ(method("apache_svc_stop"), 0);
}

TEST_F(InstalledDemo, TheManagerBringsTheGroupOnlineAndOffline) {
    if (!apache_test::apache_available()) GTEST_SKIP() << "no Apache on this machine";
    ASSERT_NO_FATAL_FAILURE(configure());
    manager_started_ = true;
    ASSERT_EQ(orva({"manager", "start"}), 0);
    // Online runs the installed network method for the host name, then the
    // server's START and MONITOR_START.
    ASSERT_EQ(orva({"group", "online", group_, node_}), 0);
    EXPECT_TRUE(tag_known(",0.svc"));
    EXPECT_TRUE(tag_known(",0.mon"));
    vela_test::ProgramOutput status = run_orva({"status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_NE(status.out.find("Group " + group_ + ": online on " + node_), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("server running, fault monitor running"), std::string::npos)
        << status.out;
    ASSERT_EQ(orva({"group", "offline", group_}), 0);
    EXPECT_FALSE(tag_known(",0.svc"));
    EXPECT_FALSE(tag_known(",0.mon"));
    EXPECT_EQ(orva({"manager", "stop"}), 0);
    manager_started_ = false;
}

}  // namespace
