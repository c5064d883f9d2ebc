// The reactions after a probe and after a process exit, against the real
// cluster store (statuses and control requests read back from it) and real
// STOP and START methods under the real timed runner.
#include <gtest/gtest.h>
#include <syslog.h>

#include <sstream>
#include <string>
#include <vector>

#include "orva_in_process.h"
#include "test_support.h"
#include "vela.h"
#include "vela_fm_fixture.h"

namespace {

using vela_fm_test::FakeEnv;
using vela_fm_test::Table;
using vela_test::LogCapture;
using vela_test::PlatformRoot;

// A copy of what the store held at one moment. A code of -1 with an empty message means the store
// returned no value.
struct Status {
    int code;
    std::string message;
};

// One control request read back from the store's log. An answer of 0 means it was accepted; the
// tests inject 9 as the refusal.
struct Request {
    std::string request;
    int answer;
};

// Stored together with ORVA_STATUS_UNKNOWN. The reactions write other texts, so finding this one
// again shows that nothing was written in between.
const char kSentinel[] = "set by the test";

// Joins three views of one reaction: the value it returns, what it logged, and what it left in the
// store and in the methods' call file. The table, the registered type and the scripts must agree
// on the base directory and method names, and the history is opened last, from the finished table.
class React : public ::testing::Test {
  protected:
    void SetUp() override {
        root.install_standins();
        fixture.basedir = root.at("opt/x/bin");
        fixture.sync();
        set_method("stop_it", "exit 0");
        set_method("start_it", "exit 0");
        admin({"init"});
        // START and STOP are bare names under RT_basedir, the directory where set_method() has
        // just written the scripts.
        admin({"type", "register",
               std::string(VELA_TEST_SOURCE_DIR) + "/platform/orva/types/KOVA.apache.json", "-p",
               "RT_basedir=" + fixture.basedir, "-p", "START=start_it", "-p", "STOP=stop_it"});
        admin({"group", "create", fixture.rg_name});
        admin({"resource", "create", fixture.r_name, "-t", "KOVA.apache", "-g", fixture.rg_name,
               "-p", "Port_list=localhost/8080/tcp", "-p", "Bin_dir=/srv/www/bin", "-p",
               "Confdir_list=/srv/www/conf"});
        // Set before any reaction runs, because many tests match the debug lines "Returning <n>
        // from evaluate ...".
        vela_syslog_debuglevel = 9;
        ASSERT_EQ(vela_fm_init(&summary, &fixture.table), 0);
    }
    // Closes whichever history is current: some tests close the one from SetUp() and open another,
    // and a refused failover must leave one that can still be used.
    void TearDown() override { vela_fm_close(&summary); }

    std::string admin(const std::vector<std::string> &args) {
        return vela_test::orva_in_process(args);
    }

    // The script notes its name before the body runs, so a method that fails is still counted.
    // Calling this again under the same name replaces the script, which is how a test makes a
    // method fail halfway.
    void set_method(const std::string &name, const std::string &body) {
        root.write_file(
            "opt/x/bin/" + name,
            "#!/bin/sh\necho " + name + " >> '" + root.at("calls") + "'\n" + body + "\n", 0755);
    }
    // One name per line in the order of the calls, so a comparison checks order as well as number.
    // An empty string means that no method ran.
    std::string method_calls() const { return vela_test::read_file(root.at("calls")); }

    // The resource's status on this node as the store holds it.
    Status status() const {
        orva_resource_t handle = nullptr;
        // EXPECT rather than ASSERT here, since a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_EQ(orva_resource_open(fixture.table.r_name, fixture.table.rg_name, &handle), 0);
        orva_status_value *value = nullptr;
        EXPECT_EQ(orva_resource_get(handle, "Status", &value), 0);
        Status s{-1, ""};
        if (value != nullptr) {
            s.code = value->status;
            // Copied into a string before the handle is closed, so the result does not depend on
            // memory reached through the handle. A null text becomes "", as a std::string must not
            // be built from null.
            s.message = value->status_msg != nullptr ? value->status_msg : "";
        }
        orva_resource_close(handle);
        return s;
    }
    // Marks the stored status so that a later write shows.
    void mark_status() {
        // A failed ASSERT in a helper leaves the helper, not the test that called it; the test
        // would carry on with an unmarked status.
        ASSERT_EQ(orva_resource_setstatus(fixture.table.r_name, fixture.table.rg_name,
                                          ORVA_STATUS_UNKNOWN, kSentinel),
                  0);
    }
    bool status_untouched() const {
        // Both parts are compared, so a write that changes just one of them still shows.
        Status s = status();
        return s.code == ORVA_STATUS_UNKNOWN && s.message == kSentinel;
    }

    // The control requests of "orva log", oldest first.
    std::vector<Request> requests() {
        std::vector<Request> out;
        std::istringstream lines(admin({"log"}));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) w.push_back(word);
            // Looks for a request word followed by group, resource and answer: "CHECK_RESTART
            // <group> <resource> 9" gives {"CHECK_RESTART", 9}. Adding 3 on the left avoids the
            // unsigned wrap that size() - 3 would give on a short line. Whole words are compared,
            // so CHECK_RESTART is not also taken for RESTART.
            for (size_t i = 0; i + 3 < w.size(); ++i) {
                if (w[i] == "CHECK_RESTART" || w[i] == "RESTART" || w[i] == "GIVEOVER") {
                    EXPECT_EQ(w[i + 1], fixture.rg_name);
                    EXPECT_EQ(w[i + 2], fixture.r_name);
                    // std::stoi throws if the fourth word does not begin with a number, which
                    // fails the test.
                    out.push_back({w[i], std::stoi(w[i + 3])});
                    break;
                }
            }
        }
        return out;
    }
    size_t count_requests(const std::string &request) {
        size_t n = 0;
        for (const Request &r : requests()) n += r.request == request;
        return n;
    }

    // Moves the clock, then reacts to one probe; 0.0 is healthy and 1.0 a complete failure.
    // Results seen in the tests: 1 no action needed or restart check refused, 2 restarted, 3
    // restart failed, 4 failover accepted, 5 failover refused or switched off, 6 bad arguments or
    // no memory.
    int after_probe(int offset, float status_value, float perf = 1.0f) {
        env.now = kStart + offset;
        return vela_fm_act_after_probe(&summary, status_value, perf, &fixture.table, &current);
    }
    // The results are numbered differently from those after a probe: 1 when a failover was
    // accepted, and 0 for everything else, including a refused failover and null arguments.
    int after_exit(int offset, float status_value) {
        env.now = kStart + offset;
        return vela_fm_act_after_pmfaction(&summary, status_value, 0.0f, &fixture.table, &current);
    }

    static constexpr int64_t kStart = 1'700'000'000;
    PlatformRoot root;
    LogCapture log;
    FakeEnv env;  // the clock; the real shell
    Table fixture;
    vela_probe_summary *summary = nullptr;
    // The caller's own idea of the status. After a probe the reaction decides from this, not from
    // the store, whether a write is needed, so tests can set the two apart.
    int current = ORVA_STATUS_OFFLINE;
};

TEST_F(React, HealthyProbesSetOnlineOnce) {
    EXPECT_EQ(after_probe(0, 0.0f), 1);
    EXPECT_EQ(current, ORVA_STATUS_ONLINE);
    Status s = status();
    EXPECT_EQ(s.code, ORVA_STATUS_ONLINE);
    EXPECT_EQ(s.message, "Service is online.");

    mark_status();
    log.clear();
    // current is already ONLINE, so the store is not written again and the marked status survives.
    EXPECT_EQ(after_probe(60, 0.0f), 1);
    EXPECT_TRUE(status_untouched());
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Returning <1> from evaluate after probe\n"}));
    // A healthy probe needs no leave to restart.
    EXPECT_TRUE(requests().empty());
}

TEST_F(React, HealthyProbeAfterDegradedSetsOnline) {
    // Just the caller's copy is changed; the store need not say degraded for the online status to
    // be written.
    current = ORVA_STATUS_DEGRADED;
    EXPECT_EQ(after_probe(0, 0.0f), 1);
    EXPECT_EQ(current, ORVA_STATUS_ONLINE);
    EXPECT_EQ(status().message, "Service is online.");
}

TEST_F(React, RefusedRestartCheckDropsTheProbe) {
    admin({"fault", "set", fixture.r_name, "CHECK_RESTART", "9"});
    mark_status();
    current = ORVA_STATUS_ONLINE;
    EXPECT_EQ(after_probe(0, 1.0f), 1);
    // Leave to restart is asked before the probe is recorded. On a refusal the failure is
    // forgotten, so it can't add to a later sum.
    EXPECT_EQ(summary->s_list, nullptr) << "nothing recorded";
    EXPECT_TRUE(status_untouched());
    EXPECT_EQ(current, ORVA_STATUS_ONLINE);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(method_calls(), "");
    std::vector<Request> r = requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].request, "CHECK_RESTART");
    EXPECT_EQ(r[0].answer, 9);

    // The fault ran out: the next failure counts, as a first probe.
    EXPECT_EQ(after_probe(60, 1.0f), 2);
}

TEST_F(React, FirstFailureRestartsThenTheNextFailsOver) {
    fixture.sysdef.Retry_count = 1;
    // The retry count is taken in when the history is opened, so changing the table means closing
    // and opening again.
    vela_fm_close(&summary);
    ASSERT_EQ(vela_fm_init(&summary, &fixture.table), 0);

    EXPECT_EQ(after_probe(0, 1.0f), 2);
    EXPECT_EQ(current, ORVA_STATUS_DEGRADED);
    EXPECT_EQ(status().message, "Service is degraded.");
    EXPECT_EQ(status().code, ORVA_STATUS_DEGRADED);
    EXPECT_EQ(method_calls(), "stop_it\nstart_it\n");

    log.clear();
    // The first failure still counts after its successful restart: 1.0 + 1.0 = 2.0, which now
    // calls for a failover instead of a second restart.
    EXPECT_EQ(after_probe(60, 1.0f), 4);
    EXPECT_EQ(current, ORVA_STATUS_FAULTED);
    EXPECT_EQ(status().code, ORVA_STATUS_FAULTED);
    EXPECT_EQ(status().message, "Service has failed.");
    EXPECT_TRUE(log.has(LOG_ERR, "Issuing failover request."));
    // The request was answered with 0 and control still came back, which is the case this message
    // and the result 4 stand for.
    EXPECT_TRUE(log.has(LOG_ERR, "INTERNAL ERROR: Failover succeeded. Should never get here."));
    EXPECT_TRUE(log.has(LOG_DEBUG, "Returning <4> from evaluate after probe\n"));
    EXPECT_EQ(method_calls(), "stop_it\nstart_it\n") << "no restart on failover";
    std::vector<Request> r = requests();
    // A restart check for each of the two probes, then the failover request at index 2.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].request, "GIVEOVER");
    EXPECT_EQ(r[2].answer, 0);
}

TEST_F(React, RestartWhileDegradedKeepsTheStatus) {
    current = ORVA_STATUS_DEGRADED;
    mark_status();
    EXPECT_EQ(after_probe(0, 1.0f), 2);
    // current was already DEGRADED, so the restart runs without a status write.
    EXPECT_TRUE(status_untouched());
    EXPECT_EQ(method_calls(), "stop_it\nstart_it\n");
}

TEST_F(React, FailedRestartKeepsTheFailuresCounted) {
    fixture.sysdef.Retry_count = 3;
    vela_fm_close(&summary);
    ASSERT_EQ(vela_fm_init(&summary, &fixture.table), 0);
    set_method("stop_it", "exit 1");

    EXPECT_EQ(after_probe(0, 1.0f), 3);
    EXPECT_TRUE(log.has(LOG_ERR, "Stop method failed. Error: 1."));
    EXPECT_TRUE(log.has(LOG_ERR, "Failed to restart the service."));
    EXPECT_EQ(status().code, ORVA_STATUS_DEGRADED);
    // A failed stop ends the restart: start_it is not tried.
    EXPECT_EQ(method_calls(), "stop_it\n");

    EXPECT_EQ(after_probe(60, 1.0f), 3);
    // 1.0 + 1.0 = 2.0. With three retries that sum still leads to a restart attempt, hence 3 again
    // and no failover.
    EXPECT_FLOAT_EQ(summary->s_current, 2.0f);  // the first failure still counts
}

// A refused failover starts the history afresh: the next complete failure
// is a first probe again and restarts.
TEST_F(React, FailoverRefusedByTheManager) {
    admin({"fault", "set", fixture.r_name, "GIVEOVER", "9"});
    EXPECT_EQ(after_probe(0, 1.0f), 2);
    log.clear();
    EXPECT_EQ(after_probe(60, 1.0f), 5);
    // The status is set to faulted even though the failover was refused.
    EXPECT_EQ(current, ORVA_STATUS_FAULTED);
    EXPECT_EQ(status().message, "Service has failed.");
    EXPECT_EQ(
        log.messages_at(LOG_ERR),
        (std::vector<std::string>{"Issuing failover request.",
                                  std::string("Failover attempt failed: ") + orva_strerror(9) + ".",
                                  "Failover attempt has failed."}));
    // The history is emptied but stays usable, with its interval and threshold in place. Without
    // that, the failure at 120 would join the earlier two and ask for a failover again.
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->s_list, nullptr);
    EXPECT_EQ(summary->s_interval, 300);
    EXPECT_EQ(summary->s_theresold, 2.0f);

    EXPECT_EQ(after_probe(120, 1.0f), 2);
    EXPECT_EQ(current, ORVA_STATUS_DEGRADED);
    EXPECT_EQ(method_calls(), "stop_it\nstart_it\nstop_it\nstart_it\n");
    std::vector<Request> r = requests();
    // Check, check, failover, check: the probe at 120 asks for leave again.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[2].request, "GIVEOVER");
    EXPECT_EQ(r[2].answer, 9);
}

TEST_F(React, FailoverModeNoneSendsNoRequest) {
    admin({"resource", "set", fixture.r_name, "-p", "Failover_mode=NONE"});
    // The setting is changed in the store and in the table, since the reaction is handed the
    // table.
    fixture.sysdef.Failover_mode = 0;
    after_probe(0, 1.0f);
    log.clear();
    EXPECT_EQ(after_probe(60, 1.0f), 5);
    EXPECT_EQ(log.records().size(), 4u);
    EXPECT_TRUE(log.has(LOG_ERR, "Issuing failover request."));
    EXPECT_TRUE(log.has(LOG_INFO, "Can't perform failover: Failover mode set to NONE."));
    EXPECT_TRUE(log.has(LOG_ERR, "Failover attempt has failed."));
    // The result is 5, as for a refusal, but here the manager was never asked.
    EXPECT_EQ(count_requests("GIVEOVER"), 0u);
    EXPECT_EQ(count_requests("CHECK_RESTART"), 2u);
}

TEST_F(React, InvalidArgumentsAfterProbe) {
    // A valid address holding a null history, a different case from a null address; both must give
    // 6.
    vela_probe_summary *empty = nullptr;
    struct Case {
        vela_probe_summary **summary;
        vela_ptable *table;
        int *current;
    };
    for (const Case &c :
         {Case{nullptr, &fixture.table, &current}, Case{&empty, &fixture.table, &current},
          Case{&summary, nullptr, &current}, Case{&summary, &fixture.table, nullptr}}) {
        log.clear();
        EXPECT_EQ(vela_fm_act_after_probe(c.summary, 1.0f, 0.0f, c.table, c.current), 6);
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{
                      "INTERNAL ERROR: Cannot set status for resource: Null value passed."}));
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(React, NoMemoryForTheProbe) {
    mark_status();
    env.fail_allocations = true;
    EXPECT_EQ(after_probe(0, 1.0f), 6);
    EXPECT_TRUE(status_untouched());
    // The caller's copy must stay in step with the store: nothing was written, so it does not move
    // either.
    EXPECT_EQ(current, ORVA_STATUS_OFFLINE);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Returning <6> from evaluate after probe\n"}));
}

// ---- after a process exit

TEST_F(React, ExitBelowThresholdSetsFaultedEveryTime) {
    current = ORVA_STATUS_ONLINE;
    EXPECT_EQ(after_exit(0, 1.0f), 0);
    EXPECT_EQ(current, ORVA_STATUS_FAULTED);
    Status s = status();
    EXPECT_EQ(s.code, ORVA_STATUS_FAULTED);
    EXPECT_EQ(s.message, "Service daemon not running.");

    mark_status();
    log.clear();
    // Unlike a probe, an exit writes the status again even when current is already FAULTED, so the
    // mark is replaced.
    EXPECT_EQ(after_exit(10, 0.5f), 0);  // sum 1.5, below 2.0: no restart either
    EXPECT_EQ(status().message, "Service daemon not running.");
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Returning <0> from evaluate after pmf action\n"}));
    EXPECT_EQ(method_calls(), "");
    EXPECT_TRUE(requests().empty());

    // The next healthy probe sets online again.
    EXPECT_EQ(after_probe(20, 0.0f), 1);
    EXPECT_EQ(status().message, "Service is online.");
}

TEST_F(React, ExitReachingThresholdFailsOver) {
    // A standing refusal of restart checks: if the exit path asked for leave, it would be refused
    // and the request would show in the log.
    admin({"fault", "set", fixture.r_name, "CHECK_RESTART", "9", "forever"});
    after_exit(0, 1.0f);
    log.clear();
    // 1.0 + 1.0 = 2.0; reaching the threshold is enough, it need not be exceeded.
    EXPECT_EQ(after_exit(10, 1.0f), 1);
    EXPECT_EQ(
        log.messages_at(LOG_ERR),
        (std::vector<std::string>{"Issuing failover request.",
                                  "INTERNAL ERROR: Failover succeeded. Should never get here."}));
    EXPECT_TRUE(log.has(LOG_DEBUG, "Returning <1> from evaluate after pmf action\n"));
    std::vector<Request> r = requests();
    ASSERT_EQ(r.size(), 1u);  // no restart check after an exit
    EXPECT_EQ(r[0].request, "GIVEOVER");
    EXPECT_EQ(r[0].answer, 0);
}

TEST_F(React, ExitWithRefusedFailoverStartsTheHistoryAfresh) {
    admin({"fault", "set", fixture.r_name, "GIVEOVER", "9"});
    after_exit(0, 1.0f);
    log.clear();
    // The same 0 as for an exit below the threshold, so a caller can't tell the two apart by the
    // result; the log and the emptied history can.
    EXPECT_EQ(after_exit(10, 1.0f), 0);
    EXPECT_EQ(
        log.messages_at(LOG_ERR),
        (std::vector<std::string>{"Issuing failover request.",
                                  std::string("Failover attempt failed: ") + orva_strerror(9) + ".",
                                  "Failover attempt failed."}));
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->s_list, nullptr);
    // The exit's own text stays; "Service has failed." belongs to the failover after a probe.
    EXPECT_EQ(status().message, "Service daemon not running.");
}

TEST_F(React, ExitWithInvalidArguments) {
    EXPECT_EQ(vela_fm_act_after_pmfaction(&summary, 1.0f, 0.0f, nullptr, &current), 0);
    EXPECT_EQ(vela_fm_act_after_pmfaction(&summary, 1.0f, 0.0f, &fixture.table, nullptr), 0);
    // The inner text ends with its own period, hence the two.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>(
                  2, "INTERNAL ERROR: NULL property table or Null status value passed..")));
    // Still the status from before the calls: null arguments are rejected before anything is
    // written.
    EXPECT_EQ(status().code, ORVA_STATUS_OFFLINE);

    // Without a history the status is still set.
    log.clear();
    vela_probe_summary *empty = nullptr;
    // The status is written although the exit can't be counted, so the missing history costs the
    // failover decision but not the report.
    EXPECT_EQ(vela_fm_act_after_pmfaction(&empty, 1.0f, 0.0f, &fixture.table, &current), 0);
    EXPECT_EQ(current, ORVA_STATUS_FAULTED);
    EXPECT_EQ(status().message, "Service daemon not running.");
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"INTERNAL ERROR: NULL value passed for handle.",
                                        "Returning <0> from evaluate after pmf action\n"}));
}

}  // namespace

// ---- the status wrapper on its own

TEST_F(React, StatusMessageIsFormattedAndCutToItsBuffer) {
    EXPECT_EQ(vela_syslog_and_setstatus(fixture.table.r_name, fixture.table.rg_name,
                                        ORVA_STATUS_DEGRADED, "%s <%d>", "slow", 42),
              0);
    EXPECT_EQ(status().code, ORVA_STATUS_DEGRADED);
    EXPECT_EQ(status().message, "slow <42>");

    std::string long_text(3000, 'm');
    EXPECT_EQ(vela_syslog_and_setstatus(fixture.table.r_name, fixture.table.rg_name,
                                        ORVA_STATUS_ONLINE, "%s", long_text.c_str()),
              0);
    // 3000 characters go in and 2047 are kept. The call still returns 0, so a cut message is not
    // reported to the caller.
    EXPECT_EQ(status().message, std::string(2047, 'm'));

    // The cluster's own code comes back; nothing is logged either way.
    EXPECT_NE(vela_syslog_and_setstatus("no-such-rs", fixture.table.rg_name, ORVA_STATUS_ONLINE,
                                        "%s", "x"),
              0);
    EXPECT_TRUE(log.records().empty());
}

// ---- the cluster requests on their own

TEST_F(React, RestartRequestAcceptedThenRefused) {
    EXPECT_EQ(vela_orva_restart(&fixture.table), 0);
    EXPECT_EQ(log.messages_at(LOG_INFO), (std::vector<std::string>{"Issuing a restart request."}));
    EXPECT_TRUE(log.messages_at(LOG_ERR).empty());

    admin({"fault", "set", fixture.r_name, "RESTART", "9"});
    log.clear();
    // The manager's 9 is turned into -1 for the caller; the cause appears just in the logged text.
    EXPECT_EQ(vela_orva_restart(&fixture.table), -1);
    EXPECT_EQ(log.messages_at(LOG_ERR),
              (std::vector<std::string>{std::string("Failed to restart the service: ") +
                                        orva_strerror(9) + "."}));
    // log.clear() emptied the captured messages, not the store's own log, so both requests are
    // still listed.
    std::vector<Request> r = requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].request, "RESTART");
    EXPECT_EQ(r[0].answer, 0);
    EXPECT_EQ(r[1].answer, 9);
    EXPECT_EQ(method_calls(), "") << "the manager restarts, not the toolkit";
}

TEST_F(React, FailoverRequestAccepted) {
    EXPECT_EQ(vela_orva_failover(&fixture.table), 0);
    // The whole log is compared: the "Should never get here" line comes from the reactions that
    // call this, not from the request itself.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Issuing failover request."}));
    std::vector<Request> r = requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].request, "GIVEOVER");
    EXPECT_EQ(r[0].answer, 0);
}
