// The debug dump of a property table, and the list joiner it uses.
#include <syslog.h>

#include <cstring>
#include <string>

#include "vela_internal.h"

// Turns a property table into labelled debug lines, joining its string arrays into comma-separated
// text on the way. The dump tests the level first, writes the names and the opcode, then takes the
// resource, type and group records in turn, with a "not available" line in place of a null record.
// List fields pass through print_list, which asks strarray_to_str for the text, logs it and frees
// it. That text belongs to the caller: "NULL" for a null or empty array, otherwise at most 1023
// characters. A null element leaves its place empty, so {a, null, b} becomes "a,,b".
extern "C" char *strarray_to_str(const orva_str_array *array) {
    if (array == nullptr || array->array_cnt == 0 || array->str_array == nullptr)
        return vela::copy_text("NULL");
    const std::size_t kMax = 1023;
    std::string joined;
    // The size test ends the walk once the cap is reached, so a very long array is not read to its
    // end.
    for (unsigned int i = 0; i < array->array_cnt && joined.size() < kMax; ++i) {
        if (i > 0) joined += ',';
        const char *item = array->str_array[i];
        if (item != nullptr) joined.append(item, strnlen(item, kMax));
    }
    // An element can start while the text holds 1022 characters; with its comma and up to 1023
    // characters of its own the text reaches 2046 at most, and the tail is cut here.
    if (joined.size() > kMax) joined.resize(kMax);
    return vela::copy_text(joined.c_str());
}

namespace {

// One dump line "LABEL: LIST" whose value is a joined list.
void print_list(int level, const char *label, const orva_str_array *array) {
    char *text = strarray_to_str(array);
    // A null text means the copy could not be allocated. The line is given up with an error, and
    // the dump goes on with the next one.
    if (text == nullptr) {
        vela_syslog(LOG_ERR, "Out of memory.");
        return;
    }
    vela_syslog_debug(level, "%s: %s\n", label, text);
    std::free(text);
}

// Passing a null pointer for %s is undefined, so names that may be null go through here. An empty
// string is printed as it is.
const char *or_none(const char *text) {
    return text != nullptr ? text : "None";
}

}  // namespace

extern "C" void vela_print_ptable(int level, const vela_ptable *ptable) {
    if (ptable == nullptr) return;
    // The clamp comes before the gate: a call with level 12 is still written when
    // vela_syslog_debuglevel is 9.
    if (level > 9) level = 9;
    // Nothing below the gate is written; spare building the joined lists.
    if (level > vela_syslog_debuglevel) return;

    vela_syslog_debug(level, "R_Name: %s\n", or_none(ptable->r_name));
    vela_syslog_debug(level, "RT_Name: %s\n", or_none(ptable->rt_name));
    vela_syslog_debug(level, "RG_Name: %s\n", or_none(ptable->rg_name));
    vela_syslog_debug(level, "Current_Method: %s\n", or_none(ptable->method_name));
    // The opcode is the index, so the order of the names must follow its values. An opcode outside
    // 0 to 3 gets no line at all.
    static const char *const kOpcodes[] = {"None", "Create_R", "Update_R", "Update_RG"};
    if (ptable->method_opcode >= 0 && ptable->method_opcode <= 3)
        vela_syslog_debug(level, "Method_Opcode: %s\n", kOpcodes[ptable->method_opcode]);

    const vela_r_props *r = ptable->r_props;
    if (r != nullptr) {
        vela_syslog_debug(level, "=== R properties ===\n");
        // Zeroed records take the place of null ones, so the reads below need no null tests: the
        // lists come out as "NULL" and the numbers as 0.
        static const vela_r_sysdef_props kNoSysdef{};
        static const vela_r_ext_props kNoExt{};
        const vela_r_sysdef_props *s = r->sysdef != nullptr ? r->sysdef : &kNoSysdef;
        const vela_r_ext_props *x = r->extprops != nullptr ? r->extprops : &kNoExt;
        print_list(level, "Strong_Dep", s->Resource_dependencies);
        print_list(level, "Weak_Dep", s->Resource_dependencies_weak);
        print_list(level, "Net_Resources_Used", s->Network_resources_used);
        vela_syslog_debug(level, "Failover_Mode: %d\n", s->Failover_mode);
        vela_syslog_debug(level, "Cheap_Probe_Intvl: %d\n", s->Cheap_probe_interval);
        vela_syslog_debug(level, "Thorough_Probe_Intvl: %d\n", s->Thorough_probe_interval);
        vela_syslog_debug(level, "Retry_count: %d\n", s->Retry_count);
        vela_syslog_debug(level, "Retry_Interval: %d\n", s->Retry_interval);
        vela_syslog_debug(level, "Start_Timeout: %d\n", s->START_TIMEOUT);
        vela_syslog_debug(level, "Stop_Timeout: %d\n", s->STOP_TIMEOUT);
        vela_syslog_debug(level, "Monitor_Stop_Timeout: %d\n", s->MONITOR_STOP_TIMEOUT);
        vela_syslog_debug(level, "Scalable: %d\n", s->Scalable);
        print_list(level, "Port_list", s->Port_list);
        print_list(level, "ConfDirList", x->Confdir_list);
        if (x->Paramtable_version != nullptr)
            vela_syslog_debug(level, "Paramtable_Vers: %s\n", x->Paramtable_version);
        vela_syslog_debug(level, "VELA_EXTPROP_MONITOR_RETRY_COUNT: %d\n", x->Monitor_retry_count);
        vela_syslog_debug(level, "VELA_EXTPROP_MONITOR_RETRY_INTERVAL: %d\n",
                          x->Monitor_retry_interval);
        vela_syslog_debug(level, "Probe_Timeout: %d\n", x->Probe_timeout);
    } else {
        vela_syslog_debug(level, "R props not available\n");
    }

    const vela_rt_props *rt = ptable->rt_props;
    if (rt != nullptr) {
        vela_syslog_debug(level, "=== RT properties ===\n");
        // A null string in this record drops its whole line, while a null Pathprefix in the group
        // record is still shown, as "None".
        if (rt->svc_name != nullptr) vela_syslog_debug(level, "Svc_Name: %s\n", rt->svc_name);
        vela_syslog_debug(level, "Single_Instance: %d\n", rt->Single_instance);
        vela_syslog_debug(level, "Init_Nodes: %d\n", rt->Init_nodes);
        print_list(level, "Install_Nodes", rt->Installed_nodes);
        vela_syslog_debug(level, "FailOver: %d\n", rt->Failover);
        vela_syslog_debug(level, "Api_Version: %d\n", rt->API_version);
        if (rt->RT_version != nullptr) vela_syslog_debug(level, "RT_Version: %s\n", rt->RT_version);
        if (rt->RT_basedir != nullptr) vela_syslog_debug(level, "BaseDir: %s\n", rt->RT_basedir);
        if (rt->START != nullptr) vela_syslog_debug(level, "Start_Method: %s\n", rt->START);
        if (rt->STOP != nullptr) vela_syslog_debug(level, "Stop_Method: %s\n", rt->STOP);
    } else {
        vela_syslog_debug(level, "RT props not available\n");
    }

    const vela_rg_props *rg = ptable->rg_props;
    if (rg != nullptr) {
        vela_syslog_debug(level, "=== RG properties ===\n");
        print_list(level, "Nodelist", rg->Nodelist);
        vela_syslog_debug(level, "Max_Primaries: %d\n", rg->Maximum_primaries);
        vela_syslog_debug(level, "Desired_Primaries: %d\n", rg->Desired_primaries);
        print_list(level, "Global_R_Used", rg->Global_resources_used);
        vela_syslog_debug(level, "RG_mode: %d\n", rg->RG_mode);
        vela_syslog_debug(level, "RG_Impl_Net_Depend: %d\n", rg->Implicit_network_dependencies);
        vela_syslog_debug(level, "Path_Prefix: %s\n", or_none(rg->Pathprefix));
    } else {
        vela_syslog_debug(level, "RG props not available\n");
    }
}
