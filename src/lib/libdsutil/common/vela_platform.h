/*
 * vela_platform.h - the fixed paths of the cluster platform.
 *
 * Every fixed path that the agent uses is formed here.  When the
 * environment variable VELA_PLATFORM_ROOT is unset or empty, the paths are
 * the machine's own; otherwise it must be an absolute path naming an
 * existing directory, and every path is placed under it.  A relative or
 * missing root is an error: no path is formed, so nothing falls back to the
 * machine's real paths.  The variable is read on every call, so a test can
 * give each case its own root.
 */
#ifndef VELA_PLATFORM_H
#define VELA_PLATFORM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum vela_path_id {
    VELA_PATH_TENDCTL = 0,    /* /usr/cluster/bin/tendctl */
    VELA_PATH_LIMITEXEC = 1,  /* /usr/cluster/bin/limitexec */
    VELA_PATH_RT_DIR = 2,     /* /var/cluster/rgm/rt (+ /TYPE/loglevel) */
    VELA_PATH_MNTTAB = 3,     /* /etc/mnttab */
    VELA_PATH_ORVA_DB = 4,    /* /var/cluster/orva/cluster.db */
    VELA_PATH_TEND_STATE = 5, /* /var/cluster/run/tend */
    VELA_PATH_BIN_DIR = 6     /* /usr/cluster/bin */
} vela_path_id;

/* The root in force: the variable's value when it is a usable root
 * (trailing slashes dropped), else "". */
const char *vela_platform_root(void);

/* NULL when the root is usable (or unset); else why it is not, naming the
 * variable and its value.  The text stays valid until the next call from
 * the same thread. */
const char *vela_platform_root_error(void);

/* Writes the path into buf (size bytes, terminator included).  Returns the
 * path's length, or -1 when it does not fit (buf then holds ""), the id is
 * unknown or the root is unusable. */
int vela_platform_path(vela_path_id id, char *buf, size_t size);

#ifdef __cplusplus
}

#include <string>

namespace vela {
// The path, or "" when the root is unusable.
std::string platform_path(vela_path_id id);
}
#endif

#endif /* VELA_PLATFORM_H */
