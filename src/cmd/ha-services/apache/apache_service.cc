// The web server's START, STOP, MONITOR_START and MONITOR_STOP bodies, and
// the wait that holds a start back until the server answers everywhere.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "apache.h"
#include "vela_internal.h"

namespace {

int set_status(const vela_ptable *table, int status, const char *message) {
    return vela_syslog_and_setstatus(table->r_name, table->rg_name, status, "%s", message);
}

void set_start_failed(const vela_ptable *table) {
    vela_syslog_and_setstatus(table->r_name, table->rg_name, ORVA_STATUS_FAULTED,
                              "Failed to start %s.", SVC_SERVICE_NAME);
}

// One probe of every address of every Port_list entry; true when each
// answered healthy.  The first unhealthy answer ends the pass.
bool probe_pass(const vela_ptable *table, svc_check *check, int t0) {
    vela_syslog_debug(9, "Probing service, t = %d\n", t0);
    const vela_r_sysdef_props *sysdef = table->r_props->sysdef;
    unsigned count = sysdef->Port_list != nullptr && sysdef->port_entries != nullptr
                         ? sysdef->Port_list->array_cnt
                         : 0;
    for (unsigned i = 0; i < count; ++i) {
        const vela_port_entry &entry = sysdef->port_entries[i];
        for (uint32_t k = 0; k < entry.ip_count && entry.ips != nullptr; ++k) {
            float result = svc_probe_address(&entry.ips[k], entry.port, table, check, 0);
            vela_syslog_debug(1, "probe result for IP -->%s<-- and port %d was %f.",
                              entry.ips[k].host, entry.port, static_cast<double>(result));
            if (result != 0.0f) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int svc_get_probe_timeout(const vela_ptable *table) {
    return table->r_props->extprops->Probe_timeout;
}

extern "C" int svc_get_rs_start_timeout(const vela_ptable *table) {
    return table->r_props->sysdef->START_TIMEOUT;
}

extern "C" int svc_start(vela_ptable *table, const svc_ext_props *ext) {
    vela_syslog_debug(9, "Calling START method for resource %s.", table->r_name);
    if (ext == nullptr || ext->Bin_dir == nullptr) {
        vela_syslog(LOG_ERR, "Property %s is not set.", "Bin_dir");
        set_start_failed(table);
        return -1;
    }
    // Bin_dir reaches the shell as one word; a command that does not fit
    // its buffer is refused rather than cut.
    std::string script = std::string(ext->Bin_dir) + "/apachectl";
    char command[1024];
    int length = std::snprintf(command, sizeof command, "%s start",
                               vela::shell_word(script.c_str()).c_str());
    if (length < 0 || static_cast<size_t>(length) >= sizeof command) {
        vela_syslog(LOG_ERR, "Property %s is too long.", "Bin_dir");
        set_start_failed(table);
        return -1;
    }
    vela_syslog_debug(1, "Starting server with command %s", command);
    int rc = vela_pmf_start(VELA_PMF_SERVICE, table, 0, command);
    if (rc != 0) {
        set_start_failed(table);
        return rc;
    }
    set_status(table, ORVA_STATUS_ONLINE, "Completed successfully.");
    return 0;
}

extern "C" int svc_wait(vela_ptable *table) {
    return svc_wait_check(table, nullptr);
}

extern "C" int svc_wait_check(vela_ptable *table, svc_check *check) {
    int t0 = vela_fm_timesec();
    vela_r_sysdef_props *sysdef = table->r_props->sysdef;
    unsigned count = sysdef->Port_list != nullptr && sysdef->port_entries != nullptr
                         ? sysdef->Port_list->array_cnt
                         : 0;
    // Entries written without a host serve on every address of the
    // resource's network resources; they keep what is found here.  A start
    // succeeds only once every address it serves on has answered, so an
    // address that could not be found fails it.
    for (unsigned i = 0; i < count; ++i) {
        vela_port_entry &entry = sysdef->port_entries[i];
        if (entry.ips != nullptr) continue;
        if (vela::get_all_ip_for_start(table, &entry.ips, &entry.ip_count) != 0) {
            vela_syslog(LOG_ERR, "No network resources found for resource.");
            return 1;
        }
    }

    unsigned start_timeout = static_cast<unsigned>(svc_get_rs_start_timeout(table));
    // A type without Probe_timeout (-99) leaves no time for a last probe:
    // the wait still ends within the start's own time limit.
    int probe_timeout = svc_get_probe_timeout(table);
    if (probe_timeout < 0) probe_timeout = 0;
    int deadline = t0 + static_cast<int>(start_timeout * 95u / 100u) - probe_timeout;

    for (;;) {
        if (probe_pass(table, check, t0)) {
            // A certificate about to expire shows from the start on.
            int current = ORVA_STATUS_ONLINE;
            svc_check_after_probe(check, table, &current);
            return 0;
        }
        vela::env()->sleep_seconds(1);
        if (vela_fm_timesec() >= deadline) {
            vela_syslog(LOG_ERR, "Service not started");
            return 1;
        }
    }
}

extern "C" int svc_stop(vela_ptable *table) {
    vela_syslog_debug(9, "Calling STOP method for resource %s.", table->r_name);
    if (vela_pmf_get_tag_status(VELA_PMF_SERVICE, table, 0) != VELA_PMF_RUNNING) {
        set_status(table, ORVA_STATUS_OFFLINE, "Resource is already stopped. ");
        return 0;
    }
    int rc = vela_pmf_stop(VELA_PMF_SERVICE, table, 0, 15, table->r_props->sysdef->STOP_TIMEOUT);
    if (rc != 0) {
        vela_syslog_and_setstatus(table->r_name, table->rg_name, ORVA_STATUS_FAULTED,
                                  "Failed to stop %s.", SVC_SERVICE_NAME);
        return rc;
    }
    vela_syslog_and_setstatus(table->r_name, table->rg_name, ORVA_STATUS_OFFLINE,
                              "Successfully stopped %s.", SVC_SERVICE_NAME);
    return 0;
}

namespace {

// The time a fault monitor start may take when the type declares none.
constexpr int kDefaultMonitorStartTimeout = 300;

// Whether something listens on the socket path (a connection is taken).
bool listening(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Why a monitor could not listen on path, as far as the path tells.
std::string listen_obstacle(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
        return "; " + path + " exists and is not a socket";
    return "";
}

// Waits until the fault monitor listens, within most of the method's own
// time limit so that a failure still leaves time to stop it.  0 once it
// listens; -1 after logging why not.
int wait_listening(const vela_ptable *table, const std::string &path) {
    int timeout = table->r_props->sysdef->MONITOR_START_TIMEOUT;
    if (timeout <= 0) timeout = kDefaultMonitorStartTimeout;
    const int64_t start = vela::env()->now_millis();
    const int64_t deadline = start + static_cast<int64_t>(timeout) * 800;  // 80 %
    for (int turn = 0;; ++turn) {
        if (listening(path)) {
            vela_syslog_debug(1, "The fault monitor listens on %s.", path.c_str());
            return 0;
        }
        // The process monitor gives up on a monitor that keeps exiting.
        if (turn % 10 == 9 &&
            vela_pmf_get_tag_status(VELA_PMF_MONITOR, table, 0) == VELA_PMF_NOT_RUNNING) {
            vela_syslog(LOG_ERR, "The fault monitor exited without listening on %s%s.",
                        path.c_str(), listen_obstacle(path).c_str());
            return -1;
        }
        if (vela::env()->now_millis() >= deadline) {
            vela_syslog(LOG_ERR, "The fault monitor did not listen on %s within %d seconds%s.",
                        path.c_str(), static_cast<int>((deadline - start) / 1000),
                        listen_obstacle(path).c_str());
            return -1;
        }
        // A monitor usually listens within a few milliseconds of its start:
        // the first looks come soon, then every 20 ms.
        vela::env()->sleep_millis(turn < 5 ? 1 << turn : 20);
    }
}

// wait_listening, and a monitor that does not listen in time is killed: a
// start or restart leaves no monitor behind that cannot take the events.
int wait_listening_or_kill(vela_ptable *table, const std::string &path) {
    if (wait_listening(table, path) == 0) return 0;
    vela_pmf_stop(VELA_PMF_MONITOR, table, 0, SIGKILL,
                  table->r_props->sysdef->MONITOR_STOP_TIMEOUT);
    return -1;
}

}  // namespace

extern "C" int svc_fm_start(vela_ptable *table) {
    vela_syslog_debug(9, "Calling MONITOR_START method for resource %s.", table->r_name);
    // A socket path that cannot work fails the start before anything runs.
    const char *name = vela_fm_sockname(table->rg_name, table->r_name);
    if (name == nullptr) {
        vela_syslog(LOG_ERR, "Failed to start fault monitor.");
        return -1;
    }
    const std::string path = name;
    if (vela_pmf_start(VELA_PMF_MONITOR, table, 0, nullptr) != 0) {
        vela_syslog(LOG_ERR, "Failed to start fault monitor.");
        return -1;
    }
    // Started is not enough: the start succeeds once the monitor can take
    // the process monitor's events.
    if (wait_listening_or_kill(table, path) != 0) {
        vela_syslog(LOG_ERR, "Failed to start fault monitor.");
        return -1;
    }
    vela_syslog(LOG_INFO, "Started the fault monitor.");
    return 0;
}

extern "C" int svc_fm_stop(vela_ptable *table) {
    vela_syslog_debug(9, "Calling MONITOR_STOP method for resource %s.", table->r_name);
    if (vela_pmf_stop(VELA_PMF_MONITOR, table, 0, 15,
                      table->r_props->sysdef->MONITOR_STOP_TIMEOUT) != 0) {
        vela_syslog(LOG_ERR, "Failed to stop fault monitor.");
        return -1;
    }
    vela_syslog(LOG_INFO, "Stopped the fault monitor.");
    return 0;
}

extern "C" int svc_update(vela_ptable *table) {
    vela_syslog_debug(9, "Calling UPDATE method for resource %s.", table->r_name);
    const char *name = vela_fm_sockname(table->rg_name, table->r_name);
    const std::string path = name != nullptr ? name : "";
    // Where no fault monitor runs (the resource is offline here, or not
    // monitored) none is started: the next start reads the new values.
    if (name != nullptr &&
        vela_pmf_get_tag_status(VELA_PMF_MONITOR, table, 0) == VELA_PMF_NOT_RUNNING) {
        vela_syslog(LOG_INFO, "The fault monitor is not running; nothing to restart.");
        return 0;
    }
    if (name == nullptr || vela_restart_monitor(table) != 0) {
        vela_syslog(LOG_ERR, "Failed to restart the fault monitor for the changed properties.");
        return -1;
    }
    // A monitor that is not enabled was not started again.
    if (table->r_props->Monitored_switch == 1 && wait_listening_or_kill(table, path) != 0) {
        vela_syslog(LOG_ERR, "Failed to restart the fault monitor for the changed properties.");
        return -1;
    }
    vela_syslog(LOG_INFO, "Completed successfully.");
    return 0;
}
