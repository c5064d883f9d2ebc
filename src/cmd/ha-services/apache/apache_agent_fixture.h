// A whole single-node cluster for the tests that run the agent's programs:
// a private platform root with the real process monitor and timed runner,
// the type's base directory linking the built programs, a private Apache,
// and a store with a group that holds a logical host and a web server
// resource.  Whatever it started is ended by stop_all() and its destructor.
#ifndef APACHE_AGENT_FIXTURE_H
#define APACHE_AGENT_FIXTURE_H

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apache_fixture.h"
#include "test_support.h"

namespace apache_test {

class AgentCluster {
  public:
    AgentCluster() = default;
    ~AgentCluster() { stop_all(); }
    AgentCluster(const AgentCluster &) = delete;
    AgentCluster &operator=(const AgentCluster &) = delete;

    // Builds the cluster; extra are further KEY=VALUE properties of the web
    // server resource.  Records a test failure and returns false when a step
    // fails.
    bool make(const std::vector<std::string> &extra = {}) {
        root_.install_standins();
        if (!link_programs(basedir)) return false;
        port = free_port();
        if (!apache.make(root_.at("apache"), port)) {
            ADD_FAILURE() << "the Apache kit failed";
            return false;
        }
        const std::string node = local_node();
        std::vector<std::vector<std::string>> steps = {
            {"init"},
            {"type", "register", type_file("KOVA.apache"), "-p", "RT_basedir=" + basedir},
            {"type", "register", type_file("KOVA.LogicalHostname")},
            {"group", "create", group, "-p", "Nodelist=" + node},
            {"resource", "create", host, "-t", "KOVA.LogicalHostname", "-g", group, "-p",
             "HostnameList=127.0.0.1"}};
        std::vector<std::string> create = {"resource",    "create", resource, "-t",
                                           "KOVA.apache", "-g",     group};
        for (const std::string &p :
             {"Port_list=" + std::to_string(port) + "/tcp", "Network_resources_used=" + host,
              "Bin_dir=" + apache.bin_dir, "Confdir_list=" + apache.dir + "/conf"}) {
            create.insert(create.end(), {"-p", p});
        }
        for (const std::string &p : extra) create.insert(create.end(), {"-p", p});
        steps.push_back(create);
        steps.push_back({"state", "group", group, node, "online"});
        for (const auto &step : steps) {
            std::string output;
            if (orva(step, &output) != 0) {
                ADD_FAILURE() << "orva " << step[0] << " " << (step.size() > 1 ? step[1] : "")
                              << ": " << output;
                return false;
            }
        }
        return true;
    }

    std::string tag(const char *suffix) const { return group + "," + resource + ",0" + suffix; }
    std::string tendctl() const { return root_.at("usr/cluster/bin/tendctl"); }
    std::string limitexec() const { return root_.at("usr/cluster/bin/limitexec"); }
    std::string at(const std::string &relative) const { return root_.at(relative); }
    bool tag_known(const char *suffix) const {
        return vela_test::run_program_output({tendctl(), "-q", tag(suffix)}).exit_code == 0;
    }
    std::string socket_path() const { return "/tmp/." + group + "_" + resource + ".sock"; }
    bool monitor_listening() const { return !monitor_socket().empty(); }
    // Names the monitor's socket file (inode and change time, so that each
    // monitor that binds it gives a new name), empty when there is none.
    std::string monitor_socket() const {
        struct stat st;
        if (stat(socket_path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
        return std::to_string(st.st_ino) + "@" + std::to_string(st.st_ctim.tv_sec) + "." +
               std::to_string(st.st_ctim.tv_nsec);
    }

    // Runs a program of the type's base directory with the resource's
    // method options under the timed runner; returns its wait status.
    int run(const std::string &program, int timeout) const {
        return vela_test::run_program({limitexec(), "-t", std::to_string(timeout),
                                       basedir + "/" + program, "-R", resource, "-T", "KOVA.apache",
                                       "-G", group});
    }

    // Ends every tag of the resource (stopped, so that nothing restarts it),
    // the server, and the monitor's socket.
    void stop_all() {
        root_.end_resource(group, resource);
        if (!apache.bin_dir.empty() && apache.pid() > 0) apache.apachectl("stop");
        if (port > 0) {
            EXPECT_TRUE(vela_test::eventually([&] { return !port_answers(port); }, 10));
        }
        unlink(socket_path().c_str());
    }

  private:
    vela_test::PlatformRoot root_;

  public:
    std::string basedir = root_.at("opt/agent/bin");
    std::string group = vela_test::unique_name("agent-rg");
    std::string resource = "web-rs";
    std::string host = "web-lh";
    int port = -1;
    ApacheInstance apache;
};

}  // namespace apache_test

#endif  // APACHE_AGENT_FIXTURE_H
