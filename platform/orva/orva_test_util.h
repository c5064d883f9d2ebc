// Shared set-up of the cluster store tests: a private platform root with a
// fresh store and the project's resource types.
#ifndef ORVA_TEST_UTIL_H
#define ORVA_TEST_UTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "orva.h"
#include "orva_admin.h"
#include "test_support.h"

namespace orva_test {

inline std::string type_file(const std::string &type) {
    return std::string(VELA_TEST_SOURCE_DIR) + "/platform/orva/types/" + type + ".json";
}

// Runs the admin command in-process; returns its exit code, keeps its
// messages.
struct Admin {
    std::string out, err;
    int operator()(const std::vector<std::string> &args) {
        out.clear();
        err.clear();
        return orva::admin(args, out, err);
    }
};

// Runs the admin command and fails the test when it does not succeed.
inline void must(const std::vector<std::string> &args) {
    Admin admin;
    int rc = admin(args);
    ASSERT_EQ(rc, 0) << "orva " << testing::PrintToString(args) << ": " << admin.err;
}

inline std::string local_node() {
    char name[256] = {0};
    gethostname(name, sizeof name - 1);
    return name;
}

// A store with the four types, a second member node "node2", a third node
// "node3" that is no member, a group "rg" on the local node and node2, and
// an Apache resource "web" in it.
class StoreTest : public testing::Test {
  protected:
    void SetUp() override {
        must({"init"});
        for (const char *type :
             {"KOVA.apache", "KOVA.LogicalHostname", "KOVA.SharedAddress", "KOVA.DiskWarden"}) {
            must({"type", "register", type_file(type)});
        }
        must({"node", "add", "node2"});
        must({"node", "add", "node3", "--member", "no"});
        must({"group", "create", "rg", "-p", "Nodelist=" + local_node() + ",node2"});
        must({"resource", "create", "web", "-t", "KOVA.apache", "-g", "rg", "-p",
              "Port_list=localhost/8080/tcp,127.0.0.1/8081/tcp", "-p", "Bin_dir=/srv/www/bin", "-p",
              "Confdir_list=/srv/www/conf"});
    }

    vela_test::PlatformRoot root_;
};

}  // namespace orva_test

#endif  // ORVA_TEST_UTIL_H
