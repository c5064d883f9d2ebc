// The property table: its records and their release, and its construction
// from a method's command line and the cluster.  The values of the command
// line are in vela_props_args.cc, those read from the cluster in
// vela_props_cluster.cc, the Port_list parser in vela_portlist.cc, the debug
// dump in vela_props_dump.cc.
//
// Ownership.  Values fetched through one of the three module handles belong
// to that handle and are never freed here.  Values the toolkit builds from
// command-line text (string arrays, copied strings, parsed port lists) are
// recorded in a registry under the record they were stored into, and the
// release of that record frees them.  A string array built here is one
// block (the array, its item pointers and the split text together), so one
// free releases it.  Records that extension lookups build from the command
// line are registered too and released by vela_cleanup, so that a caller
// treats every lookup result alike: it is valid until vela_cleanup and is
// never freed by the caller.
#include <syslog.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "vela_internal.h"
#include "vela_platform.h"
#include "vela_props_internal.h"

using namespace vela::props;

namespace vela::props {

// ---------------------------------------------------------------------------
// Registry of the values built from command-line text.

namespace {

struct OwnedValue {
    const void *owner;
    void *block;
    // For a parsed port list: the number of entries whose ips arrays are
    // freed with it.  -1 for a plain block.
    long port_count;
};

std::vector<OwnedValue> owned_values;

// Frees a block of the registry (port_count as in OwnedValue).
void free_block(void *block, long port_count) {
    if (port_count >= 0) {
        auto *entries = static_cast<vela_port_entry *>(block);
        for (long i = 0; i < port_count; ++i) std::free(entries[i].ips);
    }
    std::free(block);
}

// Frees every block registered under owner.
void release_owned(const void *owner) {
    if (owner == nullptr) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < owned_values.size(); ++i) {
        OwnedValue &v = owned_values[i];
        if (v.owner != owner) {
            owned_values[kept++] = v;
            continue;
        }
        free_block(v.block, v.port_count);
    }
    owned_values.resize(kept);
}

}  // namespace

const char lookup_owner = 0;

bool own(const void *owner, void *block, long port_count) {
    if (block == nullptr) return true;
    try {
        owned_values.push_back({owner, block, port_count});
    } catch (const std::bad_alloc &) {
        free_block(block, port_count);
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Releasing records.

void free_sysdef(vela_r_sysdef_props *sysdef) {
    if (sysdef == nullptr) return;
    release_owned(sysdef);
    std::free(sysdef);
}

void free_extprops(vela_r_ext_props *extprops) {
    if (extprops == nullptr) return;
    release_owned(extprops);
    std::free(extprops);
}

void free_rg_props(vela_rg_props *rg_props) {
    if (rg_props == nullptr) return;
    release_owned(rg_props);
    std::free(rg_props);
}

void free_rt_props(vela_rt_props *rt_props) {
    if (rt_props == nullptr) return;
    std::free(rt_props->svc_name);
    rt_props->svc_name = nullptr;
    std::free(rt_props);
}

// Parses a non-empty Port_list into sysdef->port_entries and registers the
// parse (also a failed one, whose filled entries stay) under sysdef.
int parse_port_list_into(vela_r_sysdef_props *sysdef, const char *value_text) {
    sysdef->port_entries = nullptr;
    int rc = vela_process_r_sys_prop_port_list(sysdef->Port_list, value_text, sysdef->Scalable,
                                               &sysdef->port_entries);
    if (sysdef->port_entries != nullptr &&
        !own(sysdef, sysdef->port_entries, static_cast<long>(sysdef->Port_list->array_cnt))) {
        sysdef->port_entries = nullptr;
        return -1;
    }
    return rc;
}

// An empty Port_list array owned by sysdef, in place of a null one.
bool set_empty_port_list(vela_r_sysdef_props *sysdef) {
    auto *empty = vela::alloc_record<orva_str_array>();
    if (empty == nullptr) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        return false;
    }
    if (!own(sysdef, empty)) return false;
    sysdef->Port_list = empty;
    return true;
}

}  // namespace vela::props

// ===========================================================================
// Release.

extern "C" void vela_free_ptable_elements(vela_ptable *ptable) {
    if (ptable == nullptr) return;
    if (ptable->r_props != nullptr) {
        free_sysdef(ptable->r_props->sysdef);
        ptable->r_props->sysdef = nullptr;
        free_extprops(ptable->r_props->extprops);
        ptable->r_props->extprops = nullptr;
        std::free(ptable->r_props);
        ptable->r_props = nullptr;
    }
    free_rg_props(ptable->rg_props);
    ptable->rg_props = nullptr;
    free_rt_props(ptable->rt_props);
    ptable->rt_props = nullptr;
}

extern "C" void vela_free_ptable(vela_ptable *ptable) {
    if (ptable == nullptr) return;
    std::free(ptable->method_name);
    if (ptable->r_props != nullptr) {
        free_sysdef(ptable->r_props->sysdef);
        free_extprops(ptable->r_props->extprops);
        std::free(ptable->r_props);
    }
    free_rg_props(ptable->rg_props);
    free_rt_props(ptable->rt_props);
    std::free(ptable);
}

extern "C" void vela_cleanup(vela_ptable *ptable) {
    vela_free_ptable(ptable);
    close_handles();
    release_owned(&lookup_owner);
}

// ===========================================================================
// Construction.

extern "C" int vela_init_ptable(int argc, char *argv[], vela_ptable **ptable_out) {
    if (ptable_out == nullptr) return -1;
    if (argc < 7 || argv == nullptr) {
        vela_syslog(LOG_ERR, kUsage, program_name(argv));
        return -1;
    }
    auto *table = vela::alloc_record<vela_ptable>();
    if (table == nullptr) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        return -1;
    }
    table->method_name = vela::copy_text(vela::base_name(program_name(argv)));
    if (table->method_name == nullptr) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        std::free(table);
        return -1;
    }
    table->method_opcode = VELA_OPCODE_NONE;

    OptionScan scan(argc, argv);
    for (int option; (option = scan.next()) != -1;) {
        switch (option) {
            case 'R':
                table->r_name = optarg;
                break;
            case 'T':
                table->rt_name = optarg;
                break;
            case 'G':
                table->rg_name = optarg;
                break;
            case 'c':
                table->method_opcode = VELA_OPCODE_CREATE_R;
                break;
            case 'u':
                table->method_opcode = VELA_OPCODE_UPDATE_R;
                break;
            case 'g':
                if (table->method_opcode != VELA_OPCODE_CREATE_R)
                    table->method_opcode = VELA_OPCODE_UPDATE_RG;
                break;
            case 'r':
            case 'x':
                break;
            default:
                vela_syslog(LOG_ERR, kUsage, program_name(argv));
                vela_free_ptable(table);
                return -1;
        }
    }
    // Every method names its resource.  A missing type or group fails the
    // first cluster open, but a validation of a new resource reads no
    // resource and would pass without one to check.
    if (table->r_name == nullptr || *table->r_name == '\0') {
        vela_syslog(LOG_ERR, kUsage, program_name(argv));
        vela_free_ptable(table);
        return -1;
    }
    *ptable_out = table;
    return 0;
}

namespace {

// Zero-filled records for a resource that does not exist yet.
bool alloc_create_records(vela_ptable *table) {
    table->rg_props = vela::alloc_record<vela_rg_props>();
    if (table->rg_props == nullptr) return false;
    table->r_props = vela::alloc_record<vela_r_props>();
    if (table->r_props == nullptr) return false;
    table->r_props->sysdef = vela::alloc_record<vela_r_sysdef_props>();
    if (table->r_props->sysdef == nullptr) return false;
    table->r_props->extprops = vela::alloc_record<vela_r_ext_props>();
    return table->r_props->extprops != nullptr;
}

}  // namespace

extern "C" int vela_process_ptable(int argc, char *argv[], vela_ptable **ptable_io) {
    if (ptable_io == nullptr || *ptable_io == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Failed to retrieve the resource information: Null property table passed ");
        return -1;
    }
    vela_ptable *table = *ptable_io;
    const bool create = table->method_opcode == VELA_OPCODE_CREATE_R;
    for (;;) {
        int code = orva_resourcegroup_open(table->rg_name, &rg_handle);
        if (code != ORVA_OK) {
            vela_syslog(LOG_ERR, "Failed to retrieve the resource group handle: %s.",
                        vela_error_string(code));
            return -1;
        }
        code = orva_resourcetype_open(table->rt_name, &rt_handle);
        if (code != ORVA_OK) {
            vela_syslog(LOG_ERR, "Failed to retrieve the resource type handle: %s.",
                        vela_error_string(code));
            return -1;
        }
        int rc = vela_get_rt_info(table->rt_name, &table->rt_props);
        if (rc == 0 && create) {
            if (!alloc_create_records(table)) {
                vela_syslog(LOG_ERR, "%s", kOutOfMemory);
                rc = -1;
            }
        } else if (rc == 0) {
            code = orva_resource_open(table->r_name, table->rg_name, &rs_handle);
            if (code != ORVA_OK) {
                vela_syslog(LOG_ERR, "Failed to retrieve the resource handle: %s.",
                            vela_error_string(code));
                return -1;
            }
            rc = vela_get_r_info(table->r_name, &table->r_props);
            if (rc == 0) rc = vela_get_rg_info(table->rg_name, &table->rg_props);
        }
        if (rc == 0) {
            if (table->method_opcode == VELA_OPCODE_NONE) return 0;
            rc = apply_arguments(argc, argv, table);
        }
        if (rc == 0 && create) {
            rc =
                orva_resourcegroup_get(rg_handle, "Resource_list", &table->rg_props->Resource_list);
            if (rc != ORVA_OK)
                vela_syslog(LOG_ERR, "Failed to retreive the resource group property %s: %s.",
                            "Resource_list", vela_error_string(rc));
        }
        if (rc == 0) return 0;
        if (rc == ORVA_ERR_SEQID || rc == -2) {
            vela_syslog(LOG_ERR, "Retrying to retrieve the resource information.");
            vela_free_ptable_elements(table);
            close_handles();
            continue;
        }
        vela_syslog(LOG_ERR, "Failed to process the resource information.");
        vela_free_ptable(table);
        *ptable_io = nullptr;
        return -1;
    }
}

extern "C" int vela_initialize(int argc, char *argv[], vela_ptable **ptable_out) {
    if (ptable_out == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Failed to retrieve the resource information: Null property table passed ");
        return -1;
    }
    if (const char *bad_root = vela_platform_root_error(); bad_root != nullptr) {
        vela_syslog(LOG_ERR, "Cannot use the platform: %s.", bad_root);
        return -1;
    }
    if (vela_init_ptable(argc, argv, ptable_out) != 0) {
        vela_syslog(LOG_ERR, "Failed to retrieve the resource information.");
        return -1;
    }
    vela_ptable *table = *ptable_out;
    vela_syslog_init(table->r_name, table->rg_name, table->rt_name, table->method_name);
    return vela_process_ptable(argc, argv, ptable_out);
}
// ===========================================================================
// Extension properties and the monitor restart.

extern "C" int vela_get_ext_prop(int argc, char *argv[], const char *name, int type,
                                 orva_extprop_value **value_out) {
    int rc = vela_get_ext_prop_from_args(argc, argv, name, type, value_out);
    if (rc == 1) return vela_get_ext_prop_from_conf(name, value_out);
    return rc;
}

extern "C" int vela_restart_monitor(vela_ptable *ptable) {
    if (ptable == nullptr || ptable->r_props == nullptr || ptable->r_props->sysdef == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Cannot restart monitor: Null property table passed");
        return -1;
    }
    if (ptable->r_props->Monitored_switch != 1) {
        vela_syslog(LOG_INFO, "Cannot restart monitor: Monitor is not enabled.");
        return 0;
    }
    if (vela_pmf_stop(VELA_PMF_MONITOR, ptable, 0, 15,
                      ptable->r_props->sysdef->MONITOR_STOP_TIMEOUT) != 0) {
        vela_syslog(LOG_ERR, "Failed to stop the fault monitor.");
        return -1;
    }
    if (vela_pmf_start(VELA_PMF_MONITOR, ptable, 0, nullptr) != 0) {
        vela_syslog(LOG_ERR, "Failed to start the fault monitor.");
        return -1;
    }
    return 0;
}
