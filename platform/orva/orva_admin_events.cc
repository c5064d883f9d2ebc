// orva events [RESOURCE] [--since T] [--follow]: the event history.
#include "orva_admin_events.h"

#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <thread>

#include "orva.h"
#include "orva_admin.h"
#include "orva_admin_cli.h"

namespace orva::cli {

namespace {

// How often a follow looks for new events.
constexpr auto kFollowPoll = std::chrono::milliseconds(250);

// Written by the signal handler and read by the loop in show_events. volatile sig_atomic_t is a
// type that a handler may set without disturbing the code it interrupts.
volatile sig_atomic_t stop_following = 0;

// Only sets the flag, since printing or leaving the program from here would not be
// async-signal-safe. The follow loop sees it after its sleep and returns kExitOk.
void on_stop(int) {
    stop_following = 1;
}

// False when no character is left from `from` on, so "@" or an empty count never reaches
// std::stoll, which throws on text without digits.
bool all_digits(const std::string &text, size_t from = 0) {
    if (from >= text.size()) return false;
    for (size_t i = from; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

void print_events(const std::vector<Event> &events, std::ostream &out) {
    for (const Event &e : events) out << event_line(e) << "\n";
}

}  // namespace

std::string time_ms_text(int64_t time_ms) {
    time_t seconds = static_cast<time_t>(time_ms / 1000);
    int64_t millis = time_ms % 1000;
    // Division truncates toward zero, so a time before the epoch leaves a negative remainder: -1
    // gives second 0 and -1 ms, which becomes second -1 and 999 ms.
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    struct tm local;
    char buf[40];
    // A time that cannot be converted is shown as its plain number of milliseconds, so the event
    // keeps its line.
    if (localtime_r(&seconds, &local) == nullptr ||
        strftime(buf, sizeof buf, "%F %T", &local) == 0) {
        return std::to_string(time_ms);
    }
    char with_ms[48];
    std::snprintf(with_ms, sizeof with_ms, "%s.%03d", buf, static_cast<int>(millis));
    return with_ms;
}

std::string event_text(const Event &e) {
    std::string text = e.text;
    // The kind decides what the result means: an answer code for a request, an exit code for a
    // method, a bare number in parentheses for the rest. A request without a result falls to the
    // last branch, which still adds a duration if there is one.
    if (e.kind == "request" && e.result) {
        int answer = static_cast<int>(*e.result);
        text += ": answered " + std::to_string(answer) + " (" + orva_strerror(answer) + ")";
    } else if (e.kind == "method") {
        if (e.result) text += ": exit " + std::to_string(*e.result);
        if (e.duration_ms) text += " in " + std::to_string(*e.duration_ms) + " ms";
    } else if (e.kind != "status") {
        // A status event's result is its status, which the text names.
        if (e.result) text += " (" + std::to_string(*e.result) + ")";
        if (e.duration_ms) text += " in " + std::to_string(*e.duration_ms) + " ms";
    }
    return text;
}

std::string event_object(const Event &e) {
    if (e.group && e.resource) return *e.group + "/" + *e.resource;
    if (e.resource) return *e.resource;
    if (e.group) return *e.group;
    return "-";
}

std::string event_line(const Event &e) {
    return time_ms_text(e.time_ms) + " " + e.node.value_or("-") + " " + event_object(e) + " " +
           e.kind + ": " + event_text(e);
}

std::optional<int64_t> parse_since(const std::string &text, int64_t now) {
    if (text.size() > 1 && text[0] == '@' && all_digits(text, 1)) {
        // At most 12 digits after the "@", so neither std::stoll nor the multiplication by 1000
        // can overflow.
        if (text.size() > 13) return std::nullopt;
        return std::stoll(text.substr(1)) * 1000;
    }
    // At most 8 digits before the unit: even 99999999d is about 8.6e15 ms, well inside int64_t.
    // With now at 10:00, "10m" gives 600000 ms less, 09:50.
    if (text.size() >= 2 && text.size() <= 9 && all_digits(text.substr(0, text.size() - 1))) {
        int64_t count = std::stoll(text.substr(0, text.size() - 1));
        int64_t unit = 0;
        switch (text.back()) {
            case 's':
                unit = 1000;
                break;
            case 'm':
                unit = 60 * 1000;
                break;
            case 'h':
                unit = 3600 * 1000;
                break;
            case 'd':
                unit = 86400 * 1000;
                break;
        }
        // An unknown last letter leaves unit at 0, and the text goes on to the date formats; "10x"
        // matches none of them and ends as nullopt.
        if (unit != 0) return now - count * unit;
    }
    struct tm when;
    for (const char *format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M",
                               "%Y-%m-%dT%H:%M", "%Y-%m-%d"}) {
        // Cleared for each format, because a failed strptime may have filled some fields. Fields
        // that the format lacks stay 0, so a bare date means midnight.
        std::memset(&when, 0, sizeof when);
        const char *end = strptime(text.c_str(), format, &when);
        // The format must use up the whole text; otherwise "%Y-%m-%d" would accept a date with
        // anything behind it.
        if (end == nullptr || *end != '\0') continue;
        // Lets mktime work out whether daylight saving time holds on that local date.
        when.tm_isdst = -1;
        time_t seconds = mktime(&when);
        if (seconds == static_cast<time_t>(-1)) return std::nullopt;
        return static_cast<int64_t>(seconds) * 1000;
    }
    return std::nullopt;
}

// Reads the history once, then either prints it to `out` or keeps polling. Parsing starts at 1
// because args[0] is the command word. The code relies on usage() and bad() not returning: the
// option's value and *since are used right after the checks.
int show_events(const std::vector<std::string> &args, std::ostream &out) {
    EventFilter filter;
    bool follow = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &word = args[i];
        if (word == "--follow" || word == "-f") {
            follow = true;
        } else if (word == "--since") {
            if (i + 1 >= args.size()) usage("option --since needs a value");
            auto since = parse_since(args[++i], now_ms());
            if (!since) {
                bad("cannot read the time " + in_quotes(args[i]) +
                    " (YYYY-MM-DD [HH:MM[:SS]], @SECONDS, or 30s, 10m, 2h, 1d ago)");
            }
            filter.since_ms = *since;
        } else if (word.size() > 1 && word[0] == '-') {
            usage("unknown option " + word);
        } else if (filter.resource) {
            usage("unexpected argument " + in_quotes(word));
        } else {
            require_safe("resource", word);
            filter.resource = word;
        }
    }
    // The read and the check of the name share one transact call. A resource that exists but has
    // no matching events gives an empty list, not an error.
    std::vector<Event> events = transact(Mode::Read, [&](Db &db, Mode) {
        std::vector<Event> found = read_events(db, filter);
        // A deleted resource keeps its history; a name with neither is a typo.
        if (filter.resource && found.empty() && !resource_exists(db, *filter.resource)) {
            bad("unknown resource " + in_quotes(*filter.resource));
        }
        return found;
    });
    if (!follow) {
        // The notice is for an unfiltered history; with a resource or a time given, an empty
        // result prints nothing.
        if (events.empty() && !filter.resource && filter.since_ms == 0)
            out << "No events.\n";
        else
            print_events(events, out);
        return kExitOk;
    }
    // Following writes straight to standard output as events come, until
    // SIGINT or SIGTERM.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // The first pass prints the events already read, and later passes print what the last poll
    // found.
    for (;;) {
        print_events(events, std::cout);
        std::cout.flush();
        // Moves the start of the next read past the last event printed. This needs read_events to
        // return events in ascending id order, or some would be repeated or skipped.
        if (!events.empty()) filter.after_id = events.back().id;
        filter.since_ms = 0;
        // Checked after the flush, so that a failed write ends the follow instead of polling on
        // with no reader.
        if (!std::cout) return kExitSystem;
        std::this_thread::sleep_for(kFollowPoll);
        if (stop_following) return kExitOk;
        events = transact(Mode::Read, [&](Db &db, Mode) { return read_events(db, filter); });
        // A signal during the read must not drop events it has just found: they are printed first,
        // and the check after the next sleep ends the loop.
        if (stop_following && events.empty()) return kExitOk;
    }
}

}  // namespace orva::cli
