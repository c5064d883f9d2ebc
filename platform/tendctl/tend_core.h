// tend_core.h - the pure parts of the process monitor: how a tag becomes a
// file name in the state directory, the restart policy, number and signal
// parsing, the fields of a request and the reading of a process's parent
// from /proc.  Kept apart so that they can be tested without starting
// processes.
#ifndef TEND_CORE_H
#define TEND_CORE_H

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace tend {

// Longest state name formed from a tag; with the suffixes (".sock") and a
// "/proc/self/fd/N/" prefix it stays well inside a socket address.
constexpr std::size_t kMaxStateName = 64;
// A long tag keeps this much of its encoding in front of its hash.
constexpr std::size_t kStatePrefix = 40;

// 64-bit FNV-1a of the text.
inline std::uint64_t fnv1a(const std::string &text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// The name that a tag's files carry in the state directory.  Letters,
// digits, '-', '_' and (but for the first character) '.' stand for
// themselves; every other byte is written "%XX".  So no name holds a '/',
// none starts with '.', and distinct tags give distinct names.  An encoding
// longer than kMaxStateName is cut to its first kStatePrefix characters (at
// a whole "%XX") and followed by '~' and the tag's hash in hex; '~' is never
// part of an encoding, so the two forms cannot meet.  The supervisor
// answers with its whole tag, which is how a client tells a hash collision
// from its own tag.
inline std::string state_name(const std::string &tag) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    std::string::size_type cut = 0;
    for (unsigned char c : tag) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || (c == '.' && !out.empty());
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        if (out.size() <= kStatePrefix) cut = out.size();
    }
    if (out.size() <= kMaxStateName) return out;
    char tail[20];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(fnv1a(tag)));
    return out.substr(0, cut) + tail;
}

// Whole decimal integer in [low, high], nothing else in the text.
inline bool parse_long(const char *text, long low, long high, long *value) {
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

// The restart policy of one tag: at most `retries` restarts within the last
// `minutes` minutes (retries -1: no limit; minutes -1: the tag's whole
// life).  Times are whole seconds of a monotonic clock.
class RestartWindow {
  public:
    RestartWindow(long retries, long minutes) : retries_(retries), minutes_(minutes) {}

    // Whether one more restart at `now` keeps within the limit.
    bool allows(std::int64_t now) {
        if (retries_ < 0) return true;
        forget_before(now);
        return static_cast<long>(times_.size()) < retries_;
    }
    void record(std::int64_t now) {
        times_.push_back(now);
        if (retries_ >= 0) forget_before(now);
    }
    // Restarts that still count against the limit.
    std::size_t counted(std::int64_t now) {
        forget_before(now);
        return times_.size();
    }

  private:
    void forget_before(std::int64_t now) {
        if (minutes_ < 0) return;
        while (!times_.empty() && now - times_.front() >= minutes_ * 60) times_.pop_front();
    }

    long retries_;
    long minutes_;
    std::deque<std::int64_t> times_;
};

// Reads the parent pid, the state letter and, when asked, the start time
// (clock ticks after boot, field 22) out of the text of /proc/PID/stat
// ("pid (comm) S ppid ..."); the command name may itself hold blanks and
// parentheses, so the fields are found after the last ')'.  A pid and its
// start time together name one process: a pid alone can be reused.
inline bool parse_proc_stat(const std::string &stat, pid_t *ppid, char *state,
                            unsigned long long *start = nullptr) {
    std::string::size_type close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) return false;
    const char *p = stat.c_str() + close + 1;
    char s = 0;
    long parent = 0;
    int used = 0;
    if (std::sscanf(p, " %c %ld%n", &s, &parent, &used) != 2) return false;
    if (start != nullptr) {
        // Fields 5 to 21 lie between the parent and the start time.
        p += used;
        for (int field = 5; field < 22; ++field) {
            p += std::strspn(p, " ");
            std::size_t length = std::strcspn(p, " \n");
            if (length == 0) return false;
            p += length;
        }
        char *end = nullptr;
        errno = 0;
        unsigned long long begun = std::strtoull(p, &end, 10);
        if (end == p || errno != 0 || (*end != ' ' && *end != '\n' && *end != '\0')) return false;
        *start = begun;
    }
    *state = s;
    *ppid = static_cast<pid_t>(parent);
    return true;
}

// A signal given by number (1 to 64) or by name, with or without "SIG", in
// any case: "15", "TERM", "SIGTERM", "term", "RTMIN+2", "SIGRTMAX".  false
// for anything else.
inline bool parse_signal(const char *text, int *sig) {
    long number = 0;
    if (text == nullptr) return false;
    if (*text >= '0' && *text <= '9') {
        if (!parse_long(text, 1, 64, &number)) return false;
        *sig = static_cast<int>(number);
        return true;
    }
    std::string name;
    for (const char *p = text; *p != '\0'; ++p)
        name += static_cast<char>(*p >= 'a' && *p <= 'z' ? *p - 'a' + 'A' : *p);
    if (name.rfind("SIG", 0) == 0) name.erase(0, 3);
    if (name.empty()) return false;
    for (int n = 1; n < SIGRTMIN; ++n) {
        const char *known = sigabbrev_np(n);
        if (known != nullptr && name == known) {
            *sig = n;
            return true;
        }
    }
    // Real-time signals: RTMIN, RTMIN+N, RTMAX, RTMAX-N within their range.
    for (const char *base : {"RTMIN", "RTMAX"}) {
        std::size_t length = std::strlen(base);
        if (name.compare(0, length, base) != 0) continue;
        bool from_min = base[3] == 'I';
        long offset = 0;
        if (name.size() > length) {
            if (name[length] != (from_min ? '+' : '-') ||
                !parse_long(name.c_str() + length + 1, 0, 64, &offset))
                return false;
        }
        long n = from_min ? SIGRTMIN + offset : SIGRTMAX - offset;
        if (n < SIGRTMIN || n > SIGRTMAX) return false;
        *sig = static_cast<int>(n);
        return true;
    }
    return false;
}

// A request to the supervising daemon is a list of fields (verb, tag,
// arguments) joined by NUL bytes, the one byte that no tag, action or
// command word can hold.
inline std::string join_fields(const std::vector<std::string> &fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += '\0';
        out += fields[i];
    }
    return out;
}

inline std::vector<std::string> split_fields(const std::string &text) {
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == '\0') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

// The command name of /proc/PID/stat text: what lies between the first '('
// and the last ')'.  Empty when the text holds no such pair.
inline std::string proc_stat_name(const std::string &stat) {
    std::string::size_type open = stat.find('(');
    std::string::size_type close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return "";
    return stat.substr(open + 1, close - open - 1);
}

}  // namespace tend

#endif  // TEND_CORE_H
