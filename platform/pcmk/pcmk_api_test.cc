// The cluster API over Pacemaker through Pacemaker's own CIB library, on a
// file-backed CIB (CIB_file, as Pacemaker's tools read a saved CIB): values,
// the configuration-changed code, and the refusals.
#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "orva.h"
#include "pcmk_cib.h"
#include "pcmk_clock.h"
#include "test_support.h"

namespace {

// A CIB of two nodes: NODE (a member, running the group) and n2; with the
// constraints given.
std::string cib(int epoch, int num_updates, const std::string &port, const std::string &node = "n1",
                const std::string &constraints = "") {
    return "<cib admin_epoch=\"0\" epoch=\"" + std::to_string(epoch) + "\" num_updates=\"" +
           std::to_string(num_updates) + R"(" validate-with="pacemaker-3.9">
<configuration><crm_config/>
<nodes><node id="1" uname=")" +
           node + R"("/><node id="2" uname="n2"/></nodes>
<resources><group id="web-rg">
 <primitive id="web-lh" class="ocf" provider="heartbeat" type="IPaddr2">
  <instance_attributes id="lh-ia"><nvpair id="lh1" name="ip" value="10.77.0.100"/></instance_attributes>
 </primitive>
 <primitive id="web-rs" class="ocf" provider="vela" type="apache">
  <instance_attributes id="rs-ia">
   <nvpair id="r1" name="Port_list" value=")" +
           port + R"("/>
   <nvpair id="r2" name="Bin_dir" value="/srv/apache/bin"/>
   <nvpair id="r3" name="Confdir_list" value="/srv/apache/conf"/>
  </instance_attributes>
 </primitive>
</group></resources><constraints>)" +
           constraints + R"(</constraints></configuration>
<status>
 <node_state id="1" uname=")" +
           node + R"(" in_ccm="true" crmd="online" join="member">
  <transient_attributes id="1"><instance_attributes id="status-1">
   <nvpair id="s1" name="web-rs-status" value="ONLINE: Service is online."/>
  </instance_attributes></transient_attributes>
  <lrm id="1"><lrm_resources>
   <lrm_resource id="web-lh" class="ocf" provider="heartbeat" type="IPaddr2"><lrm_rsc_op id="a" operation="start" call-id="3" rc-code="0" op-status="0"/></lrm_resource>
   <lrm_resource id="web-rs" class="ocf" provider="vela" type="apache"><lrm_rsc_op id="b" operation="start" call-id="4" rc-code="0" op-status="0"/></lrm_resource>
  </lrm_resources></lrm>
 </node_state>
 <node_state id="2" uname="n2" in_ccm="false" crmd="offline" join="down"/>
</status></cib>)";
}

class FileCib : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.write_file("var/cluster/rgm/types/KOVA.apache.json",
                         vela_test::read_source("platform/orva/types/KOVA.apache.json"));
        root_.write_file("var/cluster/rgm/types/KOVA.LogicalHostname.json",
                         vela_test::read_source("platform/orva/types/KOVA.LogicalHostname.json"));
        file_ = root_.at("cib.xml");
        write(cib(5, 1, "8080/tcp"));
        setenv("CIB_file", file_.c_str(), 1);
        vela_pcmk::cib_reconnect();
    }
    void TearDown() override {
        vela_pcmk::cib_reconnect();
        unsetenv("CIB_file");
    }
    void write(const std::string &text) {
        std::ofstream(file_, std::ios::trunc) << text;
        vela_pcmk::cib_reconnect();
    }

    vela_test::PlatformRoot root_;
    std::string file_;
};

TEST_F(FileCib, ValuesComeFromTheCib) {
    orva_resource_t rs = nullptr;
    ASSERT_EQ(orva_resource_open("web-rs", "web-rg", &rs), ORVA_OK);
    orva_str_array *ports = nullptr;
    ASSERT_EQ(orva_resource_get(rs, "Port_list", &ports), ORVA_OK);
    ASSERT_NE(ports, nullptr);
    ASSERT_EQ(ports->array_cnt, 1u);
    EXPECT_STREQ(ports->str_array[0], "8080/tcp");
    int retries = -1;
    EXPECT_EQ(orva_resource_get(rs, "Retry_count", &retries), ORVA_OK);
    EXPECT_EQ(retries, 2);
    orva_extprop_value *bin = nullptr;
    EXPECT_EQ(orva_resource_get(rs, "Extension", "Bin_dir", &bin), ORVA_OK);
    ASSERT_NE(bin, nullptr);
    EXPECT_STREQ(bin->val.val_str, "/srv/apache/bin");
    int state = -1;
    EXPECT_EQ(orva_resource_get(rs, "Resource_state_Node", "n1", &state), ORVA_OK);
    EXPECT_EQ(state, ORVA_RS_ONLINE);
    orva_status_value *status = nullptr;
    EXPECT_EQ(orva_resource_get(rs, "Status_Node", "n1", &status), ORVA_OK);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->status, ORVA_STATUS_ONLINE);
    EXPECT_STREQ(status->status_msg, "Service is online.");
    EXPECT_EQ(orva_resource_close(rs), ORVA_OK);

    orva_resourcegroup_t rg = nullptr;
    ASSERT_EQ(orva_resourcegroup_open("web-rg", &rg), ORVA_OK);
    orva_str_array *members = nullptr;
    EXPECT_EQ(orva_resourcegroup_get(rg, "Resource_list", &members), ORVA_OK);
    ASSERT_NE(members, nullptr);
    EXPECT_EQ(members->array_cnt, 2u);
    int online = -1;
    EXPECT_EQ(orva_resourcegroup_get(rg, "RG_state_Node", "n1", &online), ORVA_OK);
    EXPECT_EQ(online, ORVA_RG_ONLINE);
    orva_resourcegroup_close(rg);

    orva_cluster_t cl = nullptr;
    ASSERT_EQ(orva_cluster_open(&cl), ORVA_OK);
    unsigned id = 0;
    EXPECT_EQ(orva_cluster_get(cl, "NodeId_Nodename", "n2", &id), ORVA_OK);
    EXPECT_EQ(id, 2u);
    orva_cluster_close(cl);
}

TEST_F(FileCib, AConfigurationChangeAnswersSeqidWithTheNewValue) {
    orva_resource_t rs = nullptr;
    ASSERT_EQ(orva_resource_open("web-rs", nullptr, &rs), ORVA_OK);
    orva_str_array *ports = nullptr;

    write(cib(5, 9, "8080/tcp"));  // status only: num_updates moved
    EXPECT_EQ(orva_resource_get(rs, "Port_list", &ports), ORVA_OK);

    write(cib(6, 0, "9090/tcp"));  // the configuration: epoch moved
    ASSERT_EQ(orva_resource_get(rs, "Port_list", &ports), ORVA_ERR_SEQID);
    ASSERT_NE(ports, nullptr);
    EXPECT_STREQ(ports->str_array[0], "9090/tcp");
    orva_resource_close(rs);

    ASSERT_EQ(orva_resource_open("web-rs", nullptr, &rs), ORVA_OK);
    EXPECT_EQ(orva_resource_get(rs, "Port_list", &ports), ORVA_OK);
    orva_resource_close(rs);
}

TEST_F(FileCib, RefusalsHaveTheirCodes) {
    orva_resource_t rs = nullptr;
    EXPECT_EQ(orva_resource_open("nothing", nullptr, &rs), ORVA_ERR_RSRC);
    EXPECT_EQ(orva_resource_open("web-rs", "other-rg", &rs), ORVA_ERR_RG);
    EXPECT_EQ(orva_resource_open("web-lh", "web-rg", &rs), ORVA_OK);
    orva_resource_close(rs);
    orva_resourcetype_t rt = nullptr;
    EXPECT_EQ(orva_resourcetype_open("KOVA.none", &rt), ORVA_ERR_RT);

    ASSERT_EQ(orva_resource_open("web-rs", "web-rg", &rs), ORVA_OK);
    orva_status_value *status = nullptr;
    EXPECT_EQ(orva_resource_get(rs, "Status_Node", "n9", &status), ORVA_ERR_NODE);
    EXPECT_EQ(orva_resource_get(rs, "Status_Node", "n2", &status), ORVA_ERR_MEMBER);
    orva_extprop_value *ext = nullptr;
    EXPECT_EQ(orva_resource_get(rs, "Extension", "No_such", &ext), ORVA_ERR_PROP);
    int value = 0;
    EXPECT_EQ(orva_resource_get(rs, "No_such_property", &value), ORVA_ERR_PROP);
    orva_resource_close(rs);
    EXPECT_EQ(orva_resource_get(rs, "Port_list", &value), ORVA_ERR_HANDLE);

    EXPECT_EQ(orva_control("REBOOT", "web-rg", "web-rs"), ORVA_ERR_INVAL);
    EXPECT_EQ(orva_control("RESTART", "other-rg", "web-rs"), ORVA_ERR_RG);
    EXPECT_EQ(orva_control("RESTART", "web-rg", "nothing"), ORVA_ERR_RSRC);
    EXPECT_EQ(orva_control("CHECK_RESTART", "web-rg", "web-rs"), ORVA_OK);
    EXPECT_EQ(orva_resource_setstatus("web-rs", "web-rg", 99, "x"), ORVA_ERR_INVAL);
}

std::string host_name() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// A lifetime ban as this back end (ours) or crm_resource --ban (an
// operator's) writes it.
std::string ban(const std::string &id, const std::string &node, const std::string &end) {
    return "<rsc_location id='" + id + "' rsc='web-rg'><rule id='" + id +
           "-rule' score='-INFINITY' boolean-op='and'><expression id='" + id +
           "-node' attribute='#uname' operation='eq' value='" + node + "'/><date_expression id='" +
           id + "-lifetime' operation='lt' end='" + end + "'/></rule></rsc_location>";
}

// Time that passes only when the waiting call pauses; at its first pause
// it notes what the CIB file held.
struct SteppedClock : vela_pcmk::WaitClock {
    long long now = 1000000;
    int pauses = 0;
    std::string file, seen;
    long long now_ms() override { return now; }
    void sleep_ms(int ms) override {
        if (pauses++ == 0) seen = vela_test::read_file(file);
        now += ms;
    }
};

// A granted give-over whose move does not come: the ban is made (renewing
// an expired one of the same id, whose removal queued meanwhile must not
// take the new one), the wait ends at its bound (the members' stop
// time-outs, 20 s each by default, and 10 s), and the ban is removed again;
// the request fails.
TEST_F(FileCib, AGiveoverThatDoesNotMoveTheGroupRemovesItsBanAndFails) {
    const std::string self = host_name();
    const std::string id = "vela-giveover-web-rg-on-" + self;
    write(cib(20, 1, "8080/tcp", self, ban(id, self, "2000-02-01T00:00:00Z")));
    SteppedClock clock;
    clock.file = file_;
    vela_pcmk::set_wait_clock(&clock);
    const long long start = clock.now;
    EXPECT_EQ(orva_control("GIVEOVER", "web-rg", "web-rs"), ORVA_ERR_ACCESS);
    vela_pcmk::set_wait_clock(nullptr);
    // At the first pause of the wait the queued removal has run.
    EXPECT_NE(clock.seen.find("id=\"" + id + "\""), std::string::npos) << clock.seen;
    EXPECT_NE(clock.seen.find("value=\"" + self + "\""), std::string::npos);
    EXPECT_EQ(clock.seen.find("2000-02-01"), std::string::npos) << clock.seen;
    EXPECT_GE(clock.now - start, 50000);
    EXPECT_LT(clock.now - start, 50000 + 200);
    EXPECT_TRUE(vela_pcmk::flush_node_attributes(10000));
    EXPECT_EQ(vela_test::read_file(file_).find(id), std::string::npos);
}

// A give-over would stop what a running resource of another group needs:
// refused with no ban made, and the log names the dependent.  A dependent
// that does not run, or depends only weakly, holds nothing.
TEST_F(FileCib, AGiveoverIsRefusedWhileAResourceOfAnotherGroupDependsOnTheGroup) {
    const std::string self = host_name();
    struct Case {
        const char *what;
        const char *property;
        bool running;
        bool refused;
    };
    const Case cases[] = {
        {"a running strong dependent", "Resource_dependencies", true, true},
        {"a running restart dependent", "Resource_dependencies_restart", true, true},
        {"a stopped dependent", "Resource_dependencies", false, false},
        {"a running weak dependent", "Resource_dependencies_weak", true, false},
    };
    int epoch = 30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dependent = vela_test::unique_name("db-rs");
        std::string text = cib(epoch++, 0, "8080/tcp", self);
        // The dependent: a lone primitive (its own group), running here or not.
        const std::string primitive = "<primitive id=\"" + dependent +
                                      R"(" class="ocf" provider="vela" type="apache">
  <instance_attributes id="db-ia">
   <nvpair id="d1" name="Port_list" value="9090/tcp"/>
   <nvpair id="d2" name="Bin_dir" value="/srv/apache/bin"/>
   <nvpair id="d3" name="Confdir_list" value="/srv/apache/conf"/>
   <nvpair id="d4" name=")" + c.property +
                                      R"(" value="web-rs"/>
  </instance_attributes>
 </primitive>)";
        text.insert(text.find("</resources>"), primitive);
        if (c.running) {
            text.insert(
                text.find("</lrm_resources>"),
                "<lrm_resource id=\"" + dependent +
                    R"(" class="ocf" provider="vela" type="apache"><lrm_rsc_op id="c" operation="start" call-id="5" rc-code="0" op-status="0"/></lrm_resource>)");
        }
        write(text);
        SteppedClock clock;
        clock.file = file_;
        vela_pcmk::set_wait_clock(&clock);
        // Granted, the move does not come here either: ORVA_ERR_ACCESS at
        // the bound of the wait, with the ban seen meanwhile.
        EXPECT_EQ(orva_control("GIVEOVER", "web-rg", "web-rs"), ORVA_ERR_ACCESS);
        vela_pcmk::set_wait_clock(nullptr);
        EXPECT_EQ(clock.pauses == 0, c.refused);
        EXPECT_EQ(clock.seen.find("vela-giveover-web-rg-on-" + self) != std::string::npos,
                  !c.refused);
        EXPECT_EQ(vela_test::read_file(file_).find("vela-giveover-"), std::string::npos);
        if (c.refused && vela_test::syslog_available()) {
            auto lines = vela_test::syslog_records_containing(dependent + " (" + c.property);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].message.find("Group web-rg cannot be given over"), std::string::npos)
                << lines[0].message;
        }
    }
}

// Removing the expired bans of this back end does not hold up the request
// or status write that found them: it is queued (here held until the test
// lets it go).  It then removes an expired one, but not one renewed
// meanwhile (a give-over writes the same id with a later end), nor a ban
// still in force, nor anybody else's.
TEST_F(FileCib, ExpiredBansOfThisBackEndAreRemovedInTheBackground) {
    const std::string mine_expired = "vela-giveover-web-rg-on-n2";
    const std::string mine_renewed = "vela-giveover-web-rg-on-n4";
    const std::string mine_current = "vela-giveover-web-rg-on-n3";
    const std::string operators = "cli-ban-web-rg-on-n2";
    struct Case {
        const char *call;
        std::function<int()> run;
    };
    const Case cases[] = {
        {"request", [] { return orva_control("CHECK_RESTART", "web-rg", "web-rs"); }},
        // A fault monitor's status write, with the model its handle read.
        {"status write",
         [] {
             orva_resource_t rs = nullptr;
             if (orva_resource_open("web-rs", "web-rg", &rs) != ORVA_OK) return -1;
             orva_resource_close(rs);
             return orva_resource_setstatus("web-rs", "web-rg", ORVA_STATUS_ONLINE, "up");
         }},
    };
    int epoch = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        // (A ban is tried once per process: each case's, in every repeat of
        // the test, has an end of its own.)
        static int ends = 0;
        char expired[32];
        std::snprintf(expired, sizeof expired, "2000-01-01T%02d:%02d:00Z", ends / 60 % 24,
                      ends % 60);
        ++ends;
        const std::string bans = ban(mine_expired, "n2", expired) +
                                 ban(mine_current, "n3", "2100-01-01T00:00:00Z") +
                                 ban(operators, "n2", expired);
        write(cib(epoch, 0, "8080/tcp", "n1", bans + ban(mine_renewed, "n4", expired)));
        vela_pcmk::hold_background(true);
        EXPECT_EQ(c.run(), ORVA_OK);
        EXPECT_NE(vela_test::read_file(file_).find(mine_expired), std::string::npos);
        write(cib(epoch++, 1, "8080/tcp", "n1",
                  bans + ban(mine_renewed, "n4", "2100-01-02T00:00:00Z")));
        vela_pcmk::hold_background(false);
        EXPECT_TRUE(vela_pcmk::flush_node_attributes(10000));
        std::string after = vela_test::read_file(file_);
        EXPECT_EQ(after.find(mine_expired), std::string::npos) << after;
        EXPECT_NE(after.find(mine_renewed), std::string::npos);
        EXPECT_NE(after.find("2100-01-02"), std::string::npos);
        EXPECT_NE(after.find(mine_current), std::string::npos);
        EXPECT_NE(after.find(operators), std::string::npos);
    }
}

// A status write of a resource that the model this process read names in
// that group posts the attribute without asking the CIB (here: while no CIB
// can be read at all); any other resource reads the CIB afresh, so a new
// one is served and an unknown one refused.
TEST_F(FileCib, AStatusWriteOfAResourceTheProcessKnowsDoesNotReadTheCib) {
    write(cib(40, 0, "8080/tcp"));
    orva_resource_t rs = nullptr;
    ASSERT_EQ(orva_resource_open("web-rs", "web-rg", &rs), ORVA_OK);
    orva_resource_close(rs);

    setenv("CIB_file", root_.at("no-such-cib.xml").c_str(), 1);
    vela_pcmk::cib_reconnect();
    EXPECT_EQ(orva_resource_setstatus("web-rs", "web-rg", ORVA_STATUS_FAULTED,
                                      "Service daemon not running."),
              ORVA_OK);
    EXPECT_EQ(orva_resource_setstatus("web-rs", nullptr, ORVA_STATUS_ONLINE, "up"), ORVA_OK);
    EXPECT_EQ(orva_resource_setstatus("web-rs", "other-rg", ORVA_STATUS_ONLINE, "up"),
              ORVA_ERR_RSRC);
    EXPECT_EQ(access(root_.at("var/cluster/rgm/status/web-rs").c_str(), F_OK), -1);

    setenv("CIB_file", file_.c_str(), 1);
    std::string text = cib(41, 0, "8080/tcp");
    text.insert(text.find("</resources>"),
                R"(<primitive id="new-rs" class="ocf" provider="heartbeat" type="IPaddr2">
  <instance_attributes id="new-ia"><nvpair id="n1" name="ip" value="10.77.0.101"/></instance_attributes>
 </primitive>)");
    write(text);
    EXPECT_EQ(orva_resource_setstatus("new-rs", "new-rs-rg", ORVA_STATUS_ONLINE, "up"), ORVA_OK);
    EXPECT_EQ(orva_resource_setstatus("nothing", nullptr, ORVA_STATUS_ONLINE, "up"), ORVA_ERR_RSRC);
    EXPECT_TRUE(vela_pcmk::flush_node_attributes(10000));
}

// With the model held, a status is not sent again while it is the one this
// process sent last, and is sent again once another went out between.
// What went out shows in the log: no attribute manager runs beside a
// file-backed CIB, so every send fails and says so.
TEST_F(FileCib, AHeldModelSendsAStatusAgainOnlyAfterAnother) {
    if (!vela_test::syslog_available()) GTEST_SKIP() << "no system log listener of ours";
    write(cib(50, 0, "8080/tcp"));
    orva_resource_t rs = nullptr;
    ASSERT_EQ(orva_resource_open("web-rs", "web-rg", &rs), ORVA_OK);
    orva_resource_close(rs);
    const std::string up = vela_test::unique_name("up");
    const std::string down = vela_test::unique_name("down");
    for (const std::string &message : {up, up, down, up}) {
        const int status = message == up ? ORVA_STATUS_ONLINE : ORVA_STATUS_FAULTED;
        ASSERT_EQ(orva_resource_setstatus("web-rs", "web-rg", status, message.c_str()), ORVA_OK);
        // Each one alone, not merged with the next in the queue.
        ASSERT_TRUE(vela_pcmk::flush_node_attributes(10000));
    }
    // Lines reach the log in the order logged: once the marker is there,
    // so is every send's.
    const std::string marker = vela_test::unique_name("sends-logged");
    syslog(LOG_INFO, "%s", marker.c_str());
    ASSERT_EQ(vela_test::syslog_records_containing(marker).size(), 1u);
    EXPECT_EQ(vela_test::syslog_records_containing("\"ONLINE: " + up + "\"").size(), 2u);
    EXPECT_EQ(vela_test::syslog_records_containing("\"FAULTED: " + down + "\"").size(), 1u);
}

// Without a cluster the status lives in a file under the platform root; a
// root that is relative or missing fails the call, and nothing is written
// below the working directory or the machine's own /var.
TEST_F(FileCib, ABadPlatformRootFailsWithoutUsingOtherPaths) {
    write(cib(5, 1, "8080/tcp"));
    setenv("CIB_file", root_.at("no-such-cib.xml").c_str(), 1);  // no cluster
    vela_pcmk::cib_reconnect();
    setenv("OCF_RESOURCE_INSTANCE", "pcmk-root-rs", 1);
    setenv("OCF_RESOURCE_TYPE", "apache", 1);
    setenv("OCF_RESKEY_Port_list", "8080/tcp", 1);
    setenv("OCF_RESKEY_Bin_dir", "/srv/apache/bin", 1);
    setenv("OCF_RESKEY_Confdir_list", "/srv/apache/conf", 1);
    ASSERT_EQ(orva_resource_setstatus("pcmk-root-rs", nullptr, ORVA_STATUS_ONLINE, "up"), ORVA_OK);
    EXPECT_EQ(vela_test::read_file(root_.at("var/cluster/rgm/status/pcmk-root-rs")),
              "ONLINE: up\n");
    orva_resource_t rs = nullptr;
    ASSERT_EQ(orva_resource_open("pcmk-root-rs", nullptr, &rs), ORVA_OK);

    for (const std::string &bad : {std::string("relative/root"), root_.at("missing")}) {
        SCOPED_TRACE(bad);
        setenv("VELA_PLATFORM_ROOT", bad.c_str(), 1);
        EXPECT_EQ(orva_resource_setstatus("pcmk-root-rs", nullptr, ORVA_STATUS_FAULTED, "down"),
                  ORVA_ERR_STORE);
        orva_status_value *status = nullptr;
        EXPECT_EQ(orva_resource_get(rs, "Status", &status), ORVA_ERR_STORE);
        orva_resourcetype_t rt = nullptr;
        EXPECT_EQ(orva_resourcetype_open("KOVA.apache", &rt), ORVA_ERR_STORE);
    }
    setenv("VELA_PLATFORM_ROOT", root_.path().c_str(), 1);
    EXPECT_EQ(access("relative/root", F_OK), -1);
    EXPECT_EQ(access("/var/cluster/rgm/status/pcmk-root-rs", F_OK), -1);
    EXPECT_EQ(vela_test::read_file(root_.at("var/cluster/rgm/status/pcmk-root-rs")),
              "ONLINE: up\n");
    orva_resource_close(rs);
    for (const char *name : {"OCF_RESOURCE_INSTANCE", "OCF_RESOURCE_TYPE", "OCF_RESKEY_Port_list",
                             "OCF_RESKEY_Bin_dir", "OCF_RESKEY_Confdir_list"})
        unsetenv(name);
}

}  // namespace
