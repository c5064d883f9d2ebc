// The fault monitor's loop: probes every Thorough_probe_interval seconds
// and answers the action program when the server's processes exit.
#include <signal.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "apache.h"
#include "vela_internal.h"

namespace {

volatile sig_atomic_t stopping = 0;

void on_term(int) {
    stopping = 1;
}

// Fills the addresses of Port_list entries that name no host.
void fill_addresses(vela_ptable *table) {
    vela_r_sysdef_props *sysdef = table->r_props->sysdef;
    if (sysdef->port_entries == nullptr || sysdef->Port_list == nullptr) return;
    for (unsigned i = 0; i < sysdef->Port_list->array_cnt; ++i) {
        vela_port_entry *entry = &sysdef->port_entries[i];
        if (entry->ips == nullptr) vela_get_all_ip_for_r(table, &entry->ips, &entry->ip_count);
    }
}

// One probe of every address of every Port_list entry: the worst result.
float probe_all(vela_ptable *table, svc_check *check) {
    vela_r_sysdef_props *sysdef = table->r_props->sysdef;
    float worst = 0.0f;
    if (sysdef->port_entries == nullptr || sysdef->Port_list == nullptr) return worst;
    for (unsigned i = 0; i < sysdef->Port_list->array_cnt; ++i) {
        const vela_port_entry *entry = &sysdef->port_entries[i];
        for (unsigned k = 0; k < entry->ip_count; ++k) {
            float result = svc_probe_address(&entry->ips[k], entry->port, table, check, 1);
            if (result > worst) worst = result;
        }
    }
    return worst;
}

}  // namespace

extern "C" int svc_fm_run(vela_ptable *table) {
    return svc_fm_run_check(table, nullptr);
}

extern "C" int svc_fm_run_check(vela_ptable *table, svc_check *check) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_term;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    const char *name = vela_fm_sockname(table->rg_name, table->r_name);
    if (name == nullptr) return 1;
    char path[1024];
    std::snprintf(path, sizeof path, "%s", name);
    int fd = vela_fm_opensock(path);
    if (fd < 0) {
        vela_syslog(LOG_ERR, "Failed to open the fault monitor socket %s.", path);
        return 1;
    }
    vela_probe_summary *summary = nullptr;
    if (vela_fm_init(&summary, table) != 0) return 1;
    int current = -1;
    fill_addresses(table);
    int interval = table->r_props->sysdef->Thorough_probe_interval;
    if (interval < 1) interval = 1;
    vela_syslog(LOG_INFO, "Fault monitor started, probing every %d seconds.", interval);
    // With the check's opt-in, a partly failed probe is followed by the
    // next one at once rather than after a whole interval.
    int wait = interval;
    while (!stopping) {
        if (vela_fm_waitsock(fd, wait) == 0) {
            const char *message = vela_fm_getmsg(fd);
            if (message == nullptr) continue;
            vela_syslog(LOG_INFO, "Process monitor reported: %s.", message);
            int result = vela_fm_act_after_pmfaction(&summary, 1.0f, 0.0f, table, &current);
            vela_fm_sendreply(fd, result);
            continue;
        }
        if (stopping) break;
        float score = probe_all(table, check);
        vela_fm_act_after_probe(&summary, score, 0.0f, table, &current);
        svc_check_after_probe(check, table, &current);
        bool partial = score > 0.0f && score < 1.0f;
        wait = partial && svc_check_again_on_partial(check) ? 0 : interval;
    }
    vela_fm_closesock(fd, path);
    vela_fm_close(&summary);
    vela_syslog(LOG_INFO, "Fault monitor stopped.");
    return 0;
}
