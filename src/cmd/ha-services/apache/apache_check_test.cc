// The optional health check against real loopback listeners: what it asks,
// how each kind of answer scores, the values it refuses, and its validation
// against the resource.
#include <arpa/inet.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apache.h"
#include "apache_check_internal.h"
#include "apache_fixture.h"
#include "net_fixture.h"
#include "test_support.h"

namespace {

using vela_test::LogCapture;
using vela_test::LoopbackServer;
using vela_test::RefusedPort;
using Mode = vela_test::LoopbackServer::Mode;

// The check's properties as a test writes them.
struct Props {
    // An empty text stands for an unset property, which get() hands over as a null pointer. A test
    // that leaves a field alone therefore leaves that property out of the check.
    std::string path, status, match, host, version;
    // Numbers have no such conversion: get() writes them over what svc_check_props_init put there,
    // so 0 goes to the check as it is and has to mean unset there.
    int slow = 0, timeout_ms = 0, interval_ms = 0, again = 0, verify = 0, warn_days = 0;
    std::vector<std::string> tls;

    // The result borrows the strings of this object and what tls_array holds, so the Props must
    // outlive every use of it and stay unchanged meanwhile. The tests declare Props before Check,
    // which destroys them in the right order.
    svc_check_props get() {
        svc_check_props p;
        svc_check_props_init(&p);
        // The parameter is a reference because the returned pointer must lead into the Props' own
        // string. With a copy it would dangle as soon as the lambda returned.
        auto text = [](std::string &s) { return s.empty() ? nullptr : s.data(); };
        p.Probe_path = text(path);
        p.Probe_status = text(status);
        p.Probe_match = text(match);
        p.Probe_host = text(host);
        p.Probe_http_version = text(version);
        p.Probe_slow_percent = slow;
        p.Probe_timeout_ms = timeout_ms;
        p.Probe_again_on_partial = again;
        p.Probe_interval_ms = interval_ms;
        p.Probe_tls_verify = verify;
        p.Probe_cert_warn_days = warn_days;
        if (!tls.empty()) {
            tls_array.set(tls);
            p.Probe_tls_ports = tls_array.get();
        }
        return p;
    }
    // A member rather than a local of get(), so that what Probe_tls_ports refers to is still there
    // after get() has returned.
    apache_test::StrArray tls_array;
};

// A built check, released at the end of the scope.
struct Check {
    // Both results are kept because the tests tell three outcomes apart: rc 0 with a check, rc 0
    // with a null check when nothing was set, and rc -1 with a null check when a value was
    // refused.
    explicit Check(Props &props) {
        svc_check_props p = props.get();
        rc = svc_check_create(&p, &check);
    }
    // This also runs with a null check, after a refusal and when no property was set.
    ~Check() { svc_check_destroy(check); }
    int rc = 0;
    svc_check *check = nullptr;
};

// inet_addr gives the address in network byte order, and the other members stay zero. The port is
// not part of the entry; svc_probe_address takes it separately.
vela_ip_entry loopback() {
    vela_ip_entry ip{};
    ip.addr = inet_addr("127.0.0.1");
    return ip;
}

// Takes any status despite its name, as in "500 Oops". The declared length is counted from the
// body, so "state: down" is sent with Content-Length: 11 and an empty body with 0.
std::string ok(const std::string &status, const std::string &body = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// GoogleTest builds a new fixture object for each test, so a port list or configuration directory
// set in the table by one test is not seen by the next.
class CheckTest : public ::testing::Test {
  protected:
    apache_test::Table t;
};

// Ranges include both ends, and blanks around a comma are allowed: "200, 301-302 ,404" takes 301
// and 302 but neither 300 nor 303. A missing end, a reversed range, an empty item or a code such
// as 99 or 600 refuses the whole list.
TEST_F(CheckTest, StatusListsParseOrSayWhy) {
    struct Case {
        const char *text;
        bool good;
        std::vector<int> accepted, refused;
    } cases[] = {
        {"200-399", true, {200, 302, 399}, {199, 400, 500}},
        {"200, 301-302 ,404", true, {200, 301, 302, 404}, {300, 303, 403}},
        {"204", true, {204}, {200}},
        {"", false, {}, {}},
        {"200-", false, {}, {}},
        {"399-200", false, {}, {}},
        {"2000", false, {}, {}},
        {"99", false, {}, {}},
        {"600", false, {}, {}},
        {"200;300", false, {}, {}},
        {"200,,300", false, {}, {}},
        {"ok", false, {}, {}},
    };
    for (const Case &c : cases) {
        // Ranges and reason start empty for each case, so a reason left by an earlier list cannot
        // pass for this one's.
        std::vector<apache::StatusRange> ranges;
        std::string why;
        ASSERT_EQ(apache::parse_status_list(c.text, &ranges, &why), c.good) << c.text;
        // Checks both directions: a refused list must give a reason, and a good one must leave the
        // text empty.
        EXPECT_EQ(why.empty(), c.good) << c.text;
        for (int s : c.accepted) EXPECT_TRUE(apache::status_accepted(ranges, s)) << c.text << s;
        for (int s : c.refused) EXPECT_FALSE(apache::status_accepted(ranges, s)) << c.text << s;
    }
}

TEST_F(CheckTest, NothingSetMeansThePlainProbe) {
    Props props;
    props.status = "200-399";  // the type's defaults count as unset
    props.version = "1.1";
    Check c(props);
    EXPECT_EQ(c.rc, 0);
    // A null check with rc 0 is no failure. It is passed on below as the null check argument,
    // which selects the plain probe.
    EXPECT_EQ(c.check, nullptr);

    // The answer "x" is not HTTP and still scores 0, because the plain probe does not judge what
    // the answer says.
    LoopbackServer server(Mode::kAnswer, "x");
    vela_ip_entry ip = loopback();
    EXPECT_EQ(svc_probe_address(&ip, server.port(), &t.table, nullptr, 1), 0.0f);
    EXPECT_EQ(server.last_request(), "HEAD / HTTP/1.0\n\n");
}

TEST_F(CheckTest, TheRequestNamesThePathHostAndVersionWithCrlf) {
    struct Case {
        const char *name;
        std::string host, version, expected;  // %P: the port
    } cases[] = {
        {"defaults", "", "",
         "GET /health?x=1 HTTP/1.1\r\nHost: 127.0.0.1:%P\r\nConnection: close\r\n\r\n"},
        {"a host and 1.0", "www.example.test", "1.0",
         "GET /health?x=1 HTTP/1.0\r\nHost: www.example.test\r\nConnection: close\r\n\r\n"},
    };
    for (Case &c : cases) {
        LoopbackServer server(Mode::kAnswer, ok("200 OK"));
        Props props;
        props.path = "/health?x=1";
        props.host = c.host;
        props.version = c.version;
        Check check(props);
        ASSERT_EQ(check.rc, 0);
        vela_ip_entry ip = loopback();
        EXPECT_EQ(svc_probe_address(&ip, server.port(), &t.table, check.check, 1), 0.0f) << c.name;
        std::string expected = c.expected;
        // The port is known once the server exists, so the expected text carries %P until here.
        // The second case has no %P: a configured host is sent as written, without a port.
        std::size_t at = expected.find("%P");
        if (at != std::string::npos) expected.replace(at, 2, std::to_string(server.port()));
        EXPECT_EQ(server.last_request(), expected) << c.name;
    }
}

TEST_F(CheckTest, AnswersScoreByStatusBodyAndTime) {
    // Two chunks of 5 and 7 bytes that join to "hello, world". The case's pattern is anchored at
    // both ends, so a chunk size or line end left in the body would make it fail.
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n";
    struct Case {
        const char *name;
        Mode mode;
        std::string answer;
        std::string status, match;
        int delay_ms;
        // With 5000 ms and a slow share of 5 percent the threshold is 250 ms, so an answer delayed
        // by 400 ms scores 0.5. A share of 90 puts it at 4500 ms, which a prompt answer stays
        // below. A wrong status outweighs slowness: the late 500 scores 1.0.
        int timeout_ms, slow;
        float score;
        const char *logged;  // part of the error line, or null for none
    } cases[] = {
        {"200", Mode::kAnswer, ok("200 OK"), "", "", 0, 0, 0, 0.0f, nullptr},
        {"302 within the default", Mode::kAnswer, ok("302 Found"), "", "", 0, 0, 0, 0.0f, nullptr},
        {"500", Mode::kAnswer, ok("500 Oops"), "", "", 0, 0, 0, 1.0f, "with status 500"},
        {"404 listed", Mode::kAnswer, ok("404 No"), "200,404", "", 0, 0, 0, 0.0f, nullptr},
        {"204 not listed", Mode::kAnswer, ok("204 No"), "200", "", 0, 0, 0, 1.0f, "status 204"},
        {"body matches", Mode::kAnswer, ok("200 OK", "<p>state: up 42</p>"), "", "up [0-9]+", 0, 0,
         0, 0.0f, nullptr},
        {"body differs", Mode::kAnswer, ok("200 OK", "state: down"), "", "up [0-9]+", 0, 0, 0, 1.0f,
         "does not match"},
        {"chunked body", Mode::kAnswer, chunked, "", "^hello, world$", 0, 0, 0, 0.0f, nullptr},
        {"not HTTP", Mode::kAnswer, "SSH-2.0-x\r\n", "", "", 0, 0, 0, 1.0f, "no HTTP status line"},
        {"empty answer", Mode::kCloseAtOnce, "", "", "", 0, 0, 0, 1.0f, "no HTTP status line"},
        // The reset may reach the client before its connect is seen to
        // complete, which then fails the connect: either line names the server.
        {"reset", Mode::kReset, "", "", "", 0, 0, 0, 1.0f, "127.0.0.1 port"},
        {"slow", Mode::kAnswer, ok("200 OK"), "", "", 400, 5000, 5, 0.5f, "answered after"},
        {"slow and wrong", Mode::kAnswer, ok("500 X"), "", "", 400, 5000, 5, 1.0f, "status 500"},
        {"in time", Mode::kAnswer, ok("200 OK"), "", "", 0, 5000, 90, 0.0f, nullptr},
        {"never", Mode::kNeverAnswer, "", "", "", 0, 200, 0, 1.0f, "within 200 ms"},
    };
    for (const Case &c : cases) {
        LoopbackServer server(c.mode, c.answer, "127.0.0.1", c.delay_ms);
        Props props;
        // A path is set in every case because it makes the check judge the answer. Without one,
        // the plain request would go out and even a non-HTTP answer would score 0.
        props.path = "/";
        props.status = c.status;
        props.match = c.match;
        props.timeout_ms = c.timeout_ms;
        props.slow = c.slow;
        Check check(props);
        ASSERT_EQ(check.rc, 0) << c.name;
        vela_ip_entry ip = loopback();
        // Capturing starts after the check is built, so the lines counted below come from the
        // probe alone.
        LogCapture log;
        EXPECT_EQ(svc_probe_address(&ip, server.port(), &t.table, check.check, 1), c.score)
            << c.name;
        std::vector<std::string> errors = log.messages_at(LOG_ERR);
        if (c.logged == nullptr) {
            // errors.front() is evaluated only when the expectation fails, that is, when there is
            // a line to show, so an empty list is never read.
            EXPECT_TRUE(errors.empty()) << c.name << ": " << errors.front();
        } else {
            // A partial failure is logged like a full one, with exactly one line. The assertion
            // also guards the access to errors[0].
            ASSERT_EQ(errors.size(), 1u) << c.name;
            EXPECT_NE(errors[0].find(c.logged), std::string::npos) << c.name << ": " << errors[0];
        }
        // The start-up wait asks for silence.
        LogCapture quiet;
        if (c.mode != Mode::kNeverAnswer) {
            // The last argument is 0 here and 1 above; it turns off the error line. The score is
            // not looked at again.
            svc_probe_address(&ip, server.port(), &t.table, check.check, 0);
            EXPECT_TRUE(quiet.messages_at(LOG_ERR).empty()) << c.name;
        }
    }
}

TEST_F(CheckTest, OnlyWhatTheCheckNeedsIsRead) {
    // The server holds the connection open after a long answer: the check
    // ends at the status line, or at the declared length with a pattern.
    std::string big =
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789" + std::string(100000, 'z');
    // Without a pattern the status line is enough. The anchored pattern matches only if the body
    // stops after the 10 declared bytes, since one 'z' more would break the match at its end.
    for (const char *match : {"", "^0123456789$"}) {
        LoopbackServer server(Mode::kAnswerOpen, big);
        Props props;
        props.path = "/";
        props.match = match;
        // A check that waited for the connection to close would run into this limit instead of
        // scoring 0.
        props.timeout_ms = 3000;
        Check check(props);
        ASSERT_EQ(check.rc, 0);
        vela_ip_entry ip = loopback();
        LogCapture log;
        EXPECT_EQ(svc_probe_address(&ip, server.port(), &t.table, check.check, 1), 0.0f) << match;
        EXPECT_TRUE(log.messages_at(LOG_ERR).empty()) << match;
    }
    // A pattern is matched only against the body's first part.
    LoopbackServer server(Mode::kAnswer, ok("200 OK", std::string(20000, 'a') + "late"));
    Props props;
    props.path = "/";
    props.match = "late";
    Check check(props);
    vela_ip_entry ip = loopback();
    EXPECT_EQ(svc_probe_address(&ip, server.port(), &t.table, check.check, 1), 1.0f);
}

TEST_F(CheckTest, WithoutAPathTheCheckSendsThePlainRequestInItsBudget) {
    Props props;
    props.timeout_ms = 200;
    Check check(props);
    // The time-out alone is enough to get a check built. A null one would make the calls below
    // exercise the plain probe instead.
    ASSERT_NE(check.check, nullptr);
    EXPECT_EQ(svc_check_timeout_ms(check.check, &t.table), 200);
    vela_ip_entry ip = loopback();
    {
        LoopbackServer server(Mode::kCloseAtOnce);
        // A close without a byte passes here, whereas with a path the same behaviour scores 1.0
        // for want of a status line.
        EXPECT_EQ(svc_probe_address(&ip, server.port(), &t.table, check.check, 1), 0.0f);
    }
    {
        LoopbackServer server(Mode::kAnswer, "anything");
        EXPECT_EQ(svc_probe_address(&ip, server.port(), &t.table, check.check, 1), 0.0f);
        EXPECT_EQ(server.last_request(), "HEAD / HTTP/1.0\n\n");
    }
    {
        // No answer in time is half a failure, as with the plain probe.
        LoopbackServer server(Mode::kNeverAnswer);
        EXPECT_EQ(svc_probe_address(&ip, server.port(), &t.table, check.check, 1), 0.5f);
    }
    RefusedPort refused;
    EXPECT_EQ(svc_probe_address(&ip, refused.port(), &t.table, check.check, 1), 1.0f);
}

TEST_F(CheckTest, BadValuesAreRefusedWithTheirReason) {
    struct Case {
        const char *name;
        // Captureless lambdas convert to this plain function pointer. Each one starts from an
        // empty Props and spoils one thing, so the single line logged can be tied to its reason.
        void (*set)(Props &);
        const char *reason;
    } cases[] = {
        {"path without slash", [](Props &p) { p.path = "status"; }, "Probe_path must start"},
        {"path with a blank", [](Props &p) { p.path = "/a b"; }, "Probe_path must start"},
        {"status list", [](Props &p) { p.status = "200-"; }, "Probe_status is not a list"},
        {"pattern", [](Props &p) { p.path = "/", p.match = "(unclosed"; },
         "Probe_match is not an extended regular expression"},
        {"pattern without path", [](Props &p) { p.match = "up"; }, "Probe_match needs Probe_path"},
        {"host with a newline", [](Props &p) { p.host = "a\r\nX: y"; }, "Probe_host may hold"},
        {"version", [](Props &p) { p.version = "2"; }, "Probe_http_version must be"},
        {"slow share", [](Props &p) { p.slow = 101; }, "Probe_slow_percent must be"},
        {"time-out", [](Props &p) { p.timeout_ms = 5; }, "Probe_timeout_ms must be"},
        {"interval", [](Props &p) { p.interval_ms = 50; }, "Probe_interval_ms must be"},
        {"tls port", [](Props &p) { p.tls = {"http"}; }, "Probe_tls_ports must be"},
        {"tls port range", [](Props &p) { p.tls = {"70000"}; }, "Probe_tls_ports must be"},
        {"all among ports",
         [](Props &p) {
             p.tls = {"all", "443"};
         },
         "Probe_tls_ports must be"},
        {"warning without tls", [](Props &p) { p.warn_days = 7; }, "needs Probe_tls_ports"},
    };
    for (const Case &c : cases) {
        Props props;
        c.set(props);
        // Must come before the Check, whose constructor is what logs the refusal.
        LogCapture log;
        Check check(props);
        EXPECT_EQ(check.rc, -1) << c.name;
        EXPECT_EQ(check.check, nullptr) << c.name;
        ASSERT_EQ(log.messages_at(LOG_ERR).size(), 1u) << c.name;
        EXPECT_NE(log.messages_at(LOG_ERR)[0].find(c.reason), std::string::npos)
            << c.name << ": " << log.messages_at(LOG_ERR)[0];
    }
}

TEST_F(CheckTest, ValidationKnowsThePortsAndTheConfiguration) {
    ASSERT_EQ(t.set_port_list({"127.0.0.1/8080/tcp", "127.0.0.1/8443/tcp"}), 0);
    std::string dir = vela_test::unique_name("/tmp/check-conf");
    vela_test::make_dirs(dir);
    apache_test::StrArray confdirs({dir});
    t.extprops.Confdir_list = confdirs.get();
    // Mode "w" truncates the file, so each case replaces the configuration of the one before.
    auto write_conf = [&](const std::string &text) {
        FILE *f = std::fopen((dir + "/httpd.conf").c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    };
    // The unlisted port comes with SSLEngine on, so that the port is the sole reason to refuse. A
    // commented-out SSLEngine does not count as on. An Include passes, since the directive may
    // stand in the included file.
    struct Case {
        const char *name;
        std::vector<std::string> tls;
        std::string conf;
        const char *reason;  // null: valid
    } cases[] = {
        {"a listed port, TLS on", {"8443"}, "Listen 8443\nSSLEngine on\n", nullptr},
        {"a port not listed", {"9443"}, "SSLEngine on\n", "lists port 9443"},
        {"no TLS anywhere", {"all"}, "Listen 8080\n# SSLEngine on\n", "turns SSLEngine on nowhere"},
        {"an include hides it", {"8443"}, "Include ssl.conf\n", nullptr},
        {"no check at all", {}, "Listen 8080\n", nullptr},
    };
    for (const Case &c : cases) {
        write_conf(c.conf);
        Props props;
        props.tls = c.tls;
        // Validation takes the raw properties and the table; no svc_check is built in this test.
        svc_check_props p = props.get();
        LogCapture log;
        EXPECT_EQ(svc_validate_check(&t.table, &p), c.reason == nullptr ? 0 : -1) << c.name;
        if (c.reason != nullptr) {
            ASSERT_EQ(log.messages_at(LOG_ERR).size(), 1u) << c.name;
            EXPECT_NE(log.messages_at(LOG_ERR)[0].find(c.reason), std::string::npos) << c.name;
        } else {
            EXPECT_TRUE(log.messages_at(LOG_ERR).empty()) << c.name;
        }
    }
    vela_test::remove_tree(dir);
}

// An answer reads the same whether it comes in one piece or byte by byte:
// the head ends at its first empty line, with or without CR, and the limit
// on the head's length counts up to that line.
TEST(HttpAnswer, TheHeadEndsAtItsFirstEmptyLineHoweverTheBytesArrive) {
    // The header's value alone is kHeaderLimit bytes long, so the head exceeds the limit whatever
    // the status line and the name add.
    const std::string long_head =
        "HTTP/1.1 200 OK\r\nX: " + std::string(apache::HttpAnswer::kHeaderLimit, 'x') + "\r\n\r\n";
    // In the first case the head ends at the two bare LFs. Looking for CRLF CRLF first would
    // swallow "body" into the head and leave just "more".
    struct {
        const char *name;
        std::string bytes;
        int status;
        std::string body;  // "error" for a refused answer
    } cases[] = {
        {"LF before a later CRLF pair", "HTTP/1.1 200 OK\n\nbody\r\n\r\nmore", 200,
         "body\r\n\r\nmore"},
        {"mixed line ends", "HTTP/1.1 201 Created\r\nA: b\n\r\nxyz", 201, "xyz"},
        {"head past the limit", long_head + "body", 200, "error"},
    };
    for (const auto &c : cases) {
        for (bool bytewise : {false, true}) {
            apache::HttpAnswer answer(true, 64);
            bool enough = false;
            if (bytewise) {
                // Feeding stops once feed() reports that it has enough, as a reader of a socket
                // would.
                for (std::size_t i = 0; i < c.bytes.size() && !enough; ++i)
                    enough = answer.feed(c.bytes.data() + i, 1);
            } else {
                enough = answer.feed(c.bytes.data(), c.bytes.size());
            }
            // These answers declare no length, so their body runs until the connection closes, and
            // end() stands for that close. It is not called when feed() already had enough.
            if (!enough) answer.end();
            const std::string what = std::string(c.name) + (bytewise ? ", byte by byte" : "");
            // "error" is a marker, not a body to compare. Both ways of feeding must give the same
            // message, and the status in the table is not checked for such a case.
            if (c.body == "error") {
                EXPECT_EQ(answer.error(), "answer headers longer than the limit") << what;
                continue;
            }
            EXPECT_EQ(answer.error(), "") << what;
            EXPECT_EQ(answer.status(), c.status) << what;
            EXPECT_EQ(answer.body(), c.body) << what;
        }
    }
}

}  // namespace
