/*
 * Sets up the surroundings a fuzz run needs: a scratch platform root, a log sink that discards its
 * records, a network namespace and a populated store. The root is made on the first call of
 * root(), and at() and the exit handler reach it through that same call. small_store() builds on
 * it by running admin commands in-process. Setup failures end the process with a message on
 * stderr.
 */
#include "fuzz_support.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "orva_admin.h"
#include "vela_internal.h"

namespace vela_fuzz {

namespace {

class QuietSink : public vela::LogSink {
  public:
    void open(const char *, int, int) override {}
    void write(int, const char *message) override {
        // Touch the whole message so that a bad terminator shows.
        volatile std::size_t length = std::strlen(message);
        (void)length;
    }
};

std::string make_root() {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/vela-fuzz.XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        std::fprintf(stderr, "fuzz: cannot make a platform root: %s\n", std::strerror(errno));
        std::exit(1);
    }
    return name.data();
}

void remove_root() {
    // With an error_code, a failed removal is ignored instead of throwing during exit.
    std::error_code ignored;
    std::filesystem::remove_all(root(), ignored);
}

}  // namespace

void quiet_log() {
    static QuietSink sink;
    vela::set_log_sink(&sink);
}

const std::string &root() {
    // Never destroyed: the removal at exit still reads it.
    static const std::string *path = [] {
        auto *made = new std::string(make_root());
        setenv("VELA_PLATFORM_ROOT", made->c_str(), 1);
        // Registered only once the directory exists, so an exit inside make_root() never runs
        // remove_root().
        std::atexit(remove_root);
        return made;
    }();
    return *path;
}

std::string at(const std::string &relative) {
    return root() + "/" + relative;
}

void write_file(const std::string &path, const void *data, std::size_t size) {
    FILE *file = std::fopen(path.c_str(), "w");
    // An empty input skips fwrite, so data may then be null; fclose is checked because buffered
    // bytes may only reach the file there.
    if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size) ||
        std::fclose(file) != 0) {
        std::fprintf(stderr, "fuzz: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        std::abort();
    }
}

void private_network() {
    if (unshare(CLONE_NEWNET) == 0) return;
    // Without the privilege for the first call, a new user namespace grants it; this call needs a
    // single-threaded process, so run it before starting threads.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) return;
    std::fprintf(stderr, "fuzz: cannot enter a private network namespace: %s\n",
                 std::strerror(errno));
    std::exit(1);
}

int admin(const std::vector<std::string> &args, bool must_succeed) {
    std::string out, err;
    int rc = orva::admin(args, out, err);
    if (must_succeed && rc != orva::kExitOk) {
        std::fprintf(stderr, "fuzz: orva %s failed (%d): %s\n", args[0].c_str(), rc, err.c_str());
        std::abort();
    }
    return rc;
}

std::string type_file(const std::string &type) {
    return std::string(VELA_FUZZ_SOURCE_DIR) + "/platform/orva/types/" + type + ".json";
}

void small_store() {
    root();
    char host[256] = {};
    // The last byte stays zero, so a truncated name is still terminated.
    gethostname(host, sizeof host - 1);
    admin({"init"});
    admin({"type", "register", type_file("KOVA.apache"), "-p", "RT_basedir=/opt/agent/bin"});
    admin({"type", "register", type_file("KOVA.LogicalHostname")});
    admin({"group", "create", "rg", "-p", std::string("Nodelist=") + host});
    admin({"resource", "create", "lh", "-t", "KOVA.LogicalHostname", "-g", "rg", "-p",
           "HostnameList=127.0.0.1"});
    // Comes after "lh", which Network_resources_used names.
    admin({"resource", "create", "rs", "-t", "KOVA.apache", "-g", "rg", "-p", "Port_list=8080/tcp",
           "-p", "Network_resources_used=lh", "-p", "Bin_dir=/srv/apache/bin", "-p",
           "Confdir_list=/srv/apache/conf"});
    admin({"state", "group", "rg", host, "online"});
    std::filesystem::create_directories(at("var/cluster/rgm/rt/KOVA.apache"));
    std::ofstream(at("var/cluster/rgm/rt/KOVA.apache/loglevel")) << "9\n";
}

std::vector<std::string> split(const std::string &text, char sep) {
    // Starting with one piece makes "" yield one empty piece and "a," yield "a" and "".
    std::vector<std::string> pieces(1);
    for (char c : text) {
        if (c == sep) {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    return pieces;
}

}  // namespace vela_fuzz
