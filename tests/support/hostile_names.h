// Names an attacker or a careless administrator could give a resource, a
// group or a type: each would inject a command or reach a file outside its
// place if a shell read it unquoted or a path took it whole.  Every command
// a name could inject creates the file kCanary in the current directory.
#ifndef VELA_HOSTILE_NAMES_H
#define VELA_HOSTILE_NAMES_H

#include <iosfwd>
#include <string>
#include <vector>

namespace vela_test {

inline constexpr char kCanary[] = "canary";

struct HostileName {
    const char *label;
    std::string name;
};

// The table, in a fixed order.
const std::vector<HostileName> &hostile_names();

// Prints a case by its label (names may hold newlines and 5000 bytes).
void PrintTo(const HostileName &name, std::ostream *os);

// While it lives, the process works in a fresh directory of its own (where
// an injected command would leave kCanary); the previous one is restored.
class CanaryDir {
  public:
    CanaryDir();
    ~CanaryDir();
    CanaryDir(const CanaryDir &) = delete;
    CanaryDir &operator=(const CanaryDir &) = delete;

    const std::string &path() const { return path_; }
    // Whether an injected command left its mark.
    bool tripped() const;

  private:
    std::string path_;
    std::string previous_;
};

}  // namespace vela_test

#endif  // VELA_HOSTILE_NAMES_H
