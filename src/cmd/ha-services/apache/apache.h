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
 * reads the new properties; the server keeps running.  Where no monitor
 * runs, none is started. */
int svc_update(vela_ptable *table);
/* The fault monitor itself: probes and answers the action program until
 * SIGTERM or SIGINT; 0 after a clean stop, 1 when it cannot listen. */
int svc_fm_run(vela_ptable *table);
/* When the fault monitor probes next (milliseconds of one clock), after a
 * probe that began at probe_start and ended at now: interval_ms after the
 * probe's start (at once when that has passed, as after a probe that timed
 * out), or at once when again is non-zero. */
int64_t svc_fm_next_probe(int64_t probe_start, int64_t now, int64_t interval_ms, int again);
int svc_get_probe_timeout(const vela_ptable *table);
int svc_get_rs_start_timeout(const vela_ptable *table);

/* Probes one IPv4 address (network byte order) and port: 0.0, 0.5 or 1.0. */
float svc_probe(uint32_t address, int port, const vela_ptable *table, int log_errors);

/* ------------------------------------------------------------------------ */
/* The optional health check                                                */
/* ------------------------------------------------------------------------ */

/* The health check's extension properties as read; a null string, an empty
 * array or 0 is unset.  With every one unset the probe is the one above. */
typedef struct svc_check_props {
    char *Probe_path;         /* "/status": the HTTP check asks for this */
    char *Probe_status;       /* accepted codes, "200-399" when null */
    char *Probe_match;        /* POSIX extended pattern for the body's start */
    char *Probe_host;         /* Host header and TLS server name */
    char *Probe_http_version; /* "1.1" (when null) or "1.0" */
    int Probe_slow_percent;   /* an answer later than this share of the time-out scores 0.5 */
    int Probe_timeout_ms;     /* the probe's time-out in milliseconds, in place of Probe_timeout */
    int Probe_again_on_partial; /* the fault monitor probes again at once after a partial failure */
    int Probe_interval_ms;      /* the fault monitor's interval in milliseconds, in place of
                                   Thorough_probe_interval */
    orva_str_array *Probe_tls_ports; /* "all" or port numbers probed over TLS */
    int Probe_tls_verify;            /* verify the server's certificate and name */
    int Probe_cert_warn_days;        /* degraded when the certificate expires this soon */
} svc_check_props;

/* Every field unset. */
void svc_check_props_init(svc_check_props *props);
/* Reads the properties from the command line's -x values, else (unless the
 * table's method creates the resource) the cluster; properties the resource
 * does not have stay unset.  0, or -1 when a value cannot be read. */
int svc_check_props_read(int argc, char *argv[], const vela_ptable *table, svc_check_props *props);

/* A health check built from the properties; opaque. */
typedef struct svc_check svc_check;

/* Builds the check: 0 with *check_out null when no property is set (the
 * plain probe), 0 with a check, or -1 when a value is bad (logged with its
 * reason). */
int svc_check_create(const svc_check_props *props, svc_check **check_out);
void svc_check_destroy(svc_check *check);
/* Whether the fault monitor should probe again at once after a result
 * between 0 and 1. */
int svc_check_again_on_partial(const svc_check *check);
/* The probe's time-out in milliseconds for this resource. */
int svc_check_timeout_ms(const svc_check *check, const vela_ptable *table);
/* The fault monitor's interval in milliseconds: Probe_interval_ms, or
 * Thorough_probe_interval (at least a second). */
int svc_check_interval_ms(const svc_check *check, const vela_ptable *table);

/* Validation of the properties against the resource: 0 or -1 (logged). */
int svc_validate_check(const vela_ptable *table, const svc_check_props *props);

/* Probes one address and port with the check (null: the plain probe). */
float svc_probe_address(const vela_ip_entry *ip, int port, const vela_ptable *table,
                        svc_check *check, int log_errors);
/* svc_wait and svc_fm_run with the check. */
int svc_wait_check(vela_ptable *table, svc_check *check);
int svc_fm_run_check(vela_ptable *table, svc_check *check);
/* After the fault monitor's reaction to a probe: shows a certificate
 * warning the probe found as the degraded status (with the date), and
 * clears it once the warning is gone.  current is the reaction's status. */
void svc_check_after_probe(svc_check *check, const vela_ptable *table, int *current);

#ifdef __cplusplus
}
#endif

#endif /* APACHE_H */
