// The admin command "orva" as a function, so that tests and tools can run
// it in-process as well as through the program.
#ifndef ORVA_ADMIN_H
#define ORVA_ADMIN_H

#include <ostream>
#include <string>
#include <vector>

namespace orva {

// Exit codes of the admin command.
enum {
    kExitOk = 0,         // done
    kExitUsage = 1,      // the command line is wrong
    kExitInput = 2,      // bad input, unknown or duplicate object: nothing changed
    kExitSystem = 3,     // the store cannot be opened or written
    kExitFailed = 4,     // the manager could not do it: a method failed, or the state forbids it
    kExitNoManager = 5,  // no resource group manager runs for the node
};

extern const char kAdminUsage[];

// Runs one admin command (args without the program name): what it prints
// goes to out, its messages to err; returns the exit code.
int admin(const std::vector<std::string> &args, std::string &out, std::string &err);
// The same, with what it prints written to out as it goes (the commands
// that wait for the manager print a line per method run).
int admin(const std::vector<std::string> &args, std::ostream &out, std::string &err);

}  // namespace orva

#endif  // ORVA_ADMIN_H
