// The stand-ins' platform root: the values that place the paths, and those
// refused instead of falling back to the machine's own paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform_root.h"
#include "test_support.h"

namespace {

TEST(StandinPlatformRoot, UsableAndUnusableValues) {
    vela_test::PlatformRoot root;  // restores the variable at the end
    root.write_file("plain-file", "x");
    const std::string dir = root.path();
    struct {
        std::optional<std::string> value;  // nullopt: unset
        std::string store;                 // "": refused
        std::string reason;
    } cases[] = {
        {std::nullopt, "/var/cluster/orva/cluster.db", ""},
        {"", "/var/cluster/orva/cluster.db", ""},
        {"/", "/var/cluster/orva/cluster.db", ""},
        {dir, dir + "/var/cluster/orva/cluster.db", ""},
        {dir + "//", dir + "/var/cluster/orva/cluster.db", ""},
        {"relative/dir", "", "VELA_PLATFORM_ROOT must be an absolute path, not \"relative/dir\""},
        {dir + "/missing", "", "VELA_PLATFORM_ROOT " + dir + "/missing: No such file or directory"},
        {dir + "/plain-file", "", "VELA_PLATFORM_ROOT " + dir + "/plain-file: not a directory"},
    };
    for (const auto &c : cases) {
        if (c.value) {
            setenv("VELA_PLATFORM_ROOT", c.value->c_str(), 1);
        } else {
            unsetenv("VELA_PLATFORM_ROOT");
        }
        std::string path = "old", error;
        bool ok = platform::path(platform::kStorePath, path, error);
        const std::string shown = c.value.value_or("(unset)");
        EXPECT_EQ(ok, !c.store.empty()) << shown;
        EXPECT_EQ(path, c.store) << shown;
        EXPECT_EQ(error, c.reason) << shown;
    }
}

}  // namespace
