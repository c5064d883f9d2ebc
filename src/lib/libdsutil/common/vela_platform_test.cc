// The platform root: which values move the fixed paths, and which are
// refused rather than falling back to the machine's own paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_support.h"
#include "vela_platform.h"

namespace {

// Sets the root variable to accepted and refused values and checks that the C++ and C entry points
// agree on the outcome. A case calls set and queries straight away, with no reset in between,
// because the root is read anew on each call. root_ supplies the real directory, and the plain
// file inside it, that the checks on existing paths need.
class PlatformRootValue : public ::testing::Test {
  protected:
    void set(const char *value) {
        if (value == nullptr) {
            unsetenv("VELA_PLATFORM_ROOT");
        } else {
            setenv("VELA_PLATFORM_ROOT", value, 1);
        }
    }
    // Restores the variable when the case ends.
    vela_test::PlatformRoot root_;
};

TEST_F(PlatformRootValue, UnsetOrEmptyMeansTheMachinesOwnPaths) {
    // The cast lets the list deduce one element type, since a bare nullptr has a type of its own.
    // "/" and "//" pass as existing directories and are then trimmed to the empty root.
    for (const char *value : {static_cast<const char *>(nullptr), "", "/", "//"}) {
        set(value);
        EXPECT_EQ(vela::platform_path(VELA_PATH_TENDCTL), "/usr/cluster/bin/tendctl");
        EXPECT_EQ(vela_platform_root_error(), nullptr);
        EXPECT_STREQ(vela_platform_root(), "");
    }
}

TEST_F(PlatformRootValue, AnAbsoluteDirectoryHoldsEveryPath) {
    std::string dir = root_.path();
    for (const std::string &value : {dir, dir + "//"}) {
        set(value.c_str());
        EXPECT_STREQ(vela_platform_root(), dir.c_str());
        EXPECT_EQ(vela_platform_root_error(), nullptr);
        EXPECT_EQ(vela::platform_path(VELA_PATH_TENDCTL), dir + "/usr/cluster/bin/tendctl");
        char buf[1024];
        // 24 is the length of "/usr/cluster/bin/tendctl", which follows the root.
        EXPECT_EQ(vela_platform_path(VELA_PATH_TENDCTL, buf, sizeof buf),
                  static_cast<int>(dir.size() + 24));
        EXPECT_EQ(buf, dir + "/usr/cluster/bin/tendctl");
    }
    // The variable still holds the last loop value, dir with two slashes, so these paths also
    // depend on the trimming.
    EXPECT_EQ(vela::platform_path(VELA_PATH_LIMITEXEC), dir + "/usr/cluster/bin/limitexec");
    EXPECT_EQ(vela::platform_path(VELA_PATH_RT_DIR), dir + "/var/cluster/rgm/rt");
    EXPECT_EQ(vela::platform_path(VELA_PATH_MNTTAB), dir + "/etc/mnttab");
    EXPECT_EQ(vela::platform_path(VELA_PATH_ORVA_DB), dir + "/var/cluster/orva/cluster.db");
    EXPECT_EQ(vela::platform_path(VELA_PATH_TEND_STATE), dir + "/var/cluster/run/tend");
    EXPECT_EQ(vela::platform_path(VELA_PATH_BIN_DIR), dir + "/usr/cluster/bin");
}

TEST_F(PlatformRootValue, ARelativeOrMissingRootFormsNoPath) {
    // An existing file gets past stat, so this value reaches the directory check, which the
    // missing one does not.
    root_.write_file("plain-file", "x");
    struct {
        std::string value;
        const char *reason;
    } cases[] = {{"relative/dir", "must be an absolute path, not \"relative/dir\""},
                 {".", "must be an absolute path"},
                 {root_.at("missing"), "No such file or directory"},
                 {root_.at("plain-file"), "not a directory"}};
    for (const auto &c : cases) {
        set(c.value.c_str());
        // This points into the thread's error buffer, which the next call rewrites, so the text is
        // checked before any path is asked for.
        const char *error = vela_platform_root_error();
        ASSERT_NE(error, nullptr) << c.value;
        EXPECT_NE(std::string(error).find("VELA_PLATFORM_ROOT"), std::string::npos) << error;
        EXPECT_NE(std::string(error).find(c.reason), std::string::npos) << error;
        EXPECT_EQ(vela::platform_path(VELA_PATH_TENDCTL), "") << c.value;
        EXPECT_STREQ(vela_platform_root(), "");
        // The old content shows that a refusal empties the buffer rather than leaving it
        // untouched.
        char buf[256] = "old";
        EXPECT_EQ(vela_platform_path(VELA_PATH_TENDCTL, buf, sizeof buf), -1);
        EXPECT_STREQ(buf, "");
    }
}

TEST_F(PlatformRootValue, APathThatDoesNotFitIsRefusedNotCut) {
    set(nullptr);
    char buf[25];  // "/usr/cluster/bin/tendctl" is 24 characters
    EXPECT_EQ(vela_platform_path(VELA_PATH_TENDCTL, buf, sizeof buf), 24);
    char small[24];
    EXPECT_EQ(vela_platform_path(VELA_PATH_TENDCTL, small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    // The root is unset and buf is large enough for a path, so only the unknown id can cause the
    // -1.
    EXPECT_EQ(vela_platform_path(static_cast<vela_path_id>(99), buf, sizeof buf), -1);
}

}  // namespace
