// Taking the group and resource back out of a process-monitor tag.
#include <syslog.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Checks that a tag gives back its group and resource, what is logged when it does not, and how
// long the names last. The table cases pass through one parameterized body, which compares the
// return code, both output pointers and the logged errors with a TagCase; a null there means that
// the parser must hand back null, or log nothing. The plain tests cover what a single call cannot
// show: names outliving their tag, long names, and repeated parses sharing the first copy.
struct TagCase {
    std::string tag;
    int result;
    const char *group;     // expected, or null
    const char *resource;  // expected, or null
    const char *error;     // the LOG_ERR line, or null
};

// googletest finds this by the argument's namespace and prints the tag for a failing case instead
// of the raw bytes of the struct.
void PrintTo(const TagCase &c, std::ostream *os) {
    *os << '"' << c.tag << '"';
}

class ParseTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(ParseTag, SplitsAtCommasSkippingEmptyFields) {
    const TagCase &c = GetParam();
    vela_test::LogCapture log;
    // Both pointers start as a non-null junk value, so a null result proves that the parser wrote
    // null and did not just leave the argument alone.
    char *group = reinterpret_cast<char *>(1);
    char *resource = reinterpret_cast<char *>(1);
    EXPECT_EQ(vela_pmf_parse_tag(c.tag.c_str(), &group, &resource), c.result);
    if (c.group != nullptr) {
        ASSERT_NE(group, nullptr);
        EXPECT_STREQ(group, c.group);
    } else {
        EXPECT_EQ(group, nullptr);
    }
    if (c.resource != nullptr) {
        ASSERT_NE(resource, nullptr);
        EXPECT_STREQ(resource, c.resource);
    } else {
        EXPECT_EQ(resource, nullptr);
    }
    if (c.error != nullptr) {
        EXPECT_EQ(log.messages_at(LOG_ERR), std::vector<std::string>{c.error});
    } else {
        EXPECT_TRUE(log.records().empty());
    }
}

// Commas are skipped in runs, so ",rg1,,rs1" still gives rg1 and rs1. A tag with a group but no
// resource returns -1 and yet hands back the group. Its message quotes the tag up to the first
// field's end, so "rg1,," appears as rg1, while ",,,", which has no field, is quoted whole.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseTag,
    ::testing::Values(TagCase{"rg1,rs1,0.svc", 0, "rg1", "rs1", nullptr},
                      TagCase{"rg1,rs1", 0, "rg1", "rs1", nullptr},
                      TagCase{",rg1,,rs1", 0, "rg1", "rs1", nullptr},
                      TagCase{"web-rg,web-rs,0.mon", 0, "web-rg", "web-rs", nullptr},
                      TagCase{"rg1,rs1,garbage,more", 0, "rg1", "rs1", nullptr},
                      TagCase{"rg1,", -1, "rg1", nullptr,
                              "INTERNAL ERROR: Invalid tag rg1: Resource name is Null."},
                      TagCase{"rg1,,", -1, "rg1", nullptr,
                              "INTERNAL ERROR: Invalid tag rg1: Resource name is Null."},
                      TagCase{"rg1", -1, "rg1", nullptr,
                              "INTERNAL ERROR: Invalid tag rg1: Resource name is Null."},
                      TagCase{"", -1, nullptr, nullptr,
                              "INTERNAL ERROR: Invalid tag : Resource group name is Null."},
                      TagCase{",,,", -1, nullptr, nullptr,
                              "INTERNAL ERROR: Invalid tag ,,,: Resource group name is Null."}));

TEST(ParseTag, NullTagIsAnInternalError) {
    vela_test::LogCapture log;
    char *group = reinterpret_cast<char *>(1);
    char *resource = reinterpret_cast<char *>(1);
    EXPECT_EQ(vela_pmf_parse_tag(nullptr, &group, &resource), -1);
    EXPECT_EQ(group, nullptr);
    EXPECT_EQ(resource, nullptr);
    EXPECT_TRUE(log.has(LOG_ERR, "INTERNAL ERROR: Failed to parse the tag: NULL argument passed."));
}

TEST(ParseTag, NamesStayValidAfterTheTagIsGone) {
    vela_test::LogCapture log;
    char *group = nullptr;
    char *resource = nullptr;
    {
        std::string tag = "g1,r1,0.svc";
        ASSERT_EQ(vela_pmf_parse_tag(tag.c_str(), &group, &resource), 0);
        // Overwriting the characters before the string goes away exposes a name that still points
        // into the tag.
        tag.assign(tag.size(), 'x');
    }
    // Later parses, good and bad, leave the earlier names where they are.
    for (int i = 0; i < 200; ++i) {
        char *g = nullptr;
        char *r = nullptr;
        // Even i gives a good tag such as "g2,r,0.svc", odd i a bad one such as "g3,".
        std::string later = "g" + std::to_string(i) + (i % 2 == 0 ? ",r,0.svc" : ",");
        vela_pmf_parse_tag(later.c_str(), &g, &r);
    }
    EXPECT_STREQ(group, "g1");
    EXPECT_STREQ(resource, "r1");
}

TEST(ParseTag, LongTagsParseWhole) {
    std::string group(2000, 'g');
    std::string resource(3000, 'r');
    std::string tag = group + "," + resource + ",0.svc";
    char *g = nullptr;
    char *r = nullptr;
    ASSERT_EQ(vela_pmf_parse_tag(tag.c_str(), &g, &r), 0);
    // A char pointer against a std::string compares the text, all 2000 characters of it.
    EXPECT_EQ(g, group);
    EXPECT_EQ(r, resource);
}

TEST(ParseTag, TheSameTagParsedAgainTakesNoNewCopy) {
    char *group = nullptr;
    char *resource = nullptr;
    ASSERT_EQ(vela_pmf_parse_tag("again-rg,again-rs,0.svc", &group, &resource), 0);
    // A long-lived process parsing its tags over and over stays the size it
    // is: every parse hands out the names of the first.
    for (int i = 0; i < 10000; ++i) {
        char *g = nullptr;
        char *r = nullptr;
        ASSERT_EQ(vela_pmf_parse_tag("again-rg,again-rs,0.svc", &g, &r), 0);
        // Both sides are char pointers here, so this compares addresses: equal text in a new copy
        // would fail.
        ASSERT_EQ(g, group);
        ASSERT_EQ(r, resource);
    }
    // A bad tag parsed again is refused again, with its message each time.
    for (int i = 0; i < 2; ++i) {
        vela_test::LogCapture log;
        char *g = nullptr;
        char *r = nullptr;
        EXPECT_EQ(vela_pmf_parse_tag("lonely,", &g, &r), -1);
        EXPECT_STREQ(g, "lonely");
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(
            log.messages_at(LOG_ERR),
            std::vector<std::string>{"INTERNAL ERROR: Invalid tag lonely: Resource name is Null."});
    }
    EXPECT_STREQ(group, "again-rg");
    EXPECT_STREQ(resource, "again-rs");
}

}  // namespace
