// The storage dependency check: mount points against a mount table fixture
// (and the real one), and the outcomes of DiskWarden dependencies whose
// groups and per-node states are set in the store.
#include <sys/stat.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
