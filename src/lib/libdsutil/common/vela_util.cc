// The toolkit's wrappers over the cluster HA API, the probe-settings check
// and the storage dependency check.
#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#include "vela_internal.h"

namespace {

char status_message[2048];

}  // namespace

extern "C" const char *vela_error_string(int code) { return orva_strerror(code); }

extern "C" int vela_syslog_and_setstatus(const char *resource, const char *group, int status,
                                         const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(status_message, sizeof status_message, format, args);
    va_end(args);
    return orva_resource_setstatus(resource, group, status, status_message);
}

extern "C" int vela_validate_probe_values(const vela_ptable *table) {
    const vela_r_sysdef_props *sysdef = table->r_props->sysdef;
    // Taken in 64 bits: a product past the int range must not wrap into a
    // small or negative window that passes.
    int64_t product = static_cast<int64_t>(sysdef->Thorough_probe_interval) * sysdef->Retry_count;
    return product > sysdef->Retry_interval ? 1 : 0;
}
