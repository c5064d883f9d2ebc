// Sends a signal to a web server's process group and measures the time until
// a new server (another pid in the pid file) answers an HTTP request.
//
//   pcmk_answer_wait ADDR PORT SIGNAL PIDFILE [TIMEOUT_SECONDS]
//   pcmk_answer_wait ADDR PORT 0 - TIMEOUT_SECONDS START_NS
//   pcmk_answer_wait ADDR PORT SIGNAL PIDFILE TIMEOUT_SECONDS -- START...
//
// Prints the milliseconds from the signal to the first answer of a new
// server.  The second form sends nothing and waits for any answer,
// counting from START_NS (CLOCK_REALTIME nanoseconds, as date +%s%N gives
// them), for an event the caller caused.  The third form is the floor of
// any restart in place: once the signalled process group is gone it runs
// START (e.g. the server's apachectl start) itself, at once, and waits for
// the new server as the first form does.  Exit codes: 0 answered, 1 no
// answer in time, 2 usage, a bad pid file or a START that cannot run.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

long read_pid(const char *path) {
    std::ifstream in(path);
    long pid = 0;
    if (!(in >> pid)) return 0;
    return pid;
}

// One request; true on an HTTP 200 answer within the wait.
bool answers(const sockaddr_in &to, int wait_ms) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    int rc = connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    pollfd p{fd, POLLOUT, 0};
    if (rc == 0 || (errno == EINPROGRESS && poll(&p, 1, wait_ms) == 1)) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        const char request[] = "GET / HTTP/1.0\r\n\r\n";
        if (err == 0 && send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0) {
            p.events = POLLIN;
            char buf[64] = {};
            if (poll(&p, 1, wait_ms) == 1 && recv(fd, buf, sizeof buf - 1, 0) >= 12)
                ok = std::strncmp(buf, "HTTP/1.", 7) == 0 && std::strncmp(buf + 9, "200", 3) == 0;
        }
    }
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char *argv[]) {
    if (argc == 7 && std::strcmp(argv[4], "-") == 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
        if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) return 2;
        double start_ms = std::strtod(argv[6], nullptr) / 1e6;
        auto deadline = Clock::now() + std::chrono::duration<double>(std::atof(argv[5]));
        while (Clock::now() < deadline) {
            if (answers(to, 100)) {
                timespec now;
                clock_gettime(CLOCK_REALTIME, &now);
                double now_ms = now.tv_sec * 1e3 + now.tv_nsec / 1e6;
                std::printf("%.1f\n", now_ms - start_ms);
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 1;
    }
    std::vector<std::string> start_command;
    if (argc > 7 && std::strcmp(argv[6], "--") == 0) {
        start_command.assign(argv + 7, argv + argc);
        argc = 6;
    }
    if (argc < 5 || argc > 6) {
        std::fprintf(
            stderr,
            "usage: pcmk_answer_wait ADDR PORT SIGNAL PIDFILE [TIMEOUT_SECONDS]\n"
            "       pcmk_answer_wait ADDR PORT SIGNAL PIDFILE TIMEOUT_SECONDS -- START...\n");
        return 2;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) return 2;
    int sig = std::atoi(argv[3]);
    double timeout = argc == 6 ? std::atof(argv[5]) : 60;
    long old = read_pid(argv[4]);
    if (old <= 0) return 2;
    auto start = Clock::now();
    if (kill(static_cast<pid_t>(-old), sig) != 0) return 2;
    auto deadline = start + std::chrono::duration<double>(timeout);
    pid_t starter = -1;
    if (!start_command.empty()) {
        // The group is gone once its last process has been reaped.
        while (kill(static_cast<pid_t>(-old), 0) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        starter = bench::spawn(start_command, false);
        if (starter < 0) return 2;
    }
    int rc = 1;
    while (Clock::now() < deadline) {
        long now = read_pid(argv[4]);
        if (now > 0 && now != old && answers(to, 100)) {
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            std::printf("%.1f\n", ms);
            rc = 0;
            break;
        }
        // Every 0.5 ms, as the host's recovery benchmarks poll.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (starter > 0) bench::wait_exit(starter);
    return rc;
}
