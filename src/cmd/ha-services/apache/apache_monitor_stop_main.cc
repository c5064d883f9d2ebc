// apache_monitor_stop - stop the resource's fault monitor.
#include "apache_programs.h"

int main(int argc, char *argv[]) {
    return apache::run_program(apache::Program::MonitorStop, argc, argv);
}
