// Network and nodes: the network resources and the IPv4 addresses a
// resource serves on (with the IPv6 ones of vela_inet.cc for the probes),
// node ids and the current primary of a group.  The TCP probe primitives
// are in vela_tcp.cc, the Security setting check in vela_secure_conf.cc.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "vela_internal.h"

// ===========================================================================
// Node identity and group primary
// ===========================================================================

namespace {

// What a read of a node's id came to: whether a cluster handle was had, the
// code of the open or of the get, and the id read.
struct NodeIdRead {
    // Tells the callers which of their two messages applies: without a handle rc is the code of
    // the open, with one it is the code of the get.
    bool opened = false;
    int rc = ORVA_OK;
    // Meaningful only when opened is true and rc is ORVA_OK.
    unsigned int id = 0;
};

// Reads the id of nodename through a cluster handle of its own, closed again
// on every path.  A SEQID (the configuration changed meanwhile) is logged and
// the id read is kept.
NodeIdRead read_nodeid(const char *nodename) {
    NodeIdRead read;
    orva_cluster_t handle = nullptr;
    read.rc = orva_cluster_open(&handle);
    // There is no handle to close yet, and opened is still false.
    if (read.rc != ORVA_OK) return read;
    read.opened = true;
    read.rc = orva_cluster_get(handle, "NodeId_Nodename", nodename, &read.id);
    // Turning the code into ORVA_OK makes both callers treat the id as an ordinary result, so
    // neither of them needs a retry loop.
    if (read.rc == ORVA_ERR_SEQID) {
        vela_syslog(LOG_INFO, "Ignoring the ORVA_ERR_SEQID while retrieving %s", "NodeId_Nodename");
        read.rc = ORVA_OK;
    }
    orva_cluster_close(handle);
    return read;
}

}  // namespace

// Stores the id and returns 0, or returns -1 with the reason logged. Once the pointer has been
// checked, *nodeid is set to -1, so a caller never finds an old id there after a failure.
extern "C" int vela_get_nodeid(const char *nodename, int *nodeid) {
    if (nodeid == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Cannot convert the nodename to nodeid; No space allocated for the node id");
        return -1;
    }
    *nodeid = -1;
    if (nodename == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Cannot convert nodename to nodeid; Nodename is null");
        return -1;
    }
    NodeIdRead read = read_nodeid(nodename);
    if (!read.opened) {
        vela_syslog(LOG_ERR, "Failed to retrieve the cluster handle : %s.",
                    vela_error_string(read.rc));
        return -1;
    }
    if (read.rc != ORVA_OK) {
        vela_syslog(LOG_ERR, "Failed to retrieve the property %s for %s: %s.", "NodeId_Nodename",
                    nodename, vela_error_string(read.rc));
        return -1;
    }
    *nodeid = static_cast<int>(read.id);
    return 0;
}

// Gives the id as the return value instead of storing it through a pointer. A null nodename is
// handed on to the get as it is, and only the log text replaces it with "NULL".
extern "C" int vela_nodename_to_nodeid(const char *nodename) {
    NodeIdRead read = read_nodeid(nodename);
    if (!read.opened) {
        vela_syslog(LOG_ERR, "Failed to initialize the cluster handle: %s.",
                    vela_error_string(read.rc));
        return 1;
    }
    if (read.rc != ORVA_OK) {
        vela_syslog(LOG_ERR, "Failed to retrieve the node id for node %s : %s.",
                    nodename != nullptr ? nodename : "NULL", vela_error_string(read.rc));
        return 1;
    }
    return static_cast<int>(read.id);
}

namespace {

// Outcome of one pass over a group's node states.
enum class Pass { kDone, kFailed, kRetry };

// A failed get of a property of a resource group or type (kind "group" or
// "type"): the pass's outcome for a SEQID (retry, the configuration changed)
// or another error (failed), logged here.
Pass get_failed(int rc, const char *kind, const char *property) {
    // Every caller must close the handle it was reading from after a kRetry and open a new one,
    // since the old handle stands for the configuration before the change.
    if (rc == ORVA_ERR_SEQID) {
        vela_syslog(LOG_INFO, "Retrying to retrieve the resource %s information.", kind);
        return Pass::kRetry;
    }
    vela_syslog(LOG_ERR, "Failed to retrieve the resource %s property %s: %s.", kind, property,
                vela_error_string(rc));
    return Pass::kFailed;
}

// Makes one reading of the group through an open handle that the caller closes. It first checks
// that the group is meant to run on one node at a time, then walks the node list for the node
// where it is online. On kDone, *found is that node's id, or -1 if there is none.
Pass primary_pass(orva_resourcegroup_t handle, const char *group, int *found) {
    int value = 0;
    int rc = orva_resourcegroup_get(handle, "Maximum_primaries", &value);
    if (rc != ORVA_OK) return get_failed(rc, "group", "Maximum_primaries");
    // Only values above 1 are refused, as one primary node could not describe such a group. 0 and
    // 1 both pass.
    if (value > 1) {
        vela_syslog(LOG_ERR, "Maximum Primaries is %d. It should be 1.", value);
        return Pass::kFailed;
    }
    rc = orva_resourcegroup_get(handle, "Desired_primaries", &value);
    if (rc != ORVA_OK) return get_failed(rc, "group", "Desired_primaries");
    if (value > 1) {
        vela_syslog(LOG_ERR, "Desired Primaries is %d. It should be 1.", value);
        return Pass::kFailed;
    }
    orva_str_array *nodes = nullptr;
    rc = orva_resourcegroup_get(handle, "Nodelist", &nodes);
    if (rc != ORVA_OK) return get_failed(rc, "group", "Nodelist");
    if (nodes == nullptr || nodes->array_cnt == 0) {
        vela_syslog(LOG_ERR, "Resource group nodelist is empty.");
        return Pass::kFailed;
    }
    *found = -1;
    for (unsigned int i = 0; i < nodes->array_cnt; ++i) {
        const char *node = nodes->str_array[i];
        int state = 0;
        rc = orva_resourcegroup_get(handle, "RG_state_Node", node, &state);
        // A listed node that is currently out of the cluster has no state to give. It is passed
        // over so that the nodes still in the cluster can be examined.
        if (rc == ORVA_ERR_MEMBER) {
            vela_syslog_debug(9, "node <%s> is not in the cluster\n", node);
            continue;
        }
        // A SEQID in the middle of the walk abandons the pass, so states read before and after a
        // change are never combined into one answer.
        if (rc != ORVA_OK) return get_failed(rc, "group", "RG_state_Node");
        if (state != ORVA_RG_ONLINE) continue;
        // Being online twice is logged but does not end the pass. The walk goes on and the id of
        // the later node replaces the earlier one: with nodes 1 and 2 both online, in that order,
        // *found ends as 2.
        if (*found != -1) vela_syslog(LOG_ERR, "Resource group is online on more than one node.");
        // This opens a cluster handle of its own, independent of the group handle in use here. It
        // also sets *found to -1 before reading, so a failed lookup leaves no earlier id behind.
        if (vela_get_nodeid(node, found) != 0 || *found == -1) {
            vela_syslog(LOG_ERR, "Failed to retrieve nodeid.");
        } else {
            vela_syslog_debug(9, "RG <%s> is online on nodeid <%d>\n", group, *found);
        }
    }
    // A group that is online nowhere is a normal result: it is traced at level 1 and the pass
    // still ends in kDone.
    if (*found == -1) {
        vela_syslog_debug(1, "RG <%s> is not online on any of its primaries\n", group);
    }
    return Pass::kDone;
}

}  // namespace

// Returns 0 with the id of the node where the group is online, or with -1 in *nodeid when it is
// online nowhere. Callers must therefore look at the id as well as the return value. A return of
// -1 means the state could not be determined.
extern "C" int vela_get_rg_primary_node(const char *group, int *nodeid) {
    if (nodeid == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Failed to retrieve the primary node;No space allocated for the node id");
        return -1;
    }
    *nodeid = -1;
    if (group == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Can't get primary node; Resource group name is NULL");
        return -1;
    }
    // Each round opens a new group handle, because a handle that has reported SEQID must be
    // replaced before it is read again. There is no limit on the rounds.
    for (;;) {
        orva_resourcegroup_t handle = nullptr;
        int rc = orva_resourcegroup_open(group, &handle);
        if (rc != ORVA_OK) {
            vela_syslog(LOG_ERR, "Failed to open the resource group handle: %s.",
                        vela_error_string(rc));
            return -1;
        }
        // A local result keeps a pass that is abandoned halfway from leaving a partial answer in
        // the caller's *nodeid.
        int found = -1;
        Pass pass = primary_pass(handle, group, &found);
        // Every way out of a pass releases its handle.
        orva_resourcegroup_close(handle);
        if (pass == Pass::kRetry) continue;
        if (pass == Pass::kFailed) return -1;
        *nodeid = found;
        return 0;
    }
}

// ===========================================================================
// Network address resolution
// ===========================================================================

namespace {

// Set while a start gathers the addresses it must see answer: then a
// network resource that cannot be read, or a host name that does not
// resolve, fails the gathering instead of being left out, since a start may
// not report success for an address it never probed.
bool every_address_needed = false;

}  // namespace

// Releases the list together with the names and address arrays it owns. It accepts null and lists
// that were only partly built, which the failure path of vela_get_ipaddrs_from_rlist depends on.
extern "C" int vela_free_net_resource_list(vela_net_resource_list *list) {
    if (list == nullptr) return 0;
    if (list->entries != nullptr) {
        // Either pointer may be null: name when its copy failed, ips when the resource listed no
        // hosts. free ignores null.
        for (int i = 0; i < list->num_entries; ++i) {
            std::free(list->entries[i].name);
            std::free(list->entries[i].ips);
        }
        std::free(list->entries);
    }
    std::free(list);
    return 0;
}

// Returns 0 with the class, -1 with the reason logged, or -2 when the resource handle is out of
// date. On -2 nothing is logged, and the caller must reopen the resource and ask again. *type is
// VELA_NET_UNCLASSIFIED after any failure past the argument checks.
extern "C" int vela_get_net_resource_type(orva_resource_t handle, vela_net_resource_type *type) {
    if (handle == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Failed to retrieve the resource type name: Network resource handle is null");
        return -1;
    }
    if (type == nullptr) {
        vela_syslog(
            LOG_ERR, "INTERNAL ERROR: %s.",
            "Failed to get the resource type name: No space allocated for the return buffer");
        return -1;
    }
    *type = VELA_NET_UNCLASSIFIED;
    char *type_name = nullptr;
    int rc = orva_resource_get(handle, "Type", &type_name);
    // The resource handle belongs to the caller, so this function cannot renew it and passes the
    // retry upwards. The type handle below is its own, and is renewed in the loop.
    if (rc == ORVA_ERR_SEQID) return -2;
    if (rc != ORVA_OK) {
        vela_syslog(LOG_ERR, "Failed to get the resource type name: %s.", vela_error_string(rc));
        return -1;
    }
    if (type_name == nullptr) {
        vela_syslog(LOG_ERR, "Resource type name is null.");
        return -1;
    }
    for (;;) {
        orva_resourcetype_t rt = nullptr;
        rc = orva_resourcetype_open(type_name, &rt);
        if (rc != ORVA_OK) {
            vela_syslog(LOG_ERR, "Failed to retrieve the resource type handle: %s.",
                        vela_error_string(rc));
            return -1;
        }
        // A logical host name is not asked whether it is a shared address.
        int logical = 0;
        // Stays 0 when the second question is skipped, so the choice at the end needs no extra
        // case.
        int shared = 0;
        // Follows the get that is being made, so that get_failed names the property that really
        // failed.
        const char *property = "Is_Logical_hostname";
        rc = orva_resourcetype_get(rt, property, &logical);
        if (rc == ORVA_OK && !logical) {
            property = "Is_Shared_address";
            rc = orva_resourcetype_get(rt, property, &shared);
        }
        Pass pass = rc == ORVA_OK ? Pass::kDone : get_failed(rc, "type", property);
        // Closed before the outcome is acted on, so the retry, the failure and the success all
        // leave no type handle open.
        orva_resourcetype_close(rt);
        if (pass == Pass::kRetry) continue;
        if (pass == Pass::kFailed) return -1;
        *type = logical  ? VELA_NET_LOGICAL_HOSTNAME
                : shared ? VELA_NET_SHARED_ADDRESS
                         : VELA_NET_NOT_NETWORK;
        return 0;
    }
}

// Fills entry with the IPv4 addresses of one network resource and the node where its group is
// online; the name is left null for append_entry to set. Returns 0, -1 with the reason logged, or
// -2 for a retry with a new handle. After -1 or -2 the entry may already own an address array,
// which the caller must release.
extern "C" int vela_get_ipaddrs_from_r(orva_resource_t handle, vela_net_resource *entry) {
    if (entry == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.", "No memory allocated for the network resource");
        return -1;
    }
    // The fields are cleared before anything can fail, so a caller may release ips on every path,
    // including a null handle.
    entry->name = nullptr;
    entry->nodeid = -1;
    entry->num_ips = 0;
    entry->ips = nullptr;
    if (handle == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Cannot retrieve hostnames: NULL resource handle ");
        return -1;
    }
    orva_extprop_value *value = nullptr;
    int rc = orva_resource_get(handle, "Extension", "HostnameList", &value);
    // As in vela_get_net_resource_type, the handle is the caller's, so the retry is left to the
    // caller.
    if (rc == ORVA_ERR_SEQID) return -2;
    if (rc != ORVA_OK) {
        vela_syslog(LOG_ERR, "Failed to retrieve the resource property %s: %s.", "HostnameList",
                    vela_error_string(rc));
        return -1;
    }
    // A value of another kind than a string array would be read as one.
    if (value == nullptr || value->ext_type != ORVA_PROP_STRINGARRAY) {
        vela_syslog(LOG_ERR, "NULL value returned for the resource property %s.", "HostnameList");
        return -1;
    }
    const orva_str_array *names = value->val.val_strarray;
    // An empty HostnameList is not an error: ips stays null, num_ips stays 0, and the group is
    // still read.
    unsigned int count = names != nullptr ? names->array_cnt : 0;
    if (count > 0) {
        entry->ips = static_cast<uint32_t *>(vela::env()->alloc_zeroed(count, sizeof(uint32_t)));
        if (entry->ips == nullptr) {
            vela_syslog(LOG_ERR, "Out of memory.");
            return -1;
        }
    }
    for (unsigned int i = 0; i < count; ++i) {
        vela_ip_entry resolved{};
        if (vela_host_to_ip_entry(names->str_array[i], &resolved) != 0) {
            vela_syslog(LOG_ERR, "Conversion of hostnames failed.");
            // The array allocated above stays in entry and is released by the caller's drop_entry.
            if (every_address_needed) return -1;
            continue;
        }
        // A name with only IPv6 addresses is read by vela_get_ip6addrs_to_use.
        if (resolved.family == AF_INET6) continue;
        // num_ips advances only when an address is stored, so the addresses stay packed at the
        // front even when names between them were skipped.
        entry->ips[entry->num_ips++] = resolved.addr;
    }
    char *group = nullptr;
    rc = orva_resource_get(handle, "Group", &group);
    // The addresses are already collected at this point, but they may belong to the old
    // configuration. The whole entry is read again and not just the group.
    if (rc == ORVA_ERR_SEQID) return -2;
    if (rc != ORVA_OK) {
        vela_syslog(LOG_ERR, "Failed to retrieve the resource property %s: %s.", "Group",
                    vela_error_string(rc));
        return -1;
    }
    if (group == nullptr) {
        vela_syslog(LOG_ERR, "Resource group name is null.");
        return -1;
    }
    // Only a failed query is an error. A group that is online nowhere succeeds and leaves -1 in
    // nodeid.
    if (vela_get_rg_primary_node(group, &entry->nodeid) != 0) {
        vela_syslog(LOG_ERR, "Failed to retrieve the current primary node.");
        return -1;
    }
    return 0;
}

namespace {

// Releases what a half-filled entry holds; the entry is not in a list yet.
void drop_entry(vela_net_resource *entry) {
    // Resetting the pointer and the count after the free makes a second call on the same entry
    // harmless.
    std::free(entry->ips);
    entry->ips = nullptr;
    entry->num_ips = 0;
}

// Appends entry (taking over its ips) with a copy of name; -1 when out of
// memory, in which case the list still owns everything it held before and
// the entry's ips have been released or handed to the list.
int append_entry(vela_net_resource_list *list, vela_net_resource *entry, const char *name) {
    std::size_t count = static_cast<std::size_t>(list->num_entries);
    // A new array is built instead of enlarging the old one, so that the allocation goes through
    // the Env and a failure leaves the list as it was. Each append copies all earlier entries,
    // which suits short lists.
    auto *grown = static_cast<vela_net_resource *>(
        vela::env()->alloc_zeroed(count + 1, sizeof(vela_net_resource)));
    if (grown == nullptr) {
        drop_entry(entry);
        return -1;
    }
    // Only the structures are copied, so the names and address arrays pass to the new array by
    // pointer. That is why just the old array itself is freed next. With no entries yet,
    // list->entries is null and must not be given to memcpy.
    if (count > 0) std::memcpy(grown, list->entries, count * sizeof(vela_net_resource));
    std::free(list->entries);
    list->entries = grown;
    grown[count] = *entry;
    // The count is raised before the name is copied. If that copy fails,
    // vela_free_net_resource_list still reaches the new entry and releases its addresses.
    list->num_entries = static_cast<int>(count + 1);
    grown[count].name = vela::copy_text(name);
    if (grown[count].name == nullptr) return -1;
    return 0;
}

}  // namespace

// Builds a list with one entry for each network resource among the names. No names at all gives 0
// and a null list. Names without any network resource give 0 and a list with no entries, so
// callers must allow for both. The caller releases the result with vela_free_net_resource_list.
extern "C" int vela_get_ipaddrs_from_rlist(const orva_str_array *names,
                                           vela_net_resource_list **list) {
    vela_syslog_debug(9, "Gathering network addresses from the resource list\n");
    if (names == nullptr || names->array_cnt == 0) {
        vela_syslog_debug(1, "There were no resources found\n");
        if (list != nullptr) *list = nullptr;
        return 0;
    }
    if (list == nullptr) return -1;
    *list = nullptr;
    auto *built = vela::alloc_record<vela_net_resource_list>();
    if (built == nullptr) {
        vela_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    // Declared outside the loops because fail closes it. It must always hold either an open handle
    // or null, which is why it is set to null after a close that moves on to another name.
    orva_resource_t handle = nullptr;
    // Gives up the whole list: it releases what was built, closes the current handle and returns
    // -1 for the caller to pass on.
    auto fail = [&]() {
        vela_free_net_resource_list(built);
        orva_resource_close(handle);
        *list = nullptr;
        return -1;
    };
    for (unsigned int i = 0; i < names->array_cnt; ++i) {
        const char *name = names->str_array[i];
        for (;;) {  // one name, read again after a configuration change
            handle = nullptr;
            int rc = orva_resource_open(name, nullptr, &handle);
            if (rc == ORVA_ERR_SEQID && every_address_needed) {
                // The configuration changed: read it again, not without it.
                vela_syslog(LOG_INFO, "Retrying to retrieve the resource information.");
                continue;
            }
            // Outside a start, a resource that cannot be opened is logged and left out. The break
            // leaves only the inner loop, so the next name follows.
            if (rc != ORVA_OK) {
                vela_syslog(LOG_ERR, "Failed to retrieve the resource handle: %s.",
                            vela_error_string(rc));
                handle = nullptr;
                if (every_address_needed) return fail();
                break;
            }
            vela_net_resource_type type = VELA_NET_UNCLASSIFIED;
            rc = vela_get_net_resource_type(handle, &type);
            // The handle is closed and the same name is opened again, since a new handle is what
            // clears the SEQID. The set to null at the top of the loop covers the closed handle.
            if (rc == -2) {
                vela_syslog(LOG_INFO, "Retrying to retrieve the resource information.");
                orva_resource_close(handle);
                continue;
            }
            if (rc != 0) {
                vela_syslog(LOG_ERR,
                            "Failed to check whether the resource is a network address resource.");
                orva_resource_close(handle);
                handle = nullptr;
                if (every_address_needed) return fail();
                break;
            }
            // Ordinary resources are expected here, because a group's Resource_list names
            // everything in the group, the application's own resource included.
            if (type != VELA_NET_LOGICAL_HOSTNAME && type != VELA_NET_SHARED_ADDRESS) {
                vela_syslog_debug(9, "Resource <%s> is not a network resource\n", name);
                orva_resource_close(handle);
                handle = nullptr;
                break;
            }
            vela_syslog_debug(9, "Resource <%s> is a network resource\n", name);
            vela_net_resource entry{};
            rc = vela_get_ipaddrs_from_r(handle, &entry);
            if (rc == -2) {
                // The address array may have been filled before the change was noticed. It has to
                // be released here, as the next round starts with a fresh entry.
                drop_entry(&entry);
                vela_syslog(LOG_INFO, "Retrying to retrieve the resource information.");
                orva_resource_close(handle);
                continue;
            }
            // Unlike a resource that cannot be opened or classified, one that is known to hold
            // addresses but cannot be read fails the whole list, whatever every_address_needed
            // says.
            if (rc != 0) {
                drop_entry(&entry);
                vela_syslog(LOG_ERR, "Failed to get host names from the resource.");
                return fail();
            }
            // From here the list owns the addresses if the entry was added, and append_entry has
            // released them if it was not. No drop_entry is needed on either path.
            if (append_entry(built, &entry, name) != 0) {
                vela_syslog(LOG_ERR, "Out of memory.");
                return fail();
            }
            orva_resource_close(handle);
            handle = nullptr;
            break;
        }
    }
    *list = built;
    return 0;
}

// Takes the names from the group's Resource_list and leaves the rest to
// vela_get_ipaddrs_from_rlist, whose results it passes on unchanged. A change of configuration
// reopens the group and reads the list again.
extern "C" int vela_get_ipaddrs_from_rg(const char *group, vela_net_resource_list **list) {
    if (list != nullptr) *list = nullptr;
    if (group == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Failed to retrieve host names: Null argument passed for resource group name");
        return -1;
    }
    for (;;) {
        orva_resourcegroup_t handle = nullptr;
        int rc = orva_resourcegroup_open(group, &handle);
        if (rc != ORVA_OK) {
            vela_syslog(LOG_ERR, "Failed to retrieve the resource group handle: %s.",
                        vela_error_string(rc));
            return -1;
        }
        orva_str_array *resources = nullptr;
        rc = orva_resourcegroup_get(handle, "Resource_list", &resources);
        if (rc != ORVA_OK) {
            Pass pass = get_failed(rc, "group", "Resource_list");
            orva_resourcegroup_close(handle);
            if (pass == Pass::kRetry) continue;
            return -1;
        }
        // The names belong to the handle; the list holds copies, so the
        // handle is closed once the list is built.
        int result = vela_get_ipaddrs_from_rlist(resources, list);
        orva_resourcegroup_close(handle);
        vela_syslog_debug(9, "Returning <%d> from get ip from rg <%s>\n", result, group);
        return result;
    }
}

// Chooses which resources to search. An explicit Network_resources_used comes first, and without
// one every resource of the group is considered. The result is that of
// vela_get_ipaddrs_from_rlist, so 0 with a null list is possible.
extern "C" int vela_get_ipaddrs_to_use(const vela_ptable *table, vela_net_resource_list **list) {
    if (list == nullptr) return -1;
    *list = nullptr;
    if (table == nullptr || table->r_props == nullptr || table->r_props->sysdef == nullptr) {
        return -1;
    }
    const vela_r_sysdef_props *sysdef = table->r_props->sysdef;
    int result;
    if (sysdef->Network_resources_used != nullptr &&
        sysdef->Network_resources_used->array_cnt > 0) {
        result = vela_get_ipaddrs_from_rlist(sysdef->Network_resources_used, list);
    } else if (sysdef->Scalable == 1) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "No SharedAddress resources were specified for property "
                    "Network_resources_used for a scalable resource.");
        return -1;
    } else {
        // Missing group properties count as an empty list of names, which gives 0 and a null list.
        const orva_str_array *resources =
            table->rg_props != nullptr ? table->rg_props->Resource_list : nullptr;
        result = vela_get_ipaddrs_from_rlist(resources, list);
    }
    vela_syslog_debug(9, "Returning <%d> from get ip address to use\n", result);
    return result;
}

namespace {

// The dotted-decimal text of an address in network byte order.
void dotted(uint32_t addr, char *text, std::size_t size) {
    in_addr in{};
    in.s_addr = addr;
    // An empty string marks a failed conversion. Both users test for it: the printer shows "NULL"
    // and vela_get_all_ip_for_r stops with an error.
    if (inet_ntop(AF_INET, &in, text, static_cast<socklen_t>(size)) == nullptr) text[0] = '\0';
}

}  // namespace

// Writes the list as debug traces at the given level, so nothing appears unless the debug level is
// at least that high. It changes nothing and accepts a null list.
extern "C" void vela_print_snrl(int level, const vela_net_resource_list *list) {
    if (list == nullptr) {
        vela_syslog_debug(level, "NULL value passed to network resource print\n");
        return;
    }
    vela_syslog_debug(level, "Net Resource List contains <%d> entries:\n", list->num_entries);
    if (list->entries == nullptr) {
        vela_syslog_debug(level, "\tThe Net Resource List is NULL");
        // A null array is consistent only with a count of 0. Any other count is reported, and the
        // return below keeps the loop from indexing through the null pointer.
        if (list->num_entries != 0) {
            vela_syslog_debug(level,
                              "ERROR: The number of Net Resources is <%d> but list is NULL!\n",
                              list->num_entries);
        }
        return;
    }
    for (int i = 0; i < list->num_entries; ++i) {
        const vela_net_resource &entry = list->entries[i];
        vela_syslog_debug(level, "[%d]\tName <%s>\tNodeId <%d>\tNumIP <%d>:\n", i,
                          entry.name != nullptr ? entry.name : "NULL", entry.nodeid, entry.num_ips);
        if (entry.ips == nullptr) {
            vela_syslog_debug(level, "\t\t\tIP list is NULL\n");
            continue;
        }
        for (int j = 0; j < entry.num_ips; ++j) {
            char text[INET_ADDRSTRLEN];
            dotted(entry.ips[j], text, sizeof text);
            vela_syslog_debug(level, "\t\t\t<%u>\t<%s>\n", ntohl(entry.ips[j]),
                              text[0] != '\0' ? text : "NULL");
        }
    }
}

// Flattens the network resources into one array of records, IPv4 first and then IPv6, which the
// caller releases with free. When there is no network resource it returns the code of the search,
// possibly 0, without touching *entries or *count. A caller should therefore set both before the
// call.
extern "C" int vela_get_all_ip_for_r(const vela_ptable *table, vela_ip_entry **entries,
                                     uint32_t *count) {
    vela_net_resource_list *list = nullptr;
    int rc = vela_get_ipaddrs_to_use(table, &list);
    // The list is released here as well, since it may exist and merely have no entries. A resource
    // with only IPv6 names does have an entry, with num_ips 0, and so goes on past this check.
    if (rc != 0 || list == nullptr || list->num_entries == 0) {
        vela_syslog(LOG_ERR, "No network resources found for resource.");
        vela_free_net_resource_list(list);
        return rc;
    }
    if (entries == nullptr || count == nullptr) {
        vela_free_net_resource_list(list);
        return -1;
    }
    // Counted in a pass of its own so that the records can be allocated in one block.
    uint32_t total = 0;
    for (int i = 0; i < list->num_entries; ++i) {
        total += static_cast<uint32_t>(list->entries[i].num_ips);
    }
    vela_syslog_debug(1, "Found %d IPs for this service entry", static_cast<int>(total));
    *count = total;
    // At least one record, so that an empty result is not mistaken for a
    // failed allocation.
    auto *records = static_cast<vela_ip_entry *>(
        vela::env()->alloc_zeroed(total > 0 ? total : 1, sizeof(vela_ip_entry)));
    if (records == nullptr) {
        vela_syslog(LOG_ERR, "Out of memory.");
        vela_free_net_resource_list(list);
        return -1;
    }
    *entries = records;
    int k = 0;
    for (int i = 0; i < list->num_entries; ++i) {
        const vela_net_resource &entry = list->entries[i];
        // k runs on across all resources while j starts again for each. Two resources with 2 and 1
        // addresses fill records 0, 1 and 2.
        for (int j = 0; j < entry.num_ips; ++j, ++k) {
            vela_ip_entry &record = records[k];
            // The family is left at the 0 from the zeroed block. The functions in vela_inet.cc
            // treat everything that is not AF_INET6 as IPv4, so these records are read correctly.
            record.addr = entry.ips[j];
            char text[INET_ADDRSTRLEN];
            dotted(entry.ips[j], text, sizeof text);
            std::size_t length = std::strlen(text);
            if (length == 0 || length > 16) {
                vela_syslog(LOG_ERR, "INTERNAL ERROR: %s",
                            "Network Resource IP address has ill-defined hostname");
                vela_free_net_resource_list(list);
                return -1;
            }
            // One more byte than the length is copied, to take the terminator along.
            std::memcpy(record.host, text, length + 1);
            vela_syslog_debug(1, "Service IP #%d name = %s.", k, text);
        }
    }
    vela_free_net_resource_list(list);
    // The IPv6 addresses follow the IPv4 ones.
    vela_ip_entry *six = nullptr;
    uint32_t six_count = 0;
    int six_rc = vela_get_ip6addrs_to_use(table, &six, &six_count);
    // A start must not go ahead on the IPv4 part alone, so the records already stored are
    // withdrawn. Other callers keep the IPv4 result when the IPv6 search fails.
    if (six_rc != 0 && every_address_needed) {
        std::free(records);
        *entries = nullptr;
        return -1;
    }
    if (six_rc == 0 && six_count > 0) {
        // Both groups move into one new block, so the caller has a single pointer to free. With 1
        // IPv4 and 2 IPv6 addresses it holds three records, and the IPv6 ones are traced as
        // numbers 1 and 2.
        auto *all = static_cast<vela_ip_entry *>(
            vela::env()->alloc_zeroed(total + six_count, sizeof(vela_ip_entry)));
        if (all == nullptr) {
            vela_syslog(LOG_ERR, "Out of memory.");
            std::free(six);
            std::free(records);
            *entries = nullptr;
            return -1;
        }
        std::memcpy(all, records, total * sizeof(vela_ip_entry));
        std::memcpy(all + total, six, six_count * sizeof(vela_ip_entry));
        for (uint32_t j = 0; j < six_count; ++j) {
            vela_syslog_debug(1, "Service IP #%u name = %s.", total + j, six[j].host);
        }
        // Both sources were copied by value, so they can go once the last trace has read its text
        // from six.
        std::free(six);
        std::free(records);
        *entries = all;
        *count = total + six_count;
    }
    return 0;
}

int vela::get_all_ip_for_start(const vela_ptable *table, vela_ip_entry **entries, uint32_t *count) {
    // Sets the flag for exactly the length of this call; the destructor clears it on every return.
    // The flag is one plain variable for the process and is cleared rather than restored, so calls
    // must not be nested or run at the same time.
    struct Needed {
        Needed() { every_address_needed = true; }
        ~Needed() { every_address_needed = false; }
    } needed;
    *entries = nullptr;
    *count = 0;
    // May return 0 without storing anything, which is why *entries and *count were cleared first.
    // The check below then sees a count of 0.
    if (vela_get_all_ip_for_r(table, entries, count) != 0) return -1;
    // A block can exist even with a count of 0, because vela_get_all_ip_for_r allocates at least
    // one record. It is freed here, so a failure leaves the caller nothing to release.
    if (*count == 0) {
        // No network resource, or none with an address: nothing could
        // answer for the resource.
        std::free(*entries);
        *entries = nullptr;
        vela_syslog(LOG_ERR, "No network addresses found for resource.");
        return -1;
    }
    return 0;
}
