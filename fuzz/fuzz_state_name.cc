// The process monitor's state names: every tag becomes a file name of the
// state directory that holds no '/', does not start with '.', fits its
// bound, and (when not cut to a hash) decodes back to the tag, so that
// distinct tags never share files.  The /proc stat line and the number
// reader of the same header take outside text as well.
#include <sys/types.h>

#include <cctype>
#include <climits>
#include <string>

#include "fuzz_support.h"
#include "tend_core.h"

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding of a state name that was not cut; false when the text is
// not a well-formed encoding.
bool decode(const std::string &name, std::string *tag) {
    tag->clear();
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            *tag += name[i];
            continue;
        }
        if (i + 2 >= name.size()) return false;
        int high = hex_digit(name[i + 1]), low = hex_digit(name[i + 2]);
        if (high < 0 || low < 0) return false;
        *tag += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string tag(reinterpret_cast<const char *>(data), size);

    std::string name = tend::state_name(tag);
    VELA_FUZZ_CHECK(!name.empty() || tag.empty());
    VELA_FUZZ_CHECK(name.size() <= tend::kMaxStateName);
    VELA_FUZZ_CHECK(name.find('/') == std::string::npos);
    VELA_FUZZ_CHECK(name.find('\0') == std::string::npos);
    VELA_FUZZ_CHECK(name.empty() || name[0] != '.');
    std::string::size_type hashed = name.find('~');
    if (hashed == std::string::npos) {
        std::string back;
        VELA_FUZZ_CHECK(decode(name, &back));
        VELA_FUZZ_CHECK(back == tag);
    } else {
        // A cut name: the prefix of the encoding, then '~' and 16 hex digits.
        VELA_FUZZ_CHECK(hashed <= tend::kStatePrefix);
        VELA_FUZZ_CHECK(name.size() == hashed + 17);
        // The prefix is cut at a whole "%XX" and decodes to the tag's start.
        std::string front;
        VELA_FUZZ_CHECK(decode(name.substr(0, hashed), &front));
        VELA_FUZZ_CHECK(tag.compare(0, front.size(), front) == 0);
    }

    pid_t parent = 0;
    char state = 0;
    unsigned long long start = 0;
    if (tend::parse_proc_stat(tag, &parent, &state, &start)) {
        VELA_FUZZ_CHECK(tag.rfind(')') != std::string::npos);
    }
    (void)tend::parse_proc_stat(tag, &parent, &state);

    long value = 0;
    std::string text = tag.substr(0, tag.find('\0'));
    if (tend::parse_long(text.c_str(), -1, INT_MAX, &value)) {
        VELA_FUZZ_CHECK(value >= -1 && value <= INT_MAX);
        VELA_FUZZ_CHECK(!text.empty());
    }
    return 0;
}
