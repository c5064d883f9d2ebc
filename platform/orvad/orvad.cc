// The manager's presence on its node (the lock and the wake-up socket) and
// the entry point that runs it.
#include "orvad.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "orva.h"
#include "orva_db.h"
#include "orva_manager.h"
#include "orvad_manager.h"

namespace orvad {

// Claims a node for one manager process and runs that manager under the claim. acquire locks the
// node's lock file, writes the pid into it and then binds a datagram socket; release undoes this
// in reverse. The lock decides who owns the socket path, so the path is unlinked and bound only
// while the lock is held. run_manager turns a store error into an exit code.
Presence::~Presence() {
    release();
}

void Presence::release() {
    // The unlink comes before the lock is dropped: after that another manager may bind the same
    // path, and a late unlink would remove its socket. Both descriptors end at -1, so a second
    // call does nothing.
    if (sock_ >= 0) {
        close(sock_);
        unlink(sock_path_.c_str());
        sock_ = -1;
    }
    if (lock_ >= 0) close(lock_);
    lock_ = -1;
}

void Presence::announce() const {
    if (lock_ >= 0) (void)futimens(lock_, nullptr);
}

int Presence::acquire(const std::string &node, std::string &error) {
    std::string dir, lock_path;
    try {
        dir = orva::manager_dir();
        lock_path = orva::manager_lock_path(node);
        sock_path_ = orva::manager_socket_path(node);
    } catch (const orva::Error &e) {
        error = e.message;
        return kExitSystem;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // No O_TRUNC here: the lock is not held yet, and truncating would wipe the pid of a manager
    // that is running.
    lock_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_ < 0) {
        error = "cannot open " + lock_path + ": " + std::strerror(errno);
        return kExitSystem;
    }
    struct flock lock;
    // A zero l_len locks the whole file, and an OFD lock requires l_pid to be zero.
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(lock_, F_OFD_SETLK, &lock) != 0) {
        // Saved first, since the calls below may overwrite errno.
        int err = errno;
        pid_t other = orva::manager_pid(node);
        close(lock_);
        lock_ = -1;
        if (err == EAGAIN || err == EACCES) {
            error =
                "a manager runs for node " + node + " already (pid " + std::to_string(other) + ")";
            return kExitRunning;
        }
        error = "cannot lock " + lock_path + ": " + std::strerror(err);
        return kExitSystem;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    // On this failure and those below, the lock stays held until release() or the destructor.
    if (ftruncate(lock_, 0) != 0 || pwrite(lock_, pid.data(), pid.size(), 0) < 0) {
        error = "cannot write " + lock_path + ": " + std::strerror(errno);
        return kExitSystem;
    }
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    sock_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock_ < 0) {
        error = std::string("cannot make a socket: ") + std::strerror(errno);
        return kExitSystem;
    }
    // Strictly less leaves room for the final NUL: with a 108-byte sun_path, 107 characters fit
    // and 108 do not.
    if (sock_path_.size() < sizeof addr.sun_path) {
        // Held lock: any socket file there is a dead manager's.
        unlink(sock_path_.c_str());
        std::memcpy(addr.sun_path, sock_path_.c_str(), sock_path_.size() + 1);
        if (bind(sock_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
            error = "cannot bind " + sock_path_ + ": " + std::strerror(errno);
            return kExitSystem;
        }
    }  // else: too long a path for a socket; the queue is read every second
    return kExitOk;
}

bool resolve_node(const std::string &wanted, std::string &node, std::string &error) {
    try {
        std::string name = wanted.empty() ? orva::local_node_name() : wanted;
        bool found = orva::transact(Mode::Read, [&](Db &db, Mode) {
            Query q(db, "SELECT name FROM nodes WHERE name = ?1");
            if (!q.bind(1, name).step()) return false;
            // The name is taken from the row; node is left as it was when none matches.
            node = q.text(0);
            return true;
        });
        if (!found) error = "the cluster store has no node named " + name + " (orva node add)";
        return found;
    } catch (const orva::Error &e) {
        error = e.message.empty() ? orva_strerror(e.code) : e.message;
        return false;
    }
}

int run_manager(const std::string &node, Presence &presence, volatile std::sig_atomic_t *stop,
                std::ostream &log) {
    try {
        // Built inside the try, so an orva::Error from the constructor also ends as kExitSystem.
        Manager manager(node, presence, stop, log);
        log << "manager for " << node << " running (pid " << getpid() << ")\n" << std::flush;
        return manager.run();
    } catch (const orva::Error &e) {
        log << "orvad: " << (e.message.empty() ? orva_strerror(e.code) : e.message) << "\n";
        return kExitSystem;
    }
}

}  // namespace orvad
