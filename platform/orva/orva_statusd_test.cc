// The status page: served by orva-statusd over a real socket, read-only and
// self-contained, and loaded by a real browser (headless Chromium), whose
// DOM is checked and whose screenshot is kept in the build tree.
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

#include "orva_ops_fixture.h"

namespace {

namespace fs = std::filesystem;

// Tests the status daemon from the outside, as a running program. The StatusPage fixture moves the
// stored events up to the present, starts the daemon on a free port and reads that port from its
// output; the cases then ask for pages with an HTTP client and with a headless browser. run_group
// runs the browser, reads what it prints and ends it with its helpers. The last test needs no
// server: it checks that bad arguments and a missing store end the program with the right code and
// message.
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Runs a program in a process group of its own, collecting its standard
// output, for at most seconds; then the whole group is killed, so that no
// helper process of it outlives the case.
vela_test::ProgramOutput run_group(const std::vector<std::string> &args, int seconds) {
    vela_test::ProgramOutput result;
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the program, except for the copy that dup2 puts on
    // its standard output, since a copy does not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Zero makes the child the leader of a new group whose id is its own pid, which is what lets
    // kill(-pid) below reach its helpers as well.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char *> argv;
    // posix_spawn wants mutable pointers; they point into args, which outlives the call. argv[0]
    // must be a path, as PATH is not searched.
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While this process held a write end, read would never report the end of the output.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return result;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline decides
        // whether to go on.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[8192];
        ssize_t n = read(fds[0], buf, sizeof buf);
        // Zero comes only when the last holder of the write end has closed it, and that may be a
        // helper that outlives the leader; the deadline bounds this wait.
        if (n <= 0) break;
        result.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    // Wait for the leader (bounded), then end whatever of its group is left.
    siginfo_t info{};
    for (int i = 0; i < 200; ++i) {
        info.si_pid = 0;
        // WNOWAIT leaves the ended leader unreaped, so its pid, and with it the group id, cannot
        // pass to another process before the kill. si_pid is cleared each time because waitid also
        // returns 0 when nothing has ended yet. 200 rounds of 50 ms give the leader about 10 s.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            break;
        usleep(50'000);
    }
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // A leader that had to be killed did not exit by itself, so exit_code keeps its initial value.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

std::string browser() {
    for (const char *path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(path, X_OK) == 0) return path;
    return "";
}

class StatusPage : public orva_test::OpsStoreTest {
  protected:
    void SetUp() override {
        OpsStoreTest::SetUp();
        // The history happened in the last hour before now, where the page looks.
        int64_t shift = orva::now_ms() - orva_test::kFixtureNoonMs;
        // All events move by the same distance, so their spacing stays: the GIVEOVER 60 s before
        // the fixture's moment becomes one 60 s before now. This is done before the daemon starts.
        orva::transact(orva::Mode::Write, [&](orva::Db &db, orva::Mode) {
            orva::Query(db, "UPDATE events SET time_ms = time_ms + ?1").bind(1, shift).run();
            return 0;
        });
        orva_test::must({"fault", "set", "web-rs", "Retry_count", "7", "2"});
        root_.install_standins();
        server_ = std::make_unique<orva_test::Follower>(std::vector<std::string>{"-p", "0"},
                                                        VELA_TEST_STATUSD);
        // Waits for the end of the line and not just its beginning, so that the port is not read
        // while only some of its digits have arrived.
        ASSERT_TRUE(server_->wait_for("/\n")) << server_->output;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(server_->output, m, std::regex("127\\.0\\.0\\.1:(\\d+)/")));
        port_ = std::stoi(m[1]);
    }
    void TearDown() override {
        // The pointer is empty when SetUp failed before the start. Otherwise stopping must give
        // exit code 0, so the daemon's shutdown is checked after each case of this class.
        if (server_) {
            EXPECT_EQ(server_->stop(), 0);
        }
    }
    std::string url(const std::string &path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    std::unique_ptr<orva_test::Follower> server_;
    int port_ = 0;
};

TEST_F(StatusPage, ServesTheViewReadOnlyAndSelfContained) {
    // A message is free text: it must reach the page as text, never as markup.
    orva_test::must({"state", "status", "web-lh", "node1", "degraded",
                     "<script>alert(1)</script> & \"quoted\" <b>"});
    httplib::Client client("127.0.0.1", port_);
    auto page = client.Get("/");
    // The result is empty when no answer came at all; it must be checked before it is
    // dereferenced.
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const std::string &html = page->body;
    EXPECT_NE(html.find("<svg"), std::string::npos);
    EXPECT_NE(html.find("id=\"timeline-web-rs\""), std::string::npos);
    EXPECT_NE(html.find("Service daemon not running."), std::string::npos);
    // Nothing is fetched from anywhere: no scripts, no sources, no imports.
    for (const char *outside : {"<script", "src=", "@import", "url(", "<link", "https://"})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    EXPECT_EQ(count_of(html, "http://"), count_of(html, "xmlns=\"http://www.w3.org/2000/svg\""));
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;quoted&quot; &lt;b&gt;"),
              std::string::npos);
    // This also means that the page's own markup must do without the b element.
    EXPECT_EQ(html.find("<b>"), std::string::npos);

    EXPECT_NE(html.find("<strong>6 h</strong>"), std::string::npos);
    auto one_hour = client.Get("/?hours=1");
    ASSERT_TRUE(one_hour);
    EXPECT_EQ(one_hour->status, 200);
    EXPECT_NE(one_hour->body.find("<strong>1 h</strong>"), std::string::npos);
    // The axis labels show that the span really changed: a one-hour page reaches back to -1 h and
    // has no -2 h.
    EXPECT_NE(one_hour->body.find(">-1 h</text>"), std::string::npos);
    EXPECT_EQ(one_hour->body.find(">-2 h</text>"), std::string::npos);

    auto json = client.Get("/status.json");
    ASSERT_TRUE(json);
    EXPECT_EQ(json->status, 200);
    nlohmann::json j = nlohmann::json::parse(json->body);
    EXPECT_EQ(j["groups"][0]["resources"][1]["nodes"][0]["status"], "FAULTED");

    // The requests are sent while this table is being filled; the loop below only compares the
    // answers. 99 is a number but lies outside 1 to 48, hence 400.
    struct {
        const char *what;
        httplib::Result result;
        int status;
    } refused[] = {
        {"unknown path", client.Get("/etc/passwd"), 404},
        {"bad hours", client.Get("/?hours=99"), 400},
        {"POST", client.Post("/", "x", "text/plain"), 405},
        {"DELETE", client.Delete("/status.json"), 405},
    };
    for (auto &r : refused) {
        ASSERT_TRUE(r.result) << r.what;
        EXPECT_EQ(r.result->status, r.status) << r.what;
    }
}

TEST_F(StatusPage, ABrowserDrawsTheTimelines) {
    std::string chromium = browser();
    if (chromium.empty())
        GTEST_SKIP() << "no chromium on this machine (scripts/setup.sh installs it)";
    // A profile inside the test's own root keeps the browser away from the profile of whoever runs
    // the test.
    const std::string profile = root_.at("chromium");
    const std::vector<std::string> common = {chromium,
                                             "--headless",
                                             "--no-sandbox",
                                             "--disable-gpu",
                                             "--no-first-run",
                                             "--disable-extensions",
                                             "--disable-dev-shm-usage",
                                             "--disable-background-networking",
                                             "--user-data-dir=" + profile,
                                             "--window-size=1280,1600"};
    std::vector<std::string> dump = common;
    dump.insert(dump.end(), {"--dump-dom", url()});
    vela_test::ProgramOutput dom = run_group(dump, 60);
    // The browser's exit code is not looked at; the closing html tag shows that a whole document
    // was printed.
    ASSERT_NE(dom.out.find("</html>"), std::string::npos) << "no DOM from the browser";
    // The parsed document: one timeline per resource, and in web-rs's the
    // failures, the restart, the refused failover and the failed start.
    EXPECT_EQ(count_of(dom.out, "<svg"), 2u) << dom.out;
    EXPECT_NE(dom.out.find("id=\"timeline-web-lh\""), std::string::npos);
    EXPECT_EQ(count_of(dom.out, "class=\"band faulted\""), 1u);
    EXPECT_EQ(count_of(dom.out, "class=\"band online\""), 1u);
    EXPECT_EQ(count_of(dom.out, "class=\"mark restart\""), 1u);
    EXPECT_EQ(count_of(dom.out, "class=\"mark failover refused\""), 1u);
    // The closing quote is part of the text searched for, so the failed run, whose class goes on
    // after "method", is counted only by the next line.
    EXPECT_EQ(count_of(dom.out, "class=\"mark method\""), 2u);
    EXPECT_EQ(count_of(dom.out, "class=\"mark method failed\""), 1u);
    EXPECT_EQ(count_of(dom.out, "class=\"mark state failed\""), 1u);
    EXPECT_EQ(count_of(dom.out, "class=\"mark group-state\""), 2u);  // in both timelines
    EXPECT_NE(dom.out.find("id=\"injected-faults\""), std::string::npos);
    EXPECT_NE(dom.out.find("GIVEOVER: answered 9"), std::string::npos);

    // The screenshot stays in the build tree for a person to look at.
    const std::string artifacts = std::string(VELA_TEST_BINARY_DIR) + "/test-artifacts";
    fs::create_directories(artifacts);
    const std::string shot = artifacts + "/status-page.png";
    // Without this, a picture left by an earlier run would pass the check below even if the
    // browser wrote nothing.
    fs::remove(shot);
    std::vector<std::string> screenshot = common;
    screenshot.insert(screenshot.end(), {"--screenshot=" + shot, url()});
    run_group(screenshot, 60);
    ASSERT_TRUE(fs::exists(shot));
    // An empty or cut-off file would be far smaller; the signature check below then shows that it
    // is a PNG.
    EXPECT_GT(fs::file_size(shot), 10'000u);
    std::ifstream png(shot, std::ios::binary);
    char magic[8] = {};
    png.read(magic, sizeof magic);
    // magic starts as zeros, so a short read compares unequal.
    EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// The root has no store in any of the cases, yet the first four end with 1: arguments are judged
// before the store is opened. Only the last, with valid arguments, gets as far as the store and
// ends with 3.
TEST(StatusDaemon, RefusesBadArgumentsAndAMissingStore) {
    vela_test::PlatformRoot root;  // no store in it
    struct {
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    } cases[] = {
        {{"-p", "70000"}, 1, "bad value for -p"},
        {{"--hours", "0"}, 1, "bad value for --hours"},
        {{"-p"}, 1, "-p needs a value"},
        {{"--bind", "0.0.0.0"}, 1, "unknown argument --bind"},
        {{"-p", "0"}, 3, "there is no cluster store"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{VELA_TEST_STATUSD};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        vela_test::ProgramOutput run = vela_test::run_program_output(argv);
        EXPECT_EQ(run.exit_code, c.exit_code) << testing::PrintToString(c.args);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

}  // namespace
