// The fault monitor under load: a real monitor of a real Apache takes 1,000
// events from the real action program, 200 at a time, while peers that say
// nothing, peers that send garbage or another resource's event, and peers
// that hang up at once hold or churn connections.  Every event is answered,
// no action program hangs, and the monitor still runs and probes.
//
// With Retry_count 0, every process exit after the first probe asks for a
// failover, which the stand-in store grants: the monitor answers each real
// event 1 (do not restart) and logs one GIVEOVER for it.  An action program
// that cannot reach the monitor exits 0 (its way of restarting the server
// anyway), but one whose connection the monitor closes without an answer
// reads that as 1 too: the count of 1s and the count of GIVEOVER rows
// together say that every event arrived and was weighed.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apache_agent_fixture.h"
#include "apache_fixture.h"
#include "test_support.h"

namespace {

constexpr int kEvents = 1000;
constexpr int kWave = 200;
// An action program that has not ended this long after its wave started
// counts as hung (its own wait for the answer is bounded at 60 s).
constexpr auto kWaveLimit = std::chrono::seconds(90);

int count_lines(const std::string &path, const std::string &text) {
    std::ifstream in(path);
    int count = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) ++count;
    return count;
}

// A connection to the monitor's socket held by the test, or -1 when the
// monitor takes none within a few seconds (a monitor that stopped accepting
// leaves its queue full, and a blocking connect would wait for ever).
int connect_to(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

struct Wave {
    std::map<pid_t, int> exits;  // pid -> exit code, -1 while running
    int hung = 0;
};

// Starts n action programs at once and reaps them; those still running at
// the limit are killed and counted as hung.
Wave run_wave(const std::string &action, const std::string &tag, int n) {
    Wave wave;
    std::vector<std::string> words = {action, "failed", tag};
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (int i = 0; i < n; ++i) {
        pid_t pid;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
            wave.exits[pid] = -1;
        }
    }
    auto deadline = std::chrono::steady_clock::now() + kWaveLimit;
    size_t left = wave.exits.size();
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        auto it = wave.exits.find(pid);
        if (it == wave.exits.end()) continue;
        it->second = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        --left;
    }
    for (auto &[pid, code] : wave.exits) {
        if (code != -1) continue;
        ++wave.hung;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return wave;
}

TEST(ProbeLoad, ThousandEventsAmongIdleAndGarbagePeersAreAllAnswered) {
    if (!apache_test::apache_available()) GTEST_SKIP() << "no web server installed";
    apache_test::AgentCluster cluster;
    ASSERT_TRUE(cluster.make({"Retry_count=0", "Retry_interval=3600", "Thorough_probe_interval=1",
                              "Probe_timeout=5", "START_TIMEOUT=60", "STOP_TIMEOUT=60",
                              "MONITOR_STOP_TIMEOUT=60"}));
    ASSERT_EQ(cluster.run("apache_svc_start", 60), 0);
    ASSERT_EQ(cluster.run("apache_monitor_start", 60), 0);
    ASSERT_TRUE(vela_test::eventually([&] { return cluster.monitor_listening(); }, 10));
    // The monitor's probes are the server's HEAD requests; the first one it
    // has weighed sets the resource online.
    const std::string access_log = cluster.apache.dir + "/logs/access_log";
    ASSERT_TRUE(vela_test::eventually(
        [&] {
            return apache_test::recorded_status(cluster.resource, cluster.group).message ==
                   "Service is online.";
        },
        15))
        << "the monitor never probed";

    // Peers that connect and say nothing, and peers that send what is not an
    // event of this resource; both keep their connections open throughout.
    std::vector<int> held;
    for (int i = 0; i < 20; ++i) held.push_back(connect_to(cluster.socket_path()));
    const std::vector<std::string> garbage = {"",
                                              "\x01\xff\xfe garbage",
                                              "failed",
                                              "failed other-rg,other-rs,0.svc",
                                              std::string(4000, 'x'),
                                              "failed " + cluster.group + ",other-rs,0.svc"};
    for (int i = 0; i < 20; ++i) {
        int fd = connect_to(cluster.socket_path());
        const std::string &g = garbage[i % garbage.size()];
        if (fd >= 0 && !g.empty()) (void)send(fd, g.data(), g.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        held.push_back(fd);
    }
    for (int fd : held) EXPECT_GE(fd, 0) << "a peer could not connect";

    int answered = 0, hung = 0, other = 0;
    for (int sent = 0; sent < kEvents; sent += kWave) {
        // Peers that hang up at once, during the wave.
        std::thread churn([&] {
            for (int i = 0; i < 50; ++i) {
                int fd = connect_to(cluster.socket_path());
                if (fd >= 0) close(fd);
            }
        });
        Wave wave = run_wave(VELA_TEST_ACTION, cluster.tag(".svc"), kWave);
        churn.join();
        ASSERT_EQ(wave.exits.size(), static_cast<size_t>(kWave)) << "action programs not started";
        hung += wave.hung;
        for (const auto &[pid, code] : wave.exits) {
            if (code == 1) {
                ++answered;
            } else if (code != -1) {
                ++other;
                std::printf("wave at %d: an action program exited %d\n", sent, code);
            }
        }
    }
    for (int fd : held)
        if (fd >= 0) close(fd);

    EXPECT_EQ(hung, 0);
    EXPECT_EQ(answered, kEvents) << other << " action programs got no answer";
    // One failover request for each real event, none for the other peers.
    std::string log;
    ASSERT_EQ(apache_test::orva({"log"}, &log), 0);
    int requests = 0;
    for (size_t at = 0; (at = log.find("GIVEOVER", at)) != std::string::npos; ++at) ++requests;
    EXPECT_EQ(requests, kEvents);

    // The monitor lives on and probes again.
    EXPECT_TRUE(cluster.tag_known(".mon"));
    int probes = count_lines(access_log, "HEAD /");
    EXPECT_TRUE(
        vela_test::eventually([&] { return count_lines(access_log, "HEAD /") > probes; }, 15))
        << "no probe after the load";
}

}  // namespace
