// vela_internal.h - what the toolkit's source files share and tests reach.
//
// Not part of the public C interface.  It holds the seams through which
// tests read the log and inject faults (LevelDB's Env in spirit), and the
// helpers that every area uses to form and run shell command lines.
#ifndef VELA_INTERNAL_H
#define VELA_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "vela.h"

namespace vela {

// ---------------------------------------------------------------------------
// Logging seam.  With a sink installed, every record that would go to the
// system log goes to the sink instead, with its priority.

class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual void open(const char *ident, int option, int facility) = 0;
    virtual void write(int priority, const char *message) = 0;
};

// Installs sink (null restores the system log); returns the previous one.
LogSink *set_log_sink(LogSink *sink);

// ---------------------------------------------------------------------------
// Environment seam: the operating system calls that tests need to steer.
// The default forwards to the system.

class Env {
  public:
    virtual ~Env() = default;
    // system(3): runs a command line through the shell.
    virtual int run_shell(const char *command);
    // The current time in whole seconds since the epoch.
    virtual int64_t now_seconds();
    // Blocks for the given whole seconds.
    virtual void sleep_seconds(unsigned seconds);
    // A monotonic clock in milliseconds, for deadlines shorter than a second.
    virtual int64_t now_millis();
    // Blocks for the given milliseconds.
    virtual void sleep_millis(unsigned millis);
    // calloc(3): a zero-filled block, or null when out of memory.
    virtual void *alloc_zeroed(std::size_t count, std::size_t size);
};

Env *env();
// Installs e (null restores the default); returns the previous one.
Env *set_env(Env *e);

// Zero-filled allocation of one T through the Env (so tests can fail it).
template <typename T>
T *alloc_record() {
    return static_cast<T *>(env()->alloc_zeroed(1, sizeof(T)));
}
// A malloc'd copy of text through the Env, or null.
char *copy_text(const char *text);

// ---------------------------------------------------------------------------
// Shell command lines.

// One field of a command line as the shell must see it: returned unchanged
// when it holds only characters the shell takes literally, otherwise quoted
// in single quotes so that it stays one word and expands nothing.  An empty
// or missing field gives '' and so keeps its place among the words.
std::string shell_word(const char *field);

// Exit code of a wait status: bits 8 to 15.
inline int exit_code(int status) {
    return (status >> 8) & 0xFF;
}

// Reading an int the way "%d" of formatted input reads it: leading white
// space skipped, an optional sign, digits up to the first non-digit, the
// rest ignored.  kBlank: nothing but white space; kNoDigits: no number;
// both leave *value alone.  kOutOfRange: a number past the int range, where
// the conversion itself would be undefined; *value holds the nearest int.
enum class ScanInt { kBlank, kNoDigits, kOutOfRange, kOk };
ScanInt scan_int(const char *text, int *value);

// The addresses a start must see answer, as vela_get_all_ip_for_r gathers
// them, but strict: a network resource that cannot be read or a host name
// that does not resolve fails the gathering, and so does finding no address
// at all.  0 with at least one record (the caller frees *entries), or -1
// with the reason logged and nothing stored.
int get_all_ip_for_start(const vela_ptable *table, vela_ip_entry **entries, uint32_t *count);

// The last path component of a program path.
const char *base_name(const char *path);

}  // namespace vela

#endif  // VELA_INTERNAL_H
