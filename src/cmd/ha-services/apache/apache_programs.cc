// The web server agent's method programs: each reads its command line into
// the property table, runs its method in the service layer and maps the
// result to its exit code.
#include "apache_programs.h"

#include "apache.h"
#include "vela_internal.h"

namespace {

// Fills the service layer's record from the Bin_dir extension property.
bool read_ext_props(int argc, char *argv[], svc_ext_props *ext) {
    orva_extprop_value *value = nullptr;
    ext->Bin_dir = nullptr;
    if (vela_get_ext_prop(argc, argv, "Bin_dir", ORVA_PROP_STRING, &value) != 0) return false;
    ext->Bin_dir = value->val.val_str;
    return true;
}

int start(int argc, char *argv[], vela_ptable *table) {
    svc_ext_props ext;
    if (!read_ext_props(argc, argv, &ext)) return 1;
    if (svc_start(table, &ext) != 0) return 1;
    return svc_wait(table) == 0 ? 0 : 1;
}

int validate(int argc, char *argv[], vela_ptable *table) {
    svc_ext_props ext;
    read_ext_props(argc, argv, &ext);
    return svc_validate(table, &ext) == 0 ? 0 : 1;
}

}  // namespace

namespace apache {

int run_program(Program program, int argc, char *argv[]) {
    vela_ptable *table = nullptr;
    if (vela_initialize(argc, argv, &table) != 0) return 1;
    int rc = 1;
    switch (program) {
        case Program::SvcStart:
            rc = start(argc, argv, table);
            break;
        case Program::SvcStop:
            rc = svc_stop(table) == 0 ? 0 : 1;
            break;
        case Program::Validate:
            rc = validate(argc, argv, table);
            break;
        case Program::MonitorStart:
            rc = svc_fm_start(table) == 0 ? 0 : 1;
            break;
        case Program::MonitorStop:
            rc = svc_fm_stop(table) == 0 ? 0 : 1;
            break;
        case Program::Probe:
            rc = svc_fm_run(table);
            break;
    }
    vela_cleanup(table);
    return rc;
}

}  // namespace apache
