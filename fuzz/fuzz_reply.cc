// Both ends of the monitor socket with hostile peers.  Mode 0: the action
// program's side sends its event to a listener that answers the input's
// bytes (or hangs up); the answer read is the number a well-formed reply
// carries.  Mode 1: the fault monitor's side takes the input's bytes as a
// message from a client and answers it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "vela.h"

namespace {

std::string group_name, resource_name, listener_path;
int listener = -1;  // mode 1: the monitor's socket
int answerer = -1;  // mode 0: the socket of the answering thread

std::mutex lock;
std::string answer;  // what the answering thread sends to its next client

int unix_connect(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    VELA_FUZZ_CHECK(fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
    return fd;
}

// Accepts one client at a time: reads what it sends, answers, hangs up.
void answer_clients() {
    for (;;) {
        int client = accept(answerer, nullptr, nullptr);
        if (client < 0) {
            if (errno == EINTR) continue;
            return;
        }
        char buffer[2048];
        (void)recv(client, buffer, sizeof buffer, 0);
        std::string reply;
        {
            std::lock_guard<std::mutex> hold(lock);
            reply = answer;
        }
        if (!reply.empty()) (void)send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(client);
    }
}

void cleanup() {
    if (listener >= 0) vela_fm_closesock(listener, listener_path.c_str());
    if (answerer >= 0) {
        char *path = vela_fm_sockname(group_name.c_str(), resource_name.c_str());
        if (path != nullptr) unlink(path);
    }
}

// The number a reply carries when it is what a monitor sends: decimal digits
// of an int and a NUL.  false for anything else.
bool well_formed(const std::string &reply, int *value) {
    std::size_t end = reply.find('\0');
    if (end == std::string::npos || end == 0 || end > 11) return false;
    std::string digits = reply.substr(0, end);
    std::size_t start = digits[0] == '-' ? 1 : 0;
    if (start == digits.size()) return false;
    for (std::size_t i = start; i < digits.size(); ++i)
        if (digits[i] < '0' || digits[i] > '9') return false;
    long long v = std::strtoll(digits.c_str(), nullptr, 10);
    if (v < INT_MIN || v > INT_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vela_fuzz::quiet_log();
    std::string id = std::to_string(getpid());
    group_name = "fuzzrg" + id;
    resource_name = "fuzzrs" + id;
    // The answering thread listens where the action program would connect.
    char *path = vela_fm_sockname(group_name.c_str(), resource_name.c_str());
    VELA_FUZZ_CHECK(path != nullptr);
    answerer = vela_fm_opensock(path);
    VELA_FUZZ_CHECK(answerer >= 0);
    listener_path = "/tmp/.fuzzmon" + id + ".sock";
    listener = vela_fm_opensock(listener_path.c_str());
    VELA_FUZZ_CHECK(listener >= 0);
    std::atexit(cleanup);
    std::thread(answer_clients).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1024) return 0;
    std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        {
            std::lock_guard<std::mutex> hold(lock);
            answer = bytes;
        }
        static const char event[] = "failed rg,rs,0.svc";
        int result = vela_fm_sendmsg(group_name.c_str(), resource_name.c_str(), event,
                                     static_cast<int>(sizeof event));
        int value = 0;
        if (bytes.empty()) VELA_FUZZ_CHECK(result == 1);  // no answer: the monitor's default
        if (well_formed(bytes, &value)) VELA_FUZZ_CHECK(result == value);
        return 0;
    }
    // The monitor's side: one client that sends the bytes and hangs up.
    int client = unix_connect(listener_path);
    if (!bytes.empty()) {
        VELA_FUZZ_CHECK(send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(bytes.size()));
    }
    shutdown(client, SHUT_WR);
    VELA_FUZZ_CHECK(vela_fm_waitsock(listener, 5) == 0);
    char *message = vela_fm_getmsg(listener);
    if (message != nullptr) {
        VELA_FUZZ_CHECK(std::strlen(message) <= bytes.size());
        VELA_FUZZ_CHECK(bytes.compare(0, std::strlen(message), message) == 0);
        VELA_FUZZ_CHECK(vela_fm_sendreply(listener, 3) > 0);
        char reply[32] = {};
        VELA_FUZZ_CHECK(recv(client, reply, sizeof reply - 1, 0) == 2 &&
                        std::strcmp(reply, "3") == 0);
    }
    close(client);
    return 0;
}
