// Network benchmarks.
//
// 1. One svc_probe of a local web server, side by side with `curl -sI` of
//    the same URL run as a whole process: the medians and their ratio.  The
//    server is a private Apache instance made with kit/make-apache-instance
//    when Debian's apache2 is installed, else a loopback responder in this
//    process.
// 2. vela_get_ipaddrs_to_use for a resource whose group holds 16 network
//    resources, through the real store in a private platform root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alarm_free_thread.h"
#include "apache.h"
#include "bench_support.h"
#include "bench_orva.h"
#include "probe_table.h"
#include "vela.h"

namespace fs = std::filesystem;

namespace {

using bench::admin;
using bench::Clock;
using bench::free_port;
using bench::median;
using bench::micros_since;
using bench::run;

// A loopback responder: answers every connection with a short HTTP header.
class Responder {
  public:
    // The socket is already listening when the thread starts, so a client that reads port() right
    // after construction can connect even if serve() has not reached accept yet; the kernel queues
    // the connection meanwhile.
    Responder() {
        fd_ = bench::loopback_socket(&port_);
        listen(fd_, 64);
        // SIGALRM must reach the probing thread, never this one.
        thread_ = vela_test::thread_without_alarm([this] { serve(); });
    }
    // The order matters: the shutdown wakes a thread blocked in accept, the join waits for serve()
    // to return, and only then is the descriptor closed. Closing it earlier could let its number
    // be reused while the thread still calls accept on it.
    ~Responder() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

  private:
    // Handles one connection at a time, start to finish, on the responder's own thread.
    void serve() {
        static const char kAnswer[] =
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";
        for (;;) {
            int c = accept(fd_, nullptr, nullptr);
            // The way out of the loop: accept fails once the destructor has shut the listening
            // socket down.
            if (c < 0) return;
            char buf[1024];
            // Collected across reads, since the blank line that ends a request can be split
            // between two of them. Both endings count: the bare newlines that bare_exchange sends
            // and the CRLF form of ordinary clients. End of input or an error also ends the wait,
            // and the answer is sent all the same.
            std::string request;
            ssize_t n;
            while (request.find("\n\n") == std::string::npos &&
                   request.find("\r\n\r\n") == std::string::npos &&
                   (n = recv(c, buf, sizeof buf, 0)) > 0) {
                request.append(buf, static_cast<size_t>(n));
            }
            // The size less one leaves out the terminating NUL. MSG_NOSIGNAL turns a client that
            // has already gone into a failed send instead of a SIGPIPE that would end the whole
            // benchmark.
            send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
            close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The same exchange as the probe with plain blocking calls and no time
// limits: what the server and the loopback cost by themselves.
bool bare_exchange(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect skips the send. The request is 17 bytes: 15 for the request line and two
    // newlines.
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof in) == 0 &&
              send(fd, "HEAD / HTTP/1.0\n\n", 17, MSG_NOSIGNAL) == 17;
    char buf[1024];
    ssize_t n;
    // A read that fills all 1023 bytes may have more behind it, so the loop goes on; the first
    // shorter one ends it. The responder's 63-byte header thus normally takes a single recv.
    while (ok && (n = recv(fd, buf, 1023, 0)) == 1023) {
    }
    close(fd);
    return ok;
}

using vela_test::ProbeTable;

void bench_probe_against_curl() {
    constexpr int kRuns = 200;
    std::printf("== svc_probe of a local server vs `curl -sI` as a process\n");
    if (run({"curl", "--version"}) != 0) {
        std::printf("curl is not installed: comparison skipped\n\n");
        return;
    }

    std::string kit = std::string(VELA_BENCH_SOURCE_DIR) + "/kit/make-apache-instance";
    // Non-empty only while a private Apache has been made and started; this one value later
    // decides both whether the responder is needed and whether there is a server to stop.
    fs::path instance;
    std::unique_ptr<Responder> responder;
    int port = 0;
    const char *server = "loopback responder";
    if (access("/usr/sbin/apache2", X_OK) == 0 && access(kit.c_str(), X_OK) == 0) {
        // A writable array, because mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/vela-net-bench-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            instance = pattern;
            port = free_port();
            if (run({kit, instance.string(), std::to_string(port)}) == 0 &&
                run({(instance / "bin/apachectl").string(), "start"}) == 0) {
                server = "private Apache instance";
            } else {
                // Clearing the path after a failed setup is what sends the code on to the
                // responder below.
                fs::remove_all(instance);
                instance.clear();
            }
        }
    }
    if (instance.empty()) {
        responder = std::make_unique<Responder>();
        port = responder->port();
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::printf("server: %s at %s\n", server, url.c_str());

    ProbeTable t(10);
    uint32_t address = inet_addr("127.0.0.1");
    std::vector<double> probe, curl, bare;
    int unhealthy = 0, curl_failed = 0;
    for (int i = 0; i < 10; ++i) svc_probe(address, port, &t.table, 0);  // warm the server
    // The probe and the bare exchange alternate; curl runs in a block of
    // its own, since an exchange made right after a curl process has exited
    // pays for that process's aftermath.
    for (int i = 0; i < kRuns; ++i) {
        auto start = Clock::now();
        float result = svc_probe(address, port, &t.table, 1);
        probe.push_back(micros_since(start));
        if (result != 0.0f) ++unhealthy;

        start = Clock::now();
        bare_exchange(port);
        bare.push_back(micros_since(start));
    }
    for (int i = 0; i < kRuns; ++i) {
        auto start = Clock::now();
        int status = run({"curl", "-sI", url});
        curl.push_back(micros_since(start));
        if (status != 0) ++curl_failed;
    }
    // The server is stopped before its directory goes, since the apachectl that stops it lives
    // there.
    if (!instance.empty()) {
        run({(instance / "bin/apachectl").string(), "stop"});
        fs::remove_all(instance);
    }
    double p = median(probe), c = median(curl);
    std::printf("runs: %d each; unhealthy probes: %d; failed curl runs: %d\n", kRuns, unhealthy,
                curl_failed);
    std::printf("svc_probe median: %.1f us\n", p);
    std::printf("bare exchange median (no time limits): %.1f us\n", median(bare));
    std::printf("curl -sI median:  %.1f us\n", c);
    // With a probe of 100 us and a curl run of 5000 us the ratio is 0.0200, just on the goal.
    std::printf("ratio of medians (probe / curl): %.4f (goal at most 0.02)\n\n", p / c);
}

void bench_addresses_of_a_group() {
    constexpr int kResources = 16;
    constexpr int kRuns = 200;
    std::printf("== vela_get_ipaddrs_to_use over a group of %d network resources\n", kResources);
    bench::PlatformRoot root("vela-net-root");
    fs::create_directories(fs::path(root.path()) / "var/cluster/orva");

    std::string types = std::string(VELA_BENCH_SOURCE_DIR) + "/platform/orva/types/";
    const std::string host = bench::host_name();
    std::vector<std::string> names;
    // Each step needs the one before it, and the first failure skips the rest: the type and the
    // group must exist before resources are created from them.
    bool ok = admin({"init"}) && admin({"type", "register", types + "KOVA.LogicalHostname.json"}) &&
              admin({"group", "create", "bench-rg", "-p", "Nodelist=" + host}) &&
              admin({"state", "group", "bench-rg", host, "online"});
    for (int i = 0; ok && i < kResources; ++i) {
        names.push_back("lh" + std::to_string(i));
        ok = admin({"resource", "create", names.back(), "-t", "KOVA.LogicalHostname", "-g",
                    "bench-rg", "-p",
                    "HostnameList=127.0.1." + std::to_string(i + 1) + ",127.0.2." +
                        std::to_string(i + 1)});
    }
    if (!ok) return;
    // Taken only once names is complete: a later push_back could reallocate the vector and leave
    // these pointers dangling. The table built below borrows them, so names and pointers must
    // outlive the timed calls.
    std::vector<char *> pointers;
    for (auto &n : names) pointers.push_back(n.data());
    orva_str_array resource_list{static_cast<unsigned>(pointers.size()), 0, pointers.data()};
    // The property table is put together by hand on the stack; apart from the resource list and
    // the links between the structures, every field stays zero or null.
    vela_r_sysdef_props sysdef{};
    vela_r_props r{};
    vela_rg_props rg{};
    r.sysdef = &sysdef;
    rg.Resource_list = &resource_list;
    vela_ptable table{};
    table.r_props = &r;
    table.rg_props = &rg;

    std::vector<double> runs;
    int addresses = 0;
    for (int i = 0; i < kRuns; ++i) {
        vela_net_resource_list *list = nullptr;
        auto start = Clock::now();
        int rc = vela_get_ipaddrs_to_use(&table, &list);
        // The clock is read before the result is checked and freed, so neither is part of the
        // figure.
        runs.push_back(micros_since(start));
        if (rc != 0 || list == nullptr || list->num_entries != kResources) {
            std::printf("unexpected result %d\n", rc);
            vela_free_net_resource_list(list);
            break;
        }
        // Reset in each run, so the printed count is that of the last run and not a sum over all
        // of them.
        addresses = 0;
        for (int e = 0; e < list->num_entries; ++e) addresses += list->entries[e].num_ips;
        vela_free_net_resource_list(list);
    }
    std::printf("runs: %zu; addresses found per run: %d\n", runs.size(), addresses);
    std::printf("median per call: %.1f us (%.1f us per network resource)\n\n", median(runs),
                median(runs) / kResources);
}

}  // namespace

// The two parts share no state and return nothing, so the exit status is 0 even when one is
// skipped or cut short; only the output tells.
int main() {
    bench_probe_against_curl();
    bench_addresses_of_a_group();
    return 0;
}
