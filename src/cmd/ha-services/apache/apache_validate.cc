// Validation of a web server resource that is being created or updated, and
// the shell command runner it uses for the configuration test.
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apache.h"
#include "vela_internal.h"

namespace {

// Decides whether a web server resource may be created or updated. svc_validate is the main path:
// it checks names and properties, asks where the storage is, looks at the start script, runs its
// configuration test through run_cmd, and last compares Port_list with the network addresses. The
// order matters, because the storage outcome decides whether a missing script is an error and
// whether the test runs. Refusals come back as a nonzero result, except that a duplicate or
// unresolvable Port_list entry ends the process with status 1, so a caller cannot count on getting
// control back.
constexpr char kPortList[] = "Port_list";

// Number of Port_list elements, which is also the length of port_entries.
unsigned port_count(const vela_r_sysdef_props *sysdef) {
    // Either pointer missing counts as an empty list, so the loops below never index a null array.
    if (sysdef->Port_list == nullptr || sysdef->port_entries == nullptr) return 0;
    return sysdef->Port_list->array_cnt;
}

const char *element_text(const vela_r_sysdef_props *sysdef, unsigned i) {
    // A null element becomes the word NULL, because the result is passed to a %s in a log message.
    const char *text = sysdef->Port_list->str_array[i];
    return text != nullptr ? text : "NULL";
}

// Resolves a Port_list entry's host text afresh; ends the process when it
// does not resolve.
vela_ip_entry resolve_or_exit(const vela_port_entry &entry, unsigned index) {
    // The caller must have made sure that entry.ips is not null. The index counts from 0 and the
    // message from 1, so index 1 is reported as entry 2.
    vela_ip_entry addr{};
    if (vela_host_to_ip_entry(entry.ips[0].host, &addr) != 0) {
        vela_syslog(LOG_ERR,
                    "IP address (hostname) string %s in property %s, entry %d could not be "
                    "resolved to an IP address.",
                    entry.ips[0].host, kPortList, static_cast<int>(index + 1));
        std::exit(1);
    }
    return addr;
}

}  // namespace

// Sorts the outcome into three cases: the shell could not be started (not_executed), the command
// ended by itself (exit_code), or it was cut short (not_completed). Messages are written when log
// is exactly 1, and the caller decides what a nonzero exit code means.
extern "C" void run_cmd(const char *command, int log, vela_cmd_result *result) {
    result->not_executed = 0;
    result->not_completed = 0;
    result->raw_status = 0;
    result->exit_code = 0;
    int status = vela::env()->run_shell(command);
    result->raw_status = status;
    if (status == -1) {
        // Saved at once, since later calls may overwrite errno before the message is built.
        int error = errno;
        result->not_executed = 1;
        if (log == 1) {
            vela_syslog(LOG_ERR, "Cannot Execute %s: %s.", command, std::strerror(error));
        }
        return;
    }
    // A wait status keeps the exit code in its second byte and a signal in the low one. "exit 3"
    // gives 0x0300, so the low byte is 0 and the code is 3. A shell killed by signal 9 gives
    // 0x0009, fails both tests and falls through to not_completed.
    if ((status & 0xFF) == 0 || vela::exit_code(status) != 0) {
        result->exit_code = vela::exit_code(status);
        return;
    }
    result->not_completed = 1;
    if (log == 1) vela_syslog(LOG_ERR, "%s failed to complete.", command);
}

// Returns -1 at the first entry whose host has no match, so one bad entry is logged per call. Just
// the first address of an entry is compared.
extern "C" int validate_port_list_ips_are_ha(vela_ptable *table,
                                             const vela_net_resource_list *list) {
    const vela_r_sysdef_props *sysdef = table->r_props->sysdef;
    unsigned count = port_count(sysdef);
    // The IPv6 addresses of the network resources, read once when a
    // Port_list host has one.
    vela_ip_entry *six = nullptr;
    uint32_t six_count = 0;
    bool six_read = false;
    // Holds the address of the pointer, not its value, so whatever array is read later is freed on
    // both the early and the normal return. If none was read, free gets null, which does nothing.
    struct Release {
        vela_ip_entry **p;
        ~Release() { std::free(*p); }
    } release{&six};
    for (unsigned i = 0; i < count; ++i) {
        const vela_port_entry &entry = sysdef->port_entries[i];
        // An entry without a host names no address, so there is nothing to look up.
        if (entry.ips == nullptr) continue;
        uint32_t wanted = entry.ips[0].addr;
        bool found = false;
        if (entry.ips[0].family == AF_INET6) {
            // A failed read leaves the count at 0, so the IPv6 host is then refused as unknown.
            // six_read is set either way, which keeps later entries from reading again.
            if (!six_read && vela_get_ip6addrs_to_use(table, &six, &six_count) != 0) six_count = 0;
            six_read = true;
            for (uint32_t k = 0; k < six_count && !found; ++k) {
                found = vela_ip_entry_equal(&six[k], &entry.ips[0]) != 0;
            }
        }
        // A missing list counts as no resources, so an IPv4 host is refused rather than passed.
        int resources = list != nullptr && list->entries != nullptr ? list->num_entries : 0;
        // IPv6 entries are kept out because this loop compares the 32-bit addr, which means
        // something for IPv4 entries alone.
        for (int r = 0; r < resources && !found && entry.ips[0].family != AF_INET6; ++r) {
            const vela_net_resource &resource = list->entries[r];
            for (int k = 0; k < resource.num_ips && resource.ips != nullptr; ++k) {
                if (resource.ips[k] == wanted) {
                    found = true;
                    // Leaves just the inner loop; the outer one stops through its !found
                    // condition.
                    break;
                }
            }
        }
        if (!found) {
            vela_syslog(LOG_ERR,
                        "IP address (hostname) %s from %s at entry %d in list property %s does "
                        "not belong to any network resource used by resource %s.",
                        entry.ips[0].host, element_text(sysdef, i), static_cast<int>(i + 1),
                        kPortList, table->r_name);
            return -1;
        }
    }
    return 0;
}

// Compares each pair of entries once (i < j). It either returns 0 or ends the process, so there is
// no error result to test.
extern "C" int validate_port_list_has_no_dups(vela_ptable *table) {
    const vela_r_sysdef_props *sysdef = table->r_props->sysdef;
    unsigned count = port_count(sysdef);
    for (unsigned i = 0; i < count; ++i) {
        const vela_port_entry &first = sysdef->port_entries[i];
        for (unsigned j = i + 1; j < count; ++j) {
            const vela_port_entry &second = sysdef->port_entries[j];
            // The protocol plays no part: 80/tcp and 80/udp count as the same port.
            if (first.port != second.port) continue;
            // An entry without a host clashes with the same port on any host, so no address needs
            // comparing. This branch also keeps null ips away from resolve_or_exit.
            if (first.ip_count == 0 || second.ip_count == 0 || first.ips == nullptr ||
                second.ips == nullptr) {
                vela_syslog(
                    LOG_ERR, "Port number %d is listed twice in property %s, at entries %d and %d.",
                    first.port, kPortList, static_cast<int>(i + 1), static_cast<int>(j + 1));
                std::exit(1);
            }
            vela_ip_entry first_addr = resolve_or_exit(first, i);
            vela_ip_entry second_addr = resolve_or_exit(second, j);
            if (vela_ip_entry_equal(&first_addr, &second_addr)) {
                vela_syslog(LOG_ERR,
                            "IP address (hostname) and Port pairs %s%c%d and %s%c%d in property "
                            "%s, at entries %d and %d, effectively duplicate each other.  The "
                            "port numbers are the same and the resolved IP addresses are the "
                            "same.",
                            first.ips[0].host, '/', first.port, second.ips[0].host, '/',
                            second.port, kPortList, static_cast<int>(i + 1),
                            static_cast<int>(j + 1));
                std::exit(1);
            }
        }
    }
    return 0;
}

// The result of the duplicate check is ignored because it returns nothing but 0. It runs second,
// so a host outside the network resources is reported before a duplicate.
extern "C" int validate_port_list(vela_ptable *table, const vela_net_resource_list *list) {
    if (validate_port_list_ips_are_ha(table, list) != 0) return -1;
    validate_port_list_has_no_dups(table);
    return 0;
}

// Returns 0 when the resource is accepted, 1 when the start script cannot be reached or lacks its
// execute bit, and -1 for the other refusals. It stops at the first problem found.
extern "C" int svc_validate(vela_ptable *table, const svc_ext_props *ext) {
    // A resource the agent could not run is refused here, before it
    // exists: its names must form its process-monitor tags and its fault
    // monitor's socket path (each refusal logs its reason).
    char tag[1024];
    if (vela_pmf_get_tag_name(VELA_PMF_SERVICE, table, 0, sizeof tag, tag) != 0 ||
        vela_pmf_get_tag_name(VELA_PMF_MONITOR, table, 0, sizeof tag, tag) != 0 ||
        vela_fm_sockname(table->rg_name, table->r_name) == nullptr) {
        vela_syslog(LOG_ERR, "Resource group name or resource name cannot be used.");
        return -1;
    }
    if (ext == nullptr || ext->Bin_dir == nullptr) {
        vela_syslog(LOG_ERR, "Property %s is not set.", "Bin_dir");
        return -1;
    }
    if (vela_validate_probe_values(table) == 1) {
        vela_syslog(LOG_ERR, "Invalid probe values.");
        return -1;
    }
    const vela_r_sysdef_props *sysdef = table->r_props->sysdef;
    if (sysdef->Port_list == nullptr || sysdef->Port_list->array_cnt == 0) {
        vela_syslog(LOG_ERR, "Property %s is not set.", kPortList);
        return -1;
    }
    // A scalable resource skips this test; any other needs a group whose RG_mode is 1.
    if (sysdef->Scalable == 0 && table->rg_props->RG_mode != 1) {
        vela_syslog(LOG_ERR, "Failover %s data services must be in a failover resource group.",
                    SVC_SERVICE_NAME);
        return -1;
    }

    int storage = VELA_WARDEN_NO_DEPENDENCY;
    if (vela_warden_check(table, &storage) != 0) return -1;
    if (storage == VELA_WARDEN_NOT_ONLINE) {
        vela_syslog(LOG_ERR,
                    "Resource depends on a KOVA.DiskWarden type resource that is not online "
                    "anywhere.");
        return -1;
    }
    // Adds no message of its own; the storage check has already named the resource in the wrong
    // group.
    if (storage == VELA_WARDEN_OTHER_GROUP) return -1;

    // The script path and the configuration test are refused, never cut,
    // when Bin_dir does not leave them room in their buffers.
    char script[1024];
    int length = std::snprintf(script, sizeof script, "%s/apachectl", ext->Bin_dir);
    // snprintf returns the length it wanted to write. "/apachectl" takes 10 characters, so a
    // Bin_dir of 1013 just fits the buffer with its terminator and one of 1014 is refused.
    if (length < 0 || static_cast<size_t>(length) >= sizeof script) {
        vela_syslog(LOG_ERR, "Property %s is too long.", "Bin_dir");
        return -1;
    }

    struct stat info;
    bool script_absent = false;
    if (stat(script, &info) != 0) {
        int error = errno;
        // A missing script is accepted when its storage is online on another node, where the file
        // may be. Other errors, such as a path that runs through a regular file, are refused even
        // then.
        if (storage == VELA_WARDEN_ONLINE_ELSEWHERE && error == ENOENT) {
            script_absent = true;
        } else {
            vela_syslog(LOG_ERR, "Cannot access start script %s: %s", script, std::strerror(error));
            return 1;
        }
    }

    if (!script_absent) {
        // Must stay inside this branch: info is filled in only when stat succeeded.
        if ((info.st_mode & S_IXUSR) == 0) {
            vela_syslog(LOG_ERR, "Incorrect permissions set for %s.", script);
            return 1;
        }
        // With the storage online elsewhere, a script that is present has its permissions checked
        // but is not run, since the configuration may be on storage this node does not have.
        if (storage == VELA_WARDEN_NO_DEPENDENCY || storage == VELA_WARDEN_LOCAL) {
            // The path goes to the shell as one word, whatever it holds.
            char command[1024];
            int written = std::snprintf(command, sizeof command, "%s configtest >/dev/null 2>&1",
                                        vela::shell_word(script).c_str());
            if (written < 0) {
                vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                            "String handling error creating apachectl configtest command");
                return -1;
            }
            // The rest of the command adds 27 characters, and quoting may add more. A script path
            // of 1000 characters passes the first length check and is refused here.
            if (static_cast<size_t>(written) >= sizeof command) {
                vela_syslog(LOG_ERR, "Property %s is too long.", "Bin_dir");
                return -1;
            }
            vela_syslog_debug(1,
                              "Starting server to check config file with apachectl configtest "
                              "command.");
            vela_cmd_result result;
            run_cmd(command, 1, &result);
            // Silent, because run_cmd was called with log 1 and has reported the failure.
            if (result.not_executed != 0 || result.not_completed != 0) return -1;
            if (result.exit_code != 0) {
                vela_syslog(LOG_ERR, "Command {%s} failed: %s.", command,
                            "httpd cannot parse httpd.conf");
                return -1;
            }
        }
    } else {
        vela_syslog(LOG_INFO, "Skipping checks dependant on DiskWarden resources on this node.");
    }

    const vela_r_ext_props *extprops = table->r_props->extprops;
    if (extprops->Monitor_retry_count == VELA_EXTPROP_NOT_SET) {
        vela_syslog(LOG_ERR, "Property %s is not set.", "Monitor_retry_count");
        return -1;
    }
    if (extprops->Monitor_retry_interval == VELA_EXTPROP_NOT_SET) {
        vela_syslog(LOG_ERR, "Property %s is not set.", "Monitor_retry_interval");
        return -1;
    }
    if (extprops->Probe_timeout == VELA_EXTPROP_NOT_SET) {
        vela_syslog(LOG_ERR, "Property %s is not set.", "Probe_timeout");
        return -1;
    }

    vela_net_resource_list *list = nullptr;
    int rc = vela_get_ipaddrs_to_use(table, &list);
    // An empty list is refused as well, so a resource needs a network resource even if its
    // Port_list names no host.
    if (rc != 0 || list == nullptr || list->num_entries == 0) {
        vela_syslog(LOG_ERR, "No network resources found for resource.");
        vela_free_net_resource_list(list);
        return -1;
    }
    rc = validate_port_list(table, list);
    // Freed before the result is looked at, so both outcomes release the list.
    vela_free_net_resource_list(list);
    return rc != 0 ? -1 : 0;
}
