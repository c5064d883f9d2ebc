// Logging: one system-log identity per process, priorities, and the debug
// gate fed from the resource type's debug-level file.
#include <syslog.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "vela_internal.h"
#include "vela_platform.h"

extern "C" {
int vela_syslog_debuglevel = 0;
char vela_syslog_tag[2048];
}

namespace {

vela::LogSink *log_sink = nullptr;

void write_record(int priority, const char *format, va_list args) VELA_PRINTF(2, 0);

void write_record(int priority, const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[1024];
    int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0) return;
    std::string text;
    const char *message = small;
    if (static_cast<size_t>(length) >= sizeof small) {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        message = text.c_str();
    }
    if (log_sink != nullptr) {
        log_sink->write(priority, message);
    } else {
        syslog(priority, "%s", message);
    }
}

// Reads one integer as "%d" does (white space skipped, optional sign,
// digits, the rest ignored; no digits gives 0), held to the int range where
// the conversion itself would be undefined.
int read_level(FILE *file) {
    int c;
    do {
        c = std::fgetc(file);
    } while (c != EOF && std::isspace(c));
    bool negative = c == '-';
    if (c == '-' || c == '+') c = std::fgetc(file);
    long long value = 0;
    for (; c != EOF && std::isdigit(c); c = std::fgetc(file)) {
        if (value <= INT_MAX) value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

vela::LogSink *vela::set_log_sink(LogSink *sink) {
    LogSink *previous = log_sink;
    log_sink = sink;
    return previous;
}

extern "C" void vela_syslog(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    write_record(priority, format, args);
    va_end(args);
}

extern "C" void vela_syslog_debug(int level, const char *format, ...) {
    if (level > vela_syslog_debuglevel) return;
    va_list args;
    va_start(args, format);
    write_record(LOG_DEBUG, format, args);
    va_end(args);
}

namespace {

// Whether a resource type name is one folder name: not empty, not "." or
// "..", without a slash.  Any other name would reach a file outside the
// type's own folder.
bool folder_name(const char *name) {
    return *name != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
           std::strchr(name, '/') == nullptr;
}

}  // namespace

extern "C" void vela_syslog_set_debug_level(const char *type) {
    vela_syslog_debuglevel = 0;
    if (type == nullptr) return;
    if (!folder_name(type)) {
        vela_syslog(LOG_ERR, "Resource type name <%s> names no folder of its own: debug level 0.",
                    type);
        return;
    }
    // An unusable platform root gives no directory: the level stays 0
    // rather than being read from the machine's own root.
    std::string dir = vela::platform_path(VELA_PATH_RT_DIR);
    if (dir.empty()) return;
    // A path cut to the buffer would name another file: none is read.
    char file_name[1024];
    int length =
        std::snprintf(file_name, sizeof file_name, "%s/%s/%s", dir.c_str(), type, "loglevel");
    if (length < 0 || static_cast<size_t>(length) >= sizeof file_name) {
        vela_syslog(LOG_ERR, "Resource type name <%s> is too long for its folder: debug level 0.",
                    type);
        return;
    }
    FILE *file = std::fopen(file_name, "r");
    if (file == nullptr) return;
    int level = read_level(file);
    std::fclose(file);
    vela_syslog_debuglevel = level < 0 ? 0 : level;
}

extern "C" void vela_syslog_init(const char *resource, const char *group, const char *type,
                                 const char *method) {
    if (resource == nullptr) resource = "";
    if (group == nullptr) group = "";
    if (type == nullptr) type = "";
    if (method == nullptr) method = "";
    std::snprintf(vela_syslog_tag, sizeof vela_syslog_tag, "KX[%s%c%s%c%s%c%s]", type, ',', group,
                  ',', resource, ',', method);
    if (log_sink != nullptr) {
        log_sink->open(vela_syslog_tag, LOG_CONS, LOG_LOCAL7);
    } else {
        openlog(vela_syslog_tag, LOG_CONS, LOG_LOCAL7);
    }
    // After the identity is open, so that a refused type name is logged
    // under it.
    vela_syslog_set_debug_level(type);
    vela_syslog_debug(1, "Debug Level is vela_syslog_debuglevel <%d>\n", vela_syslog_debuglevel);
}
