// Shared set-up of the cluster store tests: a private platform root with a
// fresh store and the project's resource types.
#ifndef ORVA_TEST_UTIL_H
#define ORVA_TEST_UTIL_H

#include <gtest/gtest.h>
#include <sqlite3.h>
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

// The rows of the named tables of the store at path (every table when none
// is named), as text: snapshots taken before and after a refused change
// compare equal when nothing changed.
inline std::string dump_store(const std::string &path, std::vector<std::string> tables = {}) {
    sqlite3 *db = nullptr;
    std::string text;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "(cannot open)";
    }
    if (tables.empty()) {
        sqlite3_exec(
            db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
            [](void *list, int, char **values, char **) {
                static_cast<std::vector<std::string> *>(list)->push_back(values[0]);
                return 0;
            },
            &tables, nullptr);
    }
    for (const std::string &table : tables) {
        text += "[" + table + "]\n";
        std::string sql = "SELECT * FROM \"" + table + "\" ORDER BY 1, 2";
        sqlite3_exec(
            db, sql.c_str(),
            [](void *out, int n, char **values, char **) {
                auto *s = static_cast<std::string *>(out);
                for (int i = 0; i < n; ++i) *s += std::string(values[i] ? values[i] : "NULL") + "|";
                *s += "\n";
                return 0;
            },
            &text, nullptr);
    }
    sqlite3_close(db);
    return text;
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
