/*
 * Puts real loopback sockets into the states a probe can meet, and scripts the clock it reads.
 * bound_socket gives each socket fixture its port. LoopbackServer handles one connection at a time
 * on its own thread; the byte its destructor writes to the stop pipe is never read, so the pipe
 * stays readable and every later wait ends at once too.
 */
#include "net_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "alarm_free_thread.h"

namespace vela_test {

int bound_socket(const std::string &address, int *port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto *in = reinterpret_cast<sockaddr_in *>(&storage);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        length = sizeof *in;
    } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        length = sizeof *in6;
    } else {
        throw std::runtime_error("bad address " + address);
    }
    int fd = socket(storage.ss_family, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    if (bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    // The port in storage was 0, which let the kernel choose; this call overwrites it with the
    // real one.
    getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length);
    *port = ntohs(storage.ss_family == AF_INET ? in->sin_port : in6->sin6_port);
    return fd;
}

namespace {

// Waits until fd is readable or stop is signalled; true when fd is.
bool wait_readable(int fd, int stop) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // The stop pipe is looked at first, so ending the fixture wins over data that is waiting.
        if (fds[1].revents != 0) return false;
        return fds[0].revents != 0;
    }
}

}  // namespace

ScriptedClock::ScriptedClock(std::vector<int64_t> times)
    : times_(std::move(times)), previous_(vela::set_env(this)) {}

ScriptedClock::~ScriptedClock() {
    vela::set_env(previous_);
}

int64_t ScriptedClock::now_seconds() {
    // With times 100 and 105 the reads give 100, 105, 105 and so on. times must hold at least one
    // value, since there is no last one to repeat otherwise.
    size_t i = reads_ < times_.size() ? reads_ : times_.size() - 1;
    ++reads_;
    return times_[i];
}

LoopbackServer::LoopbackServer(Mode mode, std::string answer, const std::string &address,
                               int delay_ms)
    : mode_(mode), answer_(std::move(answer)), delay_ms_(delay_ms) {
    // The thread starts last because serve() uses the socket and the pipe straight away. A client
    // may connect as soon as the constructor returns: the kernel queues it until accept.
    listen_fd_ = bound_socket(address, &port_);
    if (listen(listen_fd_, 16) != 0) throw std::runtime_error("listen failed");
    if (pipe(stop_pipe_) != 0) throw std::runtime_error("pipe failed");
    // SIGALRM stays with the probing thread.
    thread_ = thread_without_alarm([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    char byte = 'x';
    (void)!write(stop_pipe_[1], &byte, 1);
    // The join comes before the closes, since the thread still uses these descriptors. It also
    // makes held_ free to read without a lock.
    thread_.join();
    for (int fd : held_) close(fd);
    close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
}

std::string LoopbackServer::last_request() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_request_;
}

void LoopbackServer::serve() {
    while (wait_readable(listen_fd_, stop_pipe_[0])) {
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        ++accepted_;
        handle(fd);
    }
}

// Takes over fd: each path either closes it or puts it in held_ for the destructor to close.
void LoopbackServer::handle(int fd) {
    switch (mode_) {
        case Mode::kNeverAnswer:
            held_.push_back(fd);
            return;
        case Mode::kReset: {
            // Linger switched on with a time of 0 makes close send a reset instead of the normal
            // end of stream.
            linger off{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
            close(fd);
            return;
        }
        case Mode::kCloseAtOnce:
            // The end of the stream goes out at once; what the client still
            // sends is drained so that the kernel answers it with no reset.
            shutdown(fd, SHUT_WR);
            break;
        case Mode::kAnswer:
        case Mode::kAnswerOpen: {
            std::string request;
            char buf[512];
            // A blank line ends the request, with bare or CRLF line ends; a body is not waited
            // for. The client's end of stream or the stop signal ends the reading as well.
            while (request.find("\n\n") == std::string::npos &&
                   request.find("\r\n\r\n") == std::string::npos &&
                   wait_readable(fd, stop_pipe_[0])) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            {
                // The test's thread reads this string. It is stored before the answer goes out, so
                // a client that has the answer finds its own request here.
                std::lock_guard<std::mutex> lock(mutex_);
                last_request_ = request;
            }
            // A slow server: the answer waits, unless the fixture is ending.
            if (delay_ms_ > 0) {
                pollfd stop{stop_pipe_[0], POLLIN, 0};
                // This poll is the delay: 0 means the time ran out undisturbed, anything else
                // drops the connection unanswered.
                if (poll(&stop, 1, delay_ms_) != 0) {
                    close(fd);
                    return;
                }
            }
            size_t sent = 0;
            while (sent < answer_.size()) {
                // send may take only part of the answer, so sent marks where the next call goes
                // on.
                ssize_t n = send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            if (mode_ == Mode::kAnswerOpen) {
                held_.push_back(fd);
                return;
            }
            shutdown(fd, SHUT_WR);
            break;
        }
    }
    // Closing with unread input would make the kernel send a reset, which could cost the client an
    // answer it has not read yet. So input is drained until the client ends its side or the
    // fixture stops.
    char buf[512];
    while (wait_readable(fd, stop_pipe_[0]) && recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
}

RefusedPort::RefusedPort() {
    fd_ = bound_socket("127.0.0.1", &port_);
}

RefusedPort::~RefusedPort() {
    close(fd_);
}

FullBacklog::FullBacklog() {
    fd_ = bound_socket("127.0.0.1", &port_);
    if (listen(fd_, 0) != 0) throw std::runtime_error("listen failed");
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port_));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Fill the accept queue, then see whether one more handshake stalls.
    for (int i = 0; i < 8 && !hangs_; ++i) {
        // Non-blocking, so that the connect that stalls does not stall the constructor. The
        // descriptors stay open in fillers_ to keep the queue full.
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        fillers_.push_back(c);
        if (connect(c, reinterpret_cast<sockaddr *>(&peer), sizeof peer) == 0) continue;
        if (errno != EINPROGRESS) break;
        pollfd p{c, POLLOUT, 0};
        // A socket that turns writable within 300 ms has finished its handshake and counts as one
        // more filler; a timeout means the queue is full and ends the loop.
        hangs_ = poll(&p, 1, 300) == 0;
    }
}

FullBacklog::~FullBacklog() {
    for (int c : fillers_) close(c);
    close(fd_);
}

}  // namespace vela_test
