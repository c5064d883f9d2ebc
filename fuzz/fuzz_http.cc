// What a web server answers the health check: the HTTP answer reader takes
// the bytes in whatever pieces the network brings, and the accepted-status
// list an administrator writes.  The answer read must not depend on where
// the pieces were cut, a body never grows past its limit, and a parsed
// status list holds only ranges of real status codes.
#include <algorithm>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "apache_check_internal.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vela_fuzz::quiet_log();
    return 0;
}

namespace {

struct Read {
    bool done;
    std::string error;
    int status;
    std::string body;
};

Read read_answer(bool want_body, std::size_t limit, const std::string &bytes,
                 const std::vector<std::size_t> &cuts) {
    apache::HttpAnswer answer(want_body, limit);
    std::size_t at = 0;
    bool enough = false;
    for (std::size_t cut : cuts) {
        cut = std::min(cut, bytes.size());
        if (enough || cut <= at) continue;
        enough = answer.feed(bytes.data() + at, cut - at);
        at = cut;
    }
    if (!enough && at < bytes.size()) enough = answer.feed(bytes.data() + at, bytes.size() - at);
    if (!enough) answer.end();
    return {answer.done(), answer.error(), answer.status(), answer.body()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::string list = in.ConsumeRandomLengthString(64);
    bool want_body = in.ConsumeBool();
    std::size_t limit = in.ConsumeIntegralInRange<std::size_t>(0, 4096);
    std::vector<std::size_t> cuts;
    for (int i = in.ConsumeIntegralInRange(0, 16); i > 0; --i)
        cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 20000));
    std::sort(cuts.begin(), cuts.end());
    std::string bytes = in.ConsumeRemainingBytesAsString();

    std::vector<apache::StatusRange> ranges;
    std::string why;
    if (apache::parse_status_list(list.c_str(), &ranges, &why)) {
        for (const auto &r : ranges) {
            VELA_FUZZ_CHECK(r.low >= 100 && r.high <= 599 && r.low <= r.high);
            VELA_FUZZ_CHECK(apache::status_accepted(ranges, r.low));
        }
        VELA_FUZZ_CHECK(!apache::status_accepted(ranges, 99));
    } else {
        VELA_FUZZ_CHECK(!why.empty());
    }

    Read whole = read_answer(want_body, limit, bytes, {});
    Read pieces = read_answer(want_body, limit, bytes, cuts);
    VELA_FUZZ_CHECK(whole.done && pieces.done);
    VELA_FUZZ_CHECK(whole.error.empty() == pieces.error.empty());
    VELA_FUZZ_CHECK(whole.status == pieces.status);
    VELA_FUZZ_CHECK(whole.body == pieces.body);
    VELA_FUZZ_CHECK(whole.body.size() <= limit);
    if (whole.error.empty()) VELA_FUZZ_CHECK(whole.status >= 100 && whole.status <= 999);
    return 0;
}
