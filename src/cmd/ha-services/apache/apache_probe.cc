// The web server probe: one HEAD request on one address and port within the
// resource's Probe_timeout, scored 0.0 (healthy), 0.5 or 1.0 (failed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apache_check_internal.h"

namespace {

// The length sent is sizeof kRequest - 1, which leaves the terminating NUL out of the request.
constexpr char kRequest[] = "HEAD / HTTP/1.0\n\n";
// One less than the 1024-byte read buffer, so that buffer[last] = '\0' stays in bounds even after
// a full read.
constexpr int kReadSize = 1023;

}  // namespace

// Wraps a bare IPv4 address for probe_plain. The entry is zeroed, so its family is not AF_INET6
// and the address is read from addr.
extern "C" float svc_probe(uint32_t address, int port, const vela_ptable *table, int log_errors) {
    vela_ip_entry ip{};
    ip.addr = address;
    return apache::probe_plain(&ip, port, table, log_errors);
}

// Returns 1.0 when the connect or the write fails, or when no time is left to write. Once the
// request is out, a single read error or timeout costs 0.5. The reply's content is not examined,
// so an HTTP error status still scores 0.0.
float apache::probe_plain(const vela_ip_entry *ip, int port, const vela_ptable *table,
                          int log_errors) {
    // Taken before the connect, so that connecting, writing and reading all draw on one budget:
    // with a Probe_timeout of 30 and 12 used up, 18 remain.
    const int t0 = vela_fm_timesec();
    const int budget = table->r_props->extprops->Probe_timeout;
    const char *resource = table->r_name;
    float result = 0.0f;

    char host[1024];
    if (ip->family == AF_INET6) {
        if (inet_ntop(AF_INET6, ip->addr6, host, sizeof host) == nullptr) host[0] = '\0';
    } else {
        in_addr in{};
        in.s_addr = ip->addr;
        std::snprintf(host, sizeof host, "%s", inet_ntoa(in));
    }

    if (vela_connect(host, port, budget) != 0) {
        if (log_errors) vela_syslog(LOG_ERR, "Failed to connect to %s port %d.", host, port);
        return 1.0f;
    }
    vela_syslog_debug(1, "Successfully connected to %s port %d for resource %s.", host, port,
                      resource);

    auto remaining_time = [&] { return budget - (vela_fm_timesec() - t0); };
    bool closed = false;
    int remaining = remaining_time();
    if (remaining < 1) {
        result = 1.0f;
    } else if (vela_write(kRequest, static_cast<int>(sizeof kRequest - 1), remaining) < 0) {
        int error = errno;
        result = 1.0f;
        if (log_errors) {
            vela_syslog(LOG_ERR, "Failed to communicate with server %s port %d: %s.", host, port,
                        std::strerror(error));
        }
    } else {
        char buffer[1024];
        float score = 0.0f;
        int last = 0;
        bool finish = true;  // false: skip the timed disconnect (step 8)
        for (;;) {
            remaining = remaining_time();
            if (remaining < 1) {
                score += 0.5f;
                result = score;
                if (score >= 1.0f) {
                    result = 1.0f;
                    finish = false;
                    break;
                }
                // After a full read more data may be waiting, so the loop goes round again. With
                // the time still used up, the second pass lifts the score from 0.5 to 1.0. If
                // nothing has been read yet, last is 0 and the result stays 0.5.
                if (last == kReadSize) continue;
                break;
            }
            vela_syslog_debug(9, "Waiting to receive data from the server for resource %s.",
                              resource);
            last = vela_read(buffer, kReadSize, remaining);
            if (last < 0) {
                int error = errno;
                score += 0.5f;
                result = score;
                if (log_errors) {
                    vela_syslog(LOG_ERR, "Failed to communicate with server %s port %d: %s.", host,
                                port, std::strerror(error));
                }
                if (score >= 1.0f) {
                    result = 1.0f;
                    finish = false;
                }
                break;
            }
            buffer[last] = '\0';
            vela_syslog_debug(9, "Received %d bytes from the server for resource %s.", last,
                              resource);
            // A short read, zero bytes included, is taken as the end of the reply and leaves the
            // score as it is.
            if (last != kReadSize) break;
        }
        if (finish) {
            remaining = remaining_time();
            if (remaining > 0) {
                vela_disconnect(remaining);
                closed = true;
            }
        }
    }
    // Covers the paths that skipped the timed disconnect or had no time left for it. The
    // connection is still closed, with a limit of 1 in place of the spent budget.
    if (!closed) vela_disconnect(1);
    vela_syslog_debug(
        7, "Probe for resource %s with port %d, probe_remaining_time %d, returned %1.1f.", resource,
        port, remaining, static_cast<double>(result));
    return result;
}
