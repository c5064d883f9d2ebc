// vela_props_internal.h - what the files of the property table share:
// the handles it is read through, the registry of the values it builds from
// command-line text, the release of its records and the option scanner.
// vela_props.cc holds the table's records, their release and the table's
// construction; vela_props_args.cc the command line's values;
// vela_props_cluster.cc the values read from the cluster.  Not part of the
// public C interface.
#ifndef VELA_PROPS_INTERNAL_H
#define VELA_PROPS_INTERNAL_H

#include <getopt.h>

#include "vela.h"

namespace vela::props {

inline constexpr char kUsage[] =
    "Usage: %s [-c|-u] -R <resource-name> -T <type-name> -G <group-name> "
    "[-r sys_def_prop=values ...] [-x ext_prop=values ...].";
inline constexpr char kOptions[] = "+R:T:G:r:x:g:cu";
inline constexpr char kOutOfMemory[] = "Out of memory.";
inline constexpr char kPortList[] = "Port_list";

// The handles through which the table is read; open for the table's life
// (vela_props_cluster.cc).
extern orva_resourcegroup_t rg_handle;
extern orva_resourcetype_t rt_handle;
extern orva_resource_t rs_handle;
void close_handles();

// The registry of the values built from command-line text (vela_props.cc).
// own records block under owner; on failure the block is freed, "Out of
// memory." is logged and false returned.  port_count is, for a parsed port
// list, the number of entries whose ips arrays are freed with it (-1 for a
// plain block).
bool own(const void *owner, void *block, long port_count = -1);
// Lookup results built from the command line hang off this owner.
extern const char lookup_owner;

// Releasing records: each frees what the registry holds under it.
void free_sysdef(vela_r_sysdef_props *sysdef);
void free_extprops(vela_r_ext_props *extprops);
void free_rg_props(vela_rg_props *rg_props);
void free_rt_props(vela_rt_props *rt_props);

// Parses a non-empty Port_list into sysdef->port_entries and registers the
// parse (also a failed one, whose filled entries stay) under sysdef.
int parse_port_list_into(vela_r_sysdef_props *sysdef, const char *value_text);
// An empty Port_list array owned by sysdef, in place of a null one.
bool set_empty_port_list(vela_r_sysdef_props *sysdef);

// Applies the -r, -x and -g values of the command line to the table in
// command-line order (vela_props_args.cc).  0 or -1.
int apply_arguments(int argc, char *argv[], vela_ptable *table);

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

inline const char *program_name(char *argv[]) {
    return argv != nullptr && argv[0] != nullptr ? argv[0] : "";
}

}  // namespace vela::props

#endif  // VELA_PROPS_INTERNAL_H
