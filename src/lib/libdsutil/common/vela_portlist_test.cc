// The Port_list parser, its messages and the host-to-address conversion.
#include <arpa/inet.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

uint32_t addr_of(const char *dotted) {
    return inet_addr(dotted);
}

// A string array over the given elements (null elements allowed).
struct List {
    // array points into the storage of items, so items must be filled first and left unchanged
    // while array is in use. The const_cast only satisfies the field's type.
    explicit List(std::vector<const char *> elements) : items(std::move(elements)) {
        array.array_cnt = static_cast<unsigned int>(items.size());
        array.is_ALL_value = 0;
        array.str_array = const_cast<char **>(items.data());
    }
    std::vector<const char *> items;
    orva_str_array array{};
};

// Frees a parsed port list of count entries with their address records.
void free_entries(vela_port_list *entries, unsigned int count) {
    // The array is null when its own allocation failed, which the allocation test provokes.
    if (entries == nullptr) return;
    // count must be the number of elements in the parsed list. Slots the parser did not reach hold
    // a null ips from the zeroed allocation, and freeing null does nothing.
    for (unsigned int i = 0; i < count; ++i) std::free(entries[i].ips);
    std::free(entries);
}

// Expected values for one parsed element. A null host means the element had no host part, so addr
// is not read.
struct Entry {
    int port;
    int protocol;
    const char *host;  // null: no address record
    const char *addr;  // expected dotted address when host is set
};

struct GoodCase {
    const char *element;
    Entry entry;
};

// GoogleTest finds this overload by argument lookup and shows the element text in failure output
// in place of raw bytes.
void PrintTo(const GoodCase &c, std::ostream *os) {
    *os << '"' << c.element << '"';
}

class PortListAccepts : public ::testing::TestWithParam<GoodCase> {};

// Runs each element as a list of one through the wrapper. Besides the values, it requires that
// success logs no error.
TEST_P(PortListAccepts, FillsTheEntry) {
    const GoodCase &c = GetParam();
    vela_test::LogCapture log;
    List list({c.element});
    vela_port_list *entries = nullptr;
    // A fatal assertion, because the lines below read entries[0].
    ASSERT_EQ(vela_process_r_sys_prop_port_list(&list.array, c.element, 0, &entries), 0);
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries[0].port, c.entry.port);
    EXPECT_EQ(entries[0].protocol, c.entry.protocol);
    if (c.entry.host == nullptr) {
        EXPECT_EQ(entries[0].ip_count, 0u);
        EXPECT_EQ(entries[0].ips, nullptr);
    } else {
        ASSERT_EQ(entries[0].ip_count, 1u);
        ASSERT_NE(entries[0].ips, nullptr);
        EXPECT_STREQ(entries[0].ips[0].host, c.entry.host);
        EXPECT_EQ(entries[0].ips[0].addr, addr_of(c.entry.addr));
    }
    EXPECT_TRUE(log.messages_at(LOG_ERR).empty());
    free_entries(entries, 1);
}

// The cases pin down what strtol lets through: leading blanks in " 8080/Udp", a plus sign in
// "+81/tcp", and 70000, since the limit is INT_MAX and not 65535. Mixed-case protocols match
// because the lookup ignores case.
INSTANTIATE_TEST_SUITE_P(
    Elements, PortListAccepts,
    ::testing::Values(GoodCase{"80/tcp", {80, 6, nullptr, nullptr}},
                      GoodCase{"localhost/80/TCP", {80, 6, "localhost", "127.0.0.1"}},
                      GoodCase{"10.1.2.3/53/udp", {53, 17, "10.1.2.3", "10.1.2.3"}},
                      GoodCase{"70000/tcp", {70000, 6, nullptr, nullptr}},
                      GoodCase{" 8080/Udp", {8080, 17, nullptr, nullptr}},
                      GoodCase{"+81/tcp", {81, 6, nullptr, nullptr}}));

struct BadCase {
    const char *element;
    int code;
    const char *text;     // the offending text
    const char *message;  // the LOG_ERR line that names it
};

void PrintTo(const BadCase &c, std::ostream *os) {
    *os << '"' << c.element << '"';
}

class PortListRefuses : public ::testing::TestWithParam<BadCase> {};

// Parses the same element twice: directly, to see the code and text, then through the wrapper, to
// see the message built from them.
TEST_P(PortListRefuses, NamesTheBadPart) {
    const BadCase &c = GetParam();
    List list({c.element});

    // The parser reports the code and hands over a copy of the bad part.
    {
        vela_test::LogCapture log;
        vela_port_entry entry{};
        int code = 0;
        char *text = nullptr;
        EXPECT_EQ(vela_parse_port_list(&list.array, 0, proto_names, &code, &text, &entry), -1);
        EXPECT_EQ(code, c.code);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
        // Compares pointers, not contents: the text must be a separate buffer, since the caller
        // frees it.
        EXPECT_NE(text, c.element);
        std::free(text);
        EXPECT_EQ(entry.ips, nullptr);
    }
    // The caller's wrapper turns it into the message and result 1.
    {
        vela_test::LogCapture log;
        vela_port_list *entries = nullptr;
        EXPECT_EQ(vela_process_r_sys_prop_port_list(&list.array, c.element, 0, &entries), 1);
        std::vector<std::string> errors = log.messages_at(LOG_ERR);
        ASSERT_FALSE(errors.empty());
        // Only the last error is compared, because a host that fails to resolve logs other lines
        // first.
        EXPECT_EQ(errors.back(), c.message);
        free_entries(entries, 1);
    }
}

// Each code from 4 to 7 appears. "/tcp" leaves an empty port text, so its message ends in ": .".
// "99999999999" is above INT_MAX and is refused either by the range test or, where long has 32
// bits, through errno. The last case has both a bad host and a bad port, and gets code 7 because
// the host is checked first.
INSTANTIATE_TEST_SUITE_P(
    Elements, PortListRefuses,
    ::testing::Values(
        BadCase{"80", 4, "80",
                "This list element in System property Port_list is missing a protocol: 80."},
        BadCase{"80/sctp", 5, "sctp",
                "This list element in System property Port_list has an invalid protocol: sctp."},
        BadCase{"0/tcp", 6, "0",
                "This list element in System property Port_list has an invalid port number: 0."},
        BadCase{"-5/tcp", 6, "-5",
                "This list element in System property Port_list has an invalid port number: -5."},
        BadCase{"80abc/tcp", 6, "80abc",
                "This list element in System property Port_list has an invalid port number: "
                "80abc."},
        BadCase{"/tcp", 6, "",
                "This list element in System property Port_list has an invalid port number: ."},
        BadCase{"99999999999/tcp", 6, "99999999999",
                "This list element in System property Port_list has an invalid port number: "
                "99999999999."},
        BadCase{"10.1.2.3/b/80/tcp", 6, "b/80",
                "This list element in System property Port_list has an invalid port number: "
                "b/80."},
        BadCase{"no-such-host.invalid/b/80/tcp", 7, "no-such-host.invalid",
                "This list element in System property Port_list has an invalid IP address "
                "(hostname): no-such-host.invalid."}));

// One bad host gives three error lines, from the innermost step outwards: the resolver's reason,
// the parser's conversion failure, then the wrapper's message naming the host.
TEST(PortList, UnresolvableHostLogsResolverThenConversionThenElement) {
    vela_test::LogCapture log;
    List list({"no-such-host.invalid/80/tcp"});
    vela_port_list *entries = nullptr;
    EXPECT_EQ(
        vela_process_r_sys_prop_port_list(&list.array, "no-such-host.invalid/80/tcp", 0, &entries),
        1);
    std::vector<std::string> errors = log.messages_at(LOG_ERR);
    ASSERT_EQ(errors.size(), 3u);
    // rfind with position 0 matches only at the start of the string. The rest of the line is the
    // resolver's own wording, which differs between systems.
    EXPECT_EQ(
        errors[0].rfind("Failed to retrieve the host information for no-such-host.invalid: ", 0),
        0u)
        << errors[0];
    EXPECT_EQ(errors[1], "Conversion of hostnames failed.");
    EXPECT_EQ(errors[2],
              "This list element in System property Port_list has an invalid IP address "
              "(hostname): no-such-host.invalid.");
    free_entries(entries, 1);
}

TEST(PortList, HostLongerThanItsFieldIsRefusedWithoutResolving) {
    // 255 characters still fit the entry's text and go to the resolver;
    // 256 do not and are refused before any address record exists.
    for (size_t length : {size_t{255}, size_t{256}, size_t{4000}}) {
        vela_test::LogCapture log;
        std::string host(length, 'h');
        std::string element = host + "/80/tcp";
        List list({element.c_str()});
        vela_port_list *entries = nullptr;
        EXPECT_EQ(vela_process_r_sys_prop_port_list(&list.array, element.c_str(), 0, &entries), 1);
        std::vector<std::string> errors = log.messages_at(LOG_ERR);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(),
                  "This list element in System property Port_list has an invalid IP address "
                  "(hostname): " +
                      host + ".");
        // A first line from the resolver shows that a lookup was tried. Refused lengths begin with
        // the conversion message instead, so resolved must be true for 255 alone.
        bool resolved = errors.front().rfind("Failed to retrieve the host information", 0) == 0;
        EXPECT_EQ(resolved, length == 255) << length;
        ASSERT_NE(entries, nullptr);
        EXPECT_EQ(entries[0].ips, nullptr);
        free_entries(entries, 1);
    }
}

// The second element, "8080", has no slash and fails with code 4 after the first has been stored.
// The wrapper does not undo the first entry, so its address record is still there for the caller
// to free.
TEST(PortList, LaterBadElementLeavesEarlierEntriesFilled) {
    vela_test::LogCapture log;
    List list({"localhost/80/tcp", "8080"});
    vela_port_list *entries = nullptr;
    EXPECT_EQ(vela_process_r_sys_prop_port_list(&list.array, "localhost/80/tcp,8080", 0, &entries),
              1);
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries[0].port, 80);
    EXPECT_EQ(entries[0].ip_count, 1u);
    // The failed element's slot keeps the zeros it was allocated with.
    EXPECT_EQ(entries[1].port, 0);
    EXPECT_EQ(entries[1].ips, nullptr);
    EXPECT_EQ(log.messages_at(LOG_ERR),
              std::vector<std::string>{
                  "This list element in System property Port_list is missing a protocol: 8080."});
    // Both slots are passed: the first owns a record and the second holds null.
    free_entries(entries, 2);
}

// scalable reaches the parser as its required flag, so an empty list is an error with 1 and a
// silent success with 0.
TEST(PortList, EmptyAndMissingElements) {
    struct Case {
        std::vector<const char *> elements;
        int scalable;
        const char *value_text;
        int result;
        const char *message;  // null: nothing logged
    };
    // In the third case a good element comes before the null one, and the message quotes the whole
    // property value, not an element. The fourth passes no value text, which the wrapper prints as
    // "NULL".
    const Case cases[] = {
        {{}, 1, "x", 1, "System property Port_list is empty."},
        {{}, 0, "x", 0, nullptr},
        {{"80/tcp", nullptr},
         0,
         "80/tcp",
         1,
         "System property Port_list with value 80/tcp has an empty list element."},
        {{nullptr},
         0,
         nullptr,
         1,
         "System property Port_list with value NULL has an empty list element."},
    };
    for (const Case &c : cases) {
        vela_test::LogCapture log;
        List list(c.elements);
        vela_port_list *entries = nullptr;
        EXPECT_EQ(
            vela_process_r_sys_prop_port_list(&list.array, c.value_text, c.scalable, &entries),
            c.result);
        if (c.message == nullptr) {
            // Looks at records of every level, so an accepted empty list must not log a debug line
            // either.
            EXPECT_TRUE(log.records().empty());
        } else {
            EXPECT_EQ(log.messages_at(LOG_ERR), std::vector<std::string>{c.message});
        }
        // For an empty list this still frees the array, as the wrapper allocates one element even
        // then.
        free_entries(entries, list.array.array_cnt);
    }
    // A null list needs no entries when not required.
    int code = 0;
    char *text = nullptr;
    // The null entries pointer is accepted because the parser returns on a zero count before
    // looking at it.
    EXPECT_EQ(vela_parse_port_list(nullptr, 0, proto_names, &code, &text, nullptr), 0);
    EXPECT_EQ(vela_parse_port_list(nullptr, 1, proto_names, &code, &text, nullptr), -1);
    EXPECT_EQ(code, 2);
    // An empty list has no offending part, so there is no text to free.
    EXPECT_EQ(text, nullptr);
}

TEST(PortList, ElementAddressesAreLoggedAtLevelOne) {
    vela_test::LogCapture log;
    // Set before parsing, since the parser logs each element's host and port at debug level 1 as
    // it goes.
    vela_syslog_debuglevel = 1;
    List list({"10.1.2.3/53/udp", "80/tcp"});
    vela_port_list *entries = nullptr;
    // The value text names just one of the two elements, which is harmless here because the
    // wrapper uses it only in error messages.
    ASSERT_EQ(vela_process_r_sys_prop_port_list(&list.array, "10.1.2.3/53/udp", 0, &entries), 0);
    EXPECT_TRUE(log.has(LOG_DEBUG, "IP = 10.1.2.3 and port = 53"));
    EXPECT_TRUE(log.has(LOG_DEBUG, "IP = NULL and port = 80"));
    free_entries(entries, 2);
}

// Moves the failure point forward one allocation at a time. The first n for which the parse
// succeeds lies beyond the last allocation, and the loop ends there.
TEST(PortList, EveryAllocationFailureIsOutOfMemoryWithNothingLeaked) {
    List list({"localhost/80/tcp", "10.1.2.3/53/udp", "8080/tcp"});
    for (int n = 1;; ++n) {
        // Stops the loop if the parse never succeeds.
        ASSERT_LT(n, 100);
        vela_test::FailingAllocation failing(n);
        vela_test::LogCapture log;
        vela_port_list *entries = nullptr;
        int rc = vela_process_r_sys_prop_port_list(&list.array, "x", 0, &entries);
        // Comes before the break so that the successful run is released too. When the array itself
        // could not be allocated, entries is null and the helper returns at once.
        free_entries(entries, 3);
        if (rc == 0) break;
        EXPECT_EQ(rc, 2) << n;
        // At least one, not exactly one: if an address record cannot be allocated, the parser logs
        // the message and the wrapper logs it again for code 1.
        EXPECT_GE(log.count_containing("Out of memory."), 1) << n;
        // Equal counts mean that no other error was logged, so a failed allocation is not reported
        // as a bad host, port or protocol.
        EXPECT_EQ(log.count_containing("Out of memory."),
                  static_cast<int>(log.messages_at(LOG_ERR).size()))
            << n;
    }
}

TEST(ProtoNames, LookupIgnoresCaseAndEndsAtTheNullName) {
    EXPECT_EQ(string_to_code("tcp", proto_names), 6);
    EXPECT_EQ(string_to_code("UDP", proto_names), 17);
    EXPECT_EQ(string_to_code("sctp", proto_names), -1);
    EXPECT_EQ(string_to_code("", proto_names), -1);
    // "a" and "A" are equal when case is ignored, so looking up "A" must return 1, the earlier
    // entry. "b" stands after the null name and must not be found.
    const vela_name_code table[] = {{"a", 1}, {"A", 2}, {nullptr, -1}, {"b", 3}};
    EXPECT_EQ(string_to_code("A", table), 1);
    EXPECT_EQ(string_to_code("b", table), -1);
}

TEST(HostAddress, DottedNamesAndNullArguments) {
    vela_test::LogCapture log;
    uint32_t addr = 0;
    EXPECT_EQ(vela_dotted_decimal_to_hostip("192.168.7.9", &addr), 0);
    EXPECT_EQ(addr, addr_of("192.168.7.9"));
    EXPECT_EQ(vela_dotted_decimal_to_hostip("localhost", &addr), 0);
    EXPECT_EQ(addr, addr_of("127.0.0.1"));
    // All ones is not taken as parsed; the resolver still reads it numerically.
    EXPECT_EQ(vela_dotted_decimal_to_hostip("255.255.255.255", &addr), 0);
    // All bits are set, so the expected value is the same in either byte order.
    EXPECT_EQ(addr, 0xFFFFFFFFu);
    // Must come before the null-argument calls below, which do log.
    EXPECT_TRUE(log.records().empty());

    EXPECT_EQ(vela_dotted_decimal_to_hostip(nullptr, &addr), -1);
    EXPECT_EQ(vela_dotted_decimal_to_hostip("localhost", nullptr), -1);
    // Two calls, two identical lines: the message does not tell which argument was null.
    EXPECT_EQ(log.messages_at(LOG_ERR),
              std::vector<std::string>(2,
                                       "INTERNAL ERROR: Conversion of host names failed;NULL "
                                       "value passed for hostname or IP address."));
}

}  // namespace
