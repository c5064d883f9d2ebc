// The health check's side of the TLS module: the module is loaded the first
// time a TLS check is made, from beside the running program (never from a
// path the environment could name), and wrapped in the check's stream and
// client interfaces.  A program without TLS checks never loads it, nor
// OpenSSL.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "apache_check_internal.h"
#include "apache_tls_module.h"

namespace apache {

namespace {

int host_wait_fd(int fd, short events, int64_t deadline_ms) {
    return wait_fd(fd, events, deadline_ms);
}

const apache_tls_host kHost = {APACHE_TLS_ABI, host_wait_fd};

class ModuleStream : public Stream {
  public:
    ModuleStream(const apache_tls_module *module, apache_tls_conn *conn)
        : module_(module), conn_(conn) {}
    ~ModuleStream() override { module_->close(conn_); }

    long send(const char *data, std::size_t size, int64_t deadline_ms) override {
        return module_->send(conn_, data, size, deadline_ms);
    }
    long receive(char *data, std::size_t size, int64_t deadline_ms) override {
        return module_->receive(conn_, data, size, deadline_ms);
    }
    std::string error() const override {
        char why[512] = "";
        module_->error(conn_, why, sizeof why);
        return why;
    }

  private:
    const apache_tls_module *module_;
    apache_tls_conn *conn_;
};

class ModuleClient : public TlsClient {
  public:
    ModuleClient(const apache_tls_module *module, apache_tls_client *client)
        : module_(module), client_(client) {}
    ~ModuleClient() override { module_->client_free(client_); }

    std::unique_ptr<Stream> handshake(int fd, const std::string &server_name,
                                      const std::string &address, const std::string &session_key,
                                      int64_t deadline_ms, TlsPeer *peer,
                                      std::string *why) override {
        apache_tls_peer learnt{};
        char reason[512] = "";
        apache_tls_conn *conn =
            module_->handshake(client_, fd, server_name.c_str(), address.c_str(),
                               session_key.c_str(), deadline_ms, &learnt, reason, sizeof reason);
        if (conn == nullptr) {
            *why = reason;
            return nullptr;
        }
        peer->have_expiry = learnt.have_expiry != 0;
        peer->expires = learnt.expires;
        peer->resumed = learnt.resumed != 0;
        return std::make_unique<ModuleStream>(module_, conn);
    }

  private:
    const apache_tls_module *module_;
    apache_tls_client *client_;
};

// The module's path: beside the program's own file, with every link
// resolved (a type's RT_basedir may hold links to the programs).
bool module_path(std::string *path, std::string *why) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        *why = std::string("cannot find the running program (/proc/self/exe): ") +
               std::strerror(errno);
        return false;
    }
    self[n] = '\0';
    std::string dir(self);
    dir.resize(dir.rfind('/') + 1);
    *path = dir + APACHE_TLS_MODULE_FILE;
    return true;
}

std::mutex loading;
const apache_tls_module *loaded = nullptr;

// The module's table, loaded on the first call; null with the reason when
// it cannot be loaded (tried again on the next call).  The module is never
// unloaded: OpenSSL keeps state of its own until the process exits.
const apache_tls_module *load_module(std::string *why) {
    std::lock_guard<std::mutex> hold(loading);
    if (loaded != nullptr) return loaded;
    std::string path;
    if (!module_path(&path, why)) return nullptr;
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *error = dlerror();
        *why = std::string("cannot load the TLS module: ") + (error != nullptr ? error : path);
        return nullptr;
    }
    auto entry = reinterpret_cast<apache_tls_entry_fn>(dlsym(handle, APACHE_TLS_ENTRY));
    const apache_tls_module *module = entry != nullptr ? entry(&kHost) : nullptr;
    if (module == nullptr || module->abi != APACHE_TLS_ABI) {
        *why = "the TLS module " + path + " does not match this program";
        dlclose(handle);
        return nullptr;
    }
    loaded = module;
    return loaded;
}

}  // namespace

std::unique_ptr<TlsClient> make_tls_client(bool verify, std::string *why) {
    const apache_tls_module *module = load_module(why);
    if (module == nullptr) return nullptr;
    char reason[512] = "";
    apache_tls_client *client = module->client_new(verify ? 1 : 0, reason, sizeof reason);
    if (client == nullptr) {
        *why = reason;
        return nullptr;
    }
    return std::make_unique<ModuleClient>(module, client);
}

}  // namespace apache
