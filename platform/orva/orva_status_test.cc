// orva status over the fixture store: the screen as printed, the injected
// faults only when set, the JSON form parsed back, and what the process
// monitor says about a real running tag.
#include <nlohmann/json.hpp>

#include "orva_ops_fixture.h"
#include "orva_status.h"

namespace {

using orva_test::kFixtureNoonMs;

// Checks both forms of the status view against a fixture store laid out around one fixed moment,
// kFixtureNoonMs. Cases pass that moment to collect in place of the real clock, so the screen is
// the same on each run and can be compared whole with kScreen. SetUp starts a real process under
// the web server's tag and none for its fault monitor, which gives one "running" and one "stopped"
// answer to look for. Cases that run the built program get the real clock instead, and so avoid
// checking values that depend on it.
class StatusView : public orva_test::OpsStoreTest {
  protected:
    void SetUp() override {
        OpsStoreTest::SetUp();
        root_.install_standins();
        // The built program itself, so that the stop in TearDown works even
        // after a case removed the platform's link to it.
        tendctl_ = VELA_TEST_TENDCTL;
        // The web server's tag runs (a stand-in process); its fault monitor's does not.
        ASSERT_EQ(vela_test::run_program({tendctl_, "-c", kServerTag, "/bin/sleep", "300"}), 0);
    }
    void TearDown() override {
        vela_test::run_program({tendctl_, "-s", kServerTag, "-w", "5", "9"});
    }
    // This must be the very tag the view asks about for web-rs's server; with another one the
    // process would run unnoticed and the screen would say "stopped".
    static constexpr const char *kServerTag = "web-rg,web-rs,0.svc";
    std::string tendctl_;
};

// The whole screen at the fixture's moment. For web-rs, the one failure is a FAULTED 120 s
// earlier, and the two requests are a RESTART 119 s and a GIVEOVER 60 s earlier, all within its
// 300 s window.
const char kScreen[] =
    "Cluster status at 2026-12-24 10:00:00 on node1\n"
    "\n"
    "Nodes:\n"
    "  NODE           ID  MEMBER  MANAGER\n"
    "  node1 (local)  1   yes     stopped\n"
    "  node2          2   yes     stopped\n"
    "  node3          3   no      stopped\n"
    "\n"
    "Group web-rg: online on node1, offline on node2\n"
    "  RESOURCE  NODE   STATE    STATUS   MESSAGE\n"
    "  web-lh    node1  online   ONLINE   LogicalHostname online.\n"
    "            node2  offline  OFFLINE  -\n"
    "  web-rs    node1  online   FAULTED  Service daemon not running.\n"
    "            node2  offline  OFFLINE  -\n"
    "  web-lh (KOVA.LogicalHostname); within 300 s: 0 failures, 0 restart/failover requests "
    "(Retry_count 2)\n"
    "    last event: none\n"
    "  web-rs (KOVA.apache): server running, fault monitor stopped; within 300 s: 1 failures, 2 "
    "restart/failover requests (Retry_count 3)\n"
    "    last event: 2026-12-24 09:59:00.000 request: GIVEOVER: answered 9 (request refused by "
    "the resource group manager)\n"
    "\n"
    "Group db-rg: offline on node2\n"
    "  (no resources)\n";

TEST_F(StatusView, OneScreenOfNodesGroupsAndResources) {
    EXPECT_EQ(orva::view::status_text(orva::view::collect(kFixtureNoonMs)), kScreen);
    // A retry window that has passed counts nothing.
    std::string later = orva::view::status_text(orva::view::collect(kFixtureNoonMs + 600'000));
    // Ten minutes on, the FAULTED that was 120 s old is 720 s old and drops out of the 300 s
    // window. The server still shows as running, since that answer comes from the live process and
    // not from the moment passed in.
    EXPECT_NE(later.find("web-rs (KOVA.apache): server running, fault monitor stopped; within 300 "
                         "s: 0 failures, 0 restart/failover requests"),
              std::string::npos)
        << later;
}

// Failures: the fixture's FAULTED and the DEGRADED here make 2; -301 s is too old, +1 s is still
// to come and ONLINE is no failure. Requests: the fixture's two and CHECK_RESTART make 3, since an
// event exactly 300 s old is already outside.
TEST_F(StatusView, CountsFailuresAndRequestsOfTheRetryWindowOnly) {
    // Before the window (300 s), in it, and after the moment shown.
    add("status", "web-rs", "FAULTED: long ago", -301 * 1000, {}, ORVA_STATUS_FAULTED);
    add("request", "web-rs", "RESTART", -300 * 1000, {}, 0);  // the window's open start
    add("status", "web-rs", "DEGRADED: slow", -30 * 1000, {}, ORVA_STATUS_DEGRADED);
    add("request", "web-rs", "CHECK_RESTART", -29 * 1000, {}, 0);
    add("status", "web-rs", "ONLINE: fine", -20 * 1000, {}, ORVA_STATUS_ONLINE);
    add("status", "web-rs", "FAULTED: later", 1000, {}, ORVA_STATUS_FAULTED);
    orva::view::StatusView v = orva::view::collect(kFixtureNoonMs);
    const orva::view::ResourceView &rs = v.groups[0].resources[1];
    // The indexes above rest on the fixture's order, so the name is checked before the counts are
    // read.
    ASSERT_EQ(rs.name, "web-rs");
    EXPECT_EQ(rs.failures, 2);  // FAULTED at -120 s, DEGRADED at -30 s
    EXPECT_EQ(rs.requests, 3);  // RESTART at -119 s, CHECK_RESTART, GIVEOVER
}

// The faults are set web-rs first but listed web-rg first, so the table does not follow the order
// of setting. The rest of the screen must stay equal to kScreen, including "Retry_count 3",
// although a forced code is set on that very tag.
TEST_F(StatusView, InjectedFaultsAppearOnlyWhenSetUnderTheirOwnHeading) {
    EXPECT_EQ(orva::view::status_text(orva::view::collect(kFixtureNoonMs)).find("INJECTED"),
              std::string::npos);
    orva_test::must({"fault", "set", "web-rs", "Retry_count", "7", "2"});
    orva_test::must({"fault", "set", "web-rg", "GIVEOVER", "9", "forever"});
    EXPECT_EQ(orva::view::status_text(orva::view::collect(kFixtureNoonMs)),
              std::string(kScreen) +
                  "\n"
                  "*** INJECTED TEST FAULTS: these calls answer with a forced code ***\n"
                  "  OBJECT  TAG          CODE  LEFT\n"
                  "  web-rg  GIVEOVER     9     forever\n"
                  "  web-rs  Retry_count  7     2\n"
                  "  (orva fault clear removes them)\n");
}

TEST_F(StatusView, TheProgramsJsonParsesBackToTheSameView) {
    orva_test::must({"fault", "set", "web-rs", "Retry_count", "7", "2"});
    vela_test::ProgramOutput run =
        vela_test::run_program_output({VELA_TEST_ORVA, "status", "--json"});
    // Fatal, because parsing the output of a failed run would throw and hide the program's own
    // message.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    nlohmann::json j = nlohmann::json::parse(run.out);
    EXPECT_EQ(j["local_node"], "node1");
    ASSERT_EQ(j["nodes"].size(), 3u);
    EXPECT_EQ(j["nodes"][2]["name"], "node3");
    EXPECT_EQ(j["nodes"][2]["member"], false);
    EXPECT_EQ(j["nodes"][0]["manager"], false);
    ASSERT_EQ(j["groups"].size(), 2u);
    const nlohmann::json &web = j["groups"][0];
    EXPECT_EQ(web["name"], "web-rg");
    EXPECT_EQ(web["states"][0], (nlohmann::json{{"node", "node1"}, {"state", "online"}}));
    ASSERT_EQ(web["resources"].size(), 2u);
    const nlohmann::json &lh = web["resources"][0];
    // The address resource runs no server, so the whole value is null; web-rs's stopped fault
    // monitor below is an object whose "running" is false.
    EXPECT_TRUE(lh["server"].is_null());
    EXPECT_TRUE(lh["last_event"].is_null());
    const nlohmann::json &rs = web["resources"][1];
    EXPECT_EQ(rs["name"], "web-rs");
    EXPECT_EQ(rs["nodes"][0]["status"], "FAULTED");
    EXPECT_EQ(rs["nodes"][0]["message"], "Service daemon not running.");
    EXPECT_EQ(rs["nodes"][1]["state"], "offline");
    EXPECT_EQ(rs["server"], (nlohmann::json{{"tag", kServerTag}, {"running", true}}));
    EXPECT_EQ(rs["fault_monitor"]["running"], false);
    EXPECT_EQ(rs["retry_count"], 3);
    EXPECT_TRUE(rs["failures"].is_number_integer());
    EXPECT_TRUE(rs["requests"].is_number_integer());
    EXPECT_EQ(rs["retry_interval"], 300);
    // The program counts against the real clock: the fixture's requests are
    // long past by now, or still to come.
    EXPECT_EQ(rs["last_event"]["kind"], "request");
    // The last event is not bound to the retry window: this one is reported however long ago it
    // happened.
    EXPECT_EQ(rs["last_event"]["text"], "GIVEOVER");
    EXPECT_EQ(rs["last_event"]["result"], 9);
    EXPECT_EQ(rs["last_event"]["time_ms"], kFixtureNoonMs - 60'000);
    EXPECT_TRUE(j["groups"][1]["resources"].empty());
    EXPECT_EQ(
        j["injected_faults"],
        (nlohmann::json::array(
            {{{"object", "web-rs"}, {"tag", "Retry_count"}, {"code", 7}, {"remaining", 2}}})));
}

TEST_F(StatusView, AManagerRunningForANodeShows) {
    orva_test::Follower manager({"-n", "node2", "-f"}, VELA_TEST_ORVAD);
    // Cuts node2's line out of the node table, which comes before the groups' tables. Without such
    // a line it returns the whole screen, so that a failure shows what was printed.
    const auto row = [] {
        std::string screen = orva::view::status_text(orva::view::collect(kFixtureNoonMs));
        size_t at = screen.find("  node2 ");
        return at == std::string::npos ? screen : screen.substr(at, screen.find('\n', at) - at);
    };
    // The manager needs time to come up, so the row is polled. After stop has returned, a single
    // look must already say "stopped".
    ASSERT_TRUE(vela_test::eventually([&] {
        return row() == "  node2          2   yes     running";
    })) << row();
    EXPECT_EQ(manager.stop(), 0);
    EXPECT_EQ(row(), "  node2          2   yes     stopped");
}

TEST_F(StatusView, WatchRedrawsUntilTerminated) {
    orva_test::Follower watch({"status", "--watch=1"});
    ASSERT_TRUE(watch.wait_for("Cluster status at")) << watch.output;
    // The new message was not on the first screen, so seeing it below proves that the running
    // watch read the store again.
    orva_test::must({"state", "status", "web-lh", "node1", "degraded", "Slow to answer."});
    ASSERT_TRUE(watch.wait_for("Slow to answer.")) << watch.output;
    EXPECT_EQ(watch.stop(), 0);
    // The escape sequences move the cursor home and clear the terminal before a redraw.
    EXPECT_NE(watch.output.find("\033[H\033[2J"), std::string::npos);
}

TEST_F(StatusView, UsageErrorsAndAProcessMonitorThatCannotBeAsked) {
    for (const auto &args : std::vector<std::vector<std::string>>{{"status", "web-rs"},
                                                                  {"status", "--watch=0"},
                                                                  {"status", "--json", "--watch"},
                                                                  {"status", "--all"}}) {
        std::vector<std::string> argv{VELA_TEST_ORVA};
        argv.insert(argv.end(), args.begin(), args.end());
        vela_test::ProgramOutput run = vela_test::run_program_output(argv);
        // A refused command line must leave standard output empty, so that a script reading it
        // never takes an error for a status.
        EXPECT_NE(run.exit_code, 0) << testing::PrintToString(args);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err, "");
    }
    // Without a process monitor nothing can be said about the tags.
    vela_test::remove_tree(root_.at("usr/cluster/bin/tendctl"));
    std::string screen = orva::view::status_text(orva::view::collect(kFixtureNoonMs));
    EXPECT_NE(screen.find("server unknown, fault monitor unknown"), std::string::npos) << screen;
}

}  // namespace
