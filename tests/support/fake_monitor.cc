/*
 * Forks a child that plays one scripted exchange on a Unix socket. Two pipes lead back to the
 * test: one carries a single byte once the socket listens, the other the request. The constructor
 * returns only after that byte, so a client may connect at once; received() then collects the
 * request and the child.
 */
#include "fake_monitor.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace vela_test {

FakeMonitor::FakeMonitor(const std::string &path, std::optional<std::string> reply, long uid)
    : path_(path) {
    int ready[2];
    int data[2];
    if (pipe(ready) != 0 || pipe(data) != 0) throw std::runtime_error("pipe");
    child_ = fork();
    if (child_ < 0) throw std::runtime_error("fork");
    if (child_ == 0) {
        close(ready[0]);
        close(data[0]);
        if (uid != -1 && setuid(static_cast<uid_t>(uid)) != 0) _exit(2);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // bind fails on a path that already exists, even a stale socket's.
        unlink(path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) _exit(3);
        listen(fd, 5);
        chmod(path.c_str(), 0777);
        (void)!write(ready[1], "r", 1);
        int conn = accept(fd, nullptr, nullptr);
        char buf[4096];
        ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n > 0) (void)!write(data[1], buf, static_cast<size_t>(n));
        // MSG_NOSIGNAL: a client that has hung up must not kill the child before it unlinks the
        // path.
        if (reply) (void)!send(conn, reply->data(), reply->size(), MSG_NOSIGNAL);
        close(conn);
        close(fd);
        unlink(path.c_str());
        _exit(0);
    }
    // With its own copies of the write ends open, the parent would never read end of file from
    // either pipe.
    close(ready[1]);
    close(data[1]);
    pipe_ = data[0];
    char c;
    if (read(ready[0], &c, 1) != 1) throw std::runtime_error("fake monitor did not start");
    close(ready[0]);
}

std::string FakeMonitor::received() {
    std::string out;
    if (pipe_ >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(pipe_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        close(pipe_);
        pipe_ = -1;
    }
    if (child_ > 0) {
        waitpid(child_, nullptr, 0);
        // Keeps the destructor from signalling a pid that may be in use again.
        child_ = -1;
    }
    return out;
}

FakeMonitor::~FakeMonitor() {
    if (child_ > 0) {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }
    if (pipe_ >= 0) close(pipe_);
    unlink(path_.c_str());
}

}  // namespace vela_test
