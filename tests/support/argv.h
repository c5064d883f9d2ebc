// A program's argument vector for the tests and the benchmarks (header only,
// so that a benchmark needs nothing else of the test support).
#ifndef VELA_TEST_ARGV_H
#define VELA_TEST_ARGV_H

#include <string>
#include <utility>
#include <vector>

namespace vela_test {

// Keeps the words; argv() is the null-terminated array of pointers to them
// that exec, posix_spawn and a method's command line take.  Moving keeps the
// pointers good (the words stay where they are); a copy would not, so there
// is none.
class Argv {
  public:
    explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string &w : words_) pointers_.push_back(w.data());
        pointers_.push_back(nullptr);
    }
    Argv(const Argv &) = delete;
    Argv &operator=(const Argv &) = delete;
    Argv(Argv &&) = default;
    Argv &operator=(Argv &&) = default;

    int argc() const { return static_cast<int>(words_.size()); }
    char **argv() { return pointers_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<char *> pointers_;
};

}  // namespace vela_test

#endif  // VELA_TEST_ARGV_H
