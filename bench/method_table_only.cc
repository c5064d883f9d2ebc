// method_table_only - what every method program does before its method:
// reads the method command line and builds the resource's property table
// from the store, then frees it and exits.  restart_floor_bench times it as
// the least a method program can cost.
//
//   method_table_only -R RESOURCE -T TYPE -G GROUP
#include <cstdio>

#include "vela.h"

int main(int argc, char *argv[]) {
    vela_ptable *table = nullptr;
    int rc = vela_initialize(argc, argv, &table);
    vela_cleanup(table);
    if (rc != 0) {
        std::fprintf(stderr, "method_table_only: the property table could not be built\n");
        return 3;
    }
    return 0;
}
