// The admin command "orva" as a function, so that tests and tools can run
// it in-process as well as through the program.
#ifndef ORVA_ADMIN_H
#define ORVA_ADMIN_H

#include <string>
#include <vector>

namespace orva {

// Exit codes of the admin command.
enum {
    kExitOk = 0,      // done
    kExitUsage = 1,   // the command line is wrong
    kExitInput = 2,   // bad input, unknown or duplicate object: nothing changed
    kExitSystem = 3,  // the store cannot be opened or written
};

extern const char kAdminUsage[];

// Runs one admin command (args without the program name): what it prints
// goes to out, its messages to err; returns the exit code.
int admin(const std::vector<std::string> &args, std::string &out, std::string &err);

}  // namespace orva

#endif  // ORVA_ADMIN_H
