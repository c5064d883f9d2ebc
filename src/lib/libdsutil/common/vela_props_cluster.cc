// The property table's values read from the cluster: the resource type's,
// the resource group's and the resource's records through the handles that
// the table is read through, and extension property lookups in the cluster
// configuration.
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "vela_internal.h"
#include "vela_props_internal.h"

using namespace vela::props;

namespace vela::props {

// Shared by every read below, none of which takes a handle as a parameter: vela_process_ptable
// must have opened the handle a function uses before calling it. In a create it opens only the
// group and the type, so rs_handle stays null.
orva_resourcegroup_t rg_handle = nullptr;
orva_resourcetype_t rt_handle = nullptr;
orva_resource_t rs_handle = nullptr;

// Values fetched through the handles end with them, so records that point at such values have to
// be released or abandoned first. vela_process_ptable does so before a retry by calling
// vela_free_ptable_elements ahead of this. The handles are closed in the reverse of the order in
// which it opens them.
void close_handles() {
    orva_resource_close(rs_handle);
    rs_handle = nullptr;
    orva_resourcetype_close(rt_handle);
    rt_handle = nullptr;
    orva_resourcegroup_close(rg_handle);
    rg_handle = nullptr;
}

}  // namespace vela::props

// ===========================================================================
// Cluster retrieval.

namespace {

// The reads of one record: the property read last and the code it gave, so
// that the read that failed the record is logged by name.  what names the
// record ("resource type", "resource group", "resource").
struct Reading {
    const char *what;
    // Starts as ORVA_OK so that a failure before any read, or one that is no read at all, makes
    // give_up return -1 and not ask for a retry.
    int code = ORVA_OK;
    const char *tag = nullptr;

    // Notes the code of the read of property t: whether it succeeded.
    bool note(const char *t, int rc) {
        // Recorded on success as well. The callers chain reads with &&, which stops at the first
        // failure, so tag and code then still describe the read that failed.
        tag = t;
        code = rc;
        return rc == ORVA_OK;
    }
    // Needs an earlier note, since tag is null until then.
    void log_property() const {
        vela_syslog(LOG_ERR, "Failed to retrieve the %s property %s: %s.", what, tag,
                    vela_error_string(code));
    }
    // Logs that the record could not be read: -2 after a SEQID (the
    // configuration changed, the caller reads again), otherwise -1.
    int give_up() const {
        // The result steers vela_process_ptable: on -2 it frees the table's elements, closes the
        // handles and reads everything again through new ones; on -1 it gives up and frees the
        // table.
        vela_syslog(LOG_ERR, "Failed to retrieve the %s information.", what);
        return code == ORVA_ERR_SEQID ? -2 : -1;
    }
};

}  // namespace

// Reads through rt_handle; type_name serves only to derive svc_name. Returns 0, -1, or -2 for a
// changed configuration, and *rt_props_out stays null unless the whole record was read.
extern "C" int vela_get_rt_info(const char *type_name, vela_rt_props **rt_props_out) {
    if (type_name == nullptr || rt_props_out == nullptr) return -1;
    *rt_props_out = nullptr;
    auto *rt = vela::alloc_record<vela_rt_props>();
    if (rt == nullptr) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        return -1;
    }
    // Only the first dot splits the name: "AB.web" gives "web", "AB.web.x" gives "web.x", and
    // "web" stays whole. The copy is the one field that free_rt_props frees; the others belong to
    // rt_handle.
    const char *dot = std::strchr(type_name, '.');
    rt->svc_name = vela::copy_text(dot != nullptr ? dot + 1 : type_name);
    if (rt->svc_name == nullptr) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        free_rt_props(rt);
        return -1;
    }

    Reading read{"resource type"};
    auto get = [&](const char *t, auto *field) {
        return read.note(t, orva_resourcetype_get(rt_handle, t, field));
    };
    bool ok = get("Single_instance", &rt->Single_instance) && get("Init_nodes", &rt->Init_nodes) &&
              get("Installed_nodes", &rt->Installed_nodes) && get("Failover", &rt->Failover) &&
              get("API_version", &rt->API_version);
    // RT_version alone may be undeclared: ORVA_ERR_PROP leaves it null and the reads go on. Any
    // other code clears ok, which also skips the reads below, so the log names RT_version.
    if (ok && !get("RT_version", &rt->RT_version)) {
        ok = read.code == ORVA_ERR_PROP;
        if (ok) rt->RT_version = nullptr;
    }
    ok = ok && get("RT_basedir", &rt->RT_basedir) && get("START", &rt->START) &&
         get("STOP", &rt->STOP);
    if (!ok) {
        read.log_property();
        free_rt_props(rt);
        return read.give_up();
    }
    *rt_props_out = rt;
    return 0;
}

// Same contract as vela_get_rt_info, through rg_handle. The lists and strings stay the handle's;
// when a -g argument later replaces one, only the pointer in the record changes.
extern "C" int vela_get_rg_info(const char *group_name, vela_rg_props **rg_props_out) {
    if (group_name == nullptr || rg_props_out == nullptr) return -1;
    *rg_props_out = nullptr;
    auto *rg = vela::alloc_record<vela_rg_props>();
    if (rg == nullptr) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        return -1;
    }
    Reading read{"resource group"};
    auto get = [&](const char *t, auto *field) {
        return read.note(t, orva_resourcegroup_get(rg_handle, t, field));
    };
    bool ok = get("Nodelist", &rg->Nodelist) && get("Maximum_primaries", &rg->Maximum_primaries) &&
              get("Desired_primaries", &rg->Desired_primaries) &&
              get("Global_resources_used", &rg->Global_resources_used) &&
              get("Resource_list", &rg->Resource_list) && get("RG_mode", &rg->RG_mode) &&
              get("Implicit_network_dependencies", &rg->Implicit_network_dependencies) &&
              get("Pathprefix", &rg->Pathprefix);
    if (!ok) {
        read.log_property();
        free_rg_props(rg);
        return read.give_up();
    }
    *rg_props_out = rg;
    return 0;
}

// Fills the record in stages: the switches and states, the system-defined properties, the port
// list parse, then the extension properties. The caller sees the record only when all of them
// succeed.
extern "C" int vela_get_r_info(const char *resource_name, vela_r_props **r_props_out) {
    if (resource_name == nullptr || r_props_out == nullptr) return -1;
    *r_props_out = nullptr;

    char node[1024];
    if (gethostname(node, sizeof node) != 0) node[0] = '\0';
    // POSIX does not promise a terminator when the host name is truncated to the buffer.
    node[sizeof node - 1] = '\0';

    auto *r = vela::alloc_record<vela_r_props>();
    if (r == nullptr) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        return -1;
    }

    Reading read{"resource"};
    auto get = [&](const char *t, auto *field) {
        return read.note(t, orva_resource_get(rs_handle, t, field));
    };
    // For properties kept per node: the host name goes in as an extra argument ahead of the field.
    auto get_node = [&](const char *t, auto *field) {
        return read.note(t, orva_resource_get(rs_handle, t, node, field));
    };
    // A property the type may leave undeclared: code 15 keeps the default.
    auto get_optional = [&](const char *t, auto *field, auto fallback) {
        if (get(t, field)) return true;
        // Other codes must fail the read. Were ORVA_ERR_SEQID to fall through to the default, a
        // changed configuration would pass as an undeclared property and no retry would follow.
        if (read.code != ORVA_ERR_PROP) return false;
        *field = fallback;
        return true;
    };
    // Usable at any stage once r exists, because free_sysdef and free_extprops accept null.
    // free_sysdef also releases the port list blocks registered under the sysdef.
    auto give_up = [&]() {
        int result = read.give_up();
        free_sysdef(r->sysdef);
        free_extprops(r->extprops);
        std::free(r);
        return result;
    };

    if (!(get("On_off_switch", &r->On_off_switch) &&
          get("Monitored_switch", &r->Monitored_switch) && get("Status", &r->Status) &&
          get_node("Status_Node", &r->Status_Node) && get("Resource_state", &r->Resource_state) &&
          get_node("Resource_state_Node", &r->Resource_state_Node))) {
        read.log_property();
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
    // Properties read with plain get are required: an undeclared Failover_mode or START_TIMEOUT
    // fails the whole record, while an undeclared Retry_count becomes 0.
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
        read.log_property();
        return give_up();
    }
    // The steps up to the first extension read are not cluster reads, so their failures must give
    // -1.
    read.code = ORVA_OK;

    // An undeclared Port_list is null here; the empty array put in its place lets array_cnt be
    // read without a null test.
    if (s->Port_list == nullptr && !set_empty_port_list(s)) return give_up();
    // An empty list has no first item to pass on. The parse also uses Scalable, so it has to
    // follow the reads above.
    if (s->Port_list->array_cnt == 0) {
        s->port_entries = nullptr;
    } else if (parse_port_list_into(s, s->Port_list->str_array[0]) != 0) {
        // Entries filled by a failed parse are already registered under s and are freed with it.
        return give_up();
    }

    r->extprops = vela::alloc_record<vela_r_ext_props>();
    if (r->extprops == nullptr) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        return give_up();
    }
    vela_r_ext_props *x = r->extprops;
    // Reads an extension property into *value, null when the type does not
    // declare it; false (logged) when the read failed.
    auto get_ext = [&](const char *name, orva_extprop_value **value) {
        *value = nullptr;
        if (read.note(name, orva_resource_get(rs_handle, "Extension", name, value))) return true;
        *value = nullptr;
        // Success with a null value tells the caller that the property is undeclared.
        if (read.code == ORVA_ERR_PROP) return true;
        read.log_property();
        return false;
    };
    orva_extprop_value *value = nullptr;
    if (!get_ext("Paramtable_version", &value)) return give_up();
    // Points into the value held by rs_handle and is not registered, so free_extprops leaves it
    // alone.
    x->Paramtable_version = value != nullptr ? value->val.val_str : nullptr;
    if (!get_ext("Confdir_list", &value)) return give_up();
    x->Confdir_list = value != nullptr ? value->val.val_strarray : nullptr;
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
        // If Probe_timeout, the third, gives ORVA_ERR_SEQID, the two numbers already stored are
        // dropped with the record and the result is -2.
        if (!get_ext(e.name, &value)) return give_up();
        *e.field = value != nullptr ? value->val.val_int : VELA_EXTPROP_NOT_SET;
    }
    *r_props_out = r;
    return 0;
}
// ===========================================================================
// Extension properties from the cluster.

extern "C" int vela_get_ext_prop_from_conf(const char *name, orva_extprop_value **value_out) {
    // Called by vela_get_ext_prop when the arguments do not name the property. Returns 0 with the
    // value, 1 when the resource does not declare it, and 2 on failure; *value_out is null for 1
    // and 2.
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
    // A successful read that yields no value counts as a failure, so a result of 0 guarantees a
    // non-null *value_out. The value belongs to rs_handle and lasts until close_handles.
    if (code == ORVA_OK && value != nullptr) {
        *value_out = value;
        return 0;
    }
    vela_syslog(LOG_ERR, "NULL value returned for the extension property %s.",
                name != nullptr ? name : "NULL");
    return 2;
}
