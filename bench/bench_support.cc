/*
 * Gives the benchmarks their process, port, timing and private directory helpers. Running a
 * program is split into a start and a wait, with -1 as the shared failure value, so a failed start
 * passes through the wait unharmed. The port helpers both rest on one bound socket, which is
 * either handed to the caller or closed once its number is known. The platform root is tied to an
 * object's lifetime through an environment variable, which is state of the whole process, so two
 * such objects should not overlap.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char **environ;

namespace bench {

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    // The vector is a copy, so the caller's sample order survives. For {4, 1, 3, 2} the sorted
    // index 2 gives 3.
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

pid_t spawn(const std::vector<std::string> &words, bool quiet) {
    if (words.empty()) return -1;
    std::vector<char *> argv;
    for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        // These opens take place in the child, so the caller's own output is unaffected.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
    if (pid <= 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal caught during the wait only restarts it; another error means there is no status
        // to collect.
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run(const std::vector<std::string> &words, bool quiet) {
    pid_t pid = spawn(words, quiet);
    return pid < 0 ? -1 : wait_exit(pid);
}

int loopback_socket(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof in;
    // The port in the zeroed address is 0, which asks the kernel to choose one; getsockname then
    // writes the chosen number back into the same structure.
    if (bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof in) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&in), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(in.sin_port);
    return fd;
}

int free_port() {
    int port = 0;
    int fd = loopback_socket(&port);
    if (fd < 0) return 0;
    close(fd);
    return port;
}

PlatformRoot::PlatformRoot(const std::string &prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    setenv("VELA_PLATFORM_ROOT", path_.c_str(), 1);
}

PlatformRoot::~PlatformRoot() {
    unsetenv("VELA_PLATFORM_ROOT");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string host_name() {
    char name[256] = {0};
    // The last byte is never handed over, so the name stays terminated even when it is cut short.
    gethostname(name, sizeof name - 1);
    return name;
}

bool signal_server_group(pid_t pid, const std::string &conf, int sig) {
    // Process 1 is refused too, because kill with -1 would signal every process the caller may
    // signal.
    if (pid <= 1) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string cmdline{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    bool names_conf = false;
    for (std::size_t at = 0; at < cmdline.size() && !names_conf;) {
        // The arguments are separated by NUL bytes and compared whole: "httpd\0-f\0/x/a.conf\0" is
        // cut at 0, 6 and 9, and a longer path that merely contains conf does not match.
        std::size_t end = cmdline.find('\0', at);
        if (end == std::string::npos) end = cmdline.size();
        names_conf = cmdline.compare(at, end - at, conf) == 0;
        at = end + 1;
    }
    return names_conf && kill(-pid, sig) == 0;
}

}  // namespace bench
