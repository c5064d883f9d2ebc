// apache_monitor_start - start the resource's fault monitor.
#include "apache_programs.h"

int main(int argc, char *argv[]) {
    return apache::run_program(apache::Program::MonitorStart, argc, argv);
}
