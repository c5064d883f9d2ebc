// apache_svc_start - start the server and wait until it answers on every address.
#include "apache_programs.h"

int main(int argc, char *argv[]) {
    return apache::run_program(apache::Program::SvcStart, argc, argv);
}
