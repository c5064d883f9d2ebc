/*
 * vela_platform.h - the fixed paths of the cluster platform.
 *
 * Every fixed path that the agent or the platform stand-ins use is formed
 * here.  When the environment variable VELA_PLATFORM_ROOT holds an absolute
 * directory, every path is placed under it; unset, empty or relative, it
 * changes nothing.  The variable is read on every call, so a test can give
 * each case its own root.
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

/* The root in force: the variable's value when it is an absolute path
 * (trailing slashes dropped), else "". */
const char *vela_platform_root(void);

/* Writes the path into buf (size bytes, terminator included).  Returns the
 * path's length, or -1 when it does not fit (buf then holds "") or the id is
 * unknown. */
int vela_platform_path(vela_path_id id, char *buf, size_t size);

#ifdef __cplusplus
}

#include <string>

namespace vela {
std::string platform_path(vela_path_id id);
}
#endif

#endif /* VELA_PLATFORM_H */
