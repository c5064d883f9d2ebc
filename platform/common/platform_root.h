// The platform root of the stand-ins (the store, the process monitor).
//
// Every fixed path of the platform lies under $VELA_PLATFORM_ROOT.  Unset or
// empty, the root is the machine's own "/".  Any other value must be an
// absolute path naming an existing directory: a relative or missing root is
// an error, never a silent fall-back to the machine's real paths.  The
// variable is read on every call, so a test can give each case its own root.
#ifndef PLATFORM_ROOT_H
#define PLATFORM_ROOT_H

#include <string>

namespace platform {

// The fixed paths the stand-ins place under the root.
inline constexpr const char kStorePath[] = "/var/cluster/orva/cluster.db";
inline constexpr const char kTendStateDir[] = "/var/cluster/run/tend";
inline constexpr const char kTendctlPath[] = "/usr/cluster/bin/tendctl";

// The root in force, without trailing slashes ("" for the machine's own
// root).  false, with a message naming the variable and its value, when the
// root is unusable.
bool root(std::string &out, std::string &error);

// ROOT + fixed.  false, with the message, when the root is unusable.
bool path(const char *fixed, std::string &out, std::string &error);

}  // namespace platform

#endif  // PLATFORM_ROOT_H
