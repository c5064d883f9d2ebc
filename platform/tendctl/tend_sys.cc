// tend_sys.cc - small system helpers of tendctl and the files of a tag in
// the state directory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "tend.h"
#include "tend_core.h"

extern char **environ;

namespace tend {

// Closes every descriptor from 3 up but those kept.
void close_fds_except(std::initializer_list<int> keep) {
    std::set<int> kept;
    for (int fd : keep)
        if (fd >= 3) kept.insert(fd);
    unsigned from = 3;
    for (int fd : kept) {
        if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    close_range(from, ~0U, 0);
}

void stdio_to_null() {
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return;
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
}

// A child about to run a program: default handling of every signal, none
// blocked, whatever the tendctl caller had set up.
void reset_signals() {
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

int spawn_program(const char *file, char *const argv[], char **env, unsigned mask, pid_t *pid) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    int rc = posix_spawnattr_init(&attr);
    if (rc != 0) return rc;
    rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        posix_spawnattr_destroy(&attr);
        return rc;
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0) {
        // The child inherits the mask and, for the search of file, reads PATH
        // from environ: both are set for the moment of the spawn only.
        mode_t old_mask = umask(static_cast<mode_t>(mask));
        char **old_env = environ;
        environ = env;
        rc = posix_spawnp(pid, file, &actions, &attr, argv, env);
        environ = old_env;
        umask(old_mask);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

bool write_all(int fd, const void *data, std::size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until end of file (or failure); returns what came.
std::string read_all(int fd, bool *failed) {
    std::string out;
    char buf[512];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && failed != nullptr) *failed = true;
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > kMaxRequest) return out;
    }
}

// Exit code of a wait status, 128 + the signal for a signalled process.
int status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

std::int64_t monotonic_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch())
        .count();
}

// Takes the lock file at path, creating it; the inode is checked after the
// lock is held because a holder removes the file when it forgets the tag,
// so the lock stays one file for everyone who gets it.  -1 on failure.
int lock_file(const std::string &path) {
    for (;;) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return -1;
        int rc;
        while ((rc = flock(fd, LOCK_EX)) < 0 && errno == EINTR) {
        }
        struct stat held, now;
        if (rc == 0 && fstat(fd, &held) == 0) {
            if (stat(path.c_str(), &now) == 0) {
                if (held.st_dev == now.st_dev && held.st_ino == now.st_ino) return fd;
            } else if (errno != ENOENT) {
                rc = -1;
            }
        }
        int saved = errno;
        close(fd);
        if (rc < 0) {
            errno = saved;
            return -1;
        }
    }
}

bool write_pid_record(int dirfd, pid_t pid) {
    static const char kNew[] = "tend.pid.new";
    int fd = openat(dirfd, kNew, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    std::string text = std::to_string(pid) + "\n";
    bool written = write_all(fd, text.data(), text.size());
    int err = errno;
    close(fd);
    if (!written || renameat(dirfd, kNew, dirfd, "tend.pid") != 0) {
        if (written) err = errno;
        unlinkat(dirfd, kNew, 0);
        errno = err;
        return false;
    }
    return true;
}

namespace {
char *title_start = nullptr;
std::size_t title_size = 0;
}  // namespace

void keep_title_area(int argc, char **argv) {
    if (argc < 1) return;
    char *end = argv[0] + std::strlen(argv[0]) + 1;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != end) break;  // not one block: only what is
        end = argv[i] + std::strlen(argv[i]) + 1;
    }
    title_start = argv[0];
    title_size = static_cast<std::size_t>(end - argv[0]);
}

void set_title(const std::string &title) {
    if (title_start == nullptr || title_size < 2) return;
    std::memset(title_start, 0, title_size);
    std::memcpy(title_start, title.data(), std::min(title.size(), title_size - 1));
}

std::string state_dir;

StateDir::~StateDir() {
    if (dirfd_ >= 0) close(dirfd_);
}

bool StateDir::open(bool create) {
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        if (ec) {
            errno = ec.value();
            return false;
        }
    }
    dirfd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return dirfd_ >= 0;
}

std::string StateDir::record(const std::string &tag) const {
    return dir_ + "/" + state_name(tag) + ".tag";
}

sockaddr_un StateDir::address() const {
    sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::string path = sock();
    if (path.size() >= sizeof a.sun_path)
        path = "/proc/self/fd/" + std::to_string(dirfd_) + "/tend.sock";
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

}  // namespace tend
