// The platform root: which values move the fixed paths, and which do not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vela_platform.h"

namespace {

struct RootCase {
    const char *value;  // null: unset
    const char *tendctl;
};

void PrintTo(const RootCase &c, std::ostream *os) {
    *os << (c.value != nullptr ? c.value : "(unset)");
}

class PlatformRootValue : public ::testing::TestWithParam<RootCase> {};

TEST_P(PlatformRootValue, PlacesPathsOnlyUnderAnAbsoluteRoot) {
    if (GetParam().value == nullptr) {
        unsetenv("VELA_PLATFORM_ROOT");
    } else {
        setenv("VELA_PLATFORM_ROOT", GetParam().value, 1);
    }
    EXPECT_EQ(vela::platform_path(VELA_PATH_TENDCTL), GetParam().tendctl);
    char buf[256];
    EXPECT_EQ(vela_platform_path(VELA_PATH_TENDCTL, buf, sizeof buf),
              static_cast<int>(std::string(GetParam().tendctl).size()));
    EXPECT_STREQ(buf, GetParam().tendctl);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PlatformRootValue,
    ::testing::Values(RootCase{nullptr, "/usr/cluster/bin/tendctl"},
                      RootCase{"", "/usr/cluster/bin/tendctl"},
                      RootCase{"relative/dir", "/usr/cluster/bin/tendctl"},
                      RootCase{"/srv/root", "/srv/root/usr/cluster/bin/tendctl"},
                      RootCase{"/srv/root//", "/srv/root/usr/cluster/bin/tendctl"},
                      RootCase{"/", "/usr/cluster/bin/tendctl"}));

TEST(PlatformPaths, EveryFixedPath) {
    setenv("VELA_PLATFORM_ROOT", "/r", 1);
    EXPECT_EQ(vela::platform_path(VELA_PATH_LIMITEXEC), "/r/usr/cluster/bin/limitexec");
    EXPECT_EQ(vela::platform_path(VELA_PATH_RT_DIR), "/r/var/cluster/rgm/rt");
    EXPECT_EQ(vela::platform_path(VELA_PATH_MNTTAB), "/r/etc/mnttab");
    EXPECT_EQ(vela::platform_path(VELA_PATH_ORVA_DB), "/r/var/cluster/orva/cluster.db");
    EXPECT_EQ(vela::platform_path(VELA_PATH_TEND_STATE), "/r/var/cluster/run/tend");
    EXPECT_EQ(vela::platform_path(VELA_PATH_BIN_DIR), "/r/usr/cluster/bin");
}

TEST(PlatformPaths, APathThatDoesNotFitIsRefusedNotCut) {
    setenv("VELA_PLATFORM_ROOT", "/r", 1);
    char buf[27];  // "/r/usr/cluster/bin/tendctl" is 26 characters
    EXPECT_EQ(vela_platform_path(VELA_PATH_TENDCTL, buf, sizeof buf), 26);
    char small[26];
    EXPECT_EQ(vela_platform_path(VELA_PATH_TENDCTL, small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(vela_platform_path(static_cast<vela_path_id>(99), buf, sizeof buf), -1);
}

}  // namespace
