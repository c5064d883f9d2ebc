// apache_svc_stop - stop the server.
#include "apache_programs.h"

int main(int argc, char *argv[]) {
    return apache::run_program(apache::Program::SvcStop, argc, argv);
}
