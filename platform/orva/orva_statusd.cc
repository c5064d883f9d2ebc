// orva-statusd: a read-only status page for the cluster, on 127.0.0.1 only.
#include <signal.h>

#include <httplib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "orva.h"
#include "orva_db.h"
#include "orva_page.h"
#include "orva_status.h"

namespace {

// Serves the cluster's status over HTTP on the loopback address, as a page with timelines and as
// JSON. The main thread checks the arguments, tries the store once, sets up the routes and binds
// the port; a second thread then serves while the main one waits for a stop signal. A request for
// the page or the JSON collects a fresh view under store_lock, so no status is kept between
// requests. A store that fails later costs only the requests that meet the failure, which get 503,
// and the daemon goes on.
const char kUsage[] =
    "usage: orva-statusd [-p PORT] [--hours HOURS] [--refresh SECONDS]\n"
    "       orva-statusd --help | --version\n"
    "\n"
    "Serves a read-only status page on http://127.0.0.1:PORT/ until SIGTERM or SIGINT\n"
    "(PORT default 8099; 0: a free port the system picks).  Once it listens it prints\n"
    "\"orva-statusd: serving http://127.0.0.1:PORT/\" on standard output.\n"
    "\n"
    "  /             the cluster's status and, per resource, a timeline of the last\n"
    "                HOURS (1 to 48, default 6; ?hours=N for one page): status bands from\n"
    "                the probe results, restart and failover requests, method runs\n"
    "  /status.json  the status as `orva status --json` prints it\n"
    "  The page reloads itself every SECONDS (default 10; 0: never).  Other paths answer\n"
    "  404, methods other than GET and HEAD 405.\n"
    "\n"
    "exit codes: 0 stopped by SIGTERM or SIGINT, 1 usage error,\n"
    "            3 the cluster store cannot be read, 4 the port cannot be listened on\n";

// These values are promised in the usage text above, so the two must change together.
enum { kOk = 0, kUsageError = 1, kStoreError = 3, kListenError = 4 };

int usage(const std::string &problem) {
    std::fprintf(stderr, "orva-statusd: %s\n%s", problem.c_str(), kUsage);
    return kUsageError;
}

// Takes a whole decimal number within least and most; out is written only on success, so a default
// in it survives a bad value. With 1 to 48, "6x" fails on the leftover x, "" on the missing digits
// and "99" on the range. errno is cleared first because strtol sets it on overflow but does not
// reset it.
bool parse_int(const char *text, long least, long most, long *out) {
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < least || value > most) return false;
    *out = value;
    return true;
}

// The store's one connection is not shared between threads: one request
// reads it at a time.
std::mutex store_lock;

// Collects the view; on a store failure, false with the reason.
bool collect(orva::view::StatusView &view, std::string &error) {
    try {
        view = orva::view::collect(orva::now_ms());
        return true;
    } catch (const orva::Error &e) {
        // An error without a message of its own falls back to the text for its code, so the reason
        // is taken from one or the other.
        error = e.message.empty() ? orva_strerror(e.code) : e.message;
    } catch (const std::bad_alloc &) {
        error = "out of memory";
    }
    return false;
}

// Collects the view for a request; on a store failure, answers 503 with the
// reason and returns false.
bool collect_for(orva::view::StatusView &view, httplib::Response &response) {
    // The caller must hold store_lock; both handlers take it before they declare their view.
    std::string error;
    if (collect(view, error)) return true;
    response.status = 503;
    response.set_content(error + "\n", "text/plain");
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    long port = 8099, hours = 6, refresh = 10;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // Honoured only as the sole argument; next to others it falls through to "unknown
        // argument".
        if (word == "--help" && argc == 2) {
            std::fputs(kUsage, stdout);
            return std::fflush(stdout) == 0 ? kOk : kUsageError;
        }
        if (word == "--version" && argc == 2) {
            std::printf("orva-statusd %s\n", VELA_VERSION);
            return std::fflush(stdout) == 0 ? kOk : kUsageError;
        }
        if (word != "-p" && word != "--hours" && word != "--refresh")
            return usage("unknown argument " + word);
        if (i + 1 >= argc) return usage(word + " needs a value");
        const char *value = argv[++i];
        bool ok = word == "-p"        ? parse_int(value, 0, 65535, &port)
                  : word == "--hours" ? parse_int(value, 1, 48, &hours)
                                      : parse_int(value, 0, 86400, &refresh);
        if (!ok) return usage(std::string("bad value for ") + word + ": " + value);
    }
    {
        // A trial read, so that an unreadable store ends the program with code 3 before a port is
        // opened. No lock is needed while this is the only thread.
        orva::view::StatusView view;
        std::string error;
        if (!collect(view, error)) {
            std::fprintf(stderr, "orva-statusd: %s\n", error.c_str());
            return kStoreError;
        }
    }

    // SIGINT and SIGTERM are taken by this thread alone, with sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // This must come before any thread starts, as new threads inherit the mask. A thread with
    // these signals unblocked could receive one, and its default action would end the process
    // without the orderly stop below.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a client that has hung up would otherwise kill the process.
    signal(SIGPIPE, SIG_IGN);

    httplib::Server server;
    auto page = [&](const httplib::Request &request, httplib::Response &response) {
        // A copy for this request, so that ?hours=N changes one page and not the default for later
        // ones.
        long page_hours = hours;
        if (request.has_param("hours") &&
            !parse_int(request.get_param_value("hours").c_str(), 1, 48, &page_hours)) {
            response.status = 400;
            response.set_content("hours must be a whole number from 1 to 48\n", "text/plain");
            return;
        }
        // Taken after the check of hours, so a bad value is answered without waiting, and held
        // until the page is built, which covers both the view and its history.
        std::lock_guard<std::mutex> hold(store_lock);
        orva::view::StatusView view;
        if (!collect_for(view, response)) return;
        auto history = orva::page::read_history(view, static_cast<int>(page_hours));
        response.set_content(orva::page::render(view, history, static_cast<int>(page_hours),
                                                static_cast<int>(refresh)),
                             "text/html; charset=utf-8");
    };
    server.Get("/", page);
    server.Get("/index.html", page);
    server.Get("/status.json", [&](const httplib::Request &, httplib::Response &response) {
        std::lock_guard<std::mutex> hold(store_lock);
        orva::view::StatusView view;
        if (!collect_for(view, response)) return;
        response.set_content(orva::view::status_json(view), "application/json");
    });
    // Read-only: every other method is refused.
    auto refuse = [](const httplib::Request &, httplib::Response &response) {
        response.status = 405;
        response.set_header("Allow", "GET, HEAD");
        response.set_content("read-only\n", "text/plain");
    };
    server.Post(".*", refuse);
    server.Put(".*", refuse);
    server.Delete(".*", refuse);
    server.Patch(".*", refuse);
    // The policy lets the page use inline styles and images from this server and nothing else; a
    // page that needs a script would need the policy changed too.
    server.set_default_headers({{"Cache-Control", "no-store"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Content-Security-Policy",
                                 "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'"}});

    // Binding apart from serving lets a failure be reported with its own exit code, and gives the
    // real port for the line printed below when PORT is 0.
    int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                          : (server.bind_to_port("127.0.0.1", static_cast<int>(port))
                                 ? static_cast<int>(port)
                                 : -1);
    if (bound <= 0) {
        std::fprintf(stderr, "orva-statusd: cannot listen on 127.0.0.1:%ld: %s\n", port,
                     std::strerror(errno));
        return kListenError;
    }
    std::thread serving([&] { server.listen_after_bind(); });
    std::printf("orva-statusd: serving http://127.0.0.1:%d/\n", bound);
    // Into a pipe, standard output is buffered in full, and a program waiting for this line would
    // not see it without the flush.
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    server.stop();
    // The thread uses server, and the handlers use main's variables, so it must have ended before
    // main returns.
    serving.join();
    return kOk;
}
