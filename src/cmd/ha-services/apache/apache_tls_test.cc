// The health check over TLS: a real Apache with mod_ssl and a certificate
// made at test time, a certificate about to expire, a handshake that
// stalls, and a server that speaks no TLS.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apache.h"
#include "apache_fixture.h"
#include "net_fixture.h"
#include "test_support.h"

namespace {

using vela_test::LogCapture;
using vela_test::LoopbackServer;
using Mode = vela_test::LoopbackServer::Mode;

struct Settings {
    std::string path = "/";
    std::string match, host;
    std::vector<std::string> tls = {"all"};
    int verify = 0, warn_days = 0, timeout_ms = 0;
};

// A check built from settings, released at the end of the scope.
class Check {
  public:
    explicit Check(const Settings &s) : settings_(s) {
        svc_check_props p;
        svc_check_props_init(&p);
        p.Probe_path = settings_.path.empty() ? nullptr : settings_.path.data();
        p.Probe_match = settings_.match.empty() ? nullptr : settings_.match.data();
        p.Probe_host = settings_.host.empty() ? nullptr : settings_.host.data();
        ports_.set(settings_.tls);
        p.Probe_tls_ports = ports_.get();
        p.Probe_tls_verify = settings_.verify;
        p.Probe_cert_warn_days = settings_.warn_days;
        p.Probe_timeout_ms = settings_.timeout_ms;
        rc_ = svc_check_create(&p, &check_);
    }
    ~Check() { svc_check_destroy(check_); }
    int rc() const { return rc_; }
    svc_check *get() { return check_; }

  private:
    Settings settings_;
    apache_test::StrArray ports_;
    svc_check *check_ = nullptr;
    int rc_ = -1;
};

vela_ip_entry loopback() {
    vela_ip_entry ip{};
    ip.addr = inet_addr("127.0.0.1");
    return ip;
}

// A private store with the resource whose status the check sets, and a
// TLS Apache made on demand.
class Tls : public ::testing::Test {
  protected:
    void SetUp() override {
        // The server's workers (nobody, when run as root) read the pages.
        chmod(root_.path().c_str(), 0755);
        apache_test::make_store();
        apache_test::orva_must(
            {"group", "create", rg_, "-p", "Nodelist=" + apache_test::local_node()});
        apache_test::orva_must({"resource", "create", web_, "-t", "KOVA.apache", "-g", rg_, "-p",
                                "Port_list=8443/tcp", "-p", "Bin_dir=/x", "-p", "Confdir_list=/x"});
        t_.r_name = web_;
        t_.rg_name = rg_;
        t_.sync();
    }
    void TearDown() override {
        if (!apache_.bin_dir.empty()) apache_.apachectl("stop");
    }

    // Starts Apache on TLS with a certificate valid for days; its port.
    int start_apache(int days) {
        std::string certs = root_.at("certs");
        if (!apache_test::make_certificate(certs, days)) return 0;
        int port = apache_test::free_port();
        if (!apache_.make_tls(root_.at("web"), port, certs + "/cert.pem", certs + "/key.pem")) {
            return 0;
        }
        return apache_.apachectl("start") == 0 ? port : 0;
    }

    // Names of this run only: the fault monitor's socket /tmp/.GROUP_RESOURCE.sock
    // is shared by every test on the machine.
    const std::string rg_ = vela_test::unique_name("tls-rg");
    const std::string web_ = vela_test::unique_name("tls-web");
    vela_test::PlatformRoot root_;
    apache_test::Table t_;
    apache_test::ApacheInstance apache_;
};

TEST_F(Tls, ARealApacheIsCheckedOverTlsAndItsSessionResumed) {
    ASSERT_TRUE(apache_test::apache_available()) << "Debian's apache2 is not installed";
    int port = start_apache(30);
    ASSERT_GT(port, 0);
    vela_ip_entry ip = loopback();

    Settings s;
    s.match = "private instance";
    Check check(s);
    ASSERT_EQ(check.rc(), 0);
    vela_syslog_debuglevel = 1;
    for (int round = 0; round < 3; ++round) {
        LogCapture log;
        EXPECT_EQ(svc_probe_address(&ip, port, &t_.table, check.get(), 1), 0.0f) << round;
        EXPECT_TRUE(log.messages_at(LOG_ERR).empty()) << round;
        // Every probe after the first resumes the kept session.
        EXPECT_EQ(log.count_containing("Resumed the TLS session"), round == 0 ? 0 : 1) << round;
    }
    vela_syslog_debuglevel = 0;
#ifdef VELA_STATIC_OPENSSL
    // Built with OpenSSL's static libraries, the module that made these
    // checks carries its own: no shared OpenSSL is mapped.
    const std::string maps = vela_test::read_file("/proc/self/maps");
    EXPECT_NE(maps.find("/apache_tls.so"), std::string::npos);
    EXPECT_EQ(maps.find("/libssl.so"), std::string::npos);
    EXPECT_EQ(maps.find("/libcrypto.so"), std::string::npos);
#endif

    Settings missing;
    missing.path = "/missing";
    Check wrong(missing);
    LogCapture log;
    EXPECT_EQ(svc_probe_address(&ip, port, &t_.table, wrong.get(), 1), 1.0f);
    EXPECT_EQ(log.count_containing("with status 404"), 1);

    // Verification refuses the self-signed certificate, whatever the name.
    for (const char *host : {"web.test", ""}) {
        Settings verified;
        verified.verify = 1;
        verified.host = host;
        Check strict(verified);
        LogCapture refused;
        EXPECT_EQ(svc_probe_address(&ip, port, &t_.table, strict.get(), 1), 1.0f) << host;
        EXPECT_EQ(refused.count_containing("certificate not accepted"), 1) << host;
    }

    // Once the certificate is trusted, the name decides: the Host value's
    // name (port left out), or the address when no Host is set.
    setenv("SSL_CERT_FILE", root_.at("certs/cert.pem").c_str(), 1);
    struct Case {
        const char *host;
        float score;
    } names[] = {{"web.test", 0.0f}, {"web.test:8443", 0.0f}, {"other.test", 1.0f}, {"", 1.0f}};
    for (const Case &c : names) {
        Settings verified;
        verified.verify = 1;
        verified.host = c.host;
        Check strict(verified);
        LogCapture log;
        EXPECT_EQ(svc_probe_address(&ip, port, &t_.table, strict.get(), 1), c.score) << c.host;
        EXPECT_EQ(log.count_containing("certificate not accepted"), c.score == 0.0f ? 0 : 1)
            << c.host;
    }
    unsetenv("SSL_CERT_FILE");
}

TEST_F(Tls, ACertificateAboutToExpireDegradesTheResourceWithItsDate) {
    ASSERT_TRUE(apache_test::apache_available()) << "Debian's apache2 is not installed";
    int port = start_apache(1);
    ASSERT_GT(port, 0);
    vela_ip_entry ip = loopback();

    // Seven days of warning: the certificate valid for one day is reported;
    // the probe itself passes.
    Settings s;
    s.warn_days = 7;
    Check check(s);
    ASSERT_EQ(check.rc(), 0);
    LogCapture log;
    EXPECT_EQ(svc_probe_address(&ip, port, &t_.table, check.get(), 1), 0.0f)
        << testing::PrintToString(log.messages());
    std::vector<std::string> warnings = log.messages_at(LOG_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    const std::string expected =
        "The certificate of server 127.0.0.1 port " + std::to_string(port) + " expires on ";
    EXPECT_EQ(warnings[0].rfind(expected, 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find(" UTC."), std::string::npos) << warnings[0];

    int current = ORVA_STATUS_ONLINE;
    svc_check_after_probe(check.get(), &t_.table, &current);
    apache_test::RecordedStatus shown = apache_test::recorded_status(web_, rg_);
    EXPECT_EQ(shown.code, ORVA_STATUS_DEGRADED);
    EXPECT_EQ(shown.message, warnings[0]);

    // The next probe resumes the kept session: the certificate it reports
    // comes out of that session, and is dated the same.
    vela_syslog_debuglevel = 1;
    LogCapture resumed;
    EXPECT_EQ(svc_probe_address(&ip, port, &t_.table, check.get(), 1), 0.0f);
    vela_syslog_debuglevel = 0;
    EXPECT_EQ(resumed.count_containing("Resumed the TLS session"), 1);
    EXPECT_EQ(resumed.messages_at(LOG_WARNING), warnings);
    svc_check_after_probe(check.get(), &t_.table, &current);
    EXPECT_EQ(apache_test::recorded_status(web_, rg_).code, ORVA_STATUS_DEGRADED);

    // A pass without the warning puts the status back.
    svc_check_after_probe(check.get(), &t_.table, &current);
    shown = apache_test::recorded_status(web_, rg_);
    EXPECT_EQ(shown.code, ORVA_STATUS_ONLINE);
    EXPECT_EQ(shown.message, "Service is online.");

    // Without warning days the same certificate is not reported.
    Settings quiet;
    Check none(quiet);
    LogCapture none_log;
    EXPECT_EQ(svc_probe_address(&ip, port, &t_.table, none.get(), 1), 0.0f);
    EXPECT_TRUE(none_log.messages_at(LOG_WARNING).empty());
}

TEST_F(Tls, AStalledOrRefusedHandshakeFails) {
    vela_ip_entry ip = loopback();
    {
        LoopbackServer stalled(Mode::kNeverAnswer);
        Settings s;
        s.timeout_ms = 300;
        Check check(s);
        LogCapture log;
        EXPECT_EQ(svc_probe_address(&ip, stalled.port(), &t_.table, check.get(), 1), 1.0f);
        EXPECT_EQ(log.count_containing("no handshake within the time-out"), 1);
    }
    {
        // A server that ends the connection instead of a handshake.
        LoopbackServer closing(Mode::kCloseAtOnce);
        Settings s;
        Check check(s);
        LogCapture log;
        EXPECT_EQ(svc_probe_address(&ip, closing.port(), &t_.table, check.get(), 1), 1.0f);
        EXPECT_EQ(log.count_containing("TLS handshake with server 127.0.0.1"), 1);
        EXPECT_EQ(log.count_containing("no handshake within"), 0);
    }
    LoopbackServer plain(Mode::kAnswer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // TLS only on the ports listed: this one is spoken to in plain HTTP.
    Settings s;
    s.tls = {std::to_string(plain.port() == 65535 ? 1 : plain.port() + 1)};
    Check check(s);
    EXPECT_EQ(svc_probe_address(&ip, plain.port(), &t_.table, check.get(), 1), 0.0f);
}

}  // namespace
