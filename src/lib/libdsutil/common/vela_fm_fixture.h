// Test fixtures of the fault monitor's tests: an Env with a settable clock,
// counted (and failable) allocations and a steerable shell, and a property
// table built by hand.
#ifndef VELA_FM_FIXTURE_H
#define VELA_FM_FIXTURE_H

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "vela_internal.h"

namespace vela_fm_test {

class FakeEnv : public vela::Env {
  public:
    FakeEnv() : previous_(vela::set_env(this)) {}
    ~FakeEnv() override { vela::set_env(previous_); }
    FakeEnv(const FakeEnv &) = delete;
    FakeEnv &operator=(const FakeEnv &) = delete;

    int64_t now_seconds() override { return now; }

    void *alloc_zeroed(std::size_t count, std::size_t size) override {
        ++allocations;
        if (fail_allocations) return nullptr;
        return std::calloc(count, size);
    }

    int run_shell(const char *command) override {
        commands.emplace_back(command);
        if (shell) return shell(command);
        return vela::Env::run_shell(command);
    }

    int64_t now = 1'700'000'000;
    int allocations = 0;
    bool fail_allocations = false;
    // When set, answers in place of the real shell.
    std::function<int(const char *)> shell;
    std::vector<std::string> commands;

  private:
    vela::Env *previous_;
};

// A property table with the parts the fault monitor reads, owned by the
// fixture.  The strings are the fixture's own; point them elsewhere freely.
struct Table {
    Table() {
        sync();
        table.r_props = &r_props;
        table.rt_props = &rt_props;
        r_props.sysdef = &sysdef;
        sysdef.Retry_count = 2;
        sysdef.Retry_interval = 300;
        sysdef.Thorough_probe_interval = 60;
        sysdef.Failover_mode = 1;
        sysdef.START_TIMEOUT = 300;
        sysdef.STOP_TIMEOUT = 300;
    }
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;

    // Points the table at the strings again after a test changed them.
    void sync() {
        table.r_name = r_name.data();
        table.rt_name = rt_name.data();
        table.rg_name = rg_name.data();
        rt_props.RT_basedir = basedir.data();
        rt_props.START = start.data();
        rt_props.STOP = stop.data();
    }
    std::string r_name = "web-rs";
    std::string rt_name = "KOVA.apache";
    std::string rg_name = "web-rg";
    std::string basedir = "/opt/x/bin";
    std::string start = "start_it";
    std::string stop = "stop_it";
    vela_r_sysdef_props sysdef{};
    vela_r_props r_props{};
    vela_rt_props rt_props{};
    vela_ptable table{};
};

}  // namespace vela_fm_test

#endif  // VELA_FM_FIXTURE_H
