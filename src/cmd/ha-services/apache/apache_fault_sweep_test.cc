// The method programs against a store that fails them: for every call a
// clean run of a method makes to the store (learnt from the store's call
// trace, so new properties are covered without a list here), one run in
// which that call answers "configuration changed" and one in which it fails
// outright.  Every run must end by itself within the method's time limit,
// never by a signal, and a run that reports success must have done its job.
// (A configuration change met by the table's construction is read again; one
// met by a later lookup such as Bin_dir fails the method, which is sound.)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "apache_agent_fixture.h"
#include "apache_fixture.h"
#include "test_support.h"
#include "vela.h"

namespace {

using apache_test::port_answers;

constexpr int kSeqid = ORVA_ERR_SEQID;
constexpr int kHard = ORVA_ERR_INTERNAL;
// The methods' time limit (the type's least START_TIMEOUT and STOP_TIMEOUT),
// which the timed runner enforces as the manager would.
constexpr int kTimeout = 60;

struct Call {
    std::string object;
    std::string tag;
    bool operator<(const Call &o) const {
        return std::tie(object, tag) < std::tie(o.object, o.tag);
    }
};

std::set<Call> read_trace(const std::string &path) {
    std::set<Call> calls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t tab = line.find('\t');
        if (tab != std::string::npos) calls.insert({line.substr(0, tab), line.substr(tab + 1)});
    }
    return calls;
}

enum class Method { Validate, Start, Stop, MonitorStart, MonitorStop, Update };

const char *program_of(Method m) {
    switch (m) {
        case Method::Validate:
            return "apache_validate";
        case Method::Start:
            return "apache_svc_start";
        case Method::Stop:
            return "apache_svc_stop";
        case Method::MonitorStart:
            return "apache_monitor_start";
        case Method::MonitorStop:
            return "apache_monitor_stop";
        case Method::Update:
            return "apache_update";
    }
    return "";
}

// One method run: how it ended and whether the store's call was made.
struct Outcome {
    int status = -1;  // wait status of the timed runner
    bool met = false;
    bool done = false;  // the method's job is done
};

class FaultSweep : public ::testing::TestWithParam<std::tuple<Method, int>> {
  protected:
    void SetUp() override {
        if (!apache_test::apache_available()) GTEST_SKIP() << "no web server installed";
        ASSERT_TRUE(cluster_.make(
            {"START_TIMEOUT=60", "STOP_TIMEOUT=60", "MONITOR_STOP_TIMEOUT=60", "Probe_timeout=5"}));
    }

    // Nothing of an earlier run stays: no tag, no server, no fault.
    void reset() {
        cluster_.stop_all();
        apache_test::orva({"fault", "clear"});
    }

    // Runs the method under the timed runner; with trace set, the store
    // writes every call it is asked to it.
    int run(Method m, const std::string &trace = "") {
        if (!trace.empty()) setenv("ORVA_CALL_TRACE", trace.c_str(), 1);
        int status = cluster_.run(program_of(m), kTimeout);
        unsetenv("ORVA_CALL_TRACE");
        return status;
    }

    // What a method needs in place before it runs.
    void prepare(Method m) {
        if (m == Method::Stop) {
            ASSERT_EQ(run(Method::Start), 0) << "the clean start before a stop";
        }
        if (m == Method::MonitorStop || m == Method::Update) {
            ASSERT_EQ(run(Method::MonitorStart), 0)
                << "the clean monitor start before " << program_of(m);
            ASSERT_TRUE(vela_test::eventually([&] { return cluster_.monitor_listening(); }, 10));
            monitor_before_ = cluster_.monitor_socket();
        }
    }

    // Whether the method's job is done after it reported success.
    bool done(Method m) {
        switch (m) {
            case Method::Validate:
                return true;
            case Method::Start:
                return cluster_.tag_known(".svc") && port_answers(cluster_.port);
            case Method::Stop:
                return !cluster_.tag_known(".svc") && !port_answers(cluster_.port);
            case Method::MonitorStart:
                // The monitor runs and listens, and still does a moment later.
                return vela_test::eventually([&] { return cluster_.monitor_listening(); }, 5) &&
                       cluster_.tag_known(".mon");
            case Method::MonitorStop:
                return !cluster_.tag_known(".mon");
            case Method::Update:
                // A new monitor, reading the changed values, listens.
                return cluster_.tag_known(".mon") && cluster_.monitor_listening() &&
                       cluster_.monitor_socket() != monitor_before_;
        }
        return false;
    }

    Outcome faulted_run(Method m, const Call &call, int code) {
        Outcome out;
        prepare(m);
        apache_test::orva_must({"fault", "set", call.object, call.tag, std::to_string(code), "1"});
        std::string trace = cluster_.at("faulted.trace");
        unlink(trace.c_str());
        out.status = run(m, trace);
        out.met = read_trace(trace).count(call) > 0;
        if (WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0) out.done = done(m);
        reset();
        return out;
    }

    apache_test::AgentCluster cluster_;
    std::string monitor_before_;  // the socket of the monitor an update restarts
};

// The store's calls that are not gets of a value: a configuration change is
// no answer they can give, so they are failed only outright.
bool is_get(const Call &c) {
    static const std::set<std::string> others{"open",          "setstatus", "getnodename",
                                              "CHECK_RESTART", "RESTART",   "GIVEOVER"};
    return others.count(c.tag) == 0;
}

std::string describe(const Call &c, int code) {
    return "fault " + std::to_string(code) + " on " + c.object + " " + c.tag;
}

TEST_P(FaultSweep, EveryStoreCallFailedOnceEndsSound) {
    const auto [m, code] = GetParam();
    // The clean run: it succeeds, does its job, and names the calls.
    prepare(m);
    std::string trace = cluster_.at("clean.trace");
    ASSERT_EQ(run(m, trace), 0) << "clean run";
    ASSERT_TRUE(done(m)) << "clean run";
    std::set<Call> calls = read_trace(trace);
    reset();
    ASSERT_FALSE(calls.empty()) << "the store was asked nothing";

    for (const Call &call : calls) {
        if (code == kSeqid && !is_get(call)) continue;
        Outcome o = faulted_run(m, call, code);
        const std::string what = describe(call, code);
        // Ended by itself within the time limit (124: the runner's
        // time-out), never by a signal.
        ASSERT_TRUE(WIFEXITED(o.status)) << what;
        int rc = WEXITSTATUS(o.status);
        std::printf("%s: exit %d%s\n", what.c_str(), rc, o.met ? "" : " (call not made)");
        std::fflush(stdout);
        EXPECT_NE(rc, 124) << what << ": no end within " << kTimeout << " s";
        EXPECT_LT(rc, 124) << what << ": ended by a signal or could not run";
        if (rc == 0) {
            EXPECT_TRUE(o.done) << what << ": success reported, job not done";
        }
    }
}

// One test for each method and kind of fault, so that they run side by side.
INSTANTIATE_TEST_SUITE_P(Methods, FaultSweep,
                         ::testing::Combine(::testing::Values(Method::Validate, Method::Start,
                                                              Method::Stop, Method::MonitorStart,
                                                              Method::MonitorStop, Method::Update),
                                            ::testing::Values(kSeqid, kHard)),
                         [](const ::testing::TestParamInfo<std::tuple<Method, int>> &info) {
                             std::string name = program_of(std::get<0>(info.param));
                             name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
                             return name +
                                    (std::get<1>(info.param) == kSeqid ? "_changed" : "_failed");
                         });

}  // namespace
