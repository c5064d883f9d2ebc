// A web server configuration file as the security check reads it: the
// first line whose first word is "Security" decides, "off" meaning not
// secure.  The check reads any bytes without a fault and answers 0 or 1.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "vela.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vela_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = vela_fuzz::at("server.conf");
    vela_fuzz::write_file(path, data, size);
    int secure = -1;
    int rc = vela_ns_is_secure(path.c_str(), &secure);
    VELA_FUZZ_CHECK(rc == 0);
    VELA_FUZZ_CHECK(secure == 0 || secure == 1);
    // Secure needs the word somewhere in the file.
    std::string text(reinterpret_cast<const char *>(data), size);
    if (secure == 1) {
        bool word = false;
        for (std::size_t i = 0; i + 8 <= text.size() && !word; ++i)
            word = strncasecmp(text.c_str() + i, "security", 8) == 0;
        VELA_FUZZ_CHECK(word);
    }
    return 0;
}
