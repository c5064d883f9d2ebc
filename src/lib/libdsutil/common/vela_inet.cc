// Host names and addresses of both families: a name is read as IPv4 when it
// has an IPv4 address (so that every name that worked before keeps its
// address), otherwise as IPv6 ("::1", "[::1]" or a name with only AAAA
// records).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>

#include <cstring>
#include <string>
#include <vector>

#include "vela_internal.h"

namespace {

// The first address of the family for name, or false (with getaddrinfo's
// code in *code).
bool lookup(const char *name, int family, sockaddr_storage *found, int *code) {
    // Only the family and socket type are narrowed. SOCK_STREAM makes getaddrinfo list each
    // address once rather than once per socket type, and the caller sees just the first one.
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    *code = getaddrinfo(name, nullptr, &hints, &result);
    // Both conditions are needed, since the copy below reads through result. The copy must also
    // come before freeaddrinfo, because ai_addr points into the list being freed.
    bool ok = *code == 0 && result != nullptr;
    if (ok) std::memcpy(found, result->ai_addr, result->ai_addrlen);
    if (result != nullptr) freeaddrinfo(result);
    return ok;
}

// Resolves without logging; false with the IPv4 lookup's code in *v4_code.
bool resolve(const char *name, vela_ip_entry *entry, int *v4_code) {
    in_addr_t dotted = inet_addr(name);
    if (dotted != INADDR_NONE) {
        entry->family = AF_INET;
        entry->addr = dotted;
        return true;
    }
    sockaddr_storage found{};
    if (lookup(name, AF_INET, &found, v4_code)) {
        entry->family = AF_INET;
        entry->addr = reinterpret_cast<const sockaddr_in *>(&found)->sin_addr.s_addr;
        return true;
    }
    // An IPv6 address may be written in brackets, as in URLs.
    std::string bare = name;
    // More than two characters are required so that "[]" is not stripped to an empty name. "[::1]"
    // becomes "::1", while "[::1" lacks its closing bracket and stays as written.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    in6_addr literal{};
    int v6_code = 0;  // not reported: the IPv4 lookup's reason is
    if (inet_pton(AF_INET6, bare.c_str(), &literal) == 1) {
        entry->family = AF_INET6;
        std::memcpy(entry->addr6, &literal, 16);
        return true;
    }
    if (bare.size() == std::strlen(name) && lookup(name, AF_INET6, &found, &v6_code)) {
        entry->family = AF_INET6;
        std::memcpy(entry->addr6, &reinterpret_cast<const sockaddr_in6 *>(&found)->sin6_addr, 16);
        return true;
    }
    return false;
}

// Appends the IPv6 addresses among a network resource's host names.
// Returns -2 when the configuration changed while it was read.
int ip6_of_resource(const char *name, std::vector<vela_ip_entry> *found) {
    orva_resource_t handle = nullptr;
    // Nothing has been opened on this path, so it returns directly. Every later failure is carried
    // in rc down to the single close at the end.
    if (orva_resource_open(name, nullptr, &handle) != ORVA_OK) return -1;
    vela_net_resource_type type = VELA_NET_UNCLASSIFIED;
    // This may give -2 as well, which passes through rc untouched and asks the caller for another
    // try.
    int rc = vela_get_net_resource_type(handle, &type);
    if (rc == 0 && type != VELA_NET_LOGICAL_HOSTNAME && type != VELA_NET_SHARED_ADDRESS) rc = -1;
    orva_extprop_value *value = nullptr;
    if (rc == 0) {
        int got = orva_resource_get(handle, "Extension", "HostnameList", &value);
        // The -2 has to be set before the general check below, which lowers rc to -1 only while it
        // is still 0. Addresses are appended only when rc is 0, so a try that ends in -2 adds
        // nothing and repeating it makes no duplicates.
        if (got == ORVA_ERR_SEQID) rc = -2;
        if (got != ORVA_OK || value == nullptr || value->ext_type != ORVA_PROP_STRINGARRAY) {
            if (rc == 0) rc = -1;
        }
    }
    if (rc == 0 && value->val.val_strarray != nullptr) {
        const orva_str_array *names = value->val.val_strarray;
        for (unsigned i = 0; i < names->array_cnt; ++i) {
            vela_ip_entry entry{};
            int code = 0;
            const char *host = names->str_array[i];
            if (host == nullptr || !resolve(host, &entry, &code)) continue;
            if (entry.family != AF_INET6) continue;
            // The host text is written from the binary address, so a name given as "[::2]" is
            // recorded as "::2".
            vela_ip_entry_text(&entry, entry.host, sizeof entry.host);
            found->push_back(entry);
        }
    }
    orva_resource_close(handle);
    return rc;
}

}  // namespace

// Returns 0 with family and address filled in, or -1 with one error logged. The host field is not
// touched, so a caller that wants text there must write it.
extern "C" int vela_host_to_ip_entry(const char *name, vela_ip_entry *entry) {
    if (name == nullptr || entry == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Conversion of host names failed;NULL value passed for hostname or IP address");
        return -1;
    }
    int v4_code = 0;
    if (resolve(name, entry, &v4_code)) return 0;
    vela_syslog(LOG_ERR, "Failed to retrieve the host information for %s: %s.", name,
                v4_code != 0 ? gai_strerror(v4_code) : "no IPv4 address");
    return -1;
}

// Any family other than AF_INET6 is read as IPv4, including the 0 that vela_get_all_ip_for_r
// leaves in its IPv4 records. A buffer too small for the text gives -1 and an empty string.
extern "C" int vela_ip_entry_text(const vela_ip_entry *entry, char *text, int size) {
    if (entry == nullptr || text == nullptr || size <= 0) return -1;
    const void *bytes = entry->family == AF_INET6 ? static_cast<const void *>(entry->addr6)
                                                  : static_cast<const void *>(&entry->addr);
    int family = entry->family == AF_INET6 ? AF_INET6 : AF_INET;
    if (inet_ntop(family, bytes, text, static_cast<socklen_t>(size)) == nullptr) {
        text[0] = '\0';
        return -1;
    }
    return 0;
}

// Compares family and address only, so entries made from "::1" and "[::1]" are equal whatever
// their host text. Both pointers must be non-null.
extern "C" int vela_ip_entry_equal(const vela_ip_entry *a, const vela_ip_entry *b) {
    bool six_a = a->family == AF_INET6;
    bool six_b = b->family == AF_INET6;
    if (six_a != six_b) return 0;
    return six_a ? std::memcmp(a->addr6, b->addr6, 16) == 0 : a->addr == b->addr;
}

// Returns 0 with a null array and a count of 0 when there is no IPv6 address. Otherwise the caller
// owns one block and releases it with free.
extern "C" int vela_get_ip6addrs_to_use(const vela_ptable *table, vela_ip_entry **entries,
                                        uint32_t *count) {
    if (entries == nullptr || count == nullptr) return -1;
    *entries = nullptr;
    *count = 0;
    if (table == nullptr || table->r_props == nullptr || table->r_props->sysdef == nullptr) {
        return -1;
    }
    // The same resources as vela_get_ipaddrs_to_use reads; what cannot be
    // read there has been reported there.
    const vela_r_sysdef_props *sysdef = table->r_props->sysdef;
    const orva_str_array *names = nullptr;
    if (sysdef->Network_resources_used != nullptr &&
        sysdef->Network_resources_used->array_cnt > 0) {
        names = sysdef->Network_resources_used;
    } else if (sysdef->Scalable != 1 && table->rg_props != nullptr) {
        names = table->rg_props->Resource_list;
    }
    std::vector<vela_ip_entry> found;
    for (unsigned i = 0; names != nullptr && i < names->array_cnt; ++i) {
        if (names->str_array[i] == nullptr) continue;
        // Only -2 is worth another try. Success and plain failure both leave the loop, and the
        // bound of ten keeps a configuration that goes on changing from holding the caller here.
        for (int tries = 0; tries < 10; ++tries) {
            if (ip6_of_resource(names->str_array[i], &found) != -2) break;
        }
    }
    if (found.empty()) return 0;
    auto *records = static_cast<vela_ip_entry *>(
        vela::env()->alloc_zeroed(found.size(), sizeof(vela_ip_entry)));
    if (records == nullptr) {
        vela_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    // The records are copied as raw bytes into a C allocation, since the vector's own storage ends
    // with this call.
    std::memcpy(records, found.data(), found.size() * sizeof(vela_ip_entry));
    *entries = records;
    *count = static_cast<uint32_t>(found.size());
    return 0;
}
