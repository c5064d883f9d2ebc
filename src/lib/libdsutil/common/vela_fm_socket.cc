// The monitor socket: one local stream connection per event, between the
// process monitor's action program (client) and the resource's fault
// monitor (listener).  One message goes in, one decimal reply comes back.
//
// Both sides check who is at the other end: the listener answers only
// clients of its own user or root, and the client talks only to a listener
// of its own user or root.  The socket file is readable by its owner only.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "vela_internal.h"

namespace {

char socket_path[1024];
int new_socket = -1;  // accepted and not yet answered; -1 for none
char message[1024];

sockaddr_un socket_address(const char *path) {
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // A longer path is cut to the field, identically on both sides.
    std::memcpy(address.sun_path, path, strnlen(path, sizeof address.sun_path));
    return address;
}

// The peer's user id, or -1 when it cannot be learnt.
long peer_uid(int fd) {
    ucred cred;
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return -1;
    return static_cast<long>(cred.uid);
}

bool trusted_uid(long uid) {
    return uid == 0 || uid == static_cast<long>(geteuid());
}

void close_connection() {
    if (new_socket >= 0) close(new_socket);
    new_socket = -1;
}

}  // namespace

extern "C" char *vela_fm_sockname(const char *group, const char *resource) {
    if (group == nullptr || resource == nullptr || std::strchr(group, '/') != nullptr ||
        std::strchr(resource, '/') != nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Failed to create socket name for fault monitor: "
                    "Resource group name or resource name is missing or holds a slash");
        return nullptr;
    }
    if (std::snprintf(socket_path, sizeof socket_path, "%s/.%s_%s.sock", "/tmp", group, resource) <
        0) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Failed to create socket name for fault monitor: Output error encountered");
        return nullptr;
    }
    return socket_path;
}

extern "C" int vela_fm_opensock(const char *path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        vela_syslog(LOG_ERR, "Failed to create socket: %s.", std::strerror(errno));
        return -1;
    }
    sockaddr_un address = socket_address(path);
    unlink(path);
    int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The file is created readable and writable by its owner only.
    mode_t previous = umask(0177);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    int bind_errno = errno;
    umask(previous);
    if (rc != 0) {
        vela_syslog_debug(9, "Failed to bind socket to %s: %s.", path, std::strerror(bind_errno));
        close(fd);
        return -1;
    }
    (void)listen(fd, 5);
    return fd;
}

extern "C" int vela_fm_closesock(int socket, const char *path) {
    close(socket);
    if (path != nullptr) unlink(path);
    return 0;
}

extern "C" int vela_fm_waitsock(int socket, int timeout) {
    if (new_socket >= 0) return 0;
    long long millis = static_cast<long long>(timeout) * 1000;
    if (millis > INT_MAX) millis = INT_MAX;
    if (millis < 0) millis = 0;
    pollfd waiting = {socket, POLLIN, 0};
    int rc = poll(&waiting, 1, static_cast<int>(millis));
    // A descriptor that is not open is an error of the wait, not a
    // connection to take.
    return rc > 0 && (waiting.revents & POLLNVAL) == 0 ? 0 : -1;
}

extern "C" char *vela_fm_getmsg(int socket) {
    sockaddr_un peer = socket_address("");
    socklen_t length = sizeof peer;
    new_socket = accept(socket, reinterpret_cast<sockaddr *>(&peer), &length);
    if (new_socket < 0) {
        new_socket = -1;
        vela_syslog(LOG_ERR, "Failed to accept connection on socket: %s.", std::strerror(errno));
        return nullptr;
    }
    long uid = peer_uid(new_socket);
    if (!trusted_uid(uid)) {
        vela_syslog(LOG_ERR, "Refused connection on socket from uid %ld.", uid);
        close_connection();
        return nullptr;
    }
    ssize_t received = recv(new_socket, message, sizeof message - 1, 0);
    if (received <= 0) {
        vela_syslog(LOG_ERR, "Failed to communicate: %s.", std::strerror(errno));
        close_connection();
        return nullptr;
    }
    message[received] = '\0';
    return message;
}

extern "C" int vela_fm_sendreply(int /*socket*/, int reply) {
    if (new_socket < 0) return -1;
    char text[32];
    int length = std::snprintf(text, sizeof text, "%d", reply);
    // A client that has gone away must not take the monitor down with SIGPIPE.
    ssize_t sent = send(new_socket, text, static_cast<size_t>(length) + 1, MSG_NOSIGNAL);
    close_connection();
    return static_cast<int>(sent);
}

extern "C" int vela_fm_sendmsg(const char *group, const char *resource, const char *msg,
                               int length) {
    const char *path = vela_fm_sockname(group, resource);
    if (path == nullptr) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        vela_syslog(LOG_ERR, "Failed to create socket: %s.", std::strerror(errno));
        return -1;
    }
    sockaddr_un address = socket_address(path);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        vela_syslog(LOG_ERR, "Failed to connect to socket: %s.", std::strerror(errno));
        close(fd);
        return -1;
    }
    long uid = peer_uid(fd);
    if (!trusted_uid(uid)) {
        vela_syslog(LOG_ERR, "Refused to contact fault monitor socket %s held by uid %ld.", path,
                    uid);
        close(fd);
        return -1;
    }
    if (length < 0 || send(fd, msg, static_cast<size_t>(length), MSG_NOSIGNAL) != length) {
        close(fd);
        return -1;
    }
    char reply[33];
    ssize_t received = recv(fd, reply, sizeof reply - 1, 0);
    int result = 1;
    if (received > 0) {
        reply[received] = '\0';
        // Read as atoi reads it (no digits gives 0), held to the int range.
        result = 0;
        vela::scan_int(reply, &result);
    }
    close(fd);
    return result;
}
