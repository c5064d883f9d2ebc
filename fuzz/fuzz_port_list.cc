// Port_list elements "[host/]port/protocol" as an administrator gives them.
// A parse that succeeds fills every entry with a port in range, a known
// protocol and at most one address; one that fails says which part was
// wrong.  Host names are looked up inside a private network namespace.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vela.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vela_fuzz::quiet_log();
    vela_fuzz::private_network();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    int scalable = data[0] & 1;
    // The rest is the property's value, its elements split at commas as the
    // store gives them; a NUL byte ends an element as it would in C.
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::vector<std::string> pieces = vela_fuzz::split(text, ',');
    if (text.empty()) pieces.clear();
    std::vector<char *> items;
    for (std::string &p : pieces) items.push_back(p.data());
    orva_str_array list{static_cast<unsigned>(items.size()), 0, items.data()};

    vela_port_list *entries = nullptr;
    int rc = vela_process_r_sys_prop_port_list(&list, text.c_str(), scalable, &entries);
    VELA_FUZZ_CHECK(rc == 0 || rc == 1);
    VELA_FUZZ_CHECK(entries != nullptr);
    if (rc == 0) {
        VELA_FUZZ_CHECK(!items.empty() || !scalable);
        for (unsigned i = 0; i < list.array_cnt; ++i) {
            const vela_port_entry &e = entries[i];
            VELA_FUZZ_CHECK(e.port >= 1 && e.port <= INT_MAX);
            VELA_FUZZ_CHECK(e.protocol == 6 || e.protocol == 17);
            VELA_FUZZ_CHECK(e.ip_count <= 1);
            VELA_FUZZ_CHECK((e.ip_count == 1) == (e.ips != nullptr));
            if (e.ips != nullptr) {
                VELA_FUZZ_CHECK(std::strlen(e.ips[0].host) < sizeof e.ips[0].host);
                VELA_FUZZ_CHECK(std::strchr(e.ips[0].host, '/') == nullptr);
            }
        }
    }
    // A failed parse keeps the entries it filled; the caller releases them.
    for (unsigned i = 0; i < list.array_cnt; ++i) std::free(entries[i].ips);
    std::free(entries);

    // The parser alone, reporting its error code and the offending part.
    if (!items.empty()) {
        std::vector<vela_port_entry> direct(items.size());
        int code = 0;
        char *part = nullptr;
        int prc = vela_parse_port_list(&list, 1, proto_names, &code, &part, direct.data());
        if (prc == 0) {
            VELA_FUZZ_CHECK(rc == 0);
        } else {
            VELA_FUZZ_CHECK(code >= 1 && code <= 7);
            if (part != nullptr) VELA_FUZZ_CHECK(text.find(part) != std::string::npos);
        }
        std::free(part);
        for (vela_port_entry &e : direct) std::free(e.ips);
    }
    return 0;
}
