// The storage dependency check: mount points against a mount table fixture
// (and the real one), and the outcomes of DiskWarden dependencies whose
// groups and per-node states are set in the store.
#include <sys/stat.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "apache_fixture.h"
#include "test_support.h"
#include "vela.h"

namespace {

using apache_test::StrArray;
using vela_test::LogCapture;
using vela_test::PlatformRoot;

// Replaces the root's link to the live mount table with a fixture file.
void write_mount_table(const PlatformRoot &root, const std::string &content) {
    std::filesystem::remove(root.at("etc/mnttab"));
    root.write_file("etc/mnttab", content);
}

const char kMounts[] =
    "/dev/sda1 / ext4 rw,relatime 0 0\n"
    "proc /proc proc rw,nosuid 0 0\n"
    "/dev/sdb1 /global/web ext4 rw 0 0\n"
    "/dev/sdb2 /global/web\\040logs xfs rw 0 0\n"
    "tmpfs /srv/data tmpfs rw 0 0\n";

TEST(AreAllFsMounted, MatchesMountPointsOnly) {
    PlatformRoot root;
    write_mount_table(root, kMounts);
    struct Case {
        std::vector<std::string> paths;
        int result;
        std::vector<std::string> debug;  // the LOG_DEBUG lines
    } cases[] = {
        {{}, 0, {}},
        {{"/global/web"}, 0, {}},
        {{"/global/web", "/srv/data", "/"}, 0, {}},
        // Escaped blanks in the table are read as blanks.
        {{"/global/web logs"}, 0, {}},
        // A device or a prefix of a mount point is not a mount point.
        {{"/dev/sdb1"}, -1, {"No filesystem mounted on /dev/sdb1."}},
        {{"/global"}, -1, {"No filesystem mounted on /global."}},
        // The first unmounted path ends the test; later ones are not logged.
        {{"/srv/data", "/global/other", "/missing/too"},
         -1,
         {"No filesystem mounted on /global/other."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.paths.empty() ? "none" : c.paths.back());
        StrArray paths(c.paths);
        LogCapture capture;
        EXPECT_EQ(are_all_fs_mounted(paths.get()), c.result);
        EXPECT_EQ(capture.messages_at(LOG_DEBUG), c.debug);
        EXPECT_TRUE(capture.messages_at(LOG_ERR).empty());
    }
}

TEST(AreAllFsMounted, ReadsTheLiveTableThroughTheRoot) {
    PlatformRoot root;  // etc/mnttab links to /proc/self/mounts
    StrArray mounted({"/", "/proc"});
    EXPECT_EQ(are_all_fs_mounted(mounted.get()), 0);
    StrArray absent({"/", root.path()});
    EXPECT_EQ(are_all_fs_mounted(absent.get()), -1);
}

TEST(AreAllFsMounted, ATableThatCannotBeOpenedOrReadIsAFailure) {
    PlatformRoot root;
    StrArray paths({"/"});
    std::filesystem::remove(root.at("etc/mnttab"));
    {
        LogCapture capture;
        EXPECT_EQ(are_all_fs_mounted(paths.get()), 1);
        EXPECT_EQ(capture.messages_at(LOG_ERR),
                  std::vector<std::string>{"INTERNAL ERROR: fopen : No such file or directory."});
    }
    // A directory opens for reading but every read fails.
    std::filesystem::create_directory(root.at("etc/mnttab"));
    {
        LogCapture capture;
        EXPECT_EQ(are_all_fs_mounted(paths.get()), EISDIR);
        EXPECT_EQ(capture.messages_at(LOG_ERR),
                  std::vector<std::string>{"INTERNAL ERROR: getmntany : Is a directory."});
    }
}

// ---------------------------------------------------------------------------
// vela_warden_check against the store.

class WardenCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        write_mount_table(root_, kMounts);
        apache_test::make_store();
        node_ = apache_test::local_node();
        must({"group", "create", "rg", "-p", "Nodelist=" + node_ + ",node2"});
        must({"group", "create", "other", "-p", "Nodelist=" + node_ + ",node2"});
        t_.r_name = "web";
        t_.rg_name = "rg";
        t_.sync();
        t_.nodelist.set({node_, "node2"});
        t_.rg_props.Nodelist = t_.nodelist.get();
        t_.sysdef.Resource_dependencies = t_.dependencies.get();
        t_.sysdef.Resource_dependencies_weak = t_.weak_dependencies.get();
    }
    static void must(const std::vector<std::string> &args) { apache_test::orva_must(args); }
    // A storage resource with the given mount points (comma list).
    static void disk(const std::string &name, const std::string &mounts,
                     const std::string &group = "rg") {
        must({"resource", "create", name, "-t", "KOVA.DiskWarden", "-g", group, "-p",
              "FilesystemMountPoints=" + mounts});
    }
    static void online(const std::string &name, const std::string &node) {
        must({"state", "resource", name, node, "online"});
    }
    // Runs the check; returns its result and stores the outcome.
    int check(int *outcome) {
        *outcome = -1;
        return vela_warden_check(&t_.table, outcome);
    }

    PlatformRoot root_;
    apache_test::Table t_;
    std::string node_;
};

TEST_F(WardenCheck, Outcomes) {
    // Mounted here: /global/web, /srv/data.  Not mounted: /global/gone.
    disk("mounted", "/global/web,/srv/data");
    disk("empty", "");
    disk("here", "/global/gone");
    online("here", node_);
    disk("there", "/global/gone");
    online("there", "node2");
    disk("nowhere", "/global/gone");
    disk("foreign", "/global/web", "other");
    must({"resource", "create", "addr", "-t", "KOVA.LogicalHostname", "-g", "rg", "-p",
          "HostnameList=127.0.0.1"});
    struct Case {
        std::vector<std::string> strong, weak;
        int outcome;
        std::vector<std::string> messages;  // LOG_ERR and LOG_INFO lines
    } cases[] = {
        {{}, {}, VELA_WARDEN_NO_DEPENDENCY, {}},
        {{"addr"}, {}, VELA_WARDEN_NO_DEPENDENCY, {}},
        // Storage without mount points counts for nothing.
        {{"empty", "addr"}, {}, VELA_WARDEN_NO_DEPENDENCY, {}},
        {{"mounted"}, {}, VELA_WARDEN_LOCAL, {}},
        {{"empty", "mounted"}, {}, VELA_WARDEN_LOCAL, {}},
        // Not mounted, but online on this node: available here.
        {{"here"}, {}, VELA_WARDEN_LOCAL, {}},
        {{"mounted", "there"}, {}, VELA_WARDEN_ONLINE_ELSEWHERE, {}},
        // A weak dependency counts like a strong one.
        {{}, {"there"}, VELA_WARDEN_ONLINE_ELSEWHERE, {}},
        {{"mounted"}, {"there"}, VELA_WARDEN_ONLINE_ELSEWHERE, {}},
        {{"nowhere"}, {}, VELA_WARDEN_NOT_ONLINE, {"Resource nowhere is not online anywhere."}},
        // Online elsewhere, then a later one online nowhere: the latter wins.
        {{"there"},
         {"nowhere"},
         VELA_WARDEN_NOT_ONLINE,
         {"Resource nowhere is not online anywhere."}},
        // The group is tested before the mount table: mounted here or not.
        {{"foreign"},
         {},
         VELA_WARDEN_OTHER_GROUP,
         {"Resource <foreign> must be in the same resource group as <web>."}},
        // The first decisive outcome ends the check.
        {{"foreign", "nowhere"},
         {},
         VELA_WARDEN_OTHER_GROUP,
         {"Resource <foreign> must be in the same resource group as <web>."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.strong) + " " + testing::PrintToString(c.weak));
        t_.dependencies.set(c.strong);
        t_.weak_dependencies.set(c.weak);
        LogCapture capture;
        int outcome;
        EXPECT_EQ(check(&outcome), 0);
        EXPECT_EQ(outcome, c.outcome);
        std::vector<std::string> logged = capture.messages_at(LOG_ERR);
        for (const auto &m : capture.messages_at(LOG_INFO)) logged.push_back(m);
        EXPECT_EQ(logged, c.messages);
    }
}

TEST_F(WardenCheck, StateIsReadOnlyWhenTheFileSystemsAreNotMountedHere) {
    disk("mounted", "/global/web");
    disk("there", "/global/gone");
    online("there", "node2");
    // A read of either state would now fail the check.
    must({"fault", "set", "mounted", "Resource_state", "10", "forever"});
    must({"fault", "set", "mounted", "Resource_state_Node/node2", "10", "forever"});
    t_.dependencies.set({"mounted"});
    int outcome;
    EXPECT_EQ(check(&outcome), 0);
    EXPECT_EQ(outcome, VELA_WARDEN_LOCAL);
    // Online here: the other nodes are not asked.
    must({"fault", "set", "there", "Resource_state_Node/node2", "10", "forever"});
    online("there", node_);
    t_.dependencies.set({"there"});
    EXPECT_EQ(check(&outcome), 0);
    EXPECT_EQ(outcome, VELA_WARDEN_LOCAL);
}

TEST_F(WardenCheck, AGroupOfTheLocalNodeOnlyIsOnlineNowhere) {
    disk("gone", "/global/gone");
    online("gone", "node2");  // not in this group's node list
    t_.nodelist.set({node_});
    t_.dependencies.set({"gone"});
    int outcome;
    EXPECT_EQ(check(&outcome), 0);
    EXPECT_EQ(outcome, VELA_WARDEN_NOT_ONLINE);
}

TEST(WardenCheckTypes, MountPointsOfAnotherKindAreNoMountPoints) {
    // A storage type registered with FilesystemMountPoints as plain text:
    // its value is no list of mount points and must not be read as one.
    PlatformRoot root;
    write_mount_table(root, kMounts);
    apache_test::orva_must({"init"});
    root.write_file("types/disk.json", R"({
  "name": "KOVA.DiskWarden",
  "RT_version": "1",
  "API_version": 2,
  "RT_basedir": "/opt/KOVAstorage/bin",
  "Installed_nodes": "*",
  "extension_properties": {
    "FilesystemMountPoints": {"type": "string", "default": "/global/gone"}
  }
})");
    apache_test::orva_must({"type", "register", root.at("types/disk.json")});
    apache_test::orva_must({"group", "create", "rg"});
    apache_test::orva_must({"resource", "create", "text", "-t", "KOVA.DiskWarden", "-g", "rg"});
    apache_test::Table t;
    t.r_name = "web";
    t.rg_name = "rg";
    t.sync();
    t.nodelist.set({apache_test::local_node()});
    t.rg_props.Nodelist = t.nodelist.get();
    t.dependencies.set({"text"});
    t.sysdef.Resource_dependencies = t.dependencies.get();
    LogCapture capture;
    int outcome = -1;
    EXPECT_EQ(vela_warden_check(&t.table, &outcome), 0);
    EXPECT_EQ(outcome, VELA_WARDEN_NO_DEPENDENCY);
    EXPECT_TRUE(capture.messages_at(LOG_ERR).empty());
}

TEST_F(WardenCheck, FailuresLeaveTheOutcomeUntouched) {
    disk("gone", "/global/gone");
    const std::string error_text = vela_error_string(10);
    struct Case {
        const char *name;
        std::vector<std::string> fault;  // orva fault set ...
        std::function<void()> change;
        std::string message;
    } cases[] = {
        {"no such dependency",
         {},
         [this] { t_.dependencies.set({"ghost"}); },
         std::string("Failed to retrieve the resource handle: ") +
             vela_error_string(ORVA_ERR_RSRC) + "."},
        {"no node name",
         {"cluster", "getnodename", "10"},
         nullptr,
         "INTERNAL ERROR: " + error_text + "."},
        {"type",
         {"gone", "Type", "10"},
         nullptr,
         "Failed to get the resource type name:  " + error_text + "."},
        {"mount points",
         {"gone", "Extension/FilesystemMountPoints", "10"},
         nullptr,
         "Failed to retrieve the resource property FilesystemMountPoints: " + error_text + "."},
        {"group",
         {"gone", "Group", "10"},
         nullptr,
         "Failed to retrieve the resource property Group: " + error_text + "."},
        {"state",
         {"gone", "Resource_state", "10"},
         nullptr,
         "Failed to retrieve the resource property Resource_state: " + error_text + "."},
        {"state on a node",
         {"gone", "Resource_state_Node/node2", "10"},
         nullptr,
         "Failed to retrieve the resource property Resource_state_Node: " + error_text + "."},
        {"no node list",
         {},
         [this] { t_.rg_props.Nodelist = nullptr; },
         "INTERNAL ERROR: nodelist is null."},
        {"unreadable mount table",
         {},
         [this] { std::filesystem::remove(root_.at("etc/mnttab")); },
         "INTERNAL ERROR: fopen : No such file or directory."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        t_.dependencies.set({"gone"});
        t_.rg_props.Nodelist = t_.nodelist.get();
        write_mount_table(root_, kMounts);
        must({"fault", "clear"});
        if (!c.fault.empty()) {
            std::vector<std::string> args{"fault", "set"};
            args.insert(args.end(), c.fault.begin(), c.fault.end());
            must(args);
        }
        if (c.change) c.change();
        LogCapture capture;
        int outcome = 77;
        EXPECT_EQ(vela_warden_check(&t_.table, &outcome), 18);
        EXPECT_EQ(outcome, 77);
        EXPECT_EQ(capture.messages_at(LOG_ERR), std::vector<std::string>{c.message});
    }
}

TEST_F(WardenCheck, AChangeDuringTheCheckRestartsItAfterOneSecond) {
    disk("mounted", "/global/web");
    disk("moving", "/global/gone");
    online("moving", "node2");
    t_.dependencies.set({"mounted"});
    t_.weak_dependencies.set({"moving"});
    // The first pass sees the change on the last read it makes; during the
    // pause the storage comes online here instead.
    must({"fault", "set", "moving", "Resource_state_Node/node2", "7", "1"});
    apache_test::SteppedClock clock;
    clock.after_sleep = [this] {
        must({"state", "resource", "moving", "node2", "offline"});
        online("moving", node_);
    };
    int outcome;
    EXPECT_EQ(check(&outcome), 0);
    EXPECT_EQ(clock.sleeps, std::vector<unsigned>{1});
    EXPECT_EQ(outcome, VELA_WARDEN_LOCAL);
}

TEST_F(WardenCheck, EveryReadThatSeesAChangeRestarts) {
    disk("gone", "/global/gone");
    online("gone", "node2");
    t_.dependencies.set({"gone"});
    for (const char *tag : {"Type", "Extension/FilesystemMountPoints", "Group", "Resource_state",
                            "Resource_state_Node/node2"}) {
        SCOPED_TRACE(tag);
        must({"fault", "set", "gone", tag, "7", "2"});
        apache_test::SteppedClock clock;
        LogCapture capture;
        int outcome;
        EXPECT_EQ(check(&outcome), 0);
        EXPECT_EQ(outcome, VELA_WARDEN_ONLINE_ELSEWHERE);
        EXPECT_EQ(clock.sleeps, (std::vector<unsigned>{1, 1}));
        EXPECT_TRUE(capture.messages_at(LOG_ERR).empty());
    }
}

}  // namespace
