// The frame shared by the web server agent's method programs and its fault
// monitor: each program's main names its method here and hands over its
// command line.
//
//   apache_svc_start     -R RES -T TYPE -G GROUP   start the server, wait until it answers
//   apache_svc_stop      -R RES -T TYPE -G GROUP   stop the server
//   apache_validate      [-c|-u] -R RES -T TYPE -G GROUP [-r P=V...] [-x P=V...] [-g P=V...]
//   apache_update        -R RES -T TYPE -G GROUP   make changed properties take effect
//   apache_monitor_start -R RES -T TYPE -G GROUP   start the fault monitor
//   apache_monitor_stop  -R RES -T TYPE -G GROUP   stop the fault monitor
//   apache_probe         -R RES -T TYPE -G GROUP   the fault monitor itself (runs until SIGTERM)
//
// Every program also takes -v (what it logs is printed on standard error
// too), --help and --version.  A failure prints one line on standard error:
// the program's name and the first error it logged.
#ifndef APACHE_PROGRAMS_H
#define APACHE_PROGRAMS_H

namespace apache {

enum class Program { SvcStart, SvcStop, Validate, Update, MonitorStart, MonitorStop, Probe };

// The exit codes every program documents in its usage text.
enum ExitCode {
    kExitOk = 0,
    kExitFailed = 1,      // the method failed
    kExitUsage = 2,       // wrong command line
    kExitNoResource = 3,  // the resource's configuration could not be read
};

// Runs one program: reads its command line, builds the property table,
// runs the method and answers the exit code.
int run_program(Program program, int argc, char *argv[]);

}  // namespace apache

#endif  // APACHE_PROGRAMS_H
