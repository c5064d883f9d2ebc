// apache_validate - validate a new or changed resource.
#include "apache_programs.h"

int main(int argc, char *argv[]) {
    return apache::run_program(apache::Program::Validate, argc, argv);
}
