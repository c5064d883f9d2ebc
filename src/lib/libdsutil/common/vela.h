/*
 * vela.h - the agent toolkit.
 *
 * The toolkit is what the agent's method programs, its fault monitor and the
 * process monitor's action program are built from: logging, the property
 * table, the process monitor commands, network addresses and TCP probes, the
 * fault monitor's socket, probe history and reactions, and the storage check.
 *
 * Conventions
 *  - Plain records and free functions, callable from C.  Records mirror the
 *    cluster's properties; a field named after a property holds it.
 *  - Results are ints: 0 for success and -1 for failure unless a function
 *    documents other codes.  Internally -2 carries the cluster's
 *    ORVA_ERR_SEQID ("configuration changed while read") up to the operation
 *    that reopens its handles and reads again.
 *  - Every failure is logged once, where it is found, to the system log.
 *  - Memory is allocated by the function that returns it and released by the
 *    release function of the same area.  Values obtained through a cluster
 *    handle belong to the handle and are never freed by the toolkit.
 *  - Process-wide state (debug level, log identity, status buffer, socket
 *    path buffer, the monitor's connection, the probe connection, the table
 *    handles) is not reentrant.  Nothing here starts a thread.
 */
#ifndef VELA_H
#define VELA_H

#include <stdint.h>

#include "orva.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VELA_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define VELA_PRINTF(fmt, args)
#endif

/* ------------------------------------------------------------------------ */
/* Logging                                                                  */
/* ------------------------------------------------------------------------ */

/* Current debug level; a debug message is written when its level is at most
 * this.  0 until vela_syslog_init() runs. */
extern int vela_syslog_debuglevel;
/* The log identity "KX[type,group,resource,method]". */
extern char vela_syslog_tag[2048];

void vela_syslog(int priority, const char *format, ...) VELA_PRINTF(2, 3);
void vela_syslog_debug(int level, const char *format, ...) VELA_PRINTF(2, 3);
void vela_syslog_init(const char *resource, const char *group, const char *type,
                      const char *method);
void vela_syslog_set_debug_level(const char *type);

/* ------------------------------------------------------------------------ */
/* Cluster interface                                                        */
/* ------------------------------------------------------------------------ */

const char *vela_error_string(int code);
/* Formats the message into the one status buffer (2048 bytes) and records it
 * with the status through orva_resource_setstatus; returns that call's code. */
int vela_syslog_and_setstatus(const char *resource, const char *group, int status,
                              const char *format, ...) VELA_PRINTF(4, 5);

/* ------------------------------------------------------------------------ */
/* Property table                                                           */
/* ------------------------------------------------------------------------ */

#define VELA_EXTPROP_NOT_SET (-99)

/* Port_list: one entry per element, "host/port/protocol". */
typedef struct vela_ip_entry {
    char host[256];
    uint32_t addr; /* IPv4, network byte order */
    /* The address family: 0 or AF_INET for addr, AF_INET6 for addr6. */
    int family;
    unsigned char addr6[16]; /* IPv6, network byte order */
} vela_ip_entry;

typedef struct vela_port_entry {
    int port;
    int protocol; /* 6 tcp, 17 udp */
    uint32_t ip_count;
    vela_ip_entry *ips;
} vela_port_entry;

/* An array of vela_port_entry with as many entries as Port_list has. */
typedef vela_port_entry vela_port_list;

typedef struct vela_r_sysdef_props {
    orva_str_array *Resource_dependencies;
    orva_str_array *Resource_dependencies_weak;
    orva_str_array *Network_resources_used;
    int Failover_mode; /* 0 NONE, 1 HARD, 2 other */
    int Cheap_probe_interval;
    int Thorough_probe_interval;
    int Retry_count;
    int Retry_interval;
    int Scalable;
    orva_str_array *Port_list;
    vela_port_list *port_entries;
    int START_TIMEOUT;
    int STOP_TIMEOUT;
    int MONITOR_STOP_TIMEOUT;
    int MONITOR_START_TIMEOUT; /* 0 when the type does not declare it */
} vela_r_sysdef_props;

typedef struct vela_r_ext_props {
    orva_str_array *Confdir_list;
    char *Paramtable_version;
    int Monitor_retry_count;
    int Monitor_retry_interval;
    int Probe_timeout;
} vela_r_ext_props;

typedef struct vela_r_props {
    int On_off_switch;
    int Monitored_switch;
    orva_status_value *Status;
    orva_status_value *Status_Node;
    int Resource_state;
    int Resource_state_Node;
    vela_r_sysdef_props *sysdef;
    vela_r_ext_props *extprops;
} vela_r_props;

typedef struct vela_rg_props {
    orva_str_array *Nodelist;
    int Maximum_primaries;
    int Desired_primaries;
    orva_str_array *Global_resources_used;
    orva_str_array *Resource_list;
    int RG_mode; /* 1 Failover, 2 Scalable */
    int Implicit_network_dependencies;
    char *Pathprefix;
    int Pingpong_interval;
} vela_rg_props;

typedef struct vela_rt_props {
    char *svc_name;
    int Single_instance;
    int Init_nodes;
    orva_str_array *Installed_nodes;
    int Failover;
    int API_version;
    char *RT_version;
    char *RT_basedir;
    char *START;
    char *STOP;
} vela_rt_props;

enum {
    VELA_OPCODE_NONE = 0,
    VELA_OPCODE_CREATE_R = 1,
    VELA_OPCODE_UPDATE_R = 2,
    VELA_OPCODE_UPDATE_RG = 3
};

typedef struct vela_ptable {
    char *r_name;  /* borrowed from argv */
    char *rt_name; /* borrowed from argv */
    char *rg_name; /* borrowed from argv */
    vela_r_props *r_props;
    vela_rg_props *rg_props;
    vela_rt_props *rt_props;
    char *method_name;
    int method_opcode;
} vela_ptable;

/* Construction and release. */
int vela_initialize(int argc, char *argv[], vela_ptable **ptable_out);
int vela_init_ptable(int argc, char *argv[], vela_ptable **ptable_out);
int vela_process_ptable(int argc, char *argv[], vela_ptable **ptable_io);
void vela_free_ptable_elements(vela_ptable *ptable);
void vela_free_ptable(vela_ptable *ptable);
void vela_cleanup(vela_ptable *ptable);

/* Applying one name=value text of -r, -x or -g. */
int vela_process_sysdef_prop(const char *text, vela_r_sysdef_props *sysdef_io);
int vela_process_common_extprop(const char *text, vela_r_ext_props *extprops_io);
int vela_process_rg_prop(const char *text, vela_rg_props *rg_props_io);

/* Converters of command-line text. */
int str_to_int(const char *text, int *target);
int str_to_bool(const char *text);
int str_to_rgmode(const char *text);
int str_to_strarray(const char *text, orva_str_array **array_out);
int str_kv(const char *text, char **name_out, char **value_out);

/* Reading the cluster through the table's handles: 0, -1 or -2. */
int vela_get_r_info(const char *resource_name, vela_r_props **r_props_out);
int vela_get_rg_info(const char *group_name, vela_rg_props **rg_props_out);
int vela_get_rt_info(const char *type_name, vela_rt_props **rt_props_out);

/* Port_list. */
typedef struct vela_name_code {
    const char *name;
    int code;
} vela_name_code;

extern const vela_name_code proto_names[];

int string_to_code(const char *name, const vela_name_code *table);
int vela_dotted_decimal_to_hostip(const char *name, uint32_t *addr_out);
/* Resolves a host name or address of either family into entry's family and
 * addr or addr6 (entry->host is left alone): IPv4 when the name has an IPv4
 * address, otherwise IPv6 ("::1", "[::1]", a name with AAAA records only).
 * 0, or -1 (logged). */
int vela_host_to_ip_entry(const char *name, vela_ip_entry *entry);
/* The address of entry as text ("127.0.0.1", "::1"): 0 or -1. */
int vela_ip_entry_text(const vela_ip_entry *entry, char *text, int size);
/* Whether two entries hold the same address (1) or not (0). */
int vela_ip_entry_equal(const vela_ip_entry *a, const vela_ip_entry *b);
int vela_parse_port_list(const orva_str_array *list, int required, const vela_name_code *table,
                         int *err_code_out, char **err_text_out, vela_port_list *entries);
int vela_process_r_sys_prop_port_list(const orva_str_array *list, const char *value_text,
                                      int scalable, vela_port_list **entries_out);

/* Extension properties: 0 found, 1 not found, 2 failure. */
int vela_get_ext_prop(int argc, char *argv[], const char *name, int type,
                      orva_extprop_value **value_out);
int vela_get_ext_prop_from_args(int argc, char *argv[], const char *name, int type,
                                orva_extprop_value **value_out);
int vela_get_ext_prop_from_conf(const char *name, orva_extprop_value **value_out);
int vela_restart_monitor(vela_ptable *ptable);

/* Dump. */
void vela_print_ptable(int level, const vela_ptable *ptable);
char *strarray_to_str(const orva_str_array *array);

/* ------------------------------------------------------------------------ */
/* Process monitor                                                          */
/* ------------------------------------------------------------------------ */

typedef enum vela_pmf_type {
    VELA_PMF_SERVICE = 0,
    VELA_PMF_MONITOR = 1,
    VELA_PMF_PLAIN = 2,
    VELA_PMF_SERVICE_LEVEL1 = 3
} vela_pmf_type;

extern const char *const vela_pmf_tag_suffix[4];

typedef enum vela_pmf_status {
    VELA_PMF_RUNNING = 1,
    VELA_PMF_NOT_RUNNING = 2,
    VELA_PMF_STATUS_ERROR = 3
} vela_pmf_status;

/* The group and resource names point into a copy of the tag that is kept
 * for the life of the process, one per distinct tag (parsing a tag again
 * hands out the same names); they are read only. */
int vela_pmf_parse_tag(const char *tag, char **group, char **resource);
int vela_pmf_get_tag_name(int type, const vela_ptable *table, int instance, int size, char *buffer);
int vela_pmf_start(int type, const vela_ptable *table, int instance, const char *command);
int vela_pmf_stop(int type, const vela_ptable *table, int instance, int signal, int timeout);
int vela_pmf_signal(int type, const vela_ptable *table, int instance, int signal, int timeout);
int vela_pmf_get_tag_status(int type, const vela_ptable *table, int instance);

/* ------------------------------------------------------------------------ */
/* Fault monitor                                                            */
/* ------------------------------------------------------------------------ */

/* The monitor socket. */
char *vela_fm_sockname(const char *group, const char *resource);
int vela_fm_opensock(const char *path);
int vela_fm_closesock(int socket, const char *path);
int vela_fm_waitsock(int socket, int timeout);
char *vela_fm_getmsg(int socket);
int vela_fm_sendreply(int socket, int reply);
int vela_fm_sendmsg(const char *group, const char *resource, const char *message, int length);

/* The monitor socket served to many peers at once, so that no peer can hold
 * the fault monitor.  Every pending connection is accepted and read as its
 * data arrives.  A message is whole when it equals the expected text given
 * to vela_fm_listen, when it can no longer become that text, when the peer
 * stops sending, when it fills the 1023 bytes of a message, or when
 * VELA_FM_PEER_DEADLINE_MS have passed since the connection was taken (a
 * peer that sent nothing by then is answered 0 and closed).  With
 * VELA_FM_MAX_PEERS connections still sending, the oldest of them makes
 * room for a new one the same way, unless its message has come meanwhile;
 * connections whose message is whole take no room and wait their turn.
 * Peers of another user than the monitor's (or root) are refused. */
#define VELA_FM_PEER_DEADLINE_MS 2000
#define VELA_FM_MAX_PEERS 64
/* How long the action program waits for the fault monitor's answer: more
 * than a reaction takes (milliseconds) even behind a probe in progress (at
 * most Probe_timeout, 30 s by default). */
#define VELA_FM_REPLY_TIMEOUT_MS 60000

typedef struct vela_fm_listener vela_fm_listener;

typedef struct vela_fm_message {
    int connection;   /* names the connection for vela_fm_answer */
    const char *text; /* the bytes received and a NUL; valid until answered */
    int length;       /* bytes received */
} vela_fm_message;

/* Listens on path (a stale file there is replaced); expected may be null
 * (then what one receive brings is the message).  Null on failure, logged. */
vela_fm_listener *vela_fm_listen(const char *path, const char *expected);
/* Serves the socket for up to timeout_ms: 1 with a whole message in
 * *message, 0 when the time ran out (or a signal came), -1 on failure.
 * Each call first checks the socket file (vela_fm_listener_check). */
int vela_fm_next(vela_fm_listener *listener, int timeout_ms, vela_fm_message *message);
/* Sends the reply ("%d" and a NUL) and closes the connection: the bytes
 * sent, or -1 (also for a connection that is not open). */
int vela_fm_answer(vela_fm_listener *listener, int connection, int reply);
/* Whether the socket file is still the one bound: when it was removed or
 * replaced, listens on the path again and logs it once.  0 unchanged,
 * 1 listening anew, -1 cannot listen (logged once until it can again). */
int vela_fm_listener_check(vela_fm_listener *listener);
/* Closes every connection and the socket, and removes the file if it is
 * still the one bound. */
void vela_fm_unlisten(vela_fm_listener *listener);
/* vela_fm_sendmsg whose connect, send and receive together wait at most
 * timeout_ms; running out of time is a failure to contact (-1, logged). */
int vela_fm_sendmsg_timed(const char *group, const char *resource, const char *message, int length,
                          int timeout_ms);

/* Probe history. */
typedef struct vela_probe_record {
    struct vela_probe_record *p_next; /* older */
    struct vela_probe_record *p_prev; /* newer */
    uint32_t p_tstamp;
    float p_status;
} vela_probe_record;

typedef struct vela_probe_summary {
    vela_probe_record *s_list;   /* newest */
    vela_probe_record *s_oldest; /* oldest */
    int s_interval;
    float s_theresold;
    float s_current;
    float s_perf;
} vela_probe_summary;

enum { VELA_FM_HEALTHY = 1, VELA_FM_RESTART = 2, VELA_FM_FAILOVER = 3, VELA_FM_NOMEM = 4 };

int vela_fm_timesec(void);
int vela_fm_init(vela_probe_summary **summary, const vela_ptable *table);
int vela_fm_close(vela_probe_summary **summary);
int vela_fm_evaluate(vela_probe_summary *summary, float status, float perf);
float vela_fm_perf(const vela_probe_summary *summary);
void vela_fm_print_probe_summary(const vela_probe_summary *summary, int level);
void vela_fm_print_probe_record(const vela_probe_record *record, int level);
int vela_validate_probe_values(const vela_ptable *table);

/* Reactions. */
int vela_fm_act_after_probe(vela_probe_summary **summary, float status, float perf,
                            vela_ptable *table, int *current);
int vela_fm_act_after_pmfaction(vela_probe_summary **summary, float status, float perf,
                                vela_ptable *table, int *current);

/* Restart and failover. */
int vela_svc_restart(const vela_ptable *table);
int vela_orva_restart(const vela_ptable *table);
int vela_orva_failover(const vela_ptable *table);

/* ------------------------------------------------------------------------ */
/* Network and nodes                                                        */
/* ------------------------------------------------------------------------ */

typedef struct vela_net_resource {
    char *name;
    int nodeid;
    int num_ips;
    uint32_t *ips; /* network byte order; IPv6 ones: vela_get_ip6addrs_to_use */
} vela_net_resource;

typedef struct vela_net_resource_list {
    vela_net_resource *entries;
    int num_entries;
} vela_net_resource_list;

typedef enum vela_net_resource_type {
    VELA_NET_LOGICAL_HOSTNAME = 0,
    VELA_NET_SHARED_ADDRESS = 1,
    VELA_NET_UNCLASSIFIED = 2,
    VELA_NET_NOT_NETWORK = 3
} vela_net_resource_type;

int vela_get_ipaddrs_to_use(const vela_ptable *table, vela_net_resource_list **list);
int vela_get_ipaddrs_from_rg(const char *group, vela_net_resource_list **list);
int vela_get_ipaddrs_from_rlist(const orva_str_array *names, vela_net_resource_list **list);
int vela_get_ipaddrs_from_r(orva_resource_t handle, vela_net_resource *entry);
int vela_get_net_resource_type(orva_resource_t handle, vela_net_resource_type *type);
int vela_free_net_resource_list(vela_net_resource_list *list);
void vela_print_snrl(int level, const vela_net_resource_list *list);
int vela_get_all_ip_for_r(const vela_ptable *table, vela_ip_entry **entries, uint32_t *count);
/* The IPv6 addresses of the network resources vela_get_ipaddrs_to_use reads
 * (host names with no IPv4 address), as entries of family AF_INET6 with
 * their text in host; *count may be 0 (with *entries null).  Released with
 * free().  0, or -1 (logged). */
int vela_get_ip6addrs_to_use(const vela_ptable *table, vela_ip_entry **entries, uint32_t *count);

int vela_get_nodeid(const char *nodename, int *nodeid);
int vela_nodename_to_nodeid(const char *nodename);
int vela_get_rg_primary_node(const char *group, int *nodeid);

/* TCP probe primitives over one process-wide connection. */
extern int vela_probe;
void vela_onalarm(int sig);
int vela_connect(const char *hostname, int port, int timeout);
int vela_read(char *buf, int size, int timeout);
int vela_write(const char *buf, int len, int timeout);
int vela_disconnect(int timeout);
int vela_simple_probe(const char *hostname, int port, int timeout);

int vela_ns_is_secure(const char *path, int *secure);

/* ------------------------------------------------------------------------ */
/* Storage dependency                                                       */
/* ------------------------------------------------------------------------ */

typedef enum vela_warden_status {
    VELA_WARDEN_NO_DEPENDENCY = 0,
    VELA_WARDEN_OTHER_GROUP = 1,
    VELA_WARDEN_NOT_ONLINE = 2,
    VELA_WARDEN_ONLINE_ELSEWHERE = 3,
    VELA_WARDEN_LOCAL = 4
} vela_warden_status;

int vela_warden_check(const vela_ptable *table, int *status);
int are_all_fs_mounted(const orva_str_array *mountpoints);

#ifdef __cplusplus
}
#endif

#endif /* VELA_H */
