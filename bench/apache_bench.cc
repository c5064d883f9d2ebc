// svc_validate of a resource whose Port_list has 64 entries over 64
// addresses (127.0.0.1 to 127.0.0.64, each with its own port) served by one
// logical host name, read from the real store in a private platform root.
// Two figures: with a real Apache instance's configuration test (made with
// kit/make-apache-instance), and with an apachectl that only exits 0, which
// leaves the agent's own work.  Goal: at most 50 ms for one validation.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apache.h"
#include "bench_support.h"
#include "vela.h"

namespace fs = std::filesystem;

namespace {

constexpr int kEntries = 64;
constexpr int kRuns = 40;

// Runs a program (no shell); true when it exits 0.
bool run(std::vector<std::string> words) {
    std::vector<char *> argv;
    // The pointers refer to this function's own copy of the words, which must not grow or change
    // until the child has been started.
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        // Only standard output is dropped; the error output of a failing program still reaches the
        // user.
        if (null >= 0) dup2(null, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "apache_bench: %s failed\n", words[0].c_str());
        return false;
    }
    return true;
}

// The arguments are taken by value, so the program's path can be put in front without touching the
// caller's list.
bool orva(std::vector<std::string> args) {
    args.insert(args.begin(), VELA_BENCH_ORVA);
    return run(std::move(args));
}

// Distinct ports the kernel hands out on 127.0.0.1: every socket stays bound
// until all are known, so no number comes twice; empty when one cannot be had.
std::vector<int> ephemeral_ports(int count) {
    std::vector<int> fds, ports;
    for (int i = 0; i < count; ++i) {
        int port = 0;
        int fd = bench::loopback_socket(&port);
        if (fd < 0) break;
        fds.push_back(fd);
        ports.push_back(port);
    }
    for (int fd : fds) close(fd);
    // The result is all or nothing: a short list is emptied, so the caller needs to test only for
    // empty before it indexes up to the last entry.
    if (static_cast<int>(ports.size()) != count) ports.clear();
    return ports;
}

struct Figures {
    double median, min, max;
};

// Times kRuns validations of the table; false when one fails.
bool time_validation(vela_ptable *table, const std::string &bin_dir, Figures *out) {
    // The properties take a writable char pointer, so the directory is copied into a local string
    // that outlives every validation below.
    std::string copy = bin_dir;
    svc_ext_props ext{copy.data()};
    if (svc_validate(table, &ext) != 0) return false;  // warm-up and check
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        auto start = std::chrono::steady_clock::now();
        int rc = svc_validate(table, &ext);
        auto end = std::chrono::steady_clock::now();
        // One failed run discards the whole series and leaves *out untouched, so figures may be
        // reported only after a true result.
        if (rc != 0) return false;
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    // Sorting yields all three figures at once: with 40 samples the median is index 20, the
    // minimum the first and the maximum the last.
    std::sort(ms.begin(), ms.end());
    *out = {ms[ms.size() / 2], ms.front(), ms.back()};
    return true;
}

// The goal is judged on the median alone: a median of 49 ms with a maximum of 80 ms still counts
// as met.
void report(const char *what, const Figures &f) {
    std::printf(
        "svc_validate, %d Port_list entries, %s: median %.2f ms (min %.2f, max %.2f)"
        " over %d runs; goal <= 50 ms: %s\n",
        kEntries, what, f.median, f.min, f.max, kRuns, f.median <= 50.0 ? "met" : "MISSED");
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "vela-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name only
    // after this call.
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path root = pattern;
    // This must come before the first orva command and before vela_initialize, so that the
    // children inherit the private root and this process uses it too. An existing value is
    // overwritten.
    setenv("VELA_PLATFORM_ROOT", root.c_str(), 1);
    fs::create_directories(root / "etc");
    fs::create_symlink("/proc/self/mounts", root / "etc/mnttab");
    fs::create_directories(root / "var/cluster/orva");
    fs::create_directories(root / "var/cluster/rgm/rt");

    // The result starts as failure and becomes 0 only once the property table is built, so a setup
    // step that fails needs no status of its own.
    int status = 1;
    // The instance's port, then one port for each Port_list entry.
    const std::vector<int> port = ephemeral_ports(kEntries + 1);
    if (port.empty()) {
        std::fprintf(stderr, "apache_bench: no free loopback ports\n");
        std::error_code ignored;
        fs::remove_all(root, ignored);
        return 1;
    }
    const std::string types = std::string(VELA_BENCH_SOURCE_DIR) + "/platform/orva/types/";
    std::string hosts, ports;
    for (int k = 1; k <= kEntries; ++k) {
        std::string address = "127.0.0." + std::to_string(k);
        hosts += (k > 1 ? "," : "") + address;
        ports += (k > 1 ? "," : "") + address + "/" + std::to_string(port[k]) + "/tcp";
    }
    const fs::path trivial = root / "trivial/bin";
    fs::create_directories(trivial);
    {
        // The enclosing block closes the stream, so the script is completely written before
        // anything tries to execute it.
        std::ofstream script(trivial / "apachectl");
        script << "#!/bin/sh\nexit 0\n";
    }
    // A file made by ofstream has no execute permission, which the script needs to be run as a
    // program.
    fs::permissions(trivial / "apachectl", fs::perms::owner_all);
    const fs::path www = root / "www";
    // The instance is made only when apache2 is executable; otherwise the second operand is not
    // evaluated and that measurement is left out.
    bool have_apache = access("/usr/sbin/apache2", X_OK) == 0 &&
                       run({std::string(VELA_BENCH_SOURCE_DIR) + "/kit/make-apache-instance",
                            www.string(), std::to_string(port[0])});

    // The order matters: the store comes first, then the types, then the group, and last the
    // resources that name both. The chain stops at the first command that fails.
    bool ok = orva({"init"}) && orva({"type", "register", types + "KOVA.apache.json"}) &&
              orva({"type", "register", types + "KOVA.LogicalHostname.json"}) &&
              orva({"group", "create", "rg", "-p", "Nodelist=" + bench::host_name()}) &&
              orva({"resource", "create", "lh", "-t", "KOVA.LogicalHostname", "-g", "rg", "-p",
                    "HostnameList=" + hosts}) &&
              orva({"resource", "create", "web", "-t", "KOVA.apache", "-g", "rg", "-p",
                    "Port_list=" + ports, "-p", "Bin_dir=" + trivial.string(), "-p",
                    "Confdir_list=/etc"});
    if (ok) {
        // The table is built from a command line such as a method receives, program name first.
        // The words stay in scope until after vela_cleanup, so the argv pointers remain valid for
        // as long as the table is used.
        std::vector<std::string> words{"apache_validate", "-R", "web", "-T",
                                       "KOVA.apache",     "-G", "rg"};
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        vela_ptable *table = nullptr;
        if (vela_initialize(static_cast<int>(words.size()), argv.data(), &table) == 0) {
            Figures f{};
            status = 0;
            if (have_apache) {
                // The stored Bin_dir is the trivial one; the directory for this series is handed
                // over with the call, so both series share one table.
                if (time_validation(table, (www / "bin").string(), &f)) {
                    report("real Apache configuration test", f);
                } else {
                    std::fprintf(stderr, "apache_bench: validation with Apache failed\n");
                    status = 1;
                }
            } else {
                std::printf("apache2 not installed: the real configuration test is skipped\n");
            }
            // This series runs even when the one with Apache failed or was skipped; a failure in
            // either leaves status at 1.
            if (time_validation(table, trivial.string(), &f)) {
                report("apachectl that exits 0 (the agent's own work)", f);
            } else {
                std::fprintf(stderr, "apache_bench: validation failed\n");
                status = 1;
            }
            vela_cleanup(table);
        } else {
            std::fprintf(stderr, "apache_bench: the property table could not be built\n");
        }
    }
    // With an error code, remove_all reports a failed removal there instead of throwing, so
    // cleaning up cannot replace the benchmark's result.
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}
