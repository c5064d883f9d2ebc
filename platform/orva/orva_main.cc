// orva: the cluster store's admin command.  See orva_admin.cc.
#include <cstdio>
#include <string>
#include <vector>

#include "orva_admin.h"

int main(int argc, char *argv[]) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string out, err;
    int rc = orva::admin(args, out, err);
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    if (std::fflush(stdout) != 0 && rc == orva::kExitOk) rc = orva::kExitSystem;
    return rc;
}
