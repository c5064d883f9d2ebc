// The frame shared by the web server agent's method programs and fault
// monitor: each program's main names its method here and hands it its
// command line.
//
//   apache_svc_start     -R RES -T TYPE -G GROUP   start the server, wait until it answers
//   apache_svc_stop      -R RES -T TYPE -G GROUP   stop the server
//   apache_validate      [-c|-u] -R RES -T TYPE -G GROUP [-r P=V...] [-x P=V...] [-g P=V...]
//   apache_monitor_start -R RES -T TYPE -G GROUP   start the fault monitor
//   apache_monitor_stop  -R RES -T TYPE -G GROUP   stop the fault monitor
//   apache_probe         -R RES -T TYPE -G GROUP   the fault monitor itself (runs until SIGTERM)
//
// Exit codes: 0 success, 1 the method failed (the system log says why).
#ifndef APACHE_PROGRAMS_H
#define APACHE_PROGRAMS_H

namespace apache {

enum class Program { SvcStart, SvcStop, Validate, MonitorStart, MonitorStop, Probe };

// Reads the method's command line into the property table, runs the
// program's method and answers its exit code.
int run_program(Program program, int argc, char *argv[]);

}  // namespace apache

#endif  // APACHE_PROGRAMS_H
