// The converters of command-line text and of the monitor's reply: the int
// reader (as "%d" reads, held to the int range), str_to_int, the boolean and
// group-mode words, string lists and name=value splits.  The int reader is
// checked against a digit-by-digit reading of the same text.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "vela.h"
#include "vela_internal.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vela_fuzz::quiet_log();
    return 0;
}

namespace {

bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// What "%d" reads from text, with values past the int range held at its ends.
vela::ScanInt expected_int(const char *text, int *value) {
    const char *p = text;
    while (space(*p)) ++p;
    if (*p == '\0') return vela::ScanInt::kBlank;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (*p < '0' || *p > '9') return vela::ScanInt::kNoDigits;
    long long magnitude = 0;
    bool over = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (magnitude <= 1LL << 40) magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > 1LL << 40) over = true;
    }
    long long number = negative ? -magnitude : magnitude;
    if (over || number < INT_MIN || number > INT_MAX) {
        *value = negative ? INT_MIN : INT_MAX;
        return vela::ScanInt::kOutOfRange;
    }
    *value = static_cast<int>(number);
    return vela::ScanInt::kOk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    const char *text = input.c_str();  // up to the first NUL byte, as a C caller sees it

    int got = 12345, want = 12345;
    vela::ScanInt kind = vela::scan_int(text, &got);
    VELA_FUZZ_CHECK(kind == expected_int(text, &want));
    VELA_FUZZ_CHECK(got == want);

    int target = -7;
    int rc = str_to_int(text, &target);
    VELA_FUZZ_CHECK(rc == 0 || rc == 1);
    if (kind == vela::ScanInt::kOk) VELA_FUZZ_CHECK(rc == 0 && target == got);
    if (kind == vela::ScanInt::kBlank) VELA_FUZZ_CHECK(rc == 0 && target == -7);
    if (kind == vela::ScanInt::kNoDigits || kind == vela::ScanInt::kOutOfRange) {
        VELA_FUZZ_CHECK(rc == 1);
    }

    int b = str_to_bool(text);
    VELA_FUZZ_CHECK(b == (strcasecmp(text, "true") == 0 ? 1 : 0));
    int mode = str_to_rgmode(text);
    VELA_FUZZ_CHECK(mode == (strcasecmp(text, "scalable") == 0 ? 2 : 1));

    orva_str_array *array = nullptr;
    VELA_FUZZ_CHECK(str_to_strarray(text, &array) == 0);
    if (*text == '\0') {
        VELA_FUZZ_CHECK(array == nullptr);
    } else {
        VELA_FUZZ_CHECK(array != nullptr && array->array_cnt >= 1);
        std::string joined;
        for (unsigned i = 0; i < array->array_cnt; ++i) {
            VELA_FUZZ_CHECK(std::strchr(array->str_array[i], ',') == nullptr);
            joined += (i > 0 ? "," : "");
            joined += array->str_array[i];
        }
        VELA_FUZZ_CHECK(joined == text);
        std::free(array);
    }

    char *name = nullptr, *value = nullptr;
    if (str_kv(text, &name, &value) == 0) {
        VELA_FUZZ_CHECK(std::strchr(name, '=') == nullptr);
        VELA_FUZZ_CHECK(std::string(name) + "=" + value == text);
        std::free(name);
    } else {
        VELA_FUZZ_CHECK(std::strchr(text, '=') == nullptr);
    }
    return 0;
}
