// The probe history: the window, the classification, record reuse, the
// performance smoothing and the dumps, driven through the Env's clock.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"
#include "vela.h"
#include "vela_fm_fixture.h"

namespace {

using vela_fm_test::FakeEnv;
using vela_fm_test::Table;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The chain's shape: links agree both ways, ends match s_list and s_oldest,
// stamps do not increase towards older records, and every record is within
// s_interval seconds of the newest.  Returns the number of records.
int check_chain(const vela_probe_summary *s) {
    if (s->s_list == nullptr) {
        EXPECT_EQ(s->s_oldest, nullptr);
        return 0;
    }
    EXPECT_EQ(s->s_list->p_prev, nullptr);
    int count = 0;
    const vela_probe_record *last = nullptr;
    for (const vela_probe_record *r = s->s_list; r != nullptr; r = r->p_next) {
        ++count;
        EXPECT_EQ(r->p_prev, last);
        if (last != nullptr) {
            EXPECT_LE(r->p_tstamp, last->p_tstamp);
        }
        EXPECT_LE(s->s_list->p_tstamp - r->p_tstamp, static_cast<uint32_t>(s->s_interval));
        last = r;
    }
    EXPECT_EQ(s->s_oldest, last);
    return count;
}

class History : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(vela_fm_init(&summary, &fixture.table), 0); }
    void TearDown() override { vela_fm_close(&summary); }

    // One probe at start + offset seconds.
    int probe_at(int offset, float status, float perf = 0.0f) {
        env.now = kStart + offset;
        return vela_fm_evaluate(summary, status, perf);
    }

    static constexpr int64_t kStart = 1'700'000'000;
    FakeEnv env;
    Table fixture;
    vela_probe_summary *summary = nullptr;
};

TEST_F(History, InitTakesTheWindowAndThresholdFromTheTable) {
    vela_probe_summary *s = nullptr;
    fixture.sysdef.Retry_count = 3;
    fixture.sysdef.Retry_interval = 610;
    ASSERT_EQ(vela_fm_init(&s, &fixture.table), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->s_list, nullptr);
    EXPECT_EQ(s->s_oldest, nullptr);
    EXPECT_EQ(s->s_interval, 610);
    EXPECT_EQ(s->s_theresold, 3.0f);
    EXPECT_EQ(s->s_current, 0.0f);
    EXPECT_EQ(s->s_perf, 0.0f);
    EXPECT_EQ(vela_fm_close(&s), 0);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(vela_fm_close(&s), 0);  // a closed history is left alone
}

TEST_F(History, InitWithoutMemoryReturnsEnomemAndLeavesTheVariableNull) {
    vela_probe_summary *s = summary;  // a stale value must be cleared
    env.fail_allocations = true;
    EXPECT_EQ(vela_fm_init(&s, &fixture.table), 12);
    EXPECT_EQ(s, nullptr);
}

TEST_F(History, TimesecIsTheEnvClock) {
    env.now = 1234567;
    EXPECT_EQ(vela_fm_timesec(), 1234567);
}

struct Step {
    int offset;    // seconds after the first probe
    float status;  // failure measure
    int expected;  // classification
    float sum;     // s_current afterwards
};

struct Scenario {
    const char *name;
    int retry_count;
    int retry_interval;
    std::vector<Step> steps;
};

// Test names and failure messages show the scenario by its name.
void PrintTo(const Scenario &sc, std::ostream *os) {
    *os << sc.name;
}

class Scenarios : public History, public ::testing::WithParamInterface<Scenario> {};

TEST_P(Scenarios, ClassifyEachProbe) {
    const Scenario &sc = GetParam();
    vela_fm_close(&summary);
    fixture.sysdef.Retry_count = sc.retry_count;
    fixture.sysdef.Retry_interval = sc.retry_interval;
    ASSERT_EQ(vela_fm_init(&summary, &fixture.table), 0);
    for (size_t i = 0; i < sc.steps.size(); ++i) {
        const Step &step = sc.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " at +" + std::to_string(step.offset));
        EXPECT_EQ(probe_at(step.offset, step.status), step.expected);
        if (std::isnan(step.sum)) {
            EXPECT_TRUE(std::isnan(summary->s_current));
        } else {
            EXPECT_FLOAT_EQ(summary->s_current, step.sum);
        }
        EXPECT_EQ(summary->s_list->p_tstamp, static_cast<uint32_t>(kStart + step.offset));
        check_chain(summary);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Window, Scenarios,
    ::testing::Values(
        // The first probe's failure is not yet in the sum; it counts from the
        // second probe on, and 2.0 reaches the threshold 2.0.
        Scenario{
            "SecondFailureReachesThreshold", 2, 300, {{0, 1.0f, 2, 0.0f}, {60, 1.0f, 3, 2.0f}}},
        // The failure at 0 has left the window by 420 (age 420 > 300).
        Scenario{"FirstFailureAgesOut",
                 2,
                 300,
                 {{0, 1.0f, 2, 0.0f},
                  {60, 0.0f, 1, 1.0f},
                  {120, 0.0f, 1, 1.0f},
                  {180, 0.0f, 1, 1.0f},
                  {240, 0.0f, 1, 1.0f},
                  {300, 0.0f, 1, 1.0f},
                  {360, 0.0f, 1, 0.0f},
                  {420, 1.0f, 2, 1.0f}}},
        Scenario{"PartialFailuresSumToOne",
                 3,
                 300,
                 {{0, 0.0f, 1, 0.0f}, {60, 0.5f, 1, 0.5f}, {120, 0.5f, 2, 1.0f}}},
        Scenario{"RetryCountOneFailsOverAfterTheFirstProbe",
                 1,
                 300,
                 {{0, 1.0f, 2, 0.0f}, {60, 1.0f, 3, 2.0f}}},
        Scenario{"RetryCountOneAfterSuccess", 1, 300, {{0, 0.0f, 1, 0.0f}, {60, 1.0f, 3, 1.0f}}},
        Scenario{
            "FirstProbePartialFailureIsHealthy", 2, 300, {{0, 0.7f, 1, 0.0f}, {60, 0.2f, 1, 0.9f}}},
        // A record exactly Retry_interval old stays; one second more and it goes.
        Scenario{
            "RecordExactlyIntervalOldStays", 2, 300, {{0, 1.0f, 2, 0.0f}, {300, 1.0f, 3, 2.0f}}},
        Scenario{"RecordOneSecondPastIntervalLeaves",
                 2,
                 300,
                 {{0, 1.0f, 2, 0.0f}, {301, 1.0f, 2, 1.0f}}},
        // Clock set back: the records stamped later leave with all older ones.
        Scenario{
            "ClockSetBack", 2, 300, {{0, 1.0f, 2, 0.0f}, {60, 0.5f, 2, 1.5f}, {30, 1.0f, 2, 1.0f}}},
        // Successes neither raise nor lower the sum.
        Scenario{"SuccessesAddNothing",
                 3,
                 300,
                 {{0, 0.0f, 1, 0.0f},
                  {10, 1.0f, 2, 1.0f},
                  {20, 0.0f, 1, 1.0f},
                  {30, 0.0f, 1, 1.0f},
                  {40, 1.0f, 2, 2.0f},
                  {50, 1.0f, 3, 3.0f}}},
        // A NaN status is never healthy by equality, but makes every ordering
        // test fail: NaN gives 1 on a first probe and while it is summed.
        Scenario{
            "NaNStatus",
            2,
            100,
            {{0, kNaN, 1, 0.0f}, {50, 1.0f, 1, kNaN}, {100, 1.0f, 1, kNaN}, {101, 1.0f, 3, 3.0f}}}),
    [](const ::testing::TestParamInfo<Scenario> &info) { return std::string(info.param.name); });

TEST_F(History, FullWindowReusesTheOldestRecordWithoutAllocating) {
    for (int t = 0; t <= 300; t += 60) probe_at(t, 0.0f);
    ASSERT_EQ(check_chain(summary), 6);
    env.allocations = 0;
    for (int t = 360; t <= 3000; t += 60) {
        vela_probe_record *oldest = summary->s_oldest;
        ASSERT_EQ(probe_at(t, t == 3000 ? 1.0f : 0.0f), t == 3000 ? 2 : 1);
        EXPECT_EQ(summary->s_list, oldest) << "the aged-out record is the new head";
        EXPECT_EQ(check_chain(summary), 6);
    }
    EXPECT_EQ(env.allocations, 0);
    EXPECT_FLOAT_EQ(summary->s_current, 1.0f);
}

TEST_F(History, LongGapReusesOneRecordAndDropsTheRest) {
    for (int t = 0; t <= 300; t += 60) probe_at(t, 1.0f);
    env.allocations = 0;
    EXPECT_EQ(probe_at(5000, 1.0f), 2);
    EXPECT_EQ(env.allocations, 0);
    EXPECT_EQ(check_chain(summary), 1);
    EXPECT_FLOAT_EQ(summary->s_current, 1.0f);
}

TEST_F(History, NoMemoryLeavesTheHistoryAsItWas) {
    env.fail_allocations = true;
    EXPECT_EQ(probe_at(0, 1.0f), 4);
    EXPECT_EQ(summary->s_list, nullptr);

    env.fail_allocations = false;
    probe_at(0, 1.0f);
    probe_at(60, 0.5f);
    vela_probe_record *head = summary->s_list;
    float sum = summary->s_current;
    env.fail_allocations = true;
    EXPECT_EQ(probe_at(120, 1.0f), 4);
    EXPECT_EQ(summary->s_list, head);
    EXPECT_EQ(summary->s_current, sum);
    EXPECT_EQ(check_chain(summary), 2);

    // Once the oldest has aged out no allocation is needed at all.
    EXPECT_EQ(probe_at(400, 1.0f), 2);
    EXPECT_EQ(check_chain(summary), 1);
}

TEST_F(History, PerformanceIsSmoothedOnlyOverSuccesses) {
    EXPECT_EQ(probe_at(0, 1.0f, 10.0f), 2);
    EXPECT_EQ(vela_fm_perf(summary), 10.0f);  // taken as is, failed or not
    probe_at(10, 0.0f, 2.0f);
    EXPECT_EQ(vela_fm_perf(summary), 9.0f);  // (10*7 + 2) / 8
    probe_at(20, 1.0f, 100.0f);
    EXPECT_EQ(vela_fm_perf(summary), 9.0f);
    probe_at(30, 0.3f, 100.0f);
    EXPECT_EQ(vela_fm_perf(summary), 9.0f);
    probe_at(40, 0.0f, 17.0f);
    EXPECT_EQ(vela_fm_perf(summary), 10.0f);  // (9*7 + 17) / 8
}

TEST_F(History, PerformanceStartingAtZeroStaysZero) {
    probe_at(0, 0.0f, 0.0f);
    for (int t = 10; t < 100; t += 10) probe_at(t, 0.0f, 50.0f);
    EXPECT_EQ(vela_fm_perf(summary), 0.0f);
}

TEST(ProbeValues, ProbesOfOneRetryWindowMustFitInIt) {
    struct Case {
        int thorough, count, interval, result;
    } cases[] = {
        {60, 2, 120, 0},  // equal fits
        {60, 2, 119, 1},
        {60, 0, 0, 0},
        {0, 5, 0, 0},
        // A product past the int range does not wrap into a window that fits.
        {1 << 30, 4, std::numeric_limits<int>::max(), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.thorough) + " x " + std::to_string(c.count) + " vs " +
                     std::to_string(c.interval));
        Table fixture;
        fixture.sysdef.Thorough_probe_interval = c.thorough;
        fixture.sysdef.Retry_count = c.count;
        fixture.sysdef.Retry_interval = c.interval;
        EXPECT_EQ(vela_validate_probe_values(&fixture.table), c.result);
    }
}

class Dumps : public ::testing::Test {
  protected:
    void SetUp() override { vela_syslog_debuglevel = 5; }
    vela_test::LogCapture log;
};

TEST_F(Dumps, NullSummaryAndNullRecord) {
    vela_fm_print_probe_summary(nullptr, 5);
    vela_fm_print_probe_record(nullptr, 5);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Probe Summary is NULL\n", "\tProbe Record is NULL\n"}));
    EXPECT_EQ(log.messages_at(LOG_DEBUG).size(), 2u);
}

std::string format_pointer(const void *p) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

TEST_F(Dumps, SummaryListsEveryRecordNewestFirst) {
    FakeEnv env;
    Table fixture;
    vela_probe_summary *s = nullptr;
    ASSERT_EQ(vela_fm_init(&s, &fixture.table), 0);
    env.now = 1000;
    vela_fm_evaluate(s, 0.0f, 12.5f);
    env.now = 1060;
    vela_fm_evaluate(s, 0.5f, 1.0f);
    log.clear();

    vela_fm_print_probe_summary(s, 5);
    const vela_probe_record *newest = s->s_list;
    const vela_probe_record *oldest = s->s_oldest;
    std::vector<std::string> expected = {
        "Printing Probe Summary for <" + format_pointer(s) + ">\n",
        "s_list <" + format_pointer(newest) + ">:\n",
        "\tp=<" + format_pointer(newest) + ">\tp_prev=<" + format_pointer(nullptr) + ">\tp_next=<" +
            format_pointer(oldest) + ">\tp_tstamp=<1060>\tp_status=<0.5>\n",
        "\tp=<" + format_pointer(oldest) + ">\tp_prev=<" + format_pointer(newest) + ">\tp_next=<" +
            format_pointer(nullptr) + ">\tp_tstamp=<1000>\tp_status=<0.0>\n",
        "s_oldest <" + format_pointer(oldest) + ">\n",
        "s_interval <300>\n",
        "s_theresold <2.00>\n",
        "s_current <0.50>\n",
        "s_perf <12.50>\n",
    };
    EXPECT_EQ(log.messages(), expected);
    EXPECT_EQ(log.messages_at(LOG_DEBUG).size(), expected.size());

    log.clear();
    vela_fm_print_probe_summary(s, 6);  // above the debug level: nothing
    vela_fm_print_probe_record(newest, 6);
    EXPECT_TRUE(log.messages().empty());
    vela_fm_close(&s);
}

}  // namespace
