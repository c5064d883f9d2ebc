// The toolkit's wrappers over the cluster HA API, the probe-settings check
// and the storage dependency check.
#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#include "vela_internal.h"

namespace {

// Wraps the cluster API's error texts and status setting, tests probe settings, and finds out
// where the storage a resource depends on is available. For the last, vela_warden_check walks the
// strong and then the weak dependencies and passes each to examine_dependency, which reads
// properties through a handle and asks are_all_fs_mounted about the mount points. The Pass that
// comes back decides whether the walk goes on, starts again or fails. Counts gathered during one
// pass give the outcome unless a single dependency has already decided it.
char status_message[2048];

}  // namespace

extern "C" const char *vela_error_string(int code) {
    return orva_strerror(code);
}

extern "C" int vela_syslog_and_setstatus(const char *resource, const char *group, int status,
                                         const char *format, ...) {
    va_list args;
    va_start(args, format);
    // Text beyond 2047 characters is cut, and the result is always terminated. The buffer is
    // static, so each call overwrites the message before it.
    std::vsnprintf(status_message, sizeof status_message, format, args);
    va_end(args);
    return orva_resource_setstatus(resource, group, status, status_message);
}

// Returns 1 when the retries cannot fit in the retry window and 0 when they do. With an interval
// of 60 and a count of 5, a window of 300 passes because equality is allowed; a count of 6 gives
// 360 and fails. The table, its r_props and their sysdef must not be null.
extern "C" int vela_validate_probe_values(const vela_ptable *table) {
    const vela_r_sysdef_props *sysdef = table->r_props->sysdef;
    // Taken in 64 bits: a product past the int range must not wrap into a
    // small or negative window that passes.
    int64_t product = static_cast<int64_t>(sysdef->Thorough_probe_interval) * sysdef->Retry_count;
    return product > sysdef->Retry_interval ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Storage dependency check (its includes kept beside it).

#include <mntent.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vela_platform.h"

namespace {

// Returned by vela_warden_check when the check itself could not be carried out; the caller's
// status is then left unwritten.
constexpr int kWardenFailure = 18;
constexpr char kWardenType[] = "KOVA.DiskWarden";

struct FreeText {
    void operator()(char *text) const { std::free(text); }
};

// A stream from setmntent is closed with its counterpart endmntent.
struct CloseMountTable {
    void operator()(FILE *table) const { endmntent(table); }
};

// Closes the resource handle it holds on every way out of a step.
class ResourceHandle {
  public:
    ResourceHandle() = default;
    ~ResourceHandle() { close(); }
    // Two copies would close the same handle twice.
    ResourceHandle(const ResourceHandle &) = delete;
    ResourceHandle &operator=(const ResourceHandle &) = delete;
    // For the open call to fill in. A handle already held must be closed first, or its value is
    // overwritten and never closed.
    orva_resource_t *out() { return &handle_; }
    orva_resource_t get() const { return handle_; }
    void close() {
        if (handle_ != nullptr) orva_resource_close(handle_);
        handle_ = nullptr;
    }

  private:
    orva_resource_t handle_ = nullptr;
};

// One pass over the dependencies ends in one of these.
enum class Pass { kDone, kRestart, kFailed };

// Whether a mount point is in the table: 0 found, -1 not found, or the
// reader's positive error code.  Searches from the table's beginning.
int find_mount_point(FILE *table, const char *path) {
    // Lets one open table serve several paths in whatever order they are listed.
    std::rewind(table);
    struct mntent entry;
    char buffer[8192];
    errno = 0;
    while (getmntent_r(table, &entry, buffer, sizeof buffer) != nullptr) {
        // The whole path must match, so /global is not found where only /global/web is mounted. A
        // null path matches nothing and ends as -1.
        if (path != nullptr && std::strcmp(entry.mnt_dir, path) == 0) return 0;
        // Cleared before each read so that a value seen after the loop belongs to the read that
        // ended it.
        errno = 0;
    }
    // The reader returns null both at the end of the table and on a failed read; only the stream's
    // error flag tells them apart.
    if (std::ferror(table)) {
        // The fallback keeps the code positive: a 0 returned from here would mean that the mount
        // point was found.
        int error = errno != 0 ? errno : EIO;
        std::clearerr(table);
        return error;
    }
    return -1;
}

}  // namespace

// Returns 0 when each path is mounted, which includes a null or empty list, -1 at the first path
// that is not, and a positive value when the table cannot be opened or read. Callers must keep the
// last two apart, since only the positive one is a failure.
extern "C" int are_all_fs_mounted(const orva_str_array *mountpoints) {
    std::string path = vela::platform_path(VELA_PATH_MNTTAB);
    std::unique_ptr<FILE, CloseMountTable> table(setmntent(path.c_str(), "r"));
    if (table == nullptr) {
        char text[1024];
        std::snprintf(text, sizeof text, "fopen : %s", std::strerror(errno));
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.", text);
        return 1;
    }
    int result = 0;
    unsigned count = mountpoints != nullptr ? mountpoints->array_cnt : 0;
    for (unsigned i = 0; i < count && result == 0; ++i) {
        const char *mount_point = mountpoints->str_array[i];
        result = find_mount_point(table.get(), mount_point);
        if (result == -1) {
            vela_syslog(LOG_DEBUG, "No filesystem mounted on %s.",
                        mount_point != nullptr ? mount_point : "NULL");
        } else if (result > 0) {
            char text[1024];
            std::snprintf(text, sizeof text, "getmntany : %s", std::strerror(result));
            vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.", text);
        }
    }
    return result;
}

namespace {

// Tallies for a single pass: storage dependencies that have mount points, and those found online
// only on another node.
struct WardenCounts {
    int examined = 0;
    int elsewhere = 0;
};

// Examines one dependency.  Returns kDone to go on with the next name (or,
// with *status set, to end the check), kRestart on a configuration change
// and kFailed after logging a failure.
Pass examine_dependency(const vela_ptable *table, const char *local_node, const char *name,
                        WardenCounts &counts, int *status, bool *decided) {
    ResourceHandle handle;
    int rc = orva_resource_open(name, nullptr, handle.out());
    if (rc != ORVA_OK) {
        vela_syslog(LOG_ERR, "Failed to retrieve the resource handle: %s.", vela_error_string(rc));
        return Pass::kFailed;
    }

    char *type = nullptr;
    rc = orva_resource_get(handle.get(), "Type", &type);
    // Tested ahead of the general error branch, here and after the later reads, because a
    // configuration change would otherwise be logged and end the check as a failure.
    if (rc == ORVA_ERR_SEQID) return Pass::kRestart;
    if (rc != ORVA_OK) {
        vela_syslog(LOG_ERR, "Failed to get the resource type name:  %s.", vela_error_string(rc));
        return Pass::kFailed;
    }
    if (type == nullptr || std::strcmp(type, kWardenType) != 0) return Pass::kDone;

    orva_extprop_value *mounts = nullptr;
    rc = orva_resource_get(handle.get(), "Extension", "FilesystemMountPoints", &mounts);
    if (rc == ORVA_ERR_SEQID) return Pass::kRestart;
    if (rc != ORVA_OK) {
        vela_syslog(LOG_ERR, "Failed to retrieve the resource property %s: %s.",
                    "FilesystemMountPoints", vela_error_string(rc));
        return Pass::kFailed;
    }
    // A value of another kind than a string array holds no mount points and
    // is never read as a list of them.
    if (mounts == nullptr || mounts->ext_type != ORVA_PROP_STRINGARRAY ||
        mounts->val.val_strarray == nullptr || mounts->val.val_strarray->array_cnt == 0) {
        return Pass::kDone;
    }

    char *group = nullptr;
    rc = orva_resource_get(handle.get(), "Group", &group);
    if (rc == ORVA_ERR_SEQID) return Pass::kRestart;
    // Reached only by storage with at least one mount point, so a list of other types and empty
    // storage ends with examined at 0 and the outcome that there is no dependency.
    ++counts.examined;
    if (rc != ORVA_OK) {
        vela_syslog(LOG_ERR, "Failed to retrieve the resource property %s: %s.", "Group",
                    vela_error_string(rc));
        return Pass::kFailed;
    }
    if (group == nullptr || table->rg_name == nullptr || std::strcmp(group, table->rg_name) != 0) {
        vela_syslog(LOG_ERR, "Resource <%s> must be in the same resource group as <%s>.", name,
                    table->r_name != nullptr ? table->r_name : "NULL");
        *status = VELA_WARDEN_OTHER_GROUP;
        *decided = true;
        return Pass::kDone;
    }

    // The state is read only when a path is not mounted here; mounted storage needs no further
    // question.
    int mounted = are_all_fs_mounted(mounts->val.val_strarray);
    if (mounted == 0) return Pass::kDone;
    // The reason is already logged by are_all_fs_mounted. What remains is -1, not mounted, and
    // goes on to the state.
    if (mounted > 0) return Pass::kFailed;

    int state = ORVA_RS_OFFLINE;
    rc = orva_resource_get(handle.get(), "Resource_state", &state);
    if (rc == ORVA_ERR_SEQID) return Pass::kRestart;
    if (rc != ORVA_OK) {
        vela_syslog(LOG_ERR, "Failed to retrieve the resource property %s: %s.", "Resource_state",
                    vela_error_string(rc));
        return Pass::kFailed;
    }
    if (state == ORVA_RS_ONLINE) return Pass::kDone;

    const orva_str_array *nodes = table->rg_props != nullptr ? table->rg_props->Nodelist : nullptr;
    if (nodes == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.", "nodelist is null");
        return Pass::kFailed;
    }
    for (unsigned i = 0; i < nodes->array_cnt; ++i) {
        const char *node = nodes->str_array[i];
        // The local node has just been asked through Resource_state. Case is ignored because host
        // names may differ in it.
        if (node == nullptr || strcasecmp(node, local_node) == 0) continue;
        int node_state = ORVA_RS_OFFLINE;
        rc = orva_resource_get(handle.get(), "Resource_state_Node", node, &node_state);
        if (rc == ORVA_ERR_SEQID) return Pass::kRestart;
        if (rc != ORVA_OK) {
            vela_syslog(LOG_ERR, "Failed to retrieve the resource property %s: %s.",
                        "Resource_state_Node", vela_error_string(rc));
            return Pass::kFailed;
        }
        // One other node is enough. This is counted rather than decided, since a later dependency
        // may be in another group or online nowhere, and that outcome wins.
        if (node_state == ORVA_RS_ONLINE) {
            ++counts.elsewhere;
            return Pass::kDone;
        }
    }
    // Also reached when the node list names only the local node, as the loop then asks nobody.
    vela_syslog(LOG_INFO, "Resource %s is not online anywhere.", name);
    *status = VELA_WARDEN_NOT_ONLINE;
    *decided = true;
    return Pass::kDone;
}

}  // namespace

// The return value says whether the check could be made, 0 or kWardenFailure; the finding itself
// goes into *status, written only together with a 0.
extern "C" int vela_warden_check(const vela_ptable *table, int *status) {
    if (table == nullptr || status == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Cannot check the storage dependencies: NULL argument passed");
        return kWardenFailure;
    }
    char *node_name = nullptr;
    int rc = orva_cluster_getnodename(&node_name);
    // Takes ownership before the result is tested, so the name is freed on the failure path as
    // well.
    std::unique_ptr<char, FreeText> local_node(node_name);
    if (rc != ORVA_OK || local_node == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    vela_error_string(rc != ORVA_OK ? rc : ORVA_ERR_INTERNAL));
        return kWardenFailure;
    }

    const vela_r_sysdef_props *sysdef =
        table->r_props != nullptr ? table->r_props->sysdef : nullptr;
    // The order matters: the first decisive dependency ends the check, and strong ones come first.
    // A restart walks these same lists again and reads only the resources afresh.
    const orva_str_array *lists[2] = {
        sysdef != nullptr ? sysdef->Resource_dependencies : nullptr,
        sysdef != nullptr ? sysdef->Resource_dependencies_weak : nullptr};

    for (;;) {
        // Fresh for each pass. If storage counted as online elsewhere moved here before a restart,
        // an old count would still report it as elsewhere.
        WardenCounts counts;
        bool restart = false;
        for (const orva_str_array *list : lists) {
            unsigned count = list != nullptr ? list->array_cnt : 0;
            for (unsigned i = 0; i < count && !restart; ++i) {
                const char *name = list->str_array[i];
                int outcome = 0;
                bool decided = false;
                switch (
                    examine_dependency(table, local_node.get(), name, counts, &outcome, &decided)) {
                    case Pass::kFailed:
                        return kWardenFailure;
                    case Pass::kRestart:
                        // The break below leaves only the switch; the flag is what stops the inner
                        // loop and then the outer one.
                        restart = true;
                        break;
                    case Pass::kDone:
                        if (decided) {
                            *status = outcome;
                            return 0;
                        }
                        break;
                }
            }
            if (restart) break;
        }
        if (restart) {
            // Waits before the next pass instead of spinning while the configuration changes. The
            // number of restarts has no limit.
            vela::env()->sleep_seconds(1);
            continue;
        }
        // Elsewhere outranks local: one mounted dependency and one online on another node give
        // examined 2 and elsewhere 1, so the outcome is online elsewhere.
        if (counts.elsewhere > 0) {
            *status = VELA_WARDEN_ONLINE_ELSEWHERE;
        } else if (counts.examined == 0) {
            *status = VELA_WARDEN_NO_DEPENDENCY;
        } else {
            *status = VELA_WARDEN_LOCAL;
        }
        return 0;
    }
}
