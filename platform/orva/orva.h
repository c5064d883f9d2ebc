/*
 * orva.h - the cluster HA API.
 *
 * This is the interface through which an agent reads the configuration of
 * resources, resource groups, resource types and the cluster, sets a
 * resource's status and asks the resource group manager to restart a
 * resource or move a group.  On these machines it is served by the project's
 * stand-in, a library over one SQLite database file.
 *
 * Conventions
 *  - Every function returns an orva_err_t: 0 on success, otherwise one of the
 *    codes below; orva_strerror() gives a constant text for any code.
 *  - A handle is opened on one object.  Every value that a get returns belongs
 *    to the handle and stays valid until the handle is closed; callers never
 *    free such values.  Closing a null handle is a no-op.
 *  - A get on a handle whose object was changed since the handle was opened
 *    still returns the current value, with ORVA_ERR_SEQID.  Status and state
 *    updates are not configuration changes.
 *  - Getters are variadic: after the tag come the extra arguments that the
 *    tag takes (a node name for the per-node tags, a property name for
 *    "Extension") and then one out-pointer whose type follows from the tag:
 *
 *      kind        out-pointer              tags (examples)
 *      int         int *                    Retry_count, Failover_mode,
 *                                           On_off_switch, Resource_state,
 *                                           RG_mode, RG_state_Node, Scalable
 *      string      char **                  Type, Group, RT_basedir, START
 *      strarray    orva_str_array **        Port_list, Nodelist
 *      status      orva_status_value **     Status, Status_Node
 *      extension   orva_extprop_value **    Extension <name>
 *      nodeid      unsigned int *           NodeId_Nodename <node>
 *
 *    Booleans and enumerations are ints.  A string property without a value
 *    yields a null string; a string array without elements yields a null
 *    array.
 *  - The store is placed under the platform root (VELA_PLATFORM_ROOT) at
 *    var/cluster/orva/cluster.db.  A process keeps one connection open.
 */
#ifndef ORVA_H
#define ORVA_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int orva_err_t;

enum {
    ORVA_OK = 0,
    ORVA_ERR_NOMEM = 1,  /* out of memory */
    ORVA_ERR_HANDLE = 2, /* null or closed handle */
    ORVA_ERR_INVAL = 3,  /* invalid argument */
    ORVA_ERR_RSRC = 4,   /* no such resource */
    ORVA_ERR_RG = 5,     /* no such resource group */
    ORVA_ERR_RT = 6,     /* no such resource type */
    ORVA_ERR_SEQID = 7,  /* the object changed since its handle was opened */
    ORVA_ERR_STORE = 8,  /* the store cannot be opened or read */
    ORVA_ERR_ACCESS = 9, /* request refused by the resource group manager */
    ORVA_ERR_INTERNAL = 10,
    ORVA_ERR_MEMBER = 11, /* the node is not a cluster member */
    ORVA_ERR_NODE = 12,   /* no such node */
    ORVA_ERR_TAG = 13,    /* no such query tag */
    ORVA_ERR_TYPE = 14,   /* value of the wrong type */
    ORVA_ERR_PROP = 15    /* the object has no property of that name */
};

/* Resource status codes. */
enum {
    ORVA_STATUS_ONLINE = 0,
    ORVA_STATUS_OFFLINE = 1,
    ORVA_STATUS_FAULTED = 2,
    ORVA_STATUS_DEGRADED = 3,
    ORVA_STATUS_UNKNOWN = 4
};

/* Resource states on a node (Resource_state, Resource_state_Node), as the
 * resource group manager records them ("orva show" prints the word):
 *   ONLINE          0  "online"          started and monitored as configured
 *   OFFLINE         1  "offline"         stopped, or never started (no row)
 *   START_FAILED    2  "start-failed"    START failed or timed out; its STOP
 *                                        was run
 *   STOP_FAILED     3  "stop-failed"     MONITOR_STOP or STOP failed or timed
 *                                        out: processes may be left; the
 *                                        administrator clears it
 *   MONITOR_FAILED  4  "monitor-failed"  the service runs, its fault monitor
 *                                        could not be started or stopped */
enum {
    ORVA_RS_ONLINE = 0,
    ORVA_RS_OFFLINE = 1,
    ORVA_RS_START_FAILED = 2,
    ORVA_RS_STOP_FAILED = 3,
    ORVA_RS_MONITOR_FAILED = 4
};

/* Resource group states on a node (RG_state, RG_state_Node):
 *   OFFLINE          0  "offline"
 *   ONLINE           1  "online"            every enabled resource online
 *   PENDING_ONLINE   2  "pending-online"    the manager is starting it here
 *   PENDING_OFFLINE  3  "pending-offline"   the manager is stopping it here
 *   ERROR_STOP_FAILED 4 "error-stop-failed" a STOP failed here: the group is
 *                                           started nowhere until the
 *                                           administrator clears the resource */
enum {
    ORVA_RG_OFFLINE = 0,
    ORVA_RG_ONLINE = 1,
    ORVA_RG_PENDING_ONLINE = 2,
    ORVA_RG_PENDING_OFFLINE = 3,
    ORVA_RG_ERROR_STOP_FAILED = 4
};

/* Extension property type codes. */
enum {
    ORVA_PROP_STRING = 0,
    ORVA_PROP_INT = 1,
    ORVA_PROP_BOOLEAN = 2,
    ORVA_PROP_ENUM = 3,
    ORVA_PROP_STRINGARRAY = 4
};

/* A list of strings: count, a flag word set by the API, the strings. */
typedef struct orva_str_array {
    unsigned int array_cnt;
    int is_ALL_value;
    char **str_array;
} orva_str_array;

/* An extension property value: a type code and one word by type. */
typedef struct orva_extprop_value {
    int ext_type;
    union {
        char *val_str;
        int val_int;
        int val_boolean;
        char *val_enum;
        orva_str_array *val_strarray;
    } val;
} orva_extprop_value;

/* A resource status as the cluster records it. */
typedef struct orva_status_value {
    int status;
    char *status_msg;
} orva_status_value;

typedef struct orva_handle_s *orva_resource_t;
typedef struct orva_handle_s *orva_resourcegroup_t;
typedef struct orva_handle_s *orva_resourcetype_t;
typedef struct orva_handle_s *orva_cluster_t;

/* group may be null: the resource is looked up in any group. */
orva_err_t orva_resource_open(const char *resource, const char *group, orva_resource_t *handle);
orva_err_t orva_resource_get(orva_resource_t handle, const char *tag, ...);
orva_err_t orva_resource_close(orva_resource_t handle);

orva_err_t orva_resourcegroup_open(const char *group, orva_resourcegroup_t *handle);
orva_err_t orva_resourcegroup_get(orva_resourcegroup_t handle, const char *tag, ...);
orva_err_t orva_resourcegroup_close(orva_resourcegroup_t handle);

orva_err_t orva_resourcetype_open(const char *type, orva_resourcetype_t *handle);
orva_err_t orva_resourcetype_get(orva_resourcetype_t handle, const char *tag, ...);
orva_err_t orva_resourcetype_close(orva_resourcetype_t handle);

orva_err_t orva_cluster_open(orva_cluster_t *handle);
orva_err_t orva_cluster_get(orva_cluster_t handle, const char *tag, ...);
orva_err_t orva_cluster_close(orva_cluster_t handle);

/* The local node's name, allocated with malloc; the caller frees it.  It is
 * $ORVA_NODE when that holds a node name (the resource group manager of a
 * second node on the same machine sets it for the methods it runs), else
 * the host name. */
orva_err_t orva_cluster_getnodename(char **name);

/* Records status and message for the local node, with the time. */
orva_err_t orva_resource_setstatus(const char *resource, const char *group, int status,
                                   const char *message);

/* "CHECK_RESTART", "RESTART" or "GIVEOVER"; every request is logged. */
orva_err_t orva_control(const char *request, const char *group, const char *resource);

const char *orva_strerror(orva_err_t code);

#ifdef __cplusplus
}
#endif

#endif /* ORVA_H */
