// vela_pmf_get_tag_status as a whole: the shell, the process monitor's -q
// and the reading of its exit code, against the real process monitor in a
// private platform root.  Reports the median and the 90th percentile for a
// known tag and an unknown one, beside a bare shell running "true".
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vela.h"
#include "vela_pmf_fixture.h"

namespace {

// Shared by the three measurements, so that their percentiles rest on equally many samples.
constexpr int kRuns = 300;

// Both figures are in microseconds.
struct Figures {
    double median, p90;
};

Figures measure(const std::function<void()> &call) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        auto start = std::chrono::steady_clock::now();
        call();
        auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    // With 300 sorted samples these are the elements at index 150 and 270. No interpolation is
    // done, so each figure is a time that was really measured. The vector must not be empty.
    return {times[times.size() / 2], times[times.size() * 9 / 10]};
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    // mkdtemp replaces the X characters in place, so the string holds the real directory name
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "vela-pmf-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 111;
    const fs::path root = pattern;
    fs::create_directories(root / "usr/cluster/bin");
    fs::create_directories(root / "var/cluster/run/tend");
    fs::create_symlink(VELA_BENCH_TENDCTL, root / "usr/cluster/bin/tendctl");
    setenv("VELA_PLATFORM_ROOT", root.c_str(), 1);

    vela_test::PmfTable known("bench-rg", "bench-rs");
    // Differs from the known table only in the resource name. Nothing is started for it, so its
    // tag stays unknown.
    vela_test::PmfTable unknown("bench-rg", "absent-rs");
    // The sleep has to outlast the measurements, or the known tag would stop being reported as
    // running.
    int rc = vela_pmf_start(VELA_PMF_PLAIN, known.get(), 0, "/bin/sleep 600");
    if (rc != 0 || vela_pmf_get_tag_status(VELA_PMF_PLAIN, known.get(), 0) != VELA_PMF_RUNNING) {
        std::fprintf(stderr, "could not start the tree (%d)\n", rc);
        fs::remove_all(root);
        return 111;
    }

    int wrong = 0;
    Figures running = measure([&] {
        // Each comparison adds 0 or 1, so wrong counts the bad answers over both tag measurements.
        wrong += vela_pmf_get_tag_status(VELA_PMF_PLAIN, known.get(), 0) != VELA_PMF_RUNNING;
    });
    Figures absent = measure([&] {
        wrong += vela_pmf_get_tag_status(VELA_PMF_PLAIN, unknown.get(), 0) != VELA_PMF_NOT_RUNNING;
    });
    Figures shell = measure([] { (void)std::system("true"); });

    // The process tree is stopped while the root still exists, since tendctl is reached through a
    // link in it.
    vela_pmf_stop(VELA_PMF_PLAIN, known.get(), 0, 15, 10);
    fs::remove_all(root);

    std::printf("vela_pmf_get_tag_status, known tag:   median %.1f us, p90 %.1f us (%d runs)\n",
                running.median, running.p90, kRuns);
    std::printf("vela_pmf_get_tag_status, unknown tag: median %.1f us, p90 %.1f us\n",
                absent.median, absent.p90);
    std::printf("system(\"true\") alone:                median %.1f us, p90 %.1f us\n",
                shell.median, shell.p90);
    // The figures are printed even then, but the exit code tells a caller not to rely on them.
    if (wrong != 0) {
        std::printf("%d answers were wrong\n", wrong);
        return 1;
    }
    return 0;
}
