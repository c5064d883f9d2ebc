// The store's admin command run inside the test's own process (header only:
// for the tests that link the admin library).
#ifndef VELA_TEST_ORVA_IN_PROCESS_H
#define VELA_TEST_ORVA_IN_PROCESS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orva_admin.h"

namespace vela_test {

// Runs `orva ARGS...` in this process; a command that does not succeed is a
// test failure naming it and its error output.  Returns what it wrote.
inline std::string orva_in_process(const std::vector<std::string> &args) {
    std::string out, err;
    int rc = orva::admin(args, out, err);
    EXPECT_EQ(rc, 0) << "orva " << testing::PrintToString(args) << ": " << err;
    return out;
}

}  // namespace vela_test

#endif  // VELA_TEST_ORVA_IN_PROCESS_H
