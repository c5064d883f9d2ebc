// vela_logd - a minimal system log listener for machines without a syslog
// daemon, so that tests and the demo can read back what programs log.
//
// Binds a datagram socket (default /dev/log, mode 0666) and appends every
// record it receives to FILE as one line, exactly as received but for
// newlines and backslashes, which are written as "\n" and "\\".  Runs in the
// foreground until SIGTERM or SIGINT, then removes its socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char USAGE[] =
    "usage: vela_logd [-s SOCKET] -o FILE\n"
    "       vela_logd --help | --version\n"
    "\n"
    "Receives system log records on the datagram socket SOCKET (default /dev/log,\n"
    "mode 0666) and appends each to FILE as one line, newlines written as \"\\n\" and\n"
    "backslashes as \"\\\\\".  Runs in the foreground until SIGTERM or SIGINT, then\n"
    "removes SOCKET.\n"
    "\n"
    "exit codes: 0 stopped by a signal, 100 usage error, 111 system failure\n";

volatile sig_atomic_t stopping = 0;

void on_stop(int) {
    stopping = 1;
}

int fatal(const char *what) {
    std::fprintf(stderr, "vela_logd: fatal: %s: %s\n", what, std::strerror(errno));
    return 111;
}

}  // namespace

int main(int argc, char *argv[]) {
    std::string socket_path = "/dev/log";
    std::string output;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return std::fflush(stdout) == 0 ? 0 : 111;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("vela_logd %s\n", VELA_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 111;
    }
    int opt;
    while ((opt = getopt(argc, argv, "s:o:")) != -1) {
        switch (opt) {
            case 's':
                socket_path = optarg;
                break;
            case 'o':
                output = optarg;
                break;
            default:
                std::fputs(USAGE, stderr);
                return 100;
        }
    }
    if (output.empty() || optind != argc) {
        std::fputs(USAGE, stderr);
        return 100;
    }
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) {
        std::fputs("vela_logd: fatal: socket path too long\n", stderr);
        return 100;
    }
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return fatal("cannot open output file");
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fatal("cannot create socket");
    unlink(socket_path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return fatal("cannot bind socket");
    chmod(socket_path.c_str(), 0666);

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    static char datagram[65536];
    std::string line;
    while (!stopping) {
        ssize_t n = recv(fd, datagram, sizeof datagram, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fatal("cannot receive");
        }
        line.clear();
        for (ssize_t i = 0; i < n; ++i) {
            char c = datagram[i];
            if (c == '\n') {
                line += "\\n";
            } else if (c == '\\') {
                line += "\\\\";
            } else if (c != '\0') {
                line += c;
            }
        }
        line += '\n';
        // One write per record, so that records never interleave.
        if (write(out, line.data(), line.size()) < 0) return fatal("cannot write");
    }
    unlink(socket_path.c_str());
    return 0;
}
