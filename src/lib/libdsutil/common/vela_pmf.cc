// Process-monitor tags: how a tag names a resource's process tree, and how
// the action program takes the group and resource back out of one.
#include <syslog.h>

#include <cstring>
#include <deque>
#include <string>

#include "vela_internal.h"

extern "C" const char *const vela_pmf_tag_suffix[4] = {".svc", ".mon", "", ".svc"};

namespace {

// The copies that parsed names point into; they live as long as the process.
std::deque<std::string> &tag_copies() {
    static std::deque<std::string> copies;
    return copies;
}

}  // namespace

extern "C" int vela_pmf_parse_tag(const char *tag, char **group, char **resource) {
    if (group != nullptr) *group = nullptr;
    if (resource != nullptr) *resource = nullptr;
    if (tag == nullptr || group == nullptr || resource == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.", "Failed to parse the tag: NULL argument passed");
        return -1;
    }
    std::string &copy = tag_copies().emplace_back(tag);
    char *state = nullptr;
    char *first = strtok_r(copy.data(), ",", &state);
    if (first == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: Invalid tag %s: Resource group name is Null.", tag);
        return -1;
    }
    *group = first;
    char *second = strtok_r(nullptr, ",", &state);
    if (second == nullptr) {
        // The copy now ends after the group name.
        vela_syslog(LOG_ERR, "INTERNAL ERROR: Invalid tag %s: Resource name is Null.",
                    copy.c_str());
        return -1;
    }
    *resource = second;
    return 0;
}
