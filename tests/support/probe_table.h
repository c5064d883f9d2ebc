// The parts of a property table that the web server probe reads (header only,
// for the probe's tests and its benchmark alike).
#ifndef VELA_TEST_PROBE_TABLE_H
#define VELA_TEST_PROBE_TABLE_H

#include "vela.h"

namespace vela_test {

// A table of the resource web-rs whose Probe_timeout is probe_timeout.
struct ProbeTable {
    explicit ProbeTable(int probe_timeout) {
        ext.Probe_timeout = probe_timeout;
        r.extprops = &ext;
        table.r_props = &r;
        table.r_name = name;
    }
    ProbeTable(const ProbeTable &) = delete;
    ProbeTable &operator=(const ProbeTable &) = delete;

    char name[7] = "web-rs";
    vela_r_ext_props ext{};
    vela_r_props r{};
    vela_ptable table{};
};

}  // namespace vela_test

#endif  // VELA_TEST_PROBE_TABLE_H
