// The fault monitor's loop: probes every Thorough_probe_interval seconds
// and answers the action program when the server's processes exit.  The
// socket is served between probes to every peer at once (vela_fm_next), so
// that a silent, slow or hostile peer holds neither events nor probes.
#include <signal.h>
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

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

// The interval runs from the start of one probe to the start of the next:
// a probe that timed out is followed by the next one as soon as the
// interval since its start is over, not a whole interval after its end, so
// that a hung server is found after its time-outs and little else.
extern "C" int64_t svc_fm_next_probe(int64_t probe_start, int64_t now, int64_t interval_ms,
                                     int again) {
    if (again) return now;
    return std::max(probe_start + interval_ms, now);
}

extern "C" int svc_fm_run(vela_ptable *table) {
    return svc_fm_run_check(table, nullptr);
}

namespace {

// At most this many messages are served before a probe that is due, so
// that a flood of peers cannot hold the probes back.
constexpr int kMessagesBeforeProbe = 64;
// Ignored messages are logged at most this many times a minute.
constexpr int kIgnoredLinesPerMinute = 10;

// The message text as it can go into the log: bytes that are not printable
// ASCII become '?', and a long text is cut.
std::string printable(const char *text, int length) {
    constexpr int kShown = 200;
    std::string out;
    for (int i = 0; i < length && i < kShown; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    if (length > kShown) out += "...";
    return out;
}

// Logs messages that are not an event of this resource, a few a minute:
// a peer that floods the socket cannot flood the log.
class IgnoredLog {
  public:
    void note(const vela_fm_message &message) {
        roll();
        if (logged_ < kIgnoredLinesPerMinute) {
            ++logged_;
            vela_syslog(LOG_WARNING,
                        "Ignored a message that is not a process exit of this resource's "
                        "server, answered 0: \"%s\".",
                        printable(message.text, message.length).c_str());
        } else {
            ++suppressed_;
        }
    }
    // Says how many went unlogged in a minute that has ended (or at stop).
    void flush() {
        if (suppressed_ > 0)
            vela_syslog(LOG_WARNING, "Ignored %d more such messages.", suppressed_);
        suppressed_ = 0;
    }

  private:
    void roll() {
        int now = vela_fm_timesec();
        if (now - window_start_ < 60 && now >= window_start_) return;
        flush();
        window_start_ = now;
        logged_ = 0;
    }
    int window_start_ = 0;
    int logged_ = 0;
    int suppressed_ = 0;
};

// The fault monitor's state between the loop's turns.
struct Monitor {
    vela_ptable *table = nullptr;
    vela_fm_listener *listener = nullptr;
    vela_probe_summary *summary = nullptr;
    int current = -1;
    std::string event;  // the one message that counts: "failed " and the service's tag
    IgnoredLog ignored;
};

// Answers one message: a process exit of this resource's server is
// recorded and answered with the reaction's result; anything else changes
// nothing and is answered 0, what the action program does itself when no
// fault monitor answers (the process monitor restarts the tree).
void serve(Monitor &m, const vela_fm_message &message) {
    if (static_cast<std::size_t>(message.length) != m.event.size() ||
        std::memcmp(message.text, m.event.data(), m.event.size()) != 0) {
        m.ignored.note(message);
        vela_fm_answer(m.listener, message.connection, 0);
        return;
    }
    vela_syslog(LOG_INFO, "Process monitor reported: %s.", message.text);
    int result = vela_fm_act_after_pmfaction(&m.summary, 1.0f, 0.0f, m.table, &m.current);
    vela_fm_answer(m.listener, message.connection, result);
}

}  // namespace

extern "C" int svc_fm_run_check(vela_ptable *table, svc_check *check) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_term;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    Monitor m;
    m.table = table;
    char tag[1024];
    if (vela_pmf_get_tag_name(VELA_PMF_SERVICE, table, 0, sizeof tag, tag) != 0) return 1;
    m.event = std::string("failed ") + tag;
    const char *name = vela_fm_sockname(table->rg_name, table->r_name);
    if (name == nullptr) return 1;
    const std::string path = name;
    m.listener = vela_fm_listen(path.c_str(), m.event.c_str());
    if (m.listener == nullptr) {
        vela_syslog(LOG_ERR, "Failed to open the fault monitor socket %s.", path.c_str());
        return 1;
    }
    if (vela_fm_init(&m.summary, table) != 0) {
        vela_fm_unlisten(m.listener);
        return 1;
    }
    fill_addresses(table);
    int interval = table->r_props->sysdef->Thorough_probe_interval;
    if (interval < 1) interval = 1;
    const int64_t interval_ms = svc_check_interval_ms(check, table);
    if (interval_ms == static_cast<int64_t>(interval) * 1000) {
        vela_syslog(LOG_INFO, "Fault monitor started, probing every %d seconds.", interval);
    } else {
        vela_syslog(LOG_INFO, "Fault monitor started, probing every %lld milliseconds.",
                    static_cast<long long>(interval_ms));
    }
    // Probes keep their own schedule whatever arrives on the socket.  With
    // the check's opt-in, a partly failed probe is followed by the next one
    // at once rather than after a whole interval.
    int64_t next_probe = vela::env()->now_millis() + interval_ms;
    vela_fm_message message;
    bool reprobed = false;  // the last probe was the immediate one
    while (!stopping) {
        int64_t now = vela::env()->now_millis();
        if (now < next_probe) {
            int64_t wait = std::min<int64_t>(next_probe - now, INT32_MAX);
            int rc = vela_fm_next(m.listener, static_cast<int>(wait), &message);
            if (rc == 1) serve(m, message);
            // A failed wait is logged; it is not retried at full speed.
            if (rc < 0 && !stopping) vela::env()->sleep_millis(100);
            continue;
        }
        for (int served = 0; served < kMessagesBeforeProbe && !stopping &&
                             vela_fm_next(m.listener, 0, &message) == 1;
             ++served)
            serve(m, message);
        if (stopping) break;
        const int64_t probe_start = vela::env()->now_millis();
        float score = probe_all(table, check);
        vela_fm_act_after_probe(&m.summary, score, 0.0f, table, &m.current);
        svc_check_after_probe(check, table, &m.current);
        // One probe at once, not a run of them: a partial failure that the
        // cluster does not count (no restart allowed now) would otherwise
        // make the monitor probe at full speed.
        bool again = !reprobed && score > 0.0f && score < 1.0f && svc_check_again_on_partial(check);
        reprobed = again;
        if (again) {
            vela_syslog(LOG_INFO, "The probe partly failed (%1.1f); probing again at once.",
                        static_cast<double>(score));
        }
        next_probe = svc_fm_next_probe(probe_start, vela::env()->now_millis(), interval_ms, again);
    }
    m.ignored.flush();
    vela_fm_unlisten(m.listener);
    vela_fm_close(&m.summary);
    vela_syslog(LOG_INFO, "Fault monitor stopped.");
    return 0;
}
