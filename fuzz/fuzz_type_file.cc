// A resource type file as "orva type register" reads it, against a real
// store: a file is registered whole or refused with a message and leaves
// the store as it was; a registered type can be deleted again.
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "orva_admin.h"

namespace {

std::string show() {
    std::string out, err;
    VELA_FUZZ_CHECK(orva::admin({"show"}, out, err) == orva::kExitOk);
    return out;
}

std::string baseline;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vela_fuzz::root();
    vela_fuzz::admin({"init"});
    vela_fuzz::admin({"type", "register", vela_fuzz::type_file("KOVA.LogicalHostname")});
    baseline = show();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = vela_fuzz::at("type.json");
    vela_fuzz::write_file(path, data, size);
    std::string out, err;
    int rc = orva::admin({"type", "register", path}, out, err);
    VELA_FUZZ_CHECK(rc == orva::kExitOk || rc == orva::kExitInput);
    if (rc != orva::kExitOk) {
        VELA_FUZZ_CHECK(!err.empty());
        // Nothing half-registered stays behind; checked on a sample of the
        // refusals, since the whole dump costs more than the register.
        static unsigned refusals = 0;
        if (++refusals % 64 == 0) VELA_FUZZ_CHECK(show() == baseline);
        return 0;
    }
    auto doc = nlohmann::json::parse(reinterpret_cast<const char *>(data),
                                     reinterpret_cast<const char *>(data) + size);
    std::string name = doc["name"].get<std::string>();
    VELA_FUZZ_CHECK(orva::admin({"type", "delete", name}, out, err) == orva::kExitOk);
    VELA_FUZZ_CHECK(show() == baseline);
    return 0;
}
