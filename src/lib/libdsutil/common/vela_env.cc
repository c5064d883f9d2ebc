// The default environment (the real system calls) and the shell helpers.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vela_internal.h"

namespace vela {

// Supplies the clock, sleep, shell and allocation calls behind a replaceable Env, plus text
// helpers. Callers reach the current one through env(), so a replacement given to set_env also
// serves helpers such as copy_text.
int Env::run_shell(const char *command) {
    return std::system(command);
}

int64_t Env::now_seconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

void Env::sleep_seconds(unsigned seconds) {
    ::sleep(seconds);
}

int64_t Env::now_millis() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 3 s and 250000000 ns give 3250.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void Env::sleep_millis(unsigned millis) {
    timespec wait{static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1000000L};
    // An interrupted nanosleep leaves the remaining time in wait, so the loop resumes instead of
    // starting over.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

void *Env::alloc_zeroed(std::size_t count, std::size_t size) {
    return std::calloc(count, size);
}

namespace {
Env default_env;
Env *current_env = &default_env;
}  // namespace

Env *env() {
    return current_env;
}

Env *set_env(Env *e) {
    Env *previous = current_env;
    // Null brings the default back; the returned pointer lets a caller restore what it replaced.
    current_env = e != nullptr ? e : &default_env;
    return previous;
}

char *copy_text(const char *text) {
    if (text == nullptr) return nullptr;
    std::size_t length = std::strlen(text);
    char *copy = static_cast<char *>(env()->alloc_zeroed(length + 1, 1));
    // The terminator is not copied: the extra zeroed byte already provides it.
    if (copy != nullptr) std::memcpy(copy, text, length);
    return copy;
}

std::string shell_word(const char *field) {
    // An empty (or missing) field stays a word of its own, so that the words
    // after it keep their places.
    if (field == nullptr || *field == '\0') return "''";
    // Characters that no POSIX shell treats specially anywhere in a word.
    static const char kPlain[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.,/:+@%=";
    std::size_t length = std::strlen(field);
    if (std::strspn(field, kPlain) == length) return std::string(field, length);
    std::string quoted = "'";
    for (const char *p = field; *p != '\0'; ++p) {
        if (*p == '\'') {
            // A single quote cannot stand inside single quotes, so it closes them, adds an escaped
            // quote and reopens: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += *p;
        }
    }
    quoted += '\'';
    return quoted;
}

ScanInt scan_int(const char *text, int *value) {
    const char *p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') return ScanInt::kBlank;
    // strtoll never clears errno, so an older ERANGE would look like an overflow here.
    errno = 0;
    char *end = nullptr;
    long long number = std::strtoll(p, &end, 10);
    // Text after the digits is accepted: "12abc" gives 12, "abc" ends here with value untouched.
    if (end == p) return ScanInt::kNoDigits;
    if (errno == ERANGE || number < INT_MIN || number > INT_MAX) {
        *value = number < 0 ? INT_MIN : INT_MAX;
        return ScanInt::kOutOfRange;
    }
    *value = static_cast<int>(number);
    return ScanInt::kOk;
}

const char *base_name(const char *path) {
    if (path == nullptr) return nullptr;
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace vela
