// A method program's command line into the property table, against a small
// real store: "-R rs -T KOVA.apache -G rg" reads the resource, "-c" or "-u"
// with -r, -x and -g values builds what validation sees.  Whatever the
// words, the table is built or refused without a fault, and everything it
// holds is released by the cleanup.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vela.h"

namespace {

// The names a method program answers to; the first input byte picks one.
const char *const kMethods[] = {"apache_validate", "apache_svc_start", "apache_svc_stop",
                                "apache_monitor_start", "apache_probe"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vela_fuzz::quiet_log();
    vela_fuzz::private_network();
    vela_fuzz::small_store();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The arguments after the program name, one a line.
    std::vector<std::string> words =
        vela_fuzz::split(std::string(reinterpret_cast<const char *>(data + 1), size - 1), '\n');
    if (words.size() > 64) return 0;
    std::vector<char *> argv;
    std::string program = std::string("/opt/agent/bin/") + kMethods[data[0] % 5];
    argv.push_back(program.data());
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(argv.size()) - 1;

    vela_ptable *table = nullptr;
    int rc = vela_initialize(argc, argv.data(), &table);
    VELA_FUZZ_CHECK(rc == 0 || rc == -1);
    if (rc == 0) {
        VELA_FUZZ_CHECK(table != nullptr && table->r_props != nullptr &&
                        table->r_props->sysdef != nullptr && table->r_props->extprops != nullptr);
        vela_print_ptable(1, table);
        // What the method programs read next from the line or the store.
        orva_extprop_value *value = nullptr;
        int found = vela_get_ext_prop(argc, argv.data(), "Bin_dir", ORVA_PROP_STRING, &value);
        VELA_FUZZ_CHECK(found >= 0 && found <= 2);
        if (found == 0) VELA_FUZZ_CHECK(value != nullptr);
        found = vela_get_ext_prop(argc, argv.data(), "Probe_timeout", ORVA_PROP_INT, &value);
        VELA_FUZZ_CHECK(found >= 0 && found <= 2);
        found = vela_get_ext_prop(argc, argv.data(), "Confdir_list", ORVA_PROP_STRINGARRAY, &value);
        VELA_FUZZ_CHECK(found >= 0 && found <= 2);
    }
    vela_cleanup(table);
    return 0;
}
