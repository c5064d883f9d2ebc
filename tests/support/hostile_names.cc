/*
 * Supplies awkward names and a scratch directory that shows whether a command inside one of them
 * ran. Those commands create their file relative to the current directory, so a CanaryDir has to
 * exist before the names are used, and tripped() is asked while it still lives.
 */
#include "hostile_names.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <ostream>

#include "test_support.h"

namespace vela_test {

const std::vector<HostileName> &hostile_names() {
    static const std::vector<HostileName> names = {
        {"command substitution", "x$(touch canary)"},
        {"backquotes", "x`touch canary`"},
        {"semicolon", "x;touch canary"},
        {"pipe", "x|touch canary"},
        {"ampersand", "x&touch canary&"},
        {"redirection", "x>canary"},
        {"single quote", "x'; touch canary; '"},
        {"double quote", "x\"; touch canary; \""},
        {"spaces", "x touch canary"},
        {"newline", "x\ntouch canary"},
        {"leading dash", "-c"},
        {"dot dot", ".."},
        {"slash", "../../canary"},
        {"very long", std::string(5000, 'n')},
        {"empty", ""},
        {"non-ASCII", "caf\xc3\xa9-\xff"},
    };
    return names;
}

void PrintTo(const HostileName &name, std::ostream *os) {
    *os << name.label;
}

CanaryDir::CanaryDir() {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) previous_ = cwd;
    char pattern[] = "/tmp/vela-canary-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
    if (!path_.empty() && chdir(path_.c_str()) != 0) path_.clear();
}

CanaryDir::~CanaryDir() {
    // Leaving comes before the removal, or the process would stay in a directory that no longer
    // exists.
    if (!previous_.empty() && chdir(previous_.c_str()) != 0) {
        // Nothing better to do: the directory is removed all the same.
    }
    if (!path_.empty()) remove_tree(path_);
}

bool CanaryDir::tripped() const {
    return access((path_ + "/" + kCanary).c_str(), F_OK) == 0;
}

}  // namespace vela_test
