// A store as an operator finds it after some trouble, for the tests of the
// views that show it (orva events, orva status, the status page): two
// member nodes and one that is no member, two groups, a faulted web server
// and a history with fixed times.  The local node is "node1" (ORVA_NODE)
// and times are shown in UTC, so that what the views print is the same on
// every machine.
#ifndef ORVA_OPS_FIXTURE_H
#define ORVA_OPS_FIXTURE_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "orva_db.h"
#include "orva_events.h"
#include "orva_test_util.h"

extern char **environ;

namespace orva_test {

// 2026-12-24 10:00:00 UTC.
inline constexpr int64_t kFixtureNoonMs = 1798106400000;

class OpsStoreTest : public testing::Test {
  protected:
    void SetUp() override {
        setenv("ORVA_NODE", "node1", 1);
        setenv("TZ", "UTC", 1);
        tzset();
        must({"init"});
        for (const char *type : {"KOVA.apache", "KOVA.LogicalHostname"})
            must({"type", "register", type_file(type), "-p", "RT_basedir=/opt/agent/bin"});
        must({"node", "add", "node2"});
        must({"node", "add", "node3", "--member", "no"});
        must({"group", "create", "web-rg", "-p", "Nodelist=node1,node2"});
        must({"resource", "create", "web-lh", "-t", "KOVA.LogicalHostname", "-g", "web-rg", "-p",
              "HostnameList=127.0.0.1"});
        must({"resource", "create", "web-rs", "-t", "KOVA.apache", "-g", "web-rg", "-p",
              "Port_list=8080/tcp", "-p", "Network_resources_used=web-lh", "-p",
              "Bin_dir=/srv/www/bin", "-p", "Confdir_list=/srv/www/conf", "-p", "Retry_count=3"});
        must({"group", "create", "db-rg", "-p", "Nodelist=node2"});
        must({"state", "group", "web-rg", "node1", "online"});
        must({"state", "resource", "web-lh", "node1", "online"});
        must({"state", "status", "web-lh", "node1", "online", "LogicalHostname online."});
        must({"state", "resource", "web-rs", "node1", "online"});
        must({"state", "status", "web-rs", "node1", "faulted", "Service daemon not running."});
        // Only the history below: the commands above recorded their own.
        orva::transact(orva::Mode::Write, [](orva::Db &db, orva::Mode) {
            db.exec("DELETE FROM events");
            return 0;
        });
        add("state", std::nullopt, "online", -3601 * 1000 + 1, {}, {});
        add("status", "web-rs", "ONLINE: Service is online.", -3600 * 1000, {}, 0);
        add("method", "web-rs", "apache_svc_start", -3599 * 1000, 812, 0);
        add("status", "web-rs", "FAULTED: Service daemon not running.", -120 * 1000, {}, 2);
        add("request", "web-rs", "RESTART", -119 * 1000, {}, 0);
        add("method", "web-rs", "apache_svc_stop", -118 * 1000, 95, 0);
        add("method", "web-rs", "apache_svc_start", -117 * 1000, 1203, 1);
        add("state", "web-rs", "start-failed", -116 * 1000, {}, {});
        add("request", "web-rs", "GIVEOVER", -60 * 1000, {}, 9);
    }

    // An event at kFixtureNoonMs + offset_ms on node1, of web-rg.
    static void add(const std::string &kind, std::optional<std::string> resource,
                    const std::string &text, int64_t offset_ms, std::optional<int64_t> duration,
                    std::optional<int64_t> result) {
        orva::Event e;
        e.time_ms = kFixtureNoonMs + offset_ms;
        e.kind = kind;
        e.group = "web-rg";
        e.resource = std::move(resource);
        e.node = "node1";
        e.text = text;
        e.duration_ms = duration;
        e.result = result;
        orva::transact(orva::Mode::Write,
                       [&](orva::Db &db, orva::Mode) { return orva::add_event(db, e); });
    }

    vela_test::PlatformRoot root_;
};

// A running orva that keeps printing (events --follow, status --watch), its
// output read through a pipe; ended and reaped when the case ends, however
// it ends.
class Follower {
  public:
    explicit Follower(std::vector<std::string> args, const char *program = VELA_TEST_ORVA) {
        args.insert(args.begin(), program);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        fd_ = fds[0];
    }
    ~Follower() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    // Reads until the output holds text or ten seconds pass.
    bool wait_for(const std::string &text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (output.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return false;
            output.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // Sends SIGTERM; the exit code, or -1.
    int stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string output;

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

}  // namespace orva_test

#endif  // ORVA_OPS_FIXTURE_H
