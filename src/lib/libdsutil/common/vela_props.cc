// The property table: its records and their release, construction from a
// method's command line and the cluster, extension property lookups and the
// fault monitor restart.  The Port_list parser is in vela_portlist.cc, the
// debug dump in vela_props_dump.cc.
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
#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "vela_internal.h"
#include "vela_platform.h"

namespace {

const char kUsage[] =
    "Usage: %s [-c|-u] -R <resource-name> -T <type-name> -G <group-name> "
    "[-r sys_def_prop=values ...] [-x ext_prop=values ...].";
const char kOptions[] = "+R:T:G:r:x:g:cu";
const char kOutOfMemory[] = "Out of memory.";
const char kPortList[] = "Port_list";

// The handles through which the table is read; open for the table's life.
orva_resourcegroup_t rg_handle = nullptr;
orva_resourcetype_t rt_handle = nullptr;
orva_resource_t rs_handle = nullptr;

// ---------------------------------------------------------------------------
// Registry of the values built from command-line text.

struct OwnedValue {
    const void *owner;
    void *block;
    // For a parsed port list: the number of entries whose ips arrays are
    // freed with it.  -1 for a plain block.
    long port_count;
};

std::vector<OwnedValue> owned_values;

// Lookup results built from the command line hang off this owner.
const char lookup_owner = 0;

// Records block under owner.  On failure the block is freed, "Out of
// memory." is logged and false returned.
bool own(const void *owner, void *block, long port_count = -1) {
    if (block == nullptr) return true;
    try {
        owned_values.push_back({owner, block, port_count});
    } catch (const std::bad_alloc &) {
        if (port_count >= 0) {
            auto *entries = static_cast<vela_port_entry *>(block);
            for (long i = 0; i < port_count; ++i) std::free(entries[i].ips);
        }
        std::free(block);
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        return false;
    }
    return true;
}

void release_owned(const void *owner) {
    if (owner == nullptr) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < owned_values.size(); ++i) {
        OwnedValue &v = owned_values[i];
        if (v.owner != owner) {
            owned_values[kept++] = v;
            continue;
        }
        if (v.port_count >= 0) {
            auto *entries = static_cast<vela_port_entry *>(v.block);
            for (long e = 0; e < v.port_count; ++e) std::free(entries[e].ips);
        }
        std::free(v.block);
    }
    owned_values.resize(kept);
}

// ---------------------------------------------------------------------------
// Option scanning.  Each pass starts afresh (optind 0 resets the scanner
// fully), prints nothing itself and stops at the first non-option.

class OptionScan {
  public:
    OptionScan(int argc, char *argv[]) : argc_(argv == nullptr ? 0 : argc), argv_(argv) {
        saved_opterr_ = opterr;
        opterr = 0;
        optind = 0;
    }
    ~OptionScan() {
        optind = 0;
        opterr = saved_opterr_;
    }
    OptionScan(const OptionScan &) = delete;
    OptionScan &operator=(const OptionScan &) = delete;

    // The next option character, '?' for an unknown option or a missing
    // argument, -1 at the end.
    int next() { return argc_ > 0 ? getopt(argc_, argv_, kOptions) : -1; }

  private:
    int argc_;
    char **argv_;
    int saved_opterr_;
};

const char *program_name(char *argv[]) {
    return argv != nullptr && argv[0] != nullptr ? argv[0] : "";
}

// ---------------------------------------------------------------------------
// Conversions.

// The name=value split; 0, -1 for a malformed text, -2 out of memory.
int split_kv(const char *text, char **name_out, char **value_out) {
    if (text == nullptr) return -1;
    const char *equals = std::strchr(text, '=');
    if (equals == nullptr) return -1;
    char *copy = vela::copy_text(text);
    if (copy == nullptr) return -2;
    char *split = copy + (equals - text);
    *split = '\0';
    *name_out = copy;
    *value_out = split + 1;
    return 0;
}

// A name=value split whose copy is released at the end of the scope.
struct KeyValue {
    char *name = nullptr;
    char *value = nullptr;
    ~KeyValue() { std::free(name); }
};

// Splits text for one of the apply operations; logs and returns false on
// failure.  malformed is the message's inner text for a bad argument.
bool split_argument(const char *text, KeyValue &kv, const char *malformed) {
    int rc = split_kv(text, &kv.name, &kv.value);
    if (rc == 0) return true;
    if (rc == -2) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
    } else {
        std::string inner = malformed;
        inner += text;
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.", inner.c_str());
    }
    return false;
}

// A command-line string list stored into *field and owned by owner.
int set_strarray(const void *owner, const char *text, orva_str_array **field) {
    orva_str_array *array = nullptr;
    if (str_to_strarray(text, &array) != 0) return -1;
    if (!own(owner, array)) return -1;
    *field = array;
    return 0;
}

// A command-line copy stored into *field and owned by owner.
int set_copy(const void *owner, const char *text, char **field) {
    char *copy = vela::copy_text(text);
    if (copy == nullptr) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        return -1;
    }
    if (!own(owner, copy)) return -1;
    *field = copy;
    return 0;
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

void close_handles() {
    orva_resource_close(rs_handle);
    rs_handle = nullptr;
    orva_resourcetype_close(rt_handle);
    rt_handle = nullptr;
    orva_resourcegroup_close(rg_handle);
    rg_handle = nullptr;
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

}  // namespace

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
// Converters.

extern "C" int str_to_int(const char *text, int *target) {
    if (text == nullptr) return 0;
    int value = 0;
    switch (vela::scan_int(text, &value)) {
        case vela::ScanInt::kBlank:
            return 0;
        case vela::ScanInt::kOk:
            *target = value;
            return 0;
        case vela::ScanInt::kNoDigits:
        case vela::ScanInt::kOutOfRange:
            break;
    }
    std::string inner = "Failed to convert string ";
    inner += text;
    inner += " to int";
    vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.", inner.c_str());
    return 1;
}

extern "C" int str_to_bool(const char *text) {
    return text != nullptr && strcasecmp(text, "TRUE") == 0 ? 1 : 0;
}

extern "C" int str_to_rgmode(const char *text) {
    return text != nullptr && strcasecmp(text, "Scalable") == 0 ? 2 : 1;
}

extern "C" int str_to_strarray(const char *text, orva_str_array **array_out) {
    if (array_out == nullptr) return 2;
    *array_out = nullptr;
    if (text == nullptr || *text == '\0') return 0;
    std::size_t length = std::strlen(text);
    std::size_t count = 1;
    for (const char *p = text; *p != '\0'; ++p)
        if (*p == ',') ++count;
    // One block: the array, its item pointers, then the text they point into.
    std::size_t header = sizeof(orva_str_array) + count * sizeof(char *);
    auto *block = static_cast<char *>(vela::env()->alloc_zeroed(1, header + length + 1));
    if (block == nullptr) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        return 2;
    }
    auto *array = reinterpret_cast<orva_str_array *>(block);
    array->str_array = reinterpret_cast<char **>(block + sizeof(orva_str_array));
    char *copy = block + header;
    std::memcpy(copy, text, length + 1);
    std::size_t item = 0;
    array->str_array[item++] = copy;
    for (char *p = copy; *p != '\0'; ++p) {
        if (*p == ',') {
            *p = '\0';
            array->str_array[item++] = p + 1;
        }
    }
    array->array_cnt = static_cast<unsigned int>(count);
    array->is_ALL_value = 0;
    *array_out = array;
    return 0;
}

extern "C" int str_kv(const char *text, char **name_out, char **value_out) {
    if (name_out == nullptr || value_out == nullptr) return -1;
    return split_kv(text, name_out, value_out) == 0 ? 0 : -1;
}

// ===========================================================================
// Applying name=value arguments.

extern "C" int vela_process_sysdef_prop(const char *text, vela_r_sysdef_props *sysdef) {
    if (text == nullptr || sysdef == nullptr) return -1;
    KeyValue kv;
    if (!split_argument(text, kv, "Invalid argument ")) return -1;
    const char *key = kv.name;
    const char *value = kv.value;

    struct IntKey {
        const char *key;
        int vela_r_sysdef_props::*field;
    };
    static const IntKey kInts[] = {
        {"Cheap_probe_interval", &vela_r_sysdef_props::Cheap_probe_interval},
        {"Thorough_probe_interval", &vela_r_sysdef_props::Thorough_probe_interval},
        {"Retry_count", &vela_r_sysdef_props::Retry_count},
        {"Retry_interval", &vela_r_sysdef_props::Retry_interval},
        {"START_TIMEOUT", &vela_r_sysdef_props::START_TIMEOUT},
        {"STOP_TIMEOUT", &vela_r_sysdef_props::STOP_TIMEOUT},
        {"MONITOR_STOP_TIMEOUT", &vela_r_sysdef_props::MONITOR_STOP_TIMEOUT},
    };
    struct ListKey {
        const char *key;
        orva_str_array *vela_r_sysdef_props::*field;
    };
    static const ListKey kLists[] = {
        {"Resource_dependencies", &vela_r_sysdef_props::Resource_dependencies},
        {"Resource_dependencies_weak", &vela_r_sysdef_props::Resource_dependencies_weak},
        {"Network_resources_used", &vela_r_sysdef_props::Network_resources_used},
    };

    for (const IntKey &k : kInts)
        if (strcasecmp(key, k.key) == 0) return str_to_int(value, &(sysdef->*k.field)) ? -1 : 0;
    for (const ListKey &k : kLists)
        if (strcasecmp(key, k.key) == 0) return set_strarray(sysdef, value, &(sysdef->*k.field));
    if (strcasecmp(key, "Failover_mode") == 0) {
        if (strcasecmp(value, "NONE") == 0) {
            sysdef->Failover_mode = 0;
        } else if (strcasecmp(value, "HARD") == 0) {
            sysdef->Failover_mode = 1;
        } else {
            sysdef->Failover_mode = 2;
        }
        return 0;
    }
    if (strcasecmp(key, "Scalable") == 0) {
        sysdef->Scalable = str_to_bool(value);
        return 0;
    }
    if (strcasecmp(key, kPortList) == 0) {
        if (set_strarray(sysdef, value, &sysdef->Port_list) != 0) return -1;
        if (sysdef->Port_list == nullptr && !set_empty_port_list(sysdef)) return -1;
        if (sysdef->Port_list->array_cnt == 0) {
            sysdef->port_entries = nullptr;
            return 0;
        }
        return parse_port_list_into(sysdef, value) == 0 ? 0 : -1;
    }
    vela_syslog_debug(9, "Ignore system defined property <%s> for when parsing argument list\n",
                      key);
    return 0;
}

extern "C" int vela_process_common_extprop(const char *text, vela_r_ext_props *extprops) {
    if (text == nullptr || extprops == nullptr) return -1;
    KeyValue kv;
    if (!split_argument(text, kv, "Invalid argument for extension property: ")) return -1;
    const char *key = kv.name;
    const char *value = kv.value;

    if (strcasecmp(key, "Confdir_list") == 0)
        return set_strarray(extprops, value, &extprops->Confdir_list);
    if (strcasecmp(key, "Paramtable_version") == 0)
        return set_copy(extprops, value, &extprops->Paramtable_version);
    if (strcasecmp(key, "Monitor_retry_count") == 0)
        return str_to_int(value, &extprops->Monitor_retry_count) ? -1 : 0;
    if (strcasecmp(key, "Monitor_retry_interval") == 0)
        return str_to_int(value, &extprops->Monitor_retry_interval) ? -1 : 0;
    if (strcasecmp(key, "Probe_timeout") == 0)
        return str_to_int(value, &extprops->Probe_timeout) ? -1 : 0;
    vela_syslog_debug(9, "Ignore extension property <%s> for when parsing argument list\n", key);
    return 0;
}

extern "C" int vela_process_rg_prop(const char *text, vela_rg_props *rg_props) {
    if (text == nullptr || rg_props == nullptr) return -1;
    KeyValue kv;
    if (!split_argument(text, kv, "Invalid argument for resource group property: ")) return -1;
    const char *key = kv.name;
    const char *value = kv.value;

    if (strcasecmp(key, "Nodelist") == 0) return set_strarray(rg_props, value, &rg_props->Nodelist);
    if (strcasecmp(key, "Maximum_primaries") == 0)
        return str_to_int(value, &rg_props->Maximum_primaries) ? -1 : 0;
    if (strcasecmp(key, "Desired_primaries") == 0)
        return str_to_int(value, &rg_props->Desired_primaries) ? -1 : 0;
    if (strcasecmp(key, "Global_resources_used") == 0)
        return set_strarray(rg_props, value, &rg_props->Global_resources_used);
    if (strcasecmp(key, "RG_mode") == 0) {
        rg_props->RG_mode = str_to_rgmode(value);
        return 0;
    }
    if (strcasecmp(key, "Implicit_network_dependencies") == 0) {
        rg_props->Implicit_network_dependencies = str_to_bool(value);
        return 0;
    }
    if (strcasecmp(key, "Pathprefix") == 0) return set_copy(rg_props, value, &rg_props->Pathprefix);
    if (strcasecmp(key, "Pingpong_interval") == 0)
        return str_to_int(value, &rg_props->Pingpong_interval) ? -1 : 0;
    return 0;
}

// ===========================================================================
// Cluster retrieval.

extern "C" int vela_get_rt_info(const char *type_name, vela_rt_props **rt_props_out) {
    if (type_name == nullptr || rt_props_out == nullptr) return -1;
    *rt_props_out = nullptr;
    auto *rt = vela::alloc_record<vela_rt_props>();
    if (rt == nullptr) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        return -1;
    }
    const char *dot = std::strchr(type_name, '.');
    rt->svc_name = vela::copy_text(dot != nullptr ? dot + 1 : type_name);
    if (rt->svc_name == nullptr) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        free_rt_props(rt);
        return -1;
    }

    int code = 0;
    const char *tag = nullptr;
    auto get = [&](const char *t, auto *field) {
        tag = t;
        code = orva_resourcetype_get(rt_handle, t, field);
        return code == ORVA_OK;
    };
    bool ok = get("Single_instance", &rt->Single_instance) && get("Init_nodes", &rt->Init_nodes) &&
              get("Installed_nodes", &rt->Installed_nodes) && get("Failover", &rt->Failover) &&
              get("API_version", &rt->API_version);
    if (ok && !get("RT_version", &rt->RT_version)) {
        ok = code == ORVA_ERR_PROP;
        if (ok) rt->RT_version = nullptr;
    }
    ok = ok && get("RT_basedir", &rt->RT_basedir) && get("START", &rt->START) &&
         get("STOP", &rt->STOP);
    if (!ok) {
        vela_syslog(LOG_ERR, "Failed to retrieve the resource type property %s: %s.", tag,
                    vela_error_string(code));
        vela_syslog(LOG_ERR, "Failed to retrieve the resource type information.");
        free_rt_props(rt);
        return code == ORVA_ERR_SEQID ? -2 : -1;
    }
    *rt_props_out = rt;
    return 0;
}

extern "C" int vela_get_rg_info(const char *group_name, vela_rg_props **rg_props_out) {
    if (group_name == nullptr || rg_props_out == nullptr) return -1;
    *rg_props_out = nullptr;
    auto *rg = vela::alloc_record<vela_rg_props>();
    if (rg == nullptr) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        return -1;
    }
    int code = 0;
    const char *tag = nullptr;
    auto get = [&](const char *t, auto *field) {
        tag = t;
        code = orva_resourcegroup_get(rg_handle, t, field);
        return code == ORVA_OK;
    };
    bool ok = get("Nodelist", &rg->Nodelist) && get("Maximum_primaries", &rg->Maximum_primaries) &&
              get("Desired_primaries", &rg->Desired_primaries) &&
              get("Global_resources_used", &rg->Global_resources_used) &&
              get("Resource_list", &rg->Resource_list) && get("RG_mode", &rg->RG_mode) &&
              get("Implicit_network_dependencies", &rg->Implicit_network_dependencies) &&
              get("Pathprefix", &rg->Pathprefix);
    if (!ok) {
        vela_syslog(LOG_ERR, "Failed to retrieve the resource group property %s: %s.", tag,
                    vela_error_string(code));
        vela_syslog(LOG_ERR, "Failed to retrieve the resource group information.");
        free_rg_props(rg);
        return code == ORVA_ERR_SEQID ? -2 : -1;
    }
    *rg_props_out = rg;
    return 0;
}

extern "C" int vela_get_r_info(const char *resource_name, vela_r_props **r_props_out) {
    if (resource_name == nullptr || r_props_out == nullptr) return -1;
    *r_props_out = nullptr;

    char node[1024];
    if (gethostname(node, sizeof node) != 0) node[0] = '\0';
    node[sizeof node - 1] = '\0';

    auto *r = vela::alloc_record<vela_r_props>();
    if (r == nullptr) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        return -1;
    }

    int code = 0;
    const char *tag = nullptr;
    auto get = [&](const char *t, auto *field) {
        tag = t;
        code = orva_resource_get(rs_handle, t, field);
        return code == ORVA_OK;
    };
    auto get_node = [&](const char *t, auto *field) {
        tag = t;
        code = orva_resource_get(rs_handle, t, node, field);
        return code == ORVA_OK;
    };
    // A property the type may leave undeclared: code 15 keeps the default.
    auto get_optional = [&](const char *t, auto *field, auto fallback) {
        if (get(t, field)) return true;
        if (code != ORVA_ERR_PROP) return false;
        *field = fallback;
        return true;
    };
    auto fail = [&]() {
        vela_syslog(LOG_ERR, "Failed to retrieve the resource property %s: %s.", tag,
                    vela_error_string(code));
        return false;
    };
    auto give_up = [&]() {
        vela_syslog(LOG_ERR, "Failed to retrieve the resource information.");
        free_sysdef(r->sysdef);
        free_extprops(r->extprops);
        std::free(r);
        return code == ORVA_ERR_SEQID ? -2 : -1;
    };

    if (!(get("On_off_switch", &r->On_off_switch) &&
          get("Monitored_switch", &r->Monitored_switch) && get("Status", &r->Status) &&
          get_node("Status_Node", &r->Status_Node) && get("Resource_state", &r->Resource_state) &&
          get_node("Resource_state_Node", &r->Resource_state_Node))) {
        fail();
        return give_up();
    }

    r->sysdef = vela::alloc_record<vela_r_sysdef_props>();
    if (r->sysdef == nullptr) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        std::free(r);
        return -1;
    }
    vela_r_sysdef_props *s = r->sysdef;
    orva_str_array *no_list = nullptr;
    if (!(get_optional("Cheap_probe_interval", &s->Cheap_probe_interval, 0) &&
          get_optional("Thorough_probe_interval", &s->Thorough_probe_interval, 0) &&
          get_optional("Retry_count", &s->Retry_count, 0) &&
          get_optional("Retry_interval", &s->Retry_interval, 0) &&
          get("Failover_mode", &s->Failover_mode) &&
          get("Resource_dependencies", &s->Resource_dependencies) &&
          get("Resource_dependencies_weak", &s->Resource_dependencies_weak) &&
          get_optional("Network_resources_used", &s->Network_resources_used, no_list) &&
          get("START_TIMEOUT", &s->START_TIMEOUT) && get("STOP_TIMEOUT", &s->STOP_TIMEOUT) &&
          get("MONITOR_STOP_TIMEOUT", &s->MONITOR_STOP_TIMEOUT) &&
          get_optional("MONITOR_START_TIMEOUT", &s->MONITOR_START_TIMEOUT, 0) &&
          get_optional("Scalable", &s->Scalable, 0) &&
          get_optional(kPortList, &s->Port_list, no_list))) {
        fail();
        return give_up();
    }
    code = ORVA_OK;

    if (s->Port_list == nullptr && !set_empty_port_list(s)) return give_up();
    if (s->Port_list->array_cnt == 0) {
        s->port_entries = nullptr;
    } else if (parse_port_list_into(s, s->Port_list->str_array[0]) != 0) {
        return give_up();
    }

    r->extprops = vela::alloc_record<vela_r_ext_props>();
    if (r->extprops == nullptr) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        return give_up();
    }
    vela_r_ext_props *x = r->extprops;
    // Returns 0 with *value set (null when undeclared), 15, or the failing code.
    auto get_ext = [&](const char *name, orva_extprop_value **value) {
        tag = name;
        *value = nullptr;
        code = orva_resource_get(rs_handle, "Extension", name, value);
        return code;
    };
    orva_extprop_value *value = nullptr;

    if (get_ext("Paramtable_version", &value) == ORVA_OK) {
        x->Paramtable_version = value != nullptr ? value->val.val_str : nullptr;
    } else if (code != ORVA_ERR_PROP) {
        fail();
        return give_up();
    }
    if (get_ext("Confdir_list", &value) == ORVA_OK) {
        x->Confdir_list = value != nullptr ? value->val.val_strarray : nullptr;
    } else if (code != ORVA_ERR_PROP) {
        fail();
        return give_up();
    }
    // Only a property the type does not define reads as not set; a read
    // that failed fails the record (a configuration change rebuilds it), so
    // that no time limit is taken from a value that was never read.
    struct IntExt {
        const char *name;
        int *field;
    };
    const IntExt ints[] = {
        {"Monitor_retry_count", &x->Monitor_retry_count},
        {"Monitor_retry_interval", &x->Monitor_retry_interval},
        {"Probe_timeout", &x->Probe_timeout},
    };
    for (const IntExt &e : ints) {
        if (get_ext(e.name, &value) == ORVA_OK && value != nullptr) {
            *e.field = value->val.val_int;
        } else if (code == ORVA_OK || code == ORVA_ERR_PROP) {
            *e.field = VELA_EXTPROP_NOT_SET;
        } else {
            fail();
            return give_up();
        }
    }
    *r_props_out = r;
    return 0;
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

// Applies the -r, -x and -g values of the command line to the table in
// command-line order.  0 or -1.
int apply_arguments(int argc, char *argv[], vela_ptable *table) {
    OptionScan scan(argc, argv);
    for (int option; (option = scan.next()) != -1;) {
        int rc = 0;
        switch (option) {
            case 'R':
            case 'T':
            case 'G':
            case 'c':
            case 'u':
                break;
            case 'r':
                rc = vela_process_sysdef_prop(optarg, table->r_props->sysdef);
                break;
            case 'x':
                rc = vela_process_common_extprop(optarg, table->r_props->extprops);
                break;
            case 'g':
                rc = vela_process_rg_prop(optarg, table->rg_props);
                break;
            default:
                vela_syslog(LOG_ERR, "Invalid option -%c for the validate method.", optopt);
                return -1;
        }
        if (rc != 0) return -1;
    }
    return 0;
}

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

extern "C" int vela_get_ext_prop_from_args(int argc, char *argv[], const char *name, int type,
                                           orva_extprop_value **value_out) {
    if (value_out == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Failed to retrieve the extension property: Invalid address");
        return 2;
    }
    *value_out = nullptr;
    if (name == nullptr) return 1;
    OptionScan scan(argc, argv);
    for (int option; (option = scan.next()) != -1;) {
        switch (option) {
            case 'R':
            case 'T':
            case 'G':
            case 'c':
            case 'g':
            case 'r':
            case 'u':
                continue;
            case 'x':
                break;
            default:
                vela_syslog(LOG_ERR, kUsage, program_name(argv));
                return 2;
        }
        KeyValue kv;
        int split = split_kv(optarg, &kv.name, &kv.value);
        if (split == -2) vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        if (split != 0) return 2;
        if (strcasecmp(kv.name, name) != 0) continue;

        auto *record = vela::alloc_record<orva_extprop_value>();
        if (record == nullptr) {
            vela_syslog(LOG_ERR, "%s", kOutOfMemory);
            return 2;
        }
        record->ext_type = type;
        bool ok = true;
        void *payload = nullptr;
        switch (type) {
            case ORVA_PROP_STRING:
            case ORVA_PROP_ENUM:
                payload = vela::copy_text(kv.value);
                if (payload == nullptr) {
                    vela_syslog(LOG_ERR, "%s", kOutOfMemory);
                    ok = false;
                }
                if (type == ORVA_PROP_STRING) {
                    record->val.val_str = static_cast<char *>(payload);
                } else {
                    record->val.val_enum = static_cast<char *>(payload);
                }
                break;
            case ORVA_PROP_INT: {
                int value = 0;
                vela::ScanInt scanned = vela::scan_int(kv.value, &value);
                ok = scanned == vela::ScanInt::kOk || scanned == vela::ScanInt::kBlank;
                record->val.val_int = value;
                break;
            }
            case ORVA_PROP_BOOLEAN:
                record->val.val_boolean = str_to_bool(kv.value);
                break;
            case ORVA_PROP_STRINGARRAY:
                ok = str_to_strarray(kv.value, &record->val.val_strarray) == 0;
                payload = record->val.val_strarray;
                break;
            default:
                vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.", "Invalid property type");
                ok = false;
                break;
        }
        if (!ok) {
            std::free(payload);
            std::free(record);
            return 2;
        }
        if (!own(&lookup_owner, payload)) {
            std::free(record);
            return 2;
        }
        if (!own(&lookup_owner, record)) return 2;
        *value_out = record;
        return 0;
    }
    return 1;
}

extern "C" int vela_get_ext_prop_from_conf(const char *name, orva_extprop_value **value_out) {
    if (value_out == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Failed to retrieve the extension property: Invalid address");
        return 2;
    }
    *value_out = nullptr;
    orva_extprop_value *value = nullptr;
    int code = orva_resource_get(rs_handle, "Extension", name, &value);
    if (code == ORVA_ERR_PROP) {
        vela_syslog_debug(9, "<%s> is not a resource extension property\n",
                          name != nullptr ? name : "NULL");
        return 1;
    }
    if (code == ORVA_OK && value != nullptr) {
        *value_out = value;
        return 0;
    }
    vela_syslog(LOG_ERR, "NULL value returned for the extension property %s.",
                name != nullptr ? name : "NULL");
    return 2;
}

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
