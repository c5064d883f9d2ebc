// net_method: the methods of the network resource types on one machine
// (KOVA.LogicalHostname, KOVA.SharedAddress), one program that acts by the
// name it is run under:
//   net_start          every name of HostnameList resolves to an address
//                      configured on this machine
//   net_validate       every name of HostnameList resolves
//   net_stop, net_monitor_start, net_monitor_stop, net_update   nothing to do
// Method options: -R RESOURCE -T TYPE -G GROUP, and for validation -c|-u,
// -r/-x/-g KEY=VALUE (a proposed HostnameList is taken from -x).  Exit 0
// on success, 1 with the reason on standard error on failure, 2 for a wrong
// command line.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orva.h"

namespace {

// Checks the host names of a network resource, with the check chosen by the name the program is
// run under. main reads the options, takes the list of names from a proposed HostnameList or else
// from the stored resource, and resolves each one; net_start also wants an address of each name
// among those of the local interfaces. Both sides are compared as inet_ntop text, so resolve and
// local_addresses must go on formatting alike. The run only looks and reports: it configures no
// address, and it stops at the first name that fails.
const char kUsage[] =
    "usage: net_start|net_stop|net_validate|net_monitor_start|net_monitor_stop|net_update\n"
    "       -R RESOURCE -T TYPE -G GROUP [-c|-u] [-r|-x|-g KEY=VALUE ...]\n"
    "       --help | --version\n"
    "The methods of a network resource on this machine: start checks that each name\n"
    "of HostnameList has an address configured here; validate that each resolves.\n";

// The path before the last slash is dropped, so /opt/bin/net_start and a plain net_start choose
// the same method.
std::string base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Empty items are dropped and spaces are kept: "a,,b," gives a and b, and an empty text gives an
// empty list.
std::vector<std::string> split(const std::string &list) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        // The end of the text acts as a last comma. For "a,b", of size 3, the second round sets
        // comma to 3, takes "b" and moves start to 4, which ends the loop.
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) items.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

// The addresses a name resolves to, as text.
std::vector<std::string> resolve(const std::string &name) {
    struct addrinfo hints;
    // getaddrinfo requires the unused hints to be zero. The zero family also means unspecified, so
    // both IPv4 and IPv6 addresses are returned.
    std::memset(&hints, 0, sizeof hints);
    // Without a socket type the same address would come back once for each type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    std::vector<std::string> addresses;
    // Every kind of lookup failure gives an empty list, which main reports as a name that does not
    // resolve.
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return addresses;
    for (struct addrinfo *a = found; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {0};
        // The address sits at a different place in the two socket structures, so the family
        // decides which one to read.
        const void *bytes =
            a->ai_family == AF_INET
                ? static_cast<const void *>(
                      &reinterpret_cast<struct sockaddr_in *>(a->ai_addr)->sin_addr)
                : static_cast<const void *>(
                      &reinterpret_cast<struct sockaddr_in6 *>(a->ai_addr)->sin6_addr);
        if (inet_ntop(a->ai_family, bytes, text, sizeof text) != nullptr) addresses.push_back(text);
    }
    freeaddrinfo(found);
    return addresses;
}

// The addresses configured on this machine's interfaces.
std::set<std::string> local_addresses() {
    std::set<std::string> local;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return local;
    for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs may list an interface without an address; the test has to come before the
        // family is read through the pointer.
        if (i->ifa_addr == nullptr) continue;
        int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        char text[INET6_ADDRSTRLEN] = {0};
        const void *bytes =
            family == AF_INET
                ? static_cast<const void *>(
                      &reinterpret_cast<struct sockaddr_in *>(i->ifa_addr)->sin_addr)
                : static_cast<const void *>(
                      &reinterpret_cast<struct sockaddr_in6 *>(i->ifa_addr)->sin6_addr);
        // The text carries no IPv6 scope, here or in resolve, so a link-local address matches
        // whichever interface it is on. The set also merges an address found on several
        // interfaces.
        if (inet_ntop(family, bytes, text, sizeof text) != nullptr) local.insert(text);
    }
    freeifaddrs(list);
    return local;
}

// Returns the exit code as well, so that main can report and leave in one statement.
int failed(const std::string &method, const std::string &reason) {
    std::fprintf(stderr, "%s: %s\n", method.c_str(), reason.c_str());
    return 1;
}

}  // namespace

int main(int argc, char *argv[]) {
    std::string method = base_name(argv[0]);
    std::string resource, type, group;
    std::optional<std::string> proposed;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("%s %s\n", method.c_str(), VELA_VERSION);
            return 0;
        }
        if (a == "-c" || a == "-u") continue;
        // An option that is the last word has no value; it fails this test and ends below as an
        // unexpected argument with exit code 2.
        if ((a == "-R" || a == "-T" || a == "-G" || a == "-r" || a == "-x" || a == "-g") &&
            i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "-R") resource = v;
            if (a == "-T") type = v;
            if (a == "-G") group = v;
            // The prefix "HostnameList=" is 13 characters long, so "HostnameList=a,b" leaves
            // "a,b". Other -x keys and all -r and -g values are accepted but not used, and a later
            // HostnameList replaces an earlier one.
            if (a == "-x" && v.rfind("HostnameList=", 0) == 0) proposed = v.substr(13);
            continue;
        }
        std::fprintf(stderr, "%s: unexpected argument \"%s\"\n%s", method.c_str(), a.c_str(),
                     kUsage);
        return 2;
    }
    // This comes before the method is looked at, so even net_stop, which has nothing to do, exits
    // with 2 when one of the three is missing.
    if (resource.empty() || type.empty() || group.empty()) {
        std::fprintf(stderr, "%s: -R, -T and -G are needed\n%s", method.c_str(), kUsage);
        return 2;
    }
    const bool start = method == "net_start";
    const bool validate = method == "net_validate";
    // The methods with nothing to do succeed without opening the resource. Any other program name
    // is an error, so a wrongly named link does not pass as success.
    if (!start && !validate) {
        for (const char *m : {"net_stop", "net_monitor_start", "net_monitor_stop", "net_update"}) {
            if (method == m) return 0;
        }
        return failed(method, "unknown method name (run it as net_start, net_stop, ...)");
    }

    std::vector<std::string> names;
    // A proposed but empty list still counts as proposed: the stored one is not read, and the run
    // fails further down because no names are left.
    if (proposed) {
        names = split(*proposed);
    } else {
        orva_resource_t handle = nullptr;
        int rc = orva_resource_open(resource.c_str(), group.c_str(), &handle);
        if (rc != ORVA_OK)
            return failed(method, "cannot read resource " + resource + ": " + orva_strerror(rc));
        orva_extprop_value *value = nullptr;
        rc = orva_resource_get(handle, "Extension", "HostnameList", &value);
        // ORVA_ERR_SEQID is accepted along with ORVA_OK, here and in the check after the close, so
        // a value that comes with it is used.
        if ((rc == ORVA_OK || rc == ORVA_ERR_SEQID) && value != nullptr &&
            value->val.val_strarray != nullptr) {
            for (unsigned k = 0; k < value->val.val_strarray->array_cnt; ++k) {
                // The names are copied into strings of their own, so nothing refers to the
                // handle's data once it is closed.
                names.push_back(value->val.val_strarray->str_array[k]);
            }
        }
        // Closed before rc is examined, so the handle is released on the error path too.
        orva_resource_close(handle);
        if (rc != ORVA_OK && rc != ORVA_ERR_SEQID) {
            return failed(method, std::string("cannot read HostnameList: ") + orva_strerror(rc));
        }
    }
    // Without this an empty list would skip the loop and succeed with nothing checked.
    if (names.empty()) return failed(method, "HostnameList of " + resource + " is empty");
    // The interfaces are read once for all names, and only net_start needs them.
    std::set<std::string> local = start ? local_addresses() : std::set<std::string>{};
    for (const std::string &name : names) {
        std::vector<std::string> addresses = resolve(name);
        if (addresses.empty()) return failed(method, "the host name " + name + " does not resolve");
        if (!start) continue;
        bool here = false;
        for (const std::string &a : addresses) here = here || local.count(a) != 0;
        if (!here) {
            // The message names just the first address, though none of them matched; front() is
            // valid because an empty list has already returned.
            return failed(method, "the address " + addresses.front() + " of " + name +
                                      " is not configured on this machine");
        }
    }
    return 0;
}
