// apache_probe - the resource's fault monitor (runs until SIGTERM).
#include "apache_programs.h"

int main(int argc, char *argv[]) {
    return apache::run_program(apache::Program::Probe, argc, argv);
}
