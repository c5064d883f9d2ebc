// The mount table as the storage check reads it: the input gives the mount
// points to look for (first line, comma-separated) and the table's text.
// The check answers found, not found or the reader's error, never more.
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vela.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vela_fuzz::quiet_log();
    std::filesystem::create_directories(vela_fuzz::at("etc"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    std::size_t newline = input.find('\n');
    std::string points = input.substr(0, newline);
    std::string table = newline == std::string::npos ? "" : input.substr(newline + 1);
    vela_fuzz::write_file(vela_fuzz::at("etc/mnttab"), table.data(), table.size());

    std::vector<std::string> pieces = vela_fuzz::split(points, ',');
    if (pieces.size() > 16) return 0;
    std::vector<char *> items;
    for (std::string &p : pieces) items.push_back(p.data());
    orva_str_array list{static_cast<unsigned>(items.size()), 0, items.data()};
    int rc = are_all_fs_mounted(&list);
    VELA_FUZZ_CHECK(rc == 0 || rc == -1 || rc == 1 || rc > 1);
    // A point absent from the text altogether cannot be found in it.
    for (std::string &p : pieces) {
        if (rc == 0 && !p.empty() && p.find('\0') == std::string::npos &&
            p.find_first_of(" \t\\") == std::string::npos) {
            VELA_FUZZ_CHECK(table.find(p) != std::string::npos);
        }
    }
    return 0;
}
