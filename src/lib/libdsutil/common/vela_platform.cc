// Forms the platform's fixed paths under the optional platform root.
#include "vela_platform.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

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
    return nullptr;
}

thread_local std::string root_buffer;

}  // namespace

extern "C" const char *vela_platform_root(void) {
    const char *value = std::getenv("VELA_PLATFORM_ROOT");
    root_buffer.clear();
    if (value != nullptr && value[0] == '/') {
        root_buffer = value;
        while (!root_buffer.empty() && root_buffer.back() == '/') root_buffer.pop_back();
    }
    return root_buffer.c_str();
}

std::string vela::platform_path(vela_path_id id) {
    const char *fixed = fixed_path(id);
    if (fixed == nullptr) return std::string();
    return std::string(vela_platform_root()) + fixed;
}

extern "C" int vela_platform_path(vela_path_id id, char *buf, size_t size) {
    if (buf == nullptr || size == 0) return -1;
    buf[0] = '\0';
    if (fixed_path(id) == nullptr) return -1;
    std::string path = vela::platform_path(id);
    if (path.size() >= size) return -1;
    std::memcpy(buf, path.c_str(), path.size() + 1);
    return static_cast<int>(path.size());
}
