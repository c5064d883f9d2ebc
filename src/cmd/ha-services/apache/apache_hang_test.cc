// A hung web server brought back by the real programs: Apache under the
// process monitor, the fault monitor with the fast-detection opt-in, and
// every server process stopped with SIGSTOP.
#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "apache.h"
#include "apache_fixture.h"
#include "test_support.h"

namespace {

// The status code of GET / on 127.0.0.1:port, or 0 when no answer comes
// within half a second.
int http_status(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{0, 500000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    int status = 0;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        const char request[] = "GET / HTTP/1.0\r\n\r\n";
        char answer[64] = {0};
        if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0 &&
            recv(fd, answer, sizeof answer - 1, MSG_WAITALL) > 12) {
            std::sscanf(answer, "HTTP/%*s %d", &status);
        }
    }
    close(fd);
    return status;
}

// The process and its descendants.
std::vector<pid_t> tree_of(pid_t root) {
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        DIR *proc = opendir("/proc");
        while (dirent *e = readdir(proc)) {
            pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            std::size_t close_paren = line.rfind(')');
            if (close_paren == std::string::npos) continue;
            char state = 0;
            int parent = 0;
            if (std::sscanf(line.c_str() + close_paren + 1, " %c %d", &state, &parent) != 2) {
                continue;
            }
            if (parent == tree[i]) tree.push_back(pid);
        }
        closedir(proc);
    }
    return tree;
}

// The state letter of a process ('T' when stopped), or 0.
char state_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::size_t close_paren = line.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < line.size() ? line[close_paren + 2]
                                                                             : 0;
}

class Hang : public ::testing::Test {
  protected:
    void SetUp() override {
        chmod(root_.path().c_str(), 0755);
        root_.install_standins();
        apache_test::make_store();
        ASSERT_TRUE(apache_test::link_programs(basedir_));
    }
    void TearDown() override {
        for (pid_t pid : stopped_) kill(pid, SIGKILL);
        root_.end_resource(group_, "web");
        if (!apache_.bin_dir.empty()) apache_.apachectl("stop");
        unlink(("/tmp/." + group_ + "_web.sock").c_str());
    }
    static void must(const std::vector<std::string> &args) { apache_test::orva_must(args); }
    int method(const char *name) {
        return vela_test::run_program(
            {basedir_ + "/" + name, "-R", "web", "-T", "KOVA.apache", "-G", group_});
    }

    vela_test::PlatformRoot root_;
    std::string basedir_ = root_.at("opt/agent/bin");
    std::string group_ = vela_test::unique_name("hang-rg");
    apache_test::ApacheInstance apache_;
    std::vector<pid_t> stopped_;
};

TEST_F(Hang, AStoppedServerIsRestartedAndAnswersAgain) {
    ASSERT_TRUE(apache_test::apache_available()) << "Debian's apache2 is not installed";
    const std::string node = apache_test::local_node();
    must({"type", "set", "KOVA.apache", "-p", "RT_basedir=" + basedir_});
    must({"group", "create", group_, "-p", "Nodelist=" + node});
    must({"resource", "create", "lh", "-t", "KOVA.LogicalHostname", "-g", group_, "-p",
          "HostnameList=127.0.0.1"});
    must({"state", "group", group_, node, "online"});
    struct Case {
        const char *name;
        std::vector<std::string> props;
        bool partial;  // the hang scores 0.5 a probe: probed again at once
    } cases[] = {
        // The HTTP check: no answer within its time-out is a failure.
        {"http check", {"Probe_path=/", "Probe_timeout_ms=300", "Probe_interval_ms=200"}, false},
        // The plain request: no answer is half a failure, and the next
        // probe follows at once.
        {"plain request",
         {"Probe_timeout_ms=300", "Probe_interval_ms=200", "Probe_again_on_partial=true"},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int port = apache_test::free_port();
        ASSERT_TRUE(apache_.make(root_.at(std::string("www-") + (c.partial ? "b" : "a")), port));
        must(apache_.resource_create("web", group_, port, "lh", c.props));

        ASSERT_EQ(method("apache_svc_start"), 0);
        ASSERT_EQ(http_status(port), 200);
        ASSERT_EQ(method("apache_monitor_start"), 0);
        const pid_t first = apache_.pid();
        ASSERT_GT(first, 0);

        // The server hangs: every one of its processes stops.
        stopped_ = tree_of(first);
        for (pid_t pid : stopped_) ASSERT_EQ(kill(pid, SIGSTOP), 0);
        for (pid_t pid : stopped_) {
            EXPECT_TRUE(vela_test::eventually([&] { return state_of(pid) == 'T'; }, 5)) << pid;
        }

        // The monitor finds it, the stop gets rid of the stopped processes
        // and a new server answers.
        EXPECT_TRUE(vela_test::eventually(
            [&] { return apache_.pid() != first && apache_.pid() > 0 && http_status(port) == 200; },
            30));
        EXPECT_TRUE(vela_test::eventually([&] { return !vela_test::process_alive(first); }, 10));
        if (c.partial && vela_test::syslog_available()) {
            const std::string ident = "KX[KOVA.apache," + group_ + ",web,apache_probe]";
            EXPECT_FALSE(vela_test::syslog_records_of(ident, "probing again at once").empty());
        }

        ASSERT_EQ(method("apache_monitor_stop"), 0);
        ASSERT_EQ(method("apache_svc_stop"), 0);
        must({"resource", "delete", "web"});
        stopped_.clear();
    }
}

}  // namespace
