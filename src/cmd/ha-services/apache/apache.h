/*
 * apache.h - the web server service layer: validation, start and wait,
 * stop, the fault monitor's start and stop, and the probe.
 *
 * Conventions are the toolkit's (vela.h).  The method programs fill an
 * svc_ext_props record from the resource's extension properties and pass
 * it with the property table.
 */
#ifndef APACHE_H
#define APACHE_H

#include <stdint.h>

#include "vela.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The name shown for the service in messages. */
#define SVC_SERVICE_NAME "Apache Web Server"

/* The web server's own extension properties. */
typedef struct svc_ext_props {
    char *Bin_dir; /* the directory holding apachectl; null when unset */
} svc_ext_props;

/* The outcome of a shell command. */
typedef struct vela_cmd_result {
    int not_executed;
    int not_completed;
    int raw_status;
    int exit_code;
} vela_cmd_result;

void run_cmd(const char *command, int log, vela_cmd_result *result);
int svc_validate(vela_ptable *table, const svc_ext_props *ext);
int validate_port_list(vela_ptable *table, const vela_net_resource_list *list);
int validate_port_list_ips_are_ha(vela_ptable *table, const vela_net_resource_list *list);
int validate_port_list_has_no_dups(vela_ptable *table);

int svc_start(vela_ptable *table, const svc_ext_props *ext);
int svc_wait(vela_ptable *table);
int svc_stop(vela_ptable *table);
int svc_fm_start(vela_ptable *table);
int svc_fm_stop(vela_ptable *table);
/* UPDATE: the fault monitor of a changed resource is restarted so that it
 * reads the new properties; the server keeps running. */
int svc_update(vela_ptable *table);
/* The fault monitor itself: probes and answers the action program until
 * SIGTERM or SIGINT; 0 after a clean stop, 1 when it cannot listen. */
int svc_fm_run(vela_ptable *table);
int svc_get_probe_timeout(const vela_ptable *table);
int svc_get_rs_start_timeout(const vela_ptable *table);

/* Probes one IPv4 address (network byte order) and port: 0.0, 0.5 or 1.0. */
float svc_probe(uint32_t address, int port, const vela_ptable *table, int log_errors);

#ifdef __cplusplus
}
#endif

#endif /* APACHE_H */
