// A property table with just what the process monitor commands read: the
// names, the type's svc_name and RT_basedir, and the fault monitor's retry
// limits.  It owns its text, so each test can set what it needs.
#ifndef VELA_PMF_FIXTURE_H
#define VELA_PMF_FIXTURE_H

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vela.h"

namespace vela_test {

class PmfTable {
  public:
    PmfTable(std::string group = "web-rg", std::string resource = "web-rs",
             std::string type = "KOVA.web", std::string basedir = "/opt/web/bin",
             std::string svc_name = "web")
        : group_(std::move(group)),
          resource_(std::move(resource)),
          type_(std::move(type)),
          basedir_(std::move(basedir)),
          svc_name_(std::move(svc_name)) {
        ext_.Monitor_retry_count = 4;
        ext_.Monitor_retry_interval = 2;
        ext_.Probe_timeout = VELA_EXTPROP_NOT_SET;
        r_.extprops = &ext_;
        table_.r_props = &r_;
        table_.rt_props = &rt_;
        bind();
    }
    PmfTable(const PmfTable &) = delete;
    PmfTable &operator=(const PmfTable &) = delete;

    vela_ptable *get() { return &table_; }
    vela_r_ext_props &ext() { return ext_; }

    void set_group(std::string group) {
        group_ = std::move(group);
        bind();
    }
    void set_resource(std::string resource) {
        resource_ = std::move(resource);
        bind();
    }
    void set_basedir(std::string basedir) {
        basedir_ = std::move(basedir);
        bind();
    }
    void set_svc_name(std::string svc_name) {
        svc_name_ = std::move(svc_name);
        bind();
    }

    const std::string &group() const { return group_; }
    const std::string &resource() const { return resource_; }

  private:
    void bind() {
        table_.rg_name = group_.data();
        table_.r_name = resource_.data();
        table_.rt_name = type_.data();
        rt_.RT_basedir = basedir_.data();
        rt_.svc_name = svc_name_.data();
    }

    std::string group_, resource_, type_, basedir_, svc_name_;
    vela_r_ext_props ext_{};
    vela_r_props r_{};
    vela_rt_props rt_{};
    vela_ptable table_{};
};

// A process tree to run under the process monitor, as a script: each start
// appends its pid to OUT/starts, each SIGUSR1 appends a line to OUT/signals,
// and with a second argument "ignore-term" the whole tree ignores SIGTERM.
// Usage: tree.sh OUT [ignore-term]
inline const char kTreeScript[] = R"SH(#!/bin/sh
out=$1
[ "$2" = ignore-term ] && trap '' TERM
trap 'echo usr1 >> "$out/signals"' USR1
echo $$ >> "$out/starts"
while :; do sleep 0.2; done
)SH";

// The lines of a file (none when it is missing).
inline std::vector<std::string> file_lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Sends a signal to one process, and never to a group or to everyone: a pid
// that was not read (0 or negative) sends nothing.
inline void signal_process(pid_t pid, int sig) {
    if (pid > 0) kill(pid, sig);
}

}  // namespace vela_test

#endif  // VELA_PMF_FIXTURE_H
