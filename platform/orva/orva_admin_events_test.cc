// orva events: the history of a fixture store as the program prints it,
// its filters, the times --since reads, and a follow that sees new events.
#include "orva_admin_events.h"
#include "orva_ops_fixture.h"

namespace {

using orva_test::kFixtureNoonMs;

// Runs the built program, with its path put before the arguments, so these tests cover argument
// parsing, exit codes and both output streams. The parse_since test further down calls the
// function directly instead.
vela_test::ProgramOutput orva(std::vector<std::string> args) {
    args.insert(args.begin(), VELA_TEST_ORVA);
    return vela_test::run_program_output(args);
}

class EventsView : public orva_test::OpsStoreTest {};

// Pins the exact text of a line for each kind of event: milliseconds padded to three digits, no
// number after a status, the error text after a request's answer, and a bare group name for an
// event without a resource.
TEST_F(EventsView, PrintsTheHistoryOldestFirst) {
    vela_test::ProgramOutput run = orva({"events"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "2026-12-24 08:59:59.001 node1 web-rg state: online\n"
              "2026-12-24 09:00:00.000 node1 web-rg/web-rs status: ONLINE: Service is online.\n"
              "2026-12-24 09:00:01.000 node1 web-rg/web-rs method: apache_svc_start: exit 0 in "
              "812 ms\n"
              "2026-12-24 09:58:00.000 node1 web-rg/web-rs status: FAULTED: Service daemon not "
              "running.\n"
              "2026-12-24 09:58:01.000 node1 web-rg/web-rs request: RESTART: answered 0 (no "
              "error)\n"
              "2026-12-24 09:58:02.000 node1 web-rg/web-rs method: apache_svc_stop: exit 0 in 95 "
              "ms\n"
              "2026-12-24 09:58:03.000 node1 web-rg/web-rs method: apache_svc_start: exit 1 in "
              "1203 ms\n"
              "2026-12-24 09:58:04.000 node1 web-rg/web-rs state: start-failed\n"
              "2026-12-24 09:59:00.000 node1 web-rg/web-rs request: GIVEOVER: answered 9 (request "
              "refused by the resource group manager)\n");
    EXPECT_EQ(run.err, "");
}

// Of the nine events in the fixture, one belongs to the group alone, so "web-rs" leaves eight. The
// --since bound is inclusive: 09:58 keeps the event at exactly 09:58:00.000 and the five after it.
// The "@" case names the same moment in epoch seconds and must give the same six.
TEST_F(EventsView, FiltersByResourceAndTime) {
    struct {
        std::vector<std::string> args;
        size_t lines;
        std::string first;
    } cases[] = {
        {{"events", "web-rs"}, 8, "2026-12-24 09:00:00.000"},
        {{"events", "web-lh"}, 0, ""},  // known, nothing happened to it
        {{"events", "--since", "2026-12-24 09:58"}, 6, "2026-12-24 09:58:00.000"},
        {{"events", "web-rs", "--since", "2026-12-24T09:58:02"}, 4, "2026-12-24 09:58:02.000"},
        {{"events", "--since", "@1798106280"}, 6, "2026-12-24 09:58:00.000"},
        {{"events", "--since", "2026-12-25"}, 0, ""},
    };
    for (const auto &c : cases) {
        vela_test::ProgramOutput run = orva(c.args);
        std::string shown = testing::PrintToString(c.args);
        ASSERT_EQ(run.exit_code, 0) << shown << run.err;
        // Each event takes one line, so newlines count events.
        size_t lines = static_cast<size_t>(std::count(run.out.begin(), run.out.end(), '\n'));
        EXPECT_EQ(lines, c.lines) << shown << "\n" << run.out;
        // Where no first line is expected this compares two empty strings, and the line count
        // alone decides the case.
        EXPECT_EQ(run.out.substr(0, c.first.size()), c.first) << shown;
    }
}

// Exit code 1 stands for a malformed command line, 2 for a well-formed one whose value is refused.
// Month 13 fails in strptime, and "a/b" is stopped by require_safe before the store is read.
// Nothing may reach standard output in any of these cases.
TEST_F(EventsView, RefusesWhatItCannotRead) {
    struct {
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    } cases[] = {
        {{"events", "no-such"}, 2, "unknown resource \"no-such\""},
        {{"events", "--since", "yesterday"}, 2, "cannot read the time \"yesterday\""},
        {{"events", "--since", "2026-13-01"}, 2, "cannot read the time"},
        {{"events", "--since"}, 1, "--since needs a value"},
        {{"events", "web-rs", "web-lh"}, 1, "unexpected argument \"web-lh\""},
        {{"events", "--tail"}, 1, "unknown option --tail"},
        {{"events", "a/b"}, 2, "resource"},
    };
    for (const auto &c : cases) {
        vela_test::ProgramOutput run = orva(c.args);
        std::string shown = testing::PrintToString(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << shown;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << shown << ": " << run.err;
        EXPECT_EQ(run.out, "") << shown;
    }
}

// Needs no store, hence a plain TEST. The zone is fixed because dates without one go through
// mktime, which would otherwise shift the results by the machine's own offset.
TEST(EventsSince, ReadsSpansDatesAndEpochSeconds) {
    setenv("TZ", "UTC", 1);
    tzset();
    // This constant is 10:00 UTC on 2026-12-24, as the "@1798106400" case shows, so midnight of
    // that day lies ten hours before it.
    const int64_t now = kFixtureNoonMs;
    struct {
        const char *text;
        std::optional<int64_t> ms;
    } cases[] = {
        {"30s", now - 30'000},
        {"10m", now - 600'000},
        {"2h", now - 7'200'000},
        {"1d", now - 86'400'000},
        {"0m", now},
        {"@0", 0},
        {"@1798106400", kFixtureNoonMs},
        {"2026-12-24", kFixtureNoonMs - 10 * 3'600'000},
        {"2026-12-24 10:00", kFixtureNoonMs},
        {"2026-12-24T10:00:30", kFixtureNoonMs + 30'000},
        {"", std::nullopt},
        {"m", std::nullopt},
        {"10x", std::nullopt},
        {"-5m", std::nullopt},
        {"@", std::nullopt},
        {"@12345678901234567890", std::nullopt},
        {"2026-12-24 10:00:00 extra", std::nullopt},
        {"24.12.2026", std::nullopt},
    };
    for (const auto &c : cases) {
        // Compares optionals, which keeps a valid 0 from "@0" apart from the nullopt of unreadable
        // text.
        EXPECT_EQ(orva::cli::parse_since(c.text, now), c.ms) << "\"" << c.text << "\"";
    }
}

TEST_F(EventsView, FollowPrintsNewEventsUntilTerminated) {
    orva_test::Follower follower({"events", "web-rs", "--follow"});
    // GIVEOVER is the last event of the stored history. Waiting for it means that the changes made
    // below have to arrive through a later poll, not through the first read.
    ASSERT_TRUE(follower.wait_for("GIVEOVER")) << follower.output;
    // Status changes as the agent makes them record events; one of another
    // resource must not show.
    ASSERT_EQ(orva_resource_setstatus("web-lh", "web-rg", ORVA_STATUS_DEGRADED, "slow"), ORVA_OK);
    // Made after the web-lh change on purpose: once this event has shown, the earlier one would
    // have shown too if the filter let it through, so the search for "slow" below proves
    // something.
    ASSERT_EQ(orva_resource_setstatus("web-rs", "web-rg", ORVA_STATUS_ONLINE, "Service is back."),
              ORVA_OK);
    ASSERT_TRUE(follower.wait_for("status: ONLINE: Service is back.\n")) << follower.output;
    EXPECT_EQ(follower.output.find("slow"), std::string::npos) << follower.output;
    // A follow that is told to stop counts as a success.
    EXPECT_EQ(follower.stop(), 0);
    // Every event once.
    EXPECT_EQ(std::count(follower.output.begin(), follower.output.end(), '\n'), 9)
        << follower.output;
}

}  // namespace
