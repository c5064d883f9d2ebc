// orva: the cluster store's admin command.  See orva_admin.cc.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "orva_admin.h"

int main(int argc, char *argv[]) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string err;
    int rc = orva::admin(args, std::cout, err);
    // Flushed before the test below, so a failed write of buffered output shows in the stream; an
    // error code from admin is kept.
    std::cout.flush();
    std::fputs(err.c_str(), stderr);
    if (!std::cout && rc == orva::kExitOk) rc = orva::kExitSystem;
    return rc;
}
