// orva status [--json] [--watch[=SECONDS]]: the cluster at a glance.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "orva_admin.h"
#include "orva_admin_cli.h"
#include "orva_status.h"

namespace orva::cli {

namespace {

// Prints the cluster status once, as text or JSON, or redraws it until interrupted. The signal
// handler only sets this flag, which both loops of show_status test; sig_atomic_t makes the write
// valid in a handler, and volatile has the loops read it afresh.
volatile sig_atomic_t stop_watching = 0;

void on_stop(int) {
    stop_watching = 1;
}

}  // namespace

int show_status(const std::vector<std::string> &args, std::ostream &out) {
    bool json = false;
    int64_t watch = 0;  // seconds between redraws; 0: print once
    // Starts at 1 because args[0] is the command word itself.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &word = args[i];
        if (word == "--json") {
            json = true;
        } else if (word == "--watch") {
            // A bare --watch redraws every 2 seconds; --watch=5 makes it 5, and values below 1 are
            // refused.
            watch = 2;
        } else if (word.rfind("--watch=", 0) == 0) {
            watch = parse_number("--watch", word.substr(8), 1);
        } else if (word.size() > 1 && word[0] == '-') {
            usage("unknown option " + word);
        } else {
            usage("unexpected argument " + in_quotes(word));
        }
    }
    if (json && watch > 0) usage("--watch redraws the screen; --json prints once");
    if (watch == 0) {
        view::StatusView v = view::collect(now_ms());
        out << (json ? view::status_json(v) : view::status_text(v));
        return kExitOk;
    }
    // Watching writes straight to the terminal, redrawing until SIGINT or
    // SIGTERM.
    struct sigaction action;
    // Zeroed so that no flags are set and only the handler needs filling in.
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    while (!stop_watching) {
        std::string screen = view::status_text(view::collect(now_ms()));
        std::cout << "\033[H\033[2J" << screen << "\n(every " << watch
                  << " s; interrupt to stop)\n";
        std::cout.flush();
        // Ends the loop when the output is gone, for example a closed terminal.
        if (!std::cout) return kExitSystem;
        // The wait is cut into 100 ms naps, so a signal ends it promptly even with a long
        // interval; the steady clock keeps clock changes out of it.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(watch);
        while (!stop_watching && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return kExitOk;
}

}  // namespace orva::cli
