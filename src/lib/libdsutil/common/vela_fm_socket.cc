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
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vela_internal.h"

namespace {

char socket_path[1024];
int new_socket = -1;  // accepted and not yet answered; -1 for none
char message[1024];

// The longest path a socket address holds with its terminating NUL.
constexpr int kMaxPathLength = static_cast<int>(sizeof(sockaddr_un::sun_path)) - 1;

bool fits_address(long long length) {
    return length >= 0 && length <= kMaxPathLength;
}

sockaddr_un socket_address(const char *path) {
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, strnlen(path, sizeof address.sun_path - 1));
    return address;
}

// Logs and answers false for a path that a socket address cannot hold.
bool path_fits(const char *path) {
    if (fits_address(static_cast<long long>(strnlen(path, 4096)))) return true;
    vela_syslog(LOG_ERR, "The socket path %s is longer than the %d bytes a socket address holds.",
                path, kMaxPathLength);
    return false;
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
    int length =
        std::snprintf(socket_path, sizeof socket_path, "%s/.%s_%s.sock", "/tmp", group, resource);
    if (length < 0) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Failed to create socket name for fault monitor: Output error encountered");
        return nullptr;
    }
    // A path that a socket address cannot hold whole is refused: cut, it
    // would name another file for bind and connect than for unlink, and
    // could be another resource's.
    if (!fits_address(length)) {
        vela_syslog(LOG_ERR,
                    "The fault monitor socket path for resource group %s and resource %s is %d "
                    "bytes long; a socket address holds at most %d.",
                    group, resource, length, kMaxPathLength);
        return nullptr;
    }
    return socket_path;
}

extern "C" int vela_fm_opensock(const char *path) {
    if (path == nullptr || !path_fits(path)) return -1;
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

namespace {

// Milliseconds left until deadline, at least 1 (a zero time-out would mean
// "wait for ever" to the socket options); 0 once it has passed.
long long millis_left(int64_t deadline) {
    int64_t left = deadline - vela::env()->now_millis();
    return left > 0 ? left : 0;
}

// Bounds the next blocking step of fd to the time left; false when none is.
// *set holds the bound last given for this option on fd (0: none yet): the
// same bound again is already in force and costs no system call.
bool bound_step(int fd, int option, int64_t deadline, long long *set) {
    long long left = millis_left(deadline);
    if (left == 0) return false;
    if (left == *set) return true;
    timeval limit{static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
    if (setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0) return false;
    *set = left;
    return true;
}

bool timed_out(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS;
}

// One exchange with the fault monitor; with timeout_ms < 0 every step may
// block for as long as it takes.
int exchange(const char *group, const char *resource, const char *msg, int length, int timeout_ms) {
    const char *path = vela_fm_sockname(group, resource);
    if (path == nullptr) return -1;
    const bool timed = timeout_ms >= 0;
    const int64_t deadline = timed ? vela::env()->now_millis() + timeout_ms : 0;
    auto out_of_time = [&](int fd) {
        vela_syslog(LOG_ERR, "The fault monitor did not answer within %d ms.", timeout_ms);
        close(fd);
        return -1;
    };
    int fd = socket(AF_UNIX, SOCK_STREAM | (timed ? SOCK_CLOEXEC : 0), 0);
    long long send_bound = 0, receive_bound = 0;  // what bound_step set last
    if (fd < 0) {
        vela_syslog(LOG_ERR, "Failed to create socket: %s.", std::strerror(errno));
        return -1;
    }
    // A local connect waits while the listener's backlog is full, as long
    // as the send time-out allows.
    if (timed && !bound_step(fd, SO_SNDTIMEO, deadline, &send_bound)) return out_of_time(fd);
    sockaddr_un address = socket_address(path);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        int error = errno;
        if (timed && timed_out(error)) return out_of_time(fd);
        vela_syslog(LOG_ERR, "Failed to connect to socket: %s.", std::strerror(error));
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
    if (timed && !bound_step(fd, SO_SNDTIMEO, deadline, &send_bound)) return out_of_time(fd);
    if (length < 0 || send(fd, msg, static_cast<size_t>(length), MSG_NOSIGNAL) != length) {
        if (timed && length >= 0 && timed_out(errno)) return out_of_time(fd);
        close(fd);
        return -1;
    }
    char reply[33];
    ssize_t received;
    // A signal caught while waiting (a caller's own handler) is no answer:
    // the wait goes on, within what is left of the time.
    do {
        if (timed && !bound_step(fd, SO_RCVTIMEO, deadline, &receive_bound)) return out_of_time(fd);
        received = recv(fd, reply, sizeof reply - 1, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0 && timed && timed_out(errno)) return out_of_time(fd);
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

}  // namespace

extern "C" int vela_fm_sendmsg(const char *group, const char *resource, const char *msg,
                               int length) {
    return exchange(group, resource, msg, length, -1);
}

extern "C" int vela_fm_sendmsg_timed(const char *group, const char *resource, const char *msg,
                                     int length, int timeout_ms) {
    return exchange(group, resource, msg, length, timeout_ms < 0 ? 0 : timeout_ms);
}

// ---------------------------------------------------------------------------
// The listener that serves many peers at once.

namespace {

constexpr std::size_t kMessageSize = 1024;  // 1023 bytes and a NUL
constexpr int kBacklog = 128;
// The longest one wait on the sockets lasts, so that a removed socket file
// is noticed within about this time even when nothing happens.
constexpr int kCheckEveryMs = 1000;
// Connections taken from the backlog in one turn before the open ones are
// read again.
constexpr int kAcceptsPerTurn = 64;

struct Peer {
    int fd = -1;
    uint64_t order = 0;    // arrival: the lowest is the oldest
    int64_t deadline = 0;  // env()->now_millis() by which the message must be whole
    bool whole = false;
    bool handed = false;  // returned by vela_fm_next, waiting for its answer
    std::size_t length = 0;
    char text[kMessageSize] = {};
};

}  // namespace

struct vela_fm_listener {
    int fd = -1;
    std::string path;
    std::string expected;
    bool has_expected = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool broken = false;  // cannot listen again; said once
    uint64_t next_order = 0;
    std::vector<std::unique_ptr<Peer>> peers;
};

namespace {

// Binds and listens on path: a socket file of an earlier listener there is
// replaced, anything else is refused.  The descriptor, or -1 with *error.
int bind_listener(const std::string &path, dev_t *dev, ino_t *ino, std::string *error) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = "the path exists and is not a socket";
            return -1;
        }
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::strerror(errno);
        return -1;
    }
    sockaddr_un address = socket_address(path.c_str());
    // The file is created readable and writable by its owner only.
    mode_t previous = umask(0177);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    int bind_errno = errno;
    umask(previous);
    if (rc != 0 || listen(fd, kBacklog) != 0 || lstat(path.c_str(), &st) != 0) {
        *error = std::strerror(rc != 0 ? bind_errno : errno);
        close(fd);
        return -1;
    }
    *dev = st.st_dev;
    *ino = st.st_ino;
    return fd;
}

void close_peer(vela_fm_listener *l, std::size_t index) {
    close(l->peers[index]->fd);
    l->peers.erase(l->peers.begin() + static_cast<std::ptrdiff_t>(index));
}

// Sends reply to a peer as its text and a NUL.  A client that has gone away
// must not take the monitor down with SIGPIPE, nor one that reads nothing
// hold it.
ssize_t send_reply(int fd, int reply) {
    char text[32];
    int length = std::snprintf(text, sizeof text, "%d", reply);
    return send(fd, text, static_cast<size_t>(length) + 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Closes a peer whose message did not come in time, answering it 0 first:
// a sender whose message crossed the close then reads 0 (what it does
// itself when no monitor answers) and not a silent close, which it would
// read as 1 for an event nobody weighed.
void drop_peer(vela_fm_listener *l, std::size_t index) {
    (void)send_reply(l->peers[index]->fd, 0);
    close_peer(l, index);
}

// Whether the bytes received so far are a whole message.
bool is_whole(const vela_fm_listener *l, const Peer &peer) {
    if (peer.length >= kMessageSize - 1) return true;
    if (!l->has_expected) return peer.length > 0;
    const std::string &expected = l->expected;
    std::size_t common = std::min(peer.length, expected.size());
    // Equal to the expected text, longer, or already different from it: no
    // further byte can make it the expected text.
    return peer.length >= expected.size() || std::memcmp(peer.text, expected.data(), common) != 0;
}

// Reads what a peer has sent; false when the connection was closed.
bool read_peer(vela_fm_listener *l, std::size_t index) {
    Peer &peer = *l->peers[index];
    for (;;) {
        ssize_t n = recv(peer.fd, peer.text + peer.length, kMessageSize - 1 - peer.length, 0);
        if (n > 0) {
            peer.length += static_cast<std::size_t>(n);
            peer.text[peer.length] = '\0';
            if (is_whole(l, peer)) {
                peer.whole = true;
                return true;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && errno == EINTR) continue;
        // The peer stopped sending: what it sent is its message.
        if (n == 0 && peer.length > 0) {
            peer.whole = true;
            return true;
        }
        vela_syslog_debug(9, "A peer of the fault monitor socket %s left without a message.",
                          l->path.c_str());
        close_peer(l, index);
        return false;
    }
}

// Makes room for one more peer that is still sending: with the most of them
// open, the oldest goes, unless what it sent has come meanwhile (it is read
// once more first).  Peers whose message is whole wait for their turn and
// take no room: a queue of real events never pushes out the next one.
void make_room(vela_fm_listener *l) {
    std::size_t sending = 0;
    std::size_t oldest = l->peers.size();
    for (std::size_t i = 0; i < l->peers.size(); ++i) {
        const Peer &peer = *l->peers[i];
        if (peer.whole) continue;
        ++sending;
        if (oldest == l->peers.size() || peer.order < l->peers[oldest]->order) oldest = i;
    }
    if (static_cast<int>(sending) < VELA_FM_MAX_PEERS || oldest == l->peers.size()) return;
    if (!read_peer(l, oldest) || l->peers[oldest]->whole) return;
    vela_syslog_debug(9, "Closed the oldest unfinished connection of %s to make room.",
                      l->path.c_str());
    drop_peer(l, oldest);
}

// Takes pending connections from fd and reads what they brought already.
void accept_peers(vela_fm_listener *l, int fd) {
    for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
        int peer_fd = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (peer_fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                vela_syslog(LOG_ERR, "Failed to accept connection on socket: %s.",
                            std::strerror(errno));
            return;
        }
        long uid = peer_uid(peer_fd);
        if (!trusted_uid(uid)) {
            vela_syslog(LOG_ERR, "Refused connection on socket from uid %ld.", uid);
            close(peer_fd);
            continue;
        }
        make_room(l);
        auto peer = std::make_unique<Peer>();
        peer->fd = peer_fd;
        peer->order = l->next_order++;
        peer->deadline = vela::env()->now_millis() + VELA_FM_PEER_DEADLINE_MS;
        l->peers.push_back(std::move(peer));
        read_peer(l, l->peers.size() - 1);
    }
}

// Ends the wait of the peers whose time ran out: what one sent is its
// message; one that sent nothing is closed.
void expire_peers(vela_fm_listener *l, int64_t now) {
    for (std::size_t i = l->peers.size(); i-- > 0;) {
        Peer &peer = *l->peers[i];
        if (peer.whole || peer.deadline > now) continue;
        // What came since the last look counts.
        if (!read_peer(l, i) || peer.whole) continue;
        if (peer.length > 0) {
            peer.whole = true;
            continue;
        }
        vela_syslog_debug(9, "Closed a connection to %s that sent nothing in time.",
                          l->path.c_str());
        drop_peer(l, i);
    }
}

// The oldest whole message not yet handed out, into *message.
bool take_whole(vela_fm_listener *l, vela_fm_message *message) {
    Peer *first = nullptr;
    for (auto &peer : l->peers)
        if (peer->whole && !peer->handed && (first == nullptr || peer->order < first->order))
            first = peer.get();
    if (first == nullptr) return false;
    first->handed = true;
    message->connection = first->fd;
    message->text = first->text;
    message->length = static_cast<int>(first->length);
    return true;
}

bool still_bound(const vela_fm_listener *l) {
    struct stat st;
    return l->fd >= 0 && lstat(l->path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
           st.st_dev == l->dev && st.st_ino == l->ino;
}

}  // namespace

extern "C" vela_fm_listener *vela_fm_listen(const char *path, const char *expected) {
    if (path == nullptr || !path_fits(path)) return nullptr;
    auto listener = std::make_unique<vela_fm_listener>();
    listener->path = path;
    listener->has_expected = expected != nullptr;
    if (expected != nullptr) listener->expected = expected;
    std::string error;
    listener->fd = bind_listener(listener->path, &listener->dev, &listener->ino, &error);
    if (listener->fd < 0) {
        vela_syslog(LOG_ERR, "Cannot listen on the fault monitor socket %s: %s.", path,
                    error.c_str());
        return nullptr;
    }
    return listener.release();
}

extern "C" int vela_fm_listener_check(vela_fm_listener *l) {
    if (l == nullptr) return -1;
    if (still_bound(l)) return 0;
    if (!l->broken)
        vela_syslog(LOG_INFO,
                    "The fault monitor socket %s was removed or replaced; listening on it again.",
                    l->path.c_str());
    if (l->fd >= 0) {
        // Who connected before the file went away is still served.
        accept_peers(l, l->fd);
        close(l->fd);
        l->fd = -1;
    }
    std::string error;
    l->fd = bind_listener(l->path, &l->dev, &l->ino, &error);
    if (l->fd < 0) {
        if (!l->broken)
            vela_syslog(LOG_ERR, "Cannot listen on the fault monitor socket %s again: %s.",
                        l->path.c_str(), error.c_str());
        l->broken = true;
        return -1;
    }
    if (l->broken) vela_syslog(LOG_INFO, "Listening on %s again.", l->path.c_str());
    l->broken = false;
    return 1;
}

extern "C" int vela_fm_next(vela_fm_listener *l, int timeout_ms, vela_fm_message *message) {
    if (l == nullptr || message == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.", "NULL listener or message passed");
        return -1;
    }
    const int64_t end = vela::env()->now_millis() + (timeout_ms > 0 ? timeout_ms : 0);
    std::vector<pollfd> polled;
    for (;;) {
        vela_fm_listener_check(l);
        if (take_whole(l, message)) return 1;
        int64_t now = vela::env()->now_millis();
        expire_peers(l, now);
        int64_t wake = std::min<int64_t>(end, now + kCheckEveryMs);
        polled.clear();
        if (l->fd >= 0) polled.push_back({l->fd, POLLIN, 0});
        for (const auto &peer : l->peers) {
            if (peer->whole) continue;
            polled.push_back({peer->fd, POLLIN, 0});
            wake = std::min(wake, peer->deadline);
        }
        int wait = static_cast<int>(std::max<int64_t>(0, wake - now));
        int rc = poll(polled.data(), polled.size(), wait);
        if (rc < 0) {
            if (errno == EINTR) return 0;
            vela_syslog(LOG_ERR, "Failed to wait on the fault monitor socket: %s.",
                        std::strerror(errno));
            return -1;
        }
        // The open peers are read before new ones are taken, so that none
        // whose message is waiting is taken for one still sending.
        bool incoming = false;
        for (const pollfd &p : polled) {
            if (p.revents == 0) continue;
            if (p.fd == l->fd) {
                incoming = true;
                continue;
            }
            for (std::size_t i = 0; i < l->peers.size(); ++i) {
                if (l->peers[i]->fd != p.fd) continue;
                read_peer(l, i);
                break;
            }
        }
        if (incoming) accept_peers(l, l->fd);
        if (take_whole(l, message)) return 1;
        if (vela::env()->now_millis() >= end) return 0;
    }
}

extern "C" int vela_fm_answer(vela_fm_listener *l, int connection, int reply) {
    if (l == nullptr) return -1;
    for (std::size_t i = 0; i < l->peers.size(); ++i) {
        Peer &peer = *l->peers[i];
        if (peer.fd != connection || !peer.handed) continue;
        ssize_t sent = send_reply(peer.fd, reply);
        close_peer(l, i);
        return static_cast<int>(sent);
    }
    return -1;
}

extern "C" void vela_fm_unlisten(vela_fm_listener *l) {
    if (l == nullptr) return;
    // A connection whose message was not taken gets 0, what its sender
    // does when no fault monitor can be reached.
    for (auto &peer : l->peers) {
        if (!peer->handed) (void)send_reply(peer->fd, 0);
        close(peer->fd);
    }
    l->peers.clear();
    if (still_bound(l)) unlink(l->path.c_str());
    if (l->fd >= 0) close(l->fd);
    delete l;
}
