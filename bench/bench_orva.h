// The store's admin command run inside a benchmark's own process (header
// only: for the benchmarks that link the admin library).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "orva_admin.h"

namespace bench {

// Runs `orva ARGS...` in this process: true when it succeeded, otherwise
// false with its error output on standard error.
inline bool admin(const std::vector<std::string> &args) {
    std::string out, err;
    if (orva::admin(args, out, err) == 0) return true;
    std::fprintf(stderr, "orva %s: %s", args.empty() ? "" : args[0].c_str(), err.c_str());
    return false;
}

// The same for a setup that cannot go on without it: a failure ends the
// benchmark.
inline void admin_or_abort(const std::vector<std::string> &args) {
    if (!admin(args)) std::abort();
}

}  // namespace bench
