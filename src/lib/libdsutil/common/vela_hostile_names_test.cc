// Hostile names through every command line and path the toolkit forms from
// a resource's names: the process monitor's lines (start, monitor start,
// query, stop, signal), the timed runner's restart lines, the monitor
// socket path and the debug-level file.  Recording stand-ins take the place
// of the process monitor and the timed runner and write down the words the
// shell gave them: each name must arrive as exactly one word, whole, or be
// refused with its reason before anything runs; no name may run a command.
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "hostile_names.h"
#include "test_support.h"
#include "vela_internal.h"

namespace {

using vela_test::HostileName;
using vela_test::LogCapture;
using vela_test::PlatformRoot;

// Appends its words to calls, each ended by a NUL and the call by "\036\0";
// exits with the first line of exit-q for a query (dropped while more
// follow; 1, "unknown tag", without the file) and 0 otherwise.
// clang-format off
const char kStandin[] = R"SH(#!/bin/sh
dir=$(dirname "$0")
{ for a in "$@"; do printf '%s\0' "$a"; done; printf '\036\0'; } >> "$dir/calls"
[ "$1" = -q ] || exit 0
f="$dir/exit-q"
[ -f "$f" ] || exit 1
code=$(head -n 1 "$f")
if [ "$(wc -l < "$f")" -gt 1 ]; then sed -i 1d "$f"; fi
exit "$code"
)SH";
// clang-format on

using Call = std::vector<std::string>;

// A table of just what the command lines read, owning its text.
struct NamedTable {
    NamedTable(std::string group, std::string resource, std::string type)
        : group(std::move(group)), resource(std::move(resource)), type(std::move(type)) {
        // The service name as the table's construction takes it from the
        // type name: what follows the first dot, or the whole name.
        std::size_t dot = this->type.find('.');
        svc_name = dot == std::string::npos ? this->type : this->type.substr(dot + 1);
        sysdef.START_TIMEOUT = 120;
        sysdef.STOP_TIMEOUT = 100;
        ext.Monitor_retry_count = 4;
        ext.Monitor_retry_interval = 2;
        r.sysdef = &sysdef;
        r.extprops = &ext;
        table.r_props = &r;
        table.rt_props = &rt;
        table.rg_name = this->group.data();
        table.r_name = this->resource.data();
        table.rt_name = this->type.data();
        rt.RT_basedir = basedir.data();
        rt.svc_name = svc_name.data();
        rt.START = start.data();
        rt.STOP = stop.data();
    }
    std::string group, resource, type;
    std::string basedir = "/opt/web/bin", svc_name, start = "start_it", stop = "stop_it";
    vela_r_sysdef_props sysdef{};
    vela_r_ext_props ext{};
    vela_r_props r{};
    vela_rt_props rt{};
    vela_ptable table{};
};

class HostileNames : public ::testing::TestWithParam<HostileName> {
  protected:
    void SetUp() override {
        root_.write_file("usr/cluster/bin/tendctl", kStandin, 0755);
        root_.write_file("usr/cluster/bin/limitexec", kStandin, 0755);
        vela_syslog_debuglevel = 0;
    }

    // The calls the stand-ins recorded since the last look, and forgets them.
    std::vector<Call> take_calls() {
        const std::string path = root_.at("usr/cluster/bin/calls");
        std::string text = vela_test::read_file(path);
        unlink(path.c_str());
        std::vector<Call> calls(1);
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\0', start);
            if (end == std::string::npos) break;
            std::string word = text.substr(start, end - start);
            start = end + 1;
            if (word == "\036") {
                calls.emplace_back();
            } else {
                calls.back().push_back(word);
            }
        }
        calls.pop_back();
        return calls;
    }
    // Answers of the next status queries, in order.
    void queries_answer(const std::string &lines) {
        root_.write_file("usr/cluster/bin/exit-q", lines);
    }

    // Every operation that forms a line from the names, against the
    // stand-ins; checks the words each call received.
    void drive(NamedTable &t) {
        const std::string tag = t.group + "," + t.resource + ",0.svc";
        const std::string mon = t.group + "," + t.resource + ",0.mon";
        // A tag that cannot be formed is refused with its reason; so is a
        // line that would not fit its buffer.
        const bool tag_fits = tag.size() < 1024;
        // Programs are files of RT_basedir: a service name with a slash in
        // it is refused.
        const bool programs = t.svc_name.find('/') == std::string::npos;
        const bool service_fits = tag_fits && programs && t.svc_name.size() < 1900;
        const bool monitor_fits = service_fits && t.type.size() < 1900;
        const bool restart_fits = t.group.size() + t.resource.size() + t.type.size() < 900;
        const char *too_long = "Resource group name or resource name is too long.";
        LogCapture log;

        using Calls = std::vector<Call>;
        const Calls none;

        queries_answer("1\n");
        EXPECT_EQ(vela_pmf_start(VELA_PMF_SERVICE, &t.table, 0, "/srv/apachectl start"),
                  service_fits ? 0 : -1);
        const Calls start = {{"-q", tag},
                             {"-c", tag, "-a", "/opt/web/bin/" + t.svc_name + "_pmf_action",
                              "/srv/apachectl", "start"}};
        const Calls start_query = {{"-q", tag}};
        EXPECT_EQ(take_calls(), service_fits ? start : (tag_fits ? start_query : none));

        queries_answer("1\n");
        EXPECT_EQ(vela_pmf_start(VELA_PMF_MONITOR, &t.table, 0, nullptr), monitor_fits ? 0 : -1);
        const Calls monitor = {
            {"-q", mon},
            {"-c", mon, "-n", "4", "-t", "2", "-C", "0", "/opt/web/bin/" + t.svc_name + "_probe",
             "-R", t.resource, "-T", t.type, "-G", t.group}};
        const Calls query_only = {{"-q", mon}};
        EXPECT_EQ(take_calls(), monitor_fits ? monitor : (tag_fits ? query_only : none));

        // Running, then gone after the first stop step.
        queries_answer("0\n1\n");
        EXPECT_EQ(vela_pmf_stop(VELA_PMF_SERVICE, &t.table, 0, 15, 100), tag_fits ? 0 : -1);
        const Calls stop = {
            {"-q", tag}, {"-k", tag, "18"}, {"-s", tag, "-w", "80", "15"}, {"-q", tag}};
        EXPECT_EQ(take_calls(), tag_fits ? stop : none);

        EXPECT_EQ(vela_pmf_signal(VELA_PMF_SERVICE, &t.table, 0, 1, 3), tag_fits ? 0 : -1);
        const Calls signal = {{"-k", tag, "-w", "3", "1"}};
        EXPECT_EQ(take_calls(), tag_fits ? signal : none);

        EXPECT_EQ(vela_svc_restart(&t.table), restart_fits ? 0 : -1);
        const Calls restart = {
            {"-t", "100", "/opt/web/bin/stop_it", "-R", t.resource, "-T", t.type, "-G", t.group},
            {"-t", "120", "/opt/web/bin/start_it", "-R", t.resource, "-T", t.type, "-G", t.group}};
        EXPECT_EQ(take_calls(), restart_fits ? restart : none);

        if (!programs) {
            EXPECT_EQ(log.count_containing("names no program of RT_basedir."), 2);
        } else if (!tag_fits || !monitor_fits || !restart_fits) {
            EXPECT_GE(log.count_containing(too_long), 1);
        } else {
            EXPECT_TRUE(log.messages_at(LOG_ERR).empty()) << testing::PrintToString(log.messages());
        }
    }

    PlatformRoot root_;
    vela_test::CanaryDir canary_;
};

TEST_P(HostileNames, AsGroupResourceOrTypeReachEveryLineAsOneWord) {
    const std::string &name = GetParam().name;
    {
        SCOPED_TRACE("group");
        NamedTable t(name, "web-rs", "KOVA.web");
        drive(t);
    }
    {
        SCOPED_TRACE("resource");
        NamedTable t("web-rg", name, "KOVA.web");
        drive(t);
    }
    {
        SCOPED_TRACE("type");
        NamedTable t("web-rg", "web-rs", name);
        drive(t);
    }
    EXPECT_FALSE(canary_.tripped());
}

// The monitor socket stays a file directly in /tmp, or is refused.
TEST_P(HostileNames, NeverPlaceTheMonitorSocketOutsideTmp) {
    const std::string &name = GetParam().name;
    for (const auto &[group, resource] :
         std::vector<std::pair<std::string, std::string>>{{name, "web-rs"}, {"web-rg", name}}) {
        LogCapture log;
        const char *path = vela_fm_sockname(group.c_str(), resource.c_str());
        if (path == nullptr) {
            // Refused, with its reason; a name that would climb always is.
            EXPECT_EQ(log.messages_at(LOG_ERR).size(), 1u);
            continue;
        }
        EXPECT_EQ(name.find('/'), std::string::npos);
        const std::string whole = "/tmp/." + group + "_" + resource + ".sock";
        EXPECT_EQ(std::string(path), whole.substr(0, std::string(path).size()));
        EXPECT_EQ(std::string(path).rfind('/'), 4u);
    }
}

// A type name reads only its own folder's debug-level file, whatever it
// holds: files planted where a climbing name would land stay unread.
TEST_P(HostileNames, ReadNoDebugLevelFileOutsideTheTypesFolder) {
    for (const char *planted : {"var/cluster/rgm/rt/loglevel", "var/cluster/rgm/loglevel",
                                "var/cluster/canary/loglevel", "var/cluster/rgm/rt/x/loglevel"}) {
        root_.write_file(planted, "9\n");
    }
    const std::string &name = GetParam().name;
    LogCapture log;
    vela_syslog_init("web-rs", "web-rg", name.c_str(), "m");
    EXPECT_EQ(vela_syslog_debuglevel, 0);
    // A name that is a folder of its own is read there.
    if (name.size() < 200 && name.find('/') == std::string::npos && name != "" && name != "..") {
        root_.set_debug_level(name, "3\n");
        vela_syslog_init("web-rs", "web-rg", name.c_str(), "m");
        EXPECT_EQ(vela_syslog_debuglevel, 3);
    }
    EXPECT_FALSE(canary_.tripped());
}

INSTANTIATE_TEST_SUITE_P(Table, HostileNames, ::testing::ValuesIn(vela_test::hostile_names()),
                         [](const ::testing::TestParamInfo<HostileName> &info) {
                             std::string label;
                             for (const char *p = info.param.label; *p != '\0'; ++p)
                                 label += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return label;
                         });

}  // namespace
