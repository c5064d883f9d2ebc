// What the fuzz harnesses share: a private platform root, a quiet log, a
// private network namespace and a small real store.
#ifndef VELA_FUZZ_SUPPORT_H
#define VELA_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vela_fuzz {

// Stops the run with a message when a property of the code under test does
// not hold; libFuzzer then saves the input.
#define VELA_FUZZ_CHECK(cond)                                                             \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

// Every record of the toolkit's log is formatted and then dropped.
void quiet_log();

// A fresh platform root of this process (under /dev/shm when there is one),
// set as VELA_PLATFORM_ROOT and removed at exit.
const std::string &root();
std::string at(const std::string &relative);

// Writes data to path (the directory must exist).
void write_file(const std::string &path, const void *data, std::size_t size);

// Moves the process into a network namespace of its own, so that a name
// the input makes up never leaves the machine as a lookup.
void private_network();

// Runs one admin command of the store in-process; aborts unless it exits 0
// when must_succeed.  Returns its exit code.
int admin(const std::vector<std::string> &args, bool must_succeed = true);

// A store in the root with the web server type, one group "rg" on this
// node, a logical host "lh" (127.0.0.1) and a web server resource "rs"
// (Port_list 8080/tcp).  The type's debug level is set to 9 so that every
// trace line is formatted.
void small_store();

// The shipped type file of the given type name.
std::string type_file(const std::string &type);

// Splits text at every byte sep (empty pieces kept).
std::vector<std::string> split(const std::string &text, char sep);

}  // namespace vela_fuzz

#endif  // VELA_FUZZ_SUPPORT_H
