// The process monitor's tag as the action program receives it on its
// command line: "GROUP,RESOURCE,INSTANCE.SUFFIX".  A parse either fails or
// gives two non-empty names free of commas, in the tag in that order, and
// the names of an earlier parse stay valid after later ones.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "vela.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vela_fuzz::quiet_log();
    return 0;
}

namespace {

void check_names(const char *tag, const char *group, const char *resource) {
    VELA_FUZZ_CHECK(group != nullptr && resource != nullptr);
    VELA_FUZZ_CHECK(*group != '\0' && *resource != '\0');
    VELA_FUZZ_CHECK(std::strchr(group, ',') == nullptr && std::strchr(resource, ',') == nullptr);
    const char *g = std::strstr(tag, group);
    VELA_FUZZ_CHECK(g != nullptr);
    VELA_FUZZ_CHECK(std::strstr(g + std::strlen(group), resource) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The input holds two tags, split at its first NUL byte.
    std::string input(reinterpret_cast<const char *>(data), size);
    std::string first = input.substr(0, input.find('\0'));
    std::string second =
        input.find('\0') == std::string::npos ? first : input.substr(input.find('\0') + 1);

    char *group = nullptr, *resource = nullptr;
    if (vela_pmf_parse_tag(first.c_str(), &group, &resource) != 0) return 0;
    check_names(first.c_str(), group, resource);
    std::string kept_group = group, kept_resource = resource;

    char *group2 = nullptr, *resource2 = nullptr;
    if (vela_pmf_parse_tag(second.c_str(), &group2, &resource2) == 0) {
        check_names(second.c_str(), group2, resource2);
    }
    // The first parse's names still read as they did.
    VELA_FUZZ_CHECK(kept_group == group && kept_resource == resource);
    return 0;
}
