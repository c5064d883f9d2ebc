// The event history: what the store records by itself (status changes and
// control requests), reading it back filtered, and its bounded size.
#include "orva_events.h"

#include "orva_test_util.h"

namespace {

using orva::Event;
using orva::EventFilter;

class EventsTest : public orva_test::StoreTest {
  protected:
    // Runs in a read transaction of its own; the default filter lets every event pass.
    std::vector<Event> read(EventFilter filter = EventFilter()) {
        return orva::transact(orva::Mode::Read, [&](orva::Db &db, orva::Mode) {
            return orva::read_events(db, filter);
        });
    }
};

// Four calls give three events: the second repeats status and message and is dropped, while the
// fourth keeps FAULTED but loses its message, which counts as a change.
TEST_F(EventsTest, StatusChangesAreRecordedOnceEach) {
    ASSERT_EQ(orva_resource_setstatus("web", "rg", ORVA_STATUS_ONLINE, "up"), ORVA_OK);
    // The same status and message again, as every healthy probe sets it.
    ASSERT_EQ(orva_resource_setstatus("web", "rg", ORVA_STATUS_ONLINE, "up"), ORVA_OK);
    ASSERT_EQ(orva_resource_setstatus("web", "rg", ORVA_STATUS_FAULTED, "it died"), ORVA_OK);
    ASSERT_EQ(orva_resource_setstatus("web", "rg", ORVA_STATUS_FAULTED, nullptr), ORVA_OK);

    auto events = read();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, "status");
    EXPECT_EQ(events[0].text, "ONLINE: up");
    EXPECT_EQ(events[0].resource, "web");
    EXPECT_EQ(events[0].group, "rg");
    EXPECT_EQ(events[0].node, orva_test::local_node());
    EXPECT_EQ(events[0].result, ORVA_STATUS_ONLINE);
    EXPECT_EQ(events[1].text, "FAULTED: it died");
    EXPECT_EQ(events[2].text, "FAULTED");
    EXPECT_LT(events[0].id, events[1].id);
    // Ids must grow strictly, but two changes can fall in the same millisecond, so times may be
    // equal.
    EXPECT_LE(events[0].time_ms, events[2].time_ms);
    EXPECT_GT(events[0].time_ms, 0);
}

TEST_F(EventsTest, FailedStatusUpdateRecordsNothing) {
    EXPECT_EQ(orva_resource_setstatus("nosuch", "rg", ORVA_STATUS_ONLINE, "up"), ORVA_ERR_RSRC);
    // The fault makes setstatus on an existing resource answer 8, so both ways to fail, unknown
    // resource and injected fault, are covered.
    orva_test::must({"fault", "set", "web", "setstatus", "8", "1"});
    EXPECT_EQ(orva_resource_setstatus("web", "rg", ORVA_STATUS_ONLINE, "up"), 8);
    EXPECT_TRUE(read().empty());
}

TEST_F(EventsTest, ControlRequestsAreRecordedWithTheirAnswers) {
    ASSERT_EQ(orva_control("RESTART", "rg", "web"), ORVA_OK);
    orva_test::must({"fault", "set", "web", "GIVEOVER", "9", "1"});
    ASSERT_EQ(orva_control("GIVEOVER", "rg", "web"), 9);
    // An unknown action is refused, yet the request still leaves an event that carries the refusal
    // as its result.
    ASSERT_EQ(orva_control("BOGUS", "rg", "web"), ORVA_ERR_INVAL);

    auto events = read();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, "request");
    EXPECT_EQ(events[0].text, "RESTART");
    EXPECT_EQ(events[0].result, 0);
    EXPECT_EQ(events[1].text, "GIVEOVER");
    EXPECT_EQ(events[1].result, 9);
    EXPECT_EQ(events[2].text, "BOGUS");
    EXPECT_EQ(events[2].result, ORVA_ERR_INVAL);
}

TEST_F(EventsTest, FiltersByResourceTimeIdAndCount) {
    orva_test::must({"resource", "create", "other", "-t", "KOVA.apache", "-g", "rg", "-p",
                     "Port_list=127.0.0.1/8082/tcp", "-p", "Bin_dir=/srv/www/bin", "-p",
                     "Confdir_list=/srv/www/conf"});
    // Six events with fixed times 1000 to 1005, web on even i and other on odd, and durations of
    // 10 * i; result stays unset.
    orva::transact(orva::Mode::Write, [](orva::Db &db, orva::Mode) {
        for (int i = 0; i < 6; ++i) {
            Event e;
            e.kind = "method";
            e.resource = i % 2 == 0 ? "web" : "other";
            e.time_ms = 1000 + i;
            e.text = "run " + std::to_string(i);
            e.duration_ms = 10 * i;
            orva::add_event(db, e);
        }
        return 0;
    });
    EventFilter by_resource;
    by_resource.resource = "web";
    // web holds i = 0, 2 and 4, so web[2] is run 4 with a duration of 40.
    auto web = read(by_resource);
    ASSERT_EQ(web.size(), 3u);
    EXPECT_EQ(web[0].text, "run 0");
    EXPECT_EQ(web[2].text, "run 4");
    EXPECT_EQ(web[2].duration_ms, 40);
    EXPECT_FALSE(web[2].result.has_value());

    EventFilter since;
    // The time bound is inclusive: 1003, 1004 and 1005 pass.
    since.since_ms = 1003;
    auto late = read(since);
    ASSERT_EQ(late.size(), 3u);
    EXPECT_EQ(late[0].text, "run 3");

    EventFilter after_id;
    // late[1] is run 4; the id bound is exclusive, so only run 5 is left.
    after_id.after_id = late[1].id;
    auto after = read(after_id);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].text, "run 5");

    EventFilter newest_two;
    // The limit picks from the new end, but the answer still runs oldest first.
    newest_two.limit = 2;
    auto newest = read(newest_two);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0].text, "run 4");
    EXPECT_EQ(newest[1].text, "run 5");
}

TEST_F(EventsTest, KeepsOnlyTheNewestEvents) {
    // 103000 inserts: the last trim falls on id 102400 and deletes up to 2400, so 100600 events
    // remain. The bounds below allow for any point between two trims.
    const int64_t total = orva::kEventsKept + 3000;
    orva::transact(orva::Mode::Write, [&](orva::Db &db, orva::Mode) {
        Event e;
        e.kind = "method";
        e.text = "x";
        // add_event takes its event by value, so e keeps time_ms 0 and each insert stamps the
        // current time.
        for (int64_t i = 0; i < total; ++i) orva::add_event(db, e);
        return 0;
    });
    auto events = read();
    EXPECT_LE(static_cast<int64_t>(events.size()), orva::kEventsKept + 1024);
    EXPECT_GE(static_cast<int64_t>(events.size()), orva::kEventsKept);
    EXPECT_EQ(events.back().id, total);
}

}  // namespace
