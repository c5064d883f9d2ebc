// The time-limited TCP primitives over the one probe connection: connect,
// read, write and disconnect, each bounded by SIGALRM, and the simple probe.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "vela_internal.h"

extern "C" {
int vela_probe = 0;
}

namespace {

volatile sig_atomic_t vela_alarmflag = 0;

// Runs call with SIGALRM bound to vela_onalarm (not restarting, so a
// blocked socket call returns when the alarm fires) and the alarm armed for
// timeout seconds; the alarm is cancelled and the previous handler put back
// before returning.  errno is kept as the call left it.
template <typename Call>
auto timed_call(int timeout, Call call) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = vela_onalarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, &previous);
    vela_alarmflag = 0;
    alarm(static_cast<unsigned int>(timeout));
    auto result = call();
    int saved = errno;
    alarm(0);
    sigaction(SIGALRM, &previous, nullptr);
    errno = saved;
    return result;
}

// Closes the probe socket without disturbing errno.
void drop_probe() {
    int saved = errno;
    close(vela_probe);
    vela_probe = 0;
    errno = saved;
}

// One timed transfer of length bytes over the probe connection, call(fd,
// length) being the recv or send: -1 with EINVAL for a negative length, and
// a transfer cut off by the alarm drops the connection and fails (EINTR
// where the call itself had not failed).
template <typename Call>
int timed_transfer(int length, int timeout, Call call) {
    if (vela_probe == 0) return -1;
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    int fd = vela_probe;
    ssize_t moved = timed_call(
        timeout, [fd, length, &call] { return call(fd, static_cast<std::size_t>(length)); });
    if (vela_alarmflag) {
        if (moved >= 0) errno = EINTR;
        drop_probe();
        return -1;
    }
    return static_cast<int>(moved);
}

}  // namespace

extern "C" void vela_onalarm(int) {
    vela_alarmflag = 1;
}

extern "C" int vela_disconnect(int timeout) {
    if (timeout <= 0) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "No time allocated for TCP disconnect operation.");
        return -1;
    }
    if (vela_probe == 0) return -1;
    int fd = vela_probe;
    timed_call(timeout, [fd] { return close(fd); });
    vela_probe = 0;
    return vela_alarmflag ? -1 : 0;
}

extern "C" int vela_connect(const char *hostname, int port, int timeout) {
    if (timeout <= 0) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.", "No time allocated for TCP connect operation.");
        return -1;
    }
    if (vela_probe != 0) vela_disconnect(timeout);
    // An IPv6 address (or a name with only IPv6 addresses) is connected to
    // over IPv6; everything with an IPv4 address goes as before.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(hostname, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        addrinfo *six = nullptr;
        hints.ai_family = AF_INET6;
        if (getaddrinfo(hostname, nullptr, &hints, &six) == 0 && six != nullptr) {
            if (found != nullptr) freeaddrinfo(found);
            found = six;
            rc = 0;
        } else if (six != nullptr) {
            freeaddrinfo(six);
        }
    }
    const int family = found != nullptr && rc == 0 ? found->ai_family : AF_INET;
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) {
        if (found != nullptr) freeaddrinfo(found);
        return -1;
    }
    vela_probe = fd;
    if (rc != 0 || found == nullptr) {
        vela_syslog(LOG_ERR, "Failed to retrieve host information for %s: %s.",
                    hostname != nullptr ? hostname : "NULL",
                    rc != 0 ? gai_strerror(rc) : "no address");
        if (found != nullptr) freeaddrinfo(found);
        // A failed connect leaves no connection behind.
        drop_probe();
        return -1;
    }
    // A port past the 16 bits of a TCP port would be cut to another port
    // and probe a service that was never asked for; it fails the connect.
    if (port < 0 || port > 65535) {
        freeaddrinfo(found);
        drop_probe();
        errno = EINVAL;
        return -1;
    }
    sockaddr_storage peer{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&peer);
        *in6 = *reinterpret_cast<sockaddr_in6 *>(found->ai_addr);
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *in6;
    } else {
        auto *in = reinterpret_cast<sockaddr_in *>(&peer);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        in->sin_addr = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
        length = sizeof *in;
    }
    freeaddrinfo(found);

    int connected = timed_call(timeout, [fd, &peer, length] {
        return connect(fd, reinterpret_cast<const sockaddr *>(&peer), length);
    });
    if (connected != 0) {
        drop_probe();
        return -1;
    }
    return 0;
}

extern "C" int vela_read(char *buf, int size, int timeout) {
    return timed_transfer(size, timeout,
                          [buf](int fd, std::size_t length) { return recv(fd, buf, length, 0); });
}

extern "C" int vela_write(const char *buf, int len, int timeout) {
    // A peer that has reset the connection makes the send fail with EPIPE
    // rather than end the probing process with SIGPIPE.
    return timed_transfer(len, timeout, [buf](int fd, std::size_t length) {
        return send(fd, buf, length, MSG_NOSIGNAL);
    });
}

extern "C" int vela_simple_probe(const char *hostname, int port, int timeout) {
    // Widened so that a very large budget cannot overflow the product.
    int connect_limit = static_cast<int>(static_cast<int64_t>(timeout) * 90 / 100);
    if (connect_limit <= 0) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Simple probe attempted to allocate no time for TCP connect operation.");
        return -1;
    }
    int start = vela_fm_timesec();
    int rc = vela_connect(hostname, port, connect_limit);
    if (rc != 0) return rc;
    int left = timeout - (vela_fm_timesec() - start);
    int result;
    if (left <= 0) {
        vela_syslog_debug(1,
                          "Simple probe used entire timeout of %d seconds during connect operation "
                          "and exceeded the timeout by %d seconds. Attempting disconnect with %d "
                          "second timeout.",
                          timeout, std::abs(left), 2);
        rc = vela_disconnect(2);
        result = -1;
    } else {
        rc = vela_disconnect(left);
        result = 0;
    }
    return rc < 0 ? rc : result;
}
