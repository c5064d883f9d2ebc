// The CIB through Pacemaker's CIB client library.
#include "pcmk_cib.h"

#include <crm/cib.h>
#include <crm/common/ipc.h>
#include <crm/common/ipc_attrd_internal.h>
#include <crm/common/xml.h>
#include <crm/crm.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

namespace vela_pcmk {

namespace {

cib_t *connection = nullptr;

void disconnect() {
    if (connection == nullptr) return;
    connection->cmds->signoff(connection);
    cib_delete(connection);
    connection = nullptr;
}

bool connect() {
    if (connection != nullptr) return true;
    // The schemas: a file-backed CIB is validated in this process.
    static bool xml_ready = false;
    if (!xml_ready) {
        crm_xml_init();
        xml_ready = true;
    }
    connection = cib_new();
    if (connection == nullptr) return false;
    if (connection->cmds->signon(connection, "vela", cib_query) != pcmk_ok) {
        cib_delete(connection);
        connection = nullptr;
        return false;
    }
    return true;
}

// One query, with one new connection when the kept one has broken (the
// cluster was restarted since).
xmlNode *query(const char *section, int options, CibReach *reach) {
    *reach = CibReach::Absent;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!connect()) return nullptr;
        *reach = CibReach::Failed;
        xmlNode *output = nullptr;
        int rc = connection->cmds->query(connection, section, &output,
                                         options | cib_scope_local | cib_sync_call);
        if (rc == pcmk_ok && output != nullptr) {
            *reach = CibReach::Ok;
            return output;
        }
        if (output != nullptr) free_xml(output);
        disconnect();
    }
    return nullptr;
}

// The attribute manager's option "set the value" (attrd_updater -U); the
// header that names it is not shipped.
constexpr uint32_t kAttrValue = 1u << 3;

struct Closer {
    ~Closer() { disconnect(); }
} closer;

// Runs attrd_updater; true when it exits 0.
bool run_attrd_updater(const std::string &name, const std::string &value) {
    return run_tool({"/usr/sbin/attrd_updater", "-n", name, "-U", value}) == 0;
}

// Node attribute updates, sent from a thread of their own: the attribute
// manager acknowledges each one, which takes 0.3-2 ms on a live node, and
// the fault monitor sets its resource's status right before it answers the
// action program.  The thread sends them in order on a kept connection
// (one new connection when it broke, then attrd_updater); the process waits
// for what is queued when it exits.
//
// An update is held kSettle before it goes out, and what comes for the
// same attribute meanwhile goes with it as one update: the engine reacts
// to every change of a node attribute (attrd writes the CIB, the
// controller runs the scheduler), and the status a fault monitor sets
// after a process exit would otherwise keep those daemons busy while the
// process monitor restarts the server (a kill -9 to the new server's first
// answer on a one-node cluster: 14.7 ms median with every update sent at
// once, 11.3 ms held).  A flush (a give-over's wait, the process's exit)
// sends at once.
//
// The same thread runs the cluster tools that must not hold up a caller
// (the removal of an expired ban: a cibadmin run takes ~10 ms), after the
// attribute updates of their batch.
//
// A child forked from a process with the thread has none of it (and a copy
// of its connection): there every update is sent and every tool run at
// once, the update on a connection of its own, and its exit waits for
// nothing.
class AttrdWriter {
  public:
    void post(std::string name, std::string value) {
        if (forked()) {
            if (pcmk__attrd_api_update(nullptr, nullptr, name.c_str(), value.c_str(), nullptr,
                                       nullptr, nullptr, kAttrValue) != pcmk_rc_ok &&
                !run_attrd_updater(name, value))
                log_failure(name, value);
            return;
        }
        enqueue([&] { queue_.emplace_back(std::move(name), std::move(value)); });
    }

    void post_tool(ToolJob job) {
        if (forked()) {
            job.done(run_tool(job.args));
            return;
        }
        enqueue([&] { tools_.push_back(std::move(job)); });
    }

    void hold(bool on) {
        std::lock_guard<std::mutex> lock(mu_);
        held_ = on;
        wake_.notify_one();
    }

    bool flush(std::chrono::milliseconds bound) {
        if (forked()) return true;
        std::unique_lock<std::mutex> lock(mu_);
        ++flushing_;
        wake_.notify_one();
        bool done = idle_.wait_for(lock, bound, [this] { return pending() == 0 && !busy_; });
        --flushing_;
        return done;
    }

    // At the process's exit: waits for what is queued, then ends the
    // thread.  A worker still stuck in a send after 10 s (an attribute
    // manager that does not answer) is left to the exit.
    void finish() {
        if (forked()) return;
        bool sent = flush(std::chrono::seconds(10));
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
            wake_.notify_one();
        }
        if (!worker_.joinable()) return;
        if (!sent) {
            worker_.detach();
            return;
        }
        worker_.join();
        if (attrd_ != nullptr) pcmk_free_ipc_api(attrd_);
        attrd_ = nullptr;
    }

  private:
    template <class Add>
    void enqueue(Add add) {
        std::unique_lock<std::mutex> lock(mu_);
        if (!worker_.joinable()) {
            owner_ = getpid();
            worker_ = std::thread([this] { run(); });
        }
        add();
        wake_.notify_one();
    }

    size_t pending() const { return queue_.size() + tools_.size(); }

    void run() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            wake_.wait(lock, [this] { return (stopping_ || pending() != 0) && !held_; });
            if (pending() == 0) return;
            wake_.wait_for(lock, kSettle, [this] { return stopping_ || flushing_ > 0; });
            if (held_) continue;
            // Each attribute once, with its latest value, in the order of
            // its first update.
            std::vector<std::pair<std::string, std::string>> batch;
            for (auto &[name, value] : queue_) {
                auto same = std::find_if(batch.begin(), batch.end(),
                                         [&](const auto &item) { return item.first == name; });
                if (same != batch.end()) {
                    same->second = std::move(value);
                } else {
                    batch.emplace_back(std::move(name), std::move(value));
                }
            }
            queue_.clear();
            std::vector<ToolJob> tools = std::move(tools_);
            tools_.clear();
            busy_ = true;
            lock.unlock();
            for (const auto &[name, value] : batch) {
                if (!send(name, value) && !run_attrd_updater(name, value)) log_failure(name, value);
            }
            for (ToolJob &job : tools) job.done(run_tool(job.args));
            lock.lock();
            busy_ = false;
            idle_.notify_all();
        }
    }

    static void log_failure(const std::string &name, const std::string &value) {
        syslog(LOG_ERR, "Cannot set the node attribute %s to \"%s\".", name.c_str(), value.c_str());
    }

    // Whether this process is a child of the one that started the thread.
    bool forked() const { return owner_ != 0 && owner_ != getpid(); }

    bool send(const std::string &name, const std::string &value) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attrd_ == nullptr && pcmk_new_ipc_api(&attrd_, pcmk_ipc_attrd) != pcmk_rc_ok) {
                attrd_ = nullptr;
                return false;
            }
            if (pcmk__attrd_api_update(attrd_, nullptr, name.c_str(), value.c_str(), nullptr,
                                       nullptr, nullptr, kAttrValue) == pcmk_rc_ok)
                return true;
            pcmk_free_ipc_api(attrd_);
            attrd_ = nullptr;
        }
        return false;
    }

    std::mutex mu_;
    std::condition_variable wake_, idle_;
    std::deque<std::pair<std::string, std::string>> queue_;
    std::vector<ToolJob> tools_;
    static constexpr std::chrono::milliseconds kSettle{100};

    bool busy_ = false;
    bool held_ = false;  // a test holds the queue
    bool stopping_ = false;
    int flushing_ = 0;  // callers waiting in flush()
    std::thread worker_;
    pid_t owner_ = 0;                  // the process that started the thread
    pcmk_ipc_api_t *attrd_ = nullptr;  // the worker's own
};

// Never destroyed (a worker left in a send at exit still finds its
// state); finished at exit.
AttrdWriter &attrd_writer() {
    static AttrdWriter *writer = [] {
        auto *w = new AttrdWriter;
        std::atexit([] { attrd_writer().finish(); });
        return w;
    }();
    return *writer;
}

}  // namespace

int run_tool(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void set_node_attribute(const char *name, const char *value) {
    attrd_writer().post(name, value);
}

void run_tool_later(std::vector<std::string> args, std::function<void(int)> done) {
    attrd_writer().post_tool({std::move(args), std::move(done)});
}

bool flush_node_attributes(int bound_ms) {
    return attrd_writer().flush(std::chrono::milliseconds(bound_ms));
}

void hold_background(bool on) {
    attrd_writer().hold(on);
}

void cib_reconnect() {
    disconnect();
}

xmlNode *query_cib(CibReach *reach) {
    return query(nullptr, 0, reach);
}

void release_cib(xmlNode *cib) {
    if (cib != nullptr) free_xml(cib);
}

const char *cib_version(char *buf, unsigned size, CibReach *reach) {
    buf[0] = '\0';
    xmlNode *root = query("/cib", cib_xpath | cib_no_children, reach);
    if (root == nullptr) return buf;
    auto get = [&](const char *name) {
        xmlChar *v = xmlGetProp(root, reinterpret_cast<const xmlChar *>(name));
        std::string text = v != nullptr ? reinterpret_cast<const char *>(v) : "";
        if (v != nullptr) xmlFree(v);
        return text;
    };
    std::snprintf(buf, size, "%s.%s.%s", get("admin_epoch").c_str(), get("epoch").c_str(),
                  get("num_updates").c_str());
    free_xml(root);
    return buf;
}

}  // namespace vela_pcmk
