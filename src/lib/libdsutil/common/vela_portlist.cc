// Port_list: the "host/port/protocol" entries of a resource, parsed into
// the table's port entries, and the name and address conversions they use.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "vela_internal.h"

namespace {

// Turns each "host/port/protocol" string into a port entry, and turns failures into log messages
// and a result code. vela_process_r_sys_prop_port_list allocates the entry array and passes it to
// vela_parse_port_list, which cuts up a copy of each element, checks protocol, host and port in
// that order, and stops at the first bad one. The parser reports a numeric code plus an owned copy
// of the offending text, and the wrapper picks the message from that code. The array reaches the
// caller even when parsing fails, so the caller must release it and its address records either
// way.
const char kOutOfMemory[] = "Out of memory.";
const char kPortList[] = "Port_list";

}  // namespace

// The null name ends the table: string_to_code has no length to go by. The codes are the IP
// protocol numbers for TCP and UDP.
extern "C" const vela_name_code proto_names[] = {{"tcp", 6}, {"udp", 17}, {nullptr, -1}};

// Compares without regard to case and returns the first match. -1 means "not found" as well as
// "null argument", so a table cannot use -1 as a real code.
extern "C" int string_to_code(const char *name, const vela_name_code *table) {
    if (name == nullptr || table == nullptr) return -1;
    for (const vela_name_code *p = table; p->name != nullptr; ++p)
        if (strcasecmp(name, p->name) == 0) return p->code;
    return -1;
}

extern "C" int vela_dotted_decimal_to_hostip(const char *name, uint32_t *addr_out) {
    if (name == nullptr || addr_out == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Conversion of host names failed;NULL value passed for hostname or IP address");
        return -1;
    }
    in_addr_t dotted = inet_addr(name);
    if (dotted != INADDR_NONE) {
        *addr_out = dotted;
        return 0;
    }
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast of ai_addr to sockaddr_in valid. Only
    // the first address returned is used, in network byte order like the inet_addr result.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &result);
    if (rc == 0 && result != nullptr) {
        *addr_out = reinterpret_cast<const sockaddr_in *>(result->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(result);
        return 0;
    }
    if (result != nullptr) freeaddrinfo(result);
    vela_syslog(LOG_ERR, "Failed to retrieve the host information for %s: %s.", name,
                rc != 0 ? gai_strerror(rc) : "no IPv4 address");
    return -1;
}

extern "C" int vela_parse_port_list(const orva_str_array *list, int required,
                                    const vela_name_code *table, int *err_code_out,
                                    char **err_text_out, vela_port_list *entries) {
    unsigned int count = list != nullptr ? list->array_cnt : 0;
    // Passes ownership of text to the caller, or frees it when the caller gave nowhere to put it.
    // Code 1 is out of memory, 2 an empty required list, 3 a null element or array, 4 to 7 a bad
    // part of an element.
    auto fail = [&](int code, char *text) {
        if (err_code_out != nullptr) *err_code_out = code;
        if (err_text_out != nullptr) {
            *err_text_out = text;
        } else {
            std::free(text);
        }
        return -1;
    };
    // Tested before entries, so an empty or null list may come with a null entries pointer.
    if (count == 0) return required == 1 ? fail(2, nullptr) : 0;
    if (entries == nullptr || list->str_array == nullptr) return fail(3, nullptr);

    for (unsigned int i = 0; i < count; ++i) {
        const char *element = list->str_array[i];
        if (element == nullptr) return fail(3, nullptr);
        // The copy is cut into its parts; the offending part is moved to its
        // start and handed to the caller as the error text.
        char *copy = vela::copy_text(element);
        if (copy == nullptr) return fail(1, nullptr);
        auto fail_with = [&](int code, char *part) {
            // part lies inside copy, so the ranges can overlap and memmove is needed. For
            // "80/sctp" the buffer holds "80", a null and "sctp"; afterwards it starts with "sctp"
            // and can be freed by its own address.
            std::memmove(copy, part, std::strlen(part) + 1);
            return fail(code, copy);
        };

        char *last = std::strrchr(copy, '/');
        if (last == nullptr) return fail(4, copy);
        *last = '\0';
        char *protocol_text = last + 1;
        int protocol = string_to_code(protocol_text, table);
        if (protocol == -1) return fail_with(5, protocol_text);

        char *host = nullptr;
        char *port_text = copy;
        char *first = std::strchr(copy, '/');
        if (first != nullptr) {
            *first = '\0';
            host = copy;
            port_text = first + 1;
        }
        vela_syslog_debug(1, "IP = %s and port = %s", host != nullptr ? host : "NULL", port_text);

        vela_ip_entry *ip = nullptr;
        if (host != nullptr) {
            // A host that does not fit the entry's text is not a host name.
            if (std::strlen(host) >= sizeof ip->host) {
                vela_syslog(LOG_ERR, "Conversion of hostnames failed.");
                // host starts at copy, so the buffer already reads as the bad part and needs no
                // move.
                return fail(7, copy);
            }
            ip = vela::alloc_record<vela_ip_entry>();
            if (ip == nullptr) {
                vela_syslog(LOG_ERR, "%s", kOutOfMemory);
                std::free(copy);
                return fail(1, nullptr);
            }
            std::strcpy(ip->host, host);
            if (vela_host_to_ip_entry(host, ip) != 0) {
                vela_syslog(LOG_ERR, "Conversion of hostnames failed.");
                std::free(ip);
                return fail(7, copy);
            }
        }

        // strtol sets errno on overflow but does not clear it on success, so an old value would
        // reject a good port.
        errno = 0;
        char *end = nullptr;
        long port = std::strtol(port_text, &end, 10);
        // end == port_text catches text without digits, and *end catches trailing characters as in
        // "80abc". The upper bound is INT_MAX, which keeps the cast to int exact; 70000 is
        // therefore accepted.
        if (errno != 0 || end == port_text || *end != '\0' || port < 1 || port > INT_MAX) {
            std::free(ip);
            return fail_with(6, port_text);
        }

        // The slot is written only after every part has passed, so a refused element leaves its
        // entry as it was. From here the entry owns ip.
        entries[i].port = static_cast<int>(port);
        entries[i].protocol = protocol;
        entries[i].ip_count = ip != nullptr ? 1 : 0;
        entries[i].ips = ip;
        std::free(copy);
    }
    return 0;
}

extern "C" int vela_process_r_sys_prop_port_list(const orva_str_array *list, const char *value_text,
                                                 int scalable, vela_port_list **entries_out) {
    if (entries_out == nullptr) return 2;
    unsigned int count = list != nullptr ? list->array_cnt : 0;
    // At least one element is requested, so an empty list still yields an array and null means
    // only that allocation failed. Zeroed slots let the caller free ips in entries that were never
    // filled.
    auto *entries = static_cast<vela_port_list *>(
        vela::env()->alloc_zeroed(count > 0 ? count : 1, sizeof(vela_port_entry)));
    *entries_out = entries;
    if (entries == nullptr) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        return 2;
    }
    int code = 0;
    char *text = nullptr;
    if (vela_parse_port_list(list, scalable, proto_names, &code, &text, entries) == 0) return 0;

    const char *value = value_text != nullptr ? value_text : "NULL";
    const char *part = text != nullptr ? text : "NULL";
    // Result 1 stands for a bad property value; 2 replaces it for memory or internal errors.
    int result = 1;
    switch (code) {
        case 1:
            vela_syslog(LOG_ERR, "%s", kOutOfMemory);
            result = 2;
            break;
        case 2:
            vela_syslog(LOG_ERR, "System property %s is empty.", kPortList);
            break;
        case 3:
            vela_syslog(LOG_ERR, "System property %s with value %s has an empty list element.",
                        kPortList, value);
            break;
        case 4:
            vela_syslog(LOG_ERR,
                        "This list element in System property %s is missing a protocol: %s.",
                        kPortList, part);
            break;
        case 5:
            vela_syslog(LOG_ERR,
                        "This list element in System property %s has an invalid protocol: %s.",
                        kPortList, part);
            break;
        case 6:
            vela_syslog(LOG_ERR,
                        "This list element in System property %s has an invalid port number: %s.",
                        kPortList, part);
            break;
        case 7:
            vela_syslog(LOG_ERR,
                        "This list element in System property %s has an invalid IP address "
                        "(hostname): %s.",
                        kPortList, part);
            break;
        default: {
            std::string inner = "Unknown error processing system property ";
            inner += kPortList;
            inner += " with value ";
            inner += value;
            vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.", inner.c_str());
            result = 2;
            break;
        }
    }
    std::free(text);
    return result;
}
