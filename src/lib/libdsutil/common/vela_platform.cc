// Forms the platform's fixed paths under the optional platform root.
#include "vela_platform.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Maps a path id to a literal and puts the root from the environment in front of it. For a known
// id, each call runs read_root again, which leaves the root in one thread-local buffer and the
// reason for a refusal in the other. platform_path joins root and literal, and vela_platform_path
// copies that result out, turning an empty string into -1.
const char *fixed_path(vela_path_id id) {
    switch (id) {
        case VELA_PATH_TENDCTL:
            return "/usr/cluster/bin/tendctl";
        case VELA_PATH_LIMITEXEC:
            return "/usr/cluster/bin/limitexec";
        case VELA_PATH_RT_DIR:
            return "/var/cluster/rgm/rt";
        case VELA_PATH_MNTTAB:
            return "/etc/mnttab";
        case VELA_PATH_ORVA_DB:
            return "/var/cluster/orva/cluster.db";
        case VELA_PATH_TEND_STATE:
            return "/var/cluster/run/tend";
        case VELA_PATH_BIN_DIR:
            return "/usr/cluster/bin";
    }
    // Reached for a value outside the enum, such as 99 cast to vela_path_id.
    return nullptr;
}

thread_local std::string root_buffer;
// Fixed size, so that reporting a bad root never allocates.
thread_local char error_buffer[512];

// Checks the variable: true with the root (maybe "") in root_buffer, or
// false with the reason in error_buffer.
bool read_root() {
    // Clearing both buffers first means a refused value leaves the root empty, so
    // vela_platform_root can ignore the result.
    root_buffer.clear();
    error_buffer[0] = '\0';
    const char *value = std::getenv("VELA_PLATFORM_ROOT");
    if (value == nullptr || value[0] == '\0') return true;
    if (value[0] != '/') {
        std::snprintf(error_buffer, sizeof error_buffer,
                      "VELA_PLATFORM_ROOT must be an absolute path, not \"%s\"", value);
        return false;
    }
    struct stat st;
    if (stat(value, &st) != 0) {
        std::snprintf(error_buffer, sizeof error_buffer, "VELA_PLATFORM_ROOT %s: %s", value,
                      std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        std::snprintf(error_buffer, sizeof error_buffer, "VELA_PLATFORM_ROOT %s: not a directory",
                      value);
        return false;
    }
    // The literals start with a slash, so "/x//" is cut to "/x" and "/" to "".
    root_buffer = value;
    while (!root_buffer.empty() && root_buffer.back() == '/') root_buffer.pop_back();
    return true;
}

}  // namespace

extern "C" const char *vela_platform_root(void) {
    read_root();
    return root_buffer.c_str();
}

extern "C" const char *vela_platform_root_error(void) {
    return read_root() ? nullptr : error_buffer;
}

std::string vela::platform_path(vela_path_id id) {
    const char *fixed = fixed_path(id);
    if (fixed == nullptr || !read_root()) return std::string();
    return root_buffer + fixed;
}

extern "C" int vela_platform_path(vela_path_id id, char *buf, size_t size) {
    if (buf == nullptr || size == 0) return -1;
    buf[0] = '\0';
    std::string path = vela::platform_path(id);
    // size() leaves out the terminator, so a 24-character path needs a size of at least 25.
    if (path.empty() || path.size() >= size) return -1;
    std::memcpy(buf, path.c_str(), path.size() + 1);
    return static_cast<int>(path.size());
}
