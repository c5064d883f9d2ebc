// Reads and checks the platform root for the stand-ins.
#include "platform_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

// Turns the environment variable into a path prefix: root() checks it and strips trailing slashes,
// and path() puts the result before a fixed path. On failure both leave out empty and put the
// reason in error; on success error stays untouched.
bool root(std::string &out, std::string &error) {
    out.clear();
    const char *value = std::getenv("VELA_PLATFORM_ROOT");
    if (value == nullptr || value[0] == '\0') return true;
    std::string given(value);
    if (given[0] != '/') {
        error = "VELA_PLATFORM_ROOT must be an absolute path, not \"" + given + "\"";
        return false;
    }
    struct stat st;
    if (stat(value, &st) != 0) {
        error = "VELA_PLATFORM_ROOT " + given + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "VELA_PLATFORM_ROOT " + given + ": not a directory";
        return false;
    }
    while (!given.empty() && given.back() == '/') given.pop_back();
    out = std::move(given);
    return true;
}

bool path(const char *fixed, std::string &out, std::string &error) {
    std::string base;
    if (!root(base, error)) {
        out.clear();
        return false;
    }
    // base never ends in a slash, so fixed must start with one: "/srv/" gives "/srv" + "/var/x".
    out = base + fixed;
    return true;
}

}  // namespace platform
