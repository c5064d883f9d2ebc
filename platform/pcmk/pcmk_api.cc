// The cluster HA API (orva.h) over Pacemaker.
//
// Reads: every get reads the cluster as the CIB holds it now (one cheap
// version query, and the whole CIB when the version moved), so a handle's
// values are always current; a get answers ORVA_ERR_SEQID with the current
// value once the configuration counters (admin_epoch, epoch) moved since
// the handle was opened.  Status changes move only num_updates.
//
// A status write reads nothing of the CIB once this process holds a model
// read from it that names the resource in that group: the attribute is
// posted at once, and not again while it is the status this process sent
// last.  For any other resource it reads the configuration afresh, as a
// control request and a handle's open do: the cached model serves those
// while admin_epoch and epoch stand.
//
// Writes: a resource's status is the transient node attribute
// RESOURCE-status ("ONLINE: Service is online."), set through attrd's IPC
// (attrd_updater when that fails; from a thread of its own, so that the
// call does not wait for attrd's acknowledgement) and shown by crm_mon -A.
// RESTART records a failure of the resource on this node (crm_resource
// --fail), which the engine recovers by a stop and a start in place.
// GIVEOVER bans the group from this node for the resource's Retry_interval
// (a location constraint with a lifetime rule, as crm_resource --ban
// --lifetime makes it, under an id of this back end's own), so the engine
// moves the group; the ban expires by itself, and the next status write or
// request anywhere has it removed from the CIB once expired, from a thread
// of its own and only as long as the CIB holds it with the end that
// expired (a GIVEOVER renews the same id).  A GIVEOVER is refused while a
// running resource of another group depends on one of the group's, as the
// stand-in manager refuses it.  A granted GIVEOVER returns only once the
// engine stopped the resource here, which stops its caller, the fault
// monitor, first; when that does not happen within the group's stop
// time-outs the ban is removed and the request fails.
//
// Without a cluster (an agent run by hand or by a conformance tester), the
// resource the agent's environment names is served from OCF_RESKEY_*, and
// its status is kept in ROOT/var/cluster/rgm/status/RESOURCE.
#include <strings.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orva.h"
#include "orva_values.h"
#include "orva_db.h"
#include "pcmk_cib.h"
#include "pcmk_clock.h"
#include "pcmk_model.h"

using vela_pcmk::Model;
using vela_pcmk::Stored;

namespace {

using orva_values::Kind;

}  // namespace

// Every value handed out through a handle is owned by it, freed at close.
struct orva_handle_s : orva_values::Owned {
    Kind kind;
    std::string name;
    std::string config_version;
};

namespace {

// Handles that are open, so that a closed or foreign pointer is refused.
orva_values::LiveSet<orva_handle_s> &live_handles() {
    static orva_values::LiveSet<orva_handle_s> handles;
    return handles;
}

bool valid(orva_handle_s *h, Kind kind) {
    return live_handles().valid(h, kind);
}

using orva_values::same;

[[noreturn]] void fail(int code) {
    orva::fail(code);
}

std::string local_node() {
    char name[256];
    if (gethostname(name, sizeof name) != 0) return "localhost";
    name[sizeof name - 1] = '\0';
    return name;
}

const vela_pcmk::TypeRegistry &registry() {
    static const vela_pcmk::TypeRegistry types = vela_pcmk::directory_registry();
    return types;
}

// Whether the engine runs this program (its controller names the node of
// every operation it asks for), or a fault monitor or method it started:
// then a CIB that cannot be reached is a failure, never a reason to read the
// environment.  (A conformance tester sets other CRM_meta_ values, not this.)
bool run_by_engine() {
    const char *node = std::getenv("OCF_RESKEY_CRM_meta_on_node");
    return node != nullptr && node[0] != '\0';
}

// The "admin_epoch.epoch" part of a version "A.E.N": what configuration
// changes move.
std::string config_part(const std::string &version) {
    size_t last = version.rfind('.');
    return last == std::string::npos ? version : version.substr(0, last);
}

// What a call needs of the cluster: the whole of it as it is now (status
// included), or only its configuration.
enum class Need { Status, Configuration };

struct View {
    std::shared_ptr<const Model> model;
    bool status_current;  // the model's status is the CIB's as of this call
};

// The model for a call: rebuilt when the CIB's version moved (for a call
// that reads only the configuration, when admin_epoch or epoch moved: the
// status changes with every operation and attribute, and re-reading the
// whole CIB for those would put ~2 ms on the fault monitor's answer to a
// process exit).  A CIB manager that answers badly is asked again (three
// tries, 100 ms apart); no CIB manager at all means no cluster, and the
// environment describes the resource, unless the engine runs us.
struct ModelCache {
    std::shared_ptr<const Model> model;
    std::string version;  // the CIB's "A.E.N" it was read at
};

ModelCache &model_cache() {
    static ModelCache cache;
    return cache;
}

View model_for(Need need) {
    std::shared_ptr<const Model> &cached = model_cache().model;
    std::string &cached_version = model_cache().version;
    char version[96];
    vela_pcmk::CibReach reach = vela_pcmk::CibReach::Failed;
    xmlNode *cib = nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) usleep(100 * 1000);
        vela_pcmk::cib_version(version, sizeof version, &reach);
        if (reach == vela_pcmk::CibReach::Ok) {
            if (cached && cached->from_cib) {
                if (version == cached_version) return {cached, true};
                if (need == Need::Configuration &&
                    config_part(version) == config_part(cached_version))
                    return {cached, false};
            }
            cib = vela_pcmk::query_cib(&reach);
            if (reach == vela_pcmk::CibReach::Ok) break;
        }
        if (reach == vela_pcmk::CibReach::Absent && !run_by_engine()) break;
    }
    if (reach == vela_pcmk::CibReach::Absent && !run_by_engine()) {
        if (cached && !cached->from_cib) return {cached, true};
        version[0] = '\0';
    } else if (reach != vela_pcmk::CibReach::Ok) {
        fail(ORVA_ERR_STORE);
    }
    try {
        auto model =
            std::make_shared<const Model>(vela_pcmk::build_model(cib, registry(), local_node()));
        vela_pcmk::release_cib(cib);
        cached = model;
        cached_version = version;
        return {model, true};
    } catch (...) {
        vela_pcmk::release_cib(cib);
        throw;
    }
}

std::shared_ptr<const Model> current_model() {
    return model_for(Need::Status).model;
}

std::shared_ptr<const Model> configured_model() {
    return model_for(Need::Configuration).model;
}

template <class Body>
orva_err_t guarded(Body body) {
    try {
        return body();
    } catch (const orva::Error &e) {
        return e.code;
    } catch (const std::bad_alloc &) {
        return ORVA_ERR_NOMEM;
    } catch (...) {
        return ORVA_ERR_INTERNAL;
    }
}

// ---- values ----------------------------------------------------------------

void put_int(void *out, long long n) {
    *static_cast<int *>(out) = static_cast<int>(n);
}

void put_stored(orva_handle_s *h, const Stored &s, void *out) {
    switch (s.kind) {
        case orva::K_INT:
        case orva::K_BOOLEAN:
        case orva::K_WORD:
            put_int(out, s.value ? std::strtoll(s.value->c_str(), nullptr, 10) : 0);
            break;
        case orva::K_STRARRAY:
            *static_cast<orva_str_array **>(out) = h->array(orva::split_array(s.value), false);
            break;
        default:
            *static_cast<char **>(out) = h->maybe_copy(s.value);
            break;
    }
}

void put_extension(orva_handle_s *h, const Stored &s, void *out) {
    auto *ext = h->make<orva_extprop_value>();
    ext->ext_type = s.kind;
    switch (s.kind) {
        case orva::K_INT:
            ext->val.val_int = s.value ? std::atoi(s.value->c_str()) : 0;
            break;
        case orva::K_BOOLEAN:
            ext->val.val_boolean = s.value ? std::atoi(s.value->c_str()) : 0;
            break;
        case orva::K_ENUM:
            ext->val.val_enum = h->maybe_copy(s.value);
            break;
        case orva::K_STRARRAY:
            ext->val.val_strarray = h->array(orva::split_array(s.value), false);
            break;
        default:
            ext->val.val_str = h->maybe_copy(s.value);
            break;
    }
    *static_cast<orva_extprop_value **>(out) = ext;
}

// ---- status ----------------------------------------------------------------

std::string status_file(const std::string &resource) {
    return vela_pcmk::platform_path("/var/cluster/rgm/status/" + resource);
}

vela_pcmk::StatusRecord read_status(const Model &model, const std::string &resource,
                                    const std::string &node) {
    vela_pcmk::StatusRecord record{ORVA_STATUS_OFFLINE, ""};
    std::string text;
    if (model.from_cib) {
        const vela_pcmk::Node *n = model.node(node);
        if (n == nullptr) return record;
        auto found = n->attributes.find(vela_pcmk::status_attribute(resource));
        if (found == n->attributes.end()) return record;
        text = found->second;
    } else {
        std::ifstream in(status_file(resource));
        if (!in || !std::getline(in, text)) return record;
    }
    if (auto parsed = vela_pcmk::parse_status(text)) record = *parsed;
    return record;
}

void put_status(orva_handle_s *h, const vela_pcmk::StatusRecord &record, void *out) {
    auto *status = h->make<orva_status_value>();
    status->status = record.status;
    status->status_msg = h->maybe_copy(record.message);
    *static_cast<orva_status_value **>(out) = status;
}

using vela_pcmk::run_tool;

// ---- the clock of bounded waits ----------------------------------------------

struct RealClock : vela_pcmk::WaitClock {
    long long now_ms() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    void sleep_ms(int ms) override { usleep(static_cast<useconds_t>(ms) * 1000); }
};

RealClock &real_clock() {
    static RealClock real;
    return real;
}

vela_pcmk::WaitClock *&wait_clock() {
    static vela_pcmk::WaitClock *clock = &real_clock();
    return clock;
}

// ---- bans ------------------------------------------------------------------

const char kCibadmin[] = "/usr/sbin/cibadmin";

std::string ban_id(const std::string &target, const std::string &node) {
    return std::string(vela_pcmk::kBanPrefix) + target + "-on-" + node;
}

// Keeps TARGET off NODE for `seconds`: a location constraint of this back
// end's own (the rule of crm_resource --ban --lifetime, under an id that
// says who made it), created or, when an earlier one is left, renewed.
// The rule's end as written, or nullopt when cibadmin failed.
std::optional<std::string> ban(const std::string &target, const std::string &node, int seconds) {
    std::string id = ban_id(target, node);
    std::string end = vela_pcmk::ban_end_text(static_cast<long long>(std::time(nullptr)) + seconds);
    std::string xml = "<rsc_location id='" + id + "' rsc='" + target + "'><rule id='" + id +
                      "-rule' score='-INFINITY' boolean-op='and'><expression id='" + id +
                      "-node' attribute='#uname' operation='eq' value='" + node +
                      "'/><date_expression id='" + id + "-lifetime' operation='lt' end='" + end +
                      "'/></rule></rsc_location>";
    if (run_tool({kCibadmin, "--modify", "--allow-create", "--scope", "constraints", "--xml-text",
                  xml}) != 0)
        return std::nullopt;
    return end;
}

// The cibadmin run that removes the ban `id` only as long as its rule ends
// at `end`: one that was renewed since (a give-over writes the same id with
// a later end) matches nothing and stays.  The CIB manager tests and
// deletes in one operation.
std::vector<std::string> remove_ban_args(const std::string &id, const std::string &end) {
    return {kCibadmin, "--delete", "--xpath",
            "/cib/configuration/constraints/rsc_location[@id='" + id +
                "'][rule/date_expression[@operation='lt'][@end='" + end + "']]"};
}

// A ban of this back end's that has expired keeps nothing off a node any
// more, but would stay in the CIB: the next status write or request hands
// its removal to the background thread (a cibadmin run takes ~10 ms, on the
// path of a fault monitor's answer).  Each one is tried once per process (a
// failure is logged); with none expired this costs a look at the model's
// list.
void remove_expired_bans(const Model &model) {
    if (!model.from_cib || model.bans.empty()) return;
    static std::set<std::pair<std::string, long long>> tried;
    long long now = static_cast<long long>(std::time(nullptr));
    for (const vela_pcmk::Ban &b : model.bans) {
        if (b.expires == 0 || b.expires > now || !tried.insert({b.id, b.expires}).second) continue;
        vela_pcmk::run_tool_later(remove_ban_args(b.id, b.end), [id = b.id, end = b.end](int rc) {
            if (rc == 0) {
                syslog(LOG_INFO,
                       "The expired ban %s (ended %s) is gone from the cluster configuration.",
                       id.c_str(), end.c_str());
            } else {
                syslog(LOG_WARNING, "The expired ban %s could not be removed.", id.c_str());
            }
        });
    }
}

// ---- lookups ---------------------------------------------------------------

const vela_pcmk::Node &member_node(const Model &model, const char *name) {
    if (name == nullptr) fail(ORVA_ERR_INVAL);
    const vela_pcmk::Node *node = model.node(name);
    if (node == nullptr) fail(ORVA_ERR_NODE);
    if (!node->member) fail(ORVA_ERR_MEMBER);
    return *node;
}

const vela_pcmk::Resource &find_resource(const Model &model, const std::string &name) {
    auto found = model.resources.find(name);
    if (found == model.resources.end()) fail(ORVA_ERR_RSRC);
    return found->second;
}

const vela_pcmk::Group &find_group(const Model &model, const std::string &name) {
    auto found = model.groups.find(name);
    if (found == model.groups.end()) fail(ORVA_ERR_RG);
    return found->second;
}

int rs_state(const vela_pcmk::Resource &r, const std::string &node) {
    return r.running_on.count(node) != 0 ? ORVA_RS_ONLINE : ORVA_RS_OFFLINE;
}

void resource_lookup(orva_handle_s *h, const Model &model, const char *tag, const char *arg,
                     void *out) {
    const vela_pcmk::Resource &r = find_resource(model, h->name);
    if (same(tag, "Type")) {
        *static_cast<char **>(out) = h->copy(r.type);
    } else if (same(tag, "Group")) {
        *static_cast<char **>(out) = h->copy(r.group);
    } else if (same(tag, "Status")) {
        put_status(h, read_status(model, r.name, local_node()), out);
    } else if (same(tag, "Status_Node")) {
        put_status(h, read_status(model, r.name, member_node(model, arg).name), out);
    } else if (same(tag, "Resource_state")) {
        put_int(out, model.from_cib ? rs_state(r, local_node()) : ORVA_RS_OFFLINE);
    } else if (same(tag, "Resource_state_Node")) {
        put_int(out, rs_state(r, member_node(model, arg).name));
    } else if (same(tag, "Extension")) {
        if (arg == nullptr) fail(ORVA_ERR_INVAL);
        auto found = r.extension.find(arg);
        if (found == r.extension.end()) fail(ORVA_ERR_PROP);
        put_extension(h, found->second, out);
    } else {
        auto found = r.system.find(tag);
        if (found == r.system.end()) fail(ORVA_ERR_PROP);
        put_stored(h, found->second, out);
    }
}

bool group_online(const Model &model, const vela_pcmk::Group &g, const std::string &node) {
    if (g.members.empty()) return false;
    for (const std::string &member : g.members) {
        auto r = model.resources.find(member);
        if (r == model.resources.end() || r->second.running_on.count(node) == 0) return false;
    }
    return true;
}

void group_lookup(orva_handle_s *h, const Model &model, const char *tag, const char *arg,
                  void *out) {
    const vela_pcmk::Group &g = find_group(model, h->name);
    if (same(tag, "Resource_list")) {
        *static_cast<orva_str_array **>(out) = h->array(g.members, false);
    } else if (same(tag, "RG_state_Node") || same(tag, "RG_state")) {
        std::string node = arg != nullptr || same(tag, "RG_state_Node")
                               ? member_node(model, arg).name
                               : local_node();
        put_int(out, group_online(model, g, node) ? ORVA_RG_ONLINE : ORVA_RG_OFFLINE);
    } else {
        auto found = g.props.find(tag);
        if (found == g.props.end()) fail(ORVA_ERR_PROP);
        put_stored(h, found->second, out);
    }
}

std::vector<std::string> node_names(const Model &model) {
    std::vector<std::string> names;
    for (const vela_pcmk::Node &n : model.nodes) names.push_back(n.name);
    return names;
}

void type_lookup(orva_handle_s *h, const Model &model, const char *tag, void *out) {
    auto type = registry().get(h->name);
    if (!type) fail(ORVA_ERR_RT);
    auto found = type->props.find(tag);
    if (found == type->props.end()) fail(ORVA_ERR_PROP);
    if (found->second.kind == orva::K_STRARRAY && found->second.value == std::string("*")) {
        *static_cast<orva_str_array **>(out) = h->array(node_names(model), true);
    } else {
        put_stored(h, found->second, out);
    }
}

void cluster_lookup(orva_handle_s *h, const Model &model, const char *tag, const char *arg,
                    unsigned id, void *out) {
    if (same(tag, "NodeId_Nodename")) {
        if (arg == nullptr) fail(ORVA_ERR_INVAL);
        const vela_pcmk::Node *n = model.node(arg);
        if (n == nullptr) fail(ORVA_ERR_NODE);
        *static_cast<unsigned *>(out) = n->id;
    } else if (same(tag, "Nodename_Nodeid")) {
        for (const vela_pcmk::Node &n : model.nodes) {
            if (n.id == id) {
                *static_cast<char **>(out) = h->copy(n.name);
                return;
            }
        }
        fail(ORVA_ERR_NODE);
    } else if (same(tag, "All_Nodenames")) {
        *static_cast<orva_str_array **>(out) = h->array(node_names(model), false);
    } else {
        fail(ORVA_ERR_TAG);
    }
}

void check_exists(const Model &model, Kind kind, const std::string &name, const char *group) {
    switch (kind) {
        case Kind::Resource: {
            if (group != nullptr) find_group(model, group);
            const vela_pcmk::Resource &r = find_resource(model, name);
            if (group != nullptr && strcasecmp(r.group.c_str(), group) != 0) fail(ORVA_ERR_RSRC);
            break;
        }
        case Kind::Group:
            find_group(model, name);
            break;
        case Kind::Type:
            if (!registry().get(name)) fail(ORVA_ERR_RT);
            break;
        case Kind::Cluster:
            break;
    }
}

orva_err_t open_handle(Kind kind, const char *name, const char *group, orva_handle_s **out) {
    if (out == nullptr) return ORVA_ERR_INVAL;
    *out = nullptr;
    if (name == nullptr) return ORVA_ERR_INVAL;
    return guarded([&]() -> orva_err_t {
        auto model = configured_model();
        check_exists(*model, kind, name, group);
        auto handle = std::make_unique<orva_handle_s>();
        handle->kind = kind;
        handle->name = kind == Kind::Resource ? find_resource(*model, name).name : name;
        handle->config_version = model->config_version;
        *out = live_handles().adopt(std::move(handle));
        return ORVA_OK;
    });
}

orva_err_t close_handle(orva_handle_s *handle, Kind kind) {
    return live_handles().close(handle, kind);
}

template <class Lookup>
orva_err_t run_get(orva_handle_s *h, Kind kind, const char *tag, void *out, Lookup lookup) {
    if (!valid(h, kind)) return ORVA_ERR_HANDLE;
    if (tag == nullptr || out == nullptr) return ORVA_ERR_INVAL;
    return guarded([&]() -> orva_err_t {
        auto model = current_model();
        lookup(*model);
        return model->config_version == h->config_version ? ORVA_OK : ORVA_ERR_SEQID;
    });
}

// The Pacemaker object a group request acts on: the group, or the lone
// primitive that stands for its own group.
std::string engine_target(const Model &model, const vela_pcmk::Resource &r) {
    (void)model;
    return r.real_group ? r.group : r.name;
}

int ban_seconds(const vela_pcmk::Resource &r) {
    auto found = r.system.find("Retry_interval");
    int seconds = found != r.system.end() && found->second.value
                      ? std::atoi(found->second.value->c_str())
                      : 0;
    return seconds > 0 ? seconds : 300;
}

// The resources of other groups that run somewhere and depend strongly on
// one of the group's (Resource_dependencies, Resource_dependencies_restart,
// Network_resources_used; a weak dependent runs on without it), as "NAME
// (PROPERTY, online on NODE) depends on RESOURCE; ...", or "" when there are
// none: the stand-in manager's words, so that both refuse alike.
std::string group_dependents(const Model &model, const vela_pcmk::Group &group) {
    std::string held;
    for (const std::string &member : group.members) {
        std::vector<std::string> dependents;
        for (const auto &[name, d] : model.resources) {
            if (strcasecmp(d.group.c_str(), group.name.c_str()) == 0 || d.running_on.empty())
                continue;
            for (const char *property : {"Network_resources_used", "Resource_dependencies",
                                         "Resource_dependencies_restart"}) {
                auto uses = d.system.find(property);
                if (uses == d.system.end()) continue;
                bool found = false;
                for (const std::string &used : orva::split_array(uses->second.value))
                    found = found || strcasecmp(used.c_str(), member.c_str()) == 0;
                if (!found) continue;
                dependents.push_back(orva_values::running_dependent(name, property, d.running_on));
                break;
            }
        }
        if (dependents.empty()) continue;
        if (!held.empty()) held += "; ";
        held += orva_values::depend_on(dependents, member);
    }
    return held;
}

// The longest a granted give-over waits for the engine to stop the
// resource here: the stop time-outs of the group's members (a group stops
// them one after another) and 10 s for the engine to schedule the move.
long long giveover_bound_ms(const Model &model, const vela_pcmk::Resource &r) {
    long long total = 0;
    auto group = model.groups.find(r.group);
    if (group != model.groups.end()) {
        for (const std::string &member : group->second.members) {
            auto found = model.resources.find(member);
            if (found != model.resources.end()) total += found->second.stop_timeout_ms;
        }
    }
    if (total == 0) total = r.stop_timeout_ms;
    return total + 10000;
}

// A granted give-over ends with the engine stopping the resource here, and
// with it the fault monitor that asked for the move: the call waits for
// that, with SIGTERM and SIGINT at their default action meanwhile, so that
// the stop ends the caller (whose own handler would only note the signal
// and let the request return as if the move had not stopped it).  Status
// updates still queued are sent first.  true once the resource no longer
// runs here; false when the bound passed first.
bool wait_stopped_here(const std::string &resource, const std::string &node, long long bound_ms) {
    vela_pcmk::flush_node_attributes(2000);
    struct sigaction default_action;
    std::memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    struct sigaction saved_term, saved_int;
    sigaction(SIGTERM, &default_action, &saved_term);
    sigaction(SIGINT, &default_action, &saved_int);
    vela_pcmk::WaitClock *clock = wait_clock();
    const long long deadline = clock->now_ms() + bound_ms;
    bool stopped = false;
    for (;;) {
        try {
            auto model = current_model();
            auto found = model->resources.find(resource);
            stopped = found == model->resources.end() || found->second.running_on.count(node) == 0;
        } catch (const orva::Error &) {
            // The CIB did not answer this time: asked again below.
        }
        if (stopped || clock->now_ms() >= deadline) break;
        clock->sleep_ms(100);
    }
    sigaction(SIGTERM, &saved_term, nullptr);
    sigaction(SIGINT, &saved_int, nullptr);
    return stopped;
}

}  // namespace

extern "C" {

orva_err_t orva_resource_open(const char *resource, const char *group, orva_resource_t *handle) {
    return open_handle(Kind::Resource, resource, group, handle);
}

orva_err_t orva_resource_get(orva_resource_t handle, const char *tag, ...) {
    va_list ap;
    va_start(ap, tag);
    const orva_values::GetArgs args = orva_values::take_get_args(Kind::Resource, tag, ap);
    va_end(ap);
    return run_get(handle, Kind::Resource, tag, args.out,
                   [&](const Model &m) { resource_lookup(handle, m, tag, args.name, args.out); });
}

orva_err_t orva_resource_close(orva_resource_t handle) {
    return close_handle(handle, Kind::Resource);
}

orva_err_t orva_resourcegroup_open(const char *group, orva_resourcegroup_t *handle) {
    return open_handle(Kind::Group, group, nullptr, handle);
}

orva_err_t orva_resourcegroup_get(orva_resourcegroup_t handle, const char *tag, ...) {
    va_list ap;
    va_start(ap, tag);
    const orva_values::GetArgs args = orva_values::take_get_args(Kind::Group, tag, ap);
    va_end(ap);
    return run_get(handle, Kind::Group, tag, args.out,
                   [&](const Model &m) { group_lookup(handle, m, tag, args.name, args.out); });
}

orva_err_t orva_resourcegroup_close(orva_resourcegroup_t handle) {
    return close_handle(handle, Kind::Group);
}

orva_err_t orva_resourcetype_open(const char *type, orva_resourcetype_t *handle) {
    return open_handle(Kind::Type, type, nullptr, handle);
}

orva_err_t orva_resourcetype_get(orva_resourcetype_t handle, const char *tag, ...) {
    va_list ap;
    va_start(ap, tag);
    const orva_values::GetArgs args = orva_values::take_get_args(Kind::Type, tag, ap);
    va_end(ap);
    return run_get(handle, Kind::Type, tag, args.out,
                   [&](const Model &m) { type_lookup(handle, m, tag, args.out); });
}

orva_err_t orva_resourcetype_close(orva_resourcetype_t handle) {
    return close_handle(handle, Kind::Type);
}

orva_err_t orva_cluster_open(orva_cluster_t *handle) {
    return open_handle(Kind::Cluster, "cluster", nullptr, handle);
}

orva_err_t orva_cluster_get(orva_cluster_t handle, const char *tag, ...) {
    va_list ap;
    va_start(ap, tag);
    const orva_values::GetArgs args = orva_values::take_get_args(Kind::Cluster, tag, ap);
    va_end(ap);
    return run_get(handle, Kind::Cluster, tag, args.out, [&](const Model &m) {
        cluster_lookup(handle, m, tag, args.name, args.id, args.out);
    });
}

orva_err_t orva_cluster_close(orva_cluster_t handle) {
    return close_handle(handle, Kind::Cluster);
}

orva_err_t orva_cluster_getnodename(char **name) {
    if (name == nullptr) return ORVA_ERR_INVAL;
    *name = strdup(local_node().c_str());
    return *name != nullptr ? ORVA_OK : ORVA_ERR_NOMEM;
}

orva_err_t orva_resource_setstatus(const char *resource, const char *group, int status,
                                   const char *message) {
    if (resource == nullptr || status < ORVA_STATUS_ONLINE || status > ORVA_STATUS_UNKNOWN)
        return ORVA_ERR_INVAL;
    return guarded([&]() -> orva_err_t {
        // A model this process read from the CIB that names the resource in
        // that group serves the write as it stands: no query of the CIB on
        // the way to a fault monitor's answer.  Any other resource reads the
        // CIB afresh (it may be new; an unknown one is refused).
        View view{model_cache().model, false};
        const vela_pcmk::Resource *r = nullptr;
        bool held = false;
        if (view.model && view.model->from_cib) {
            auto found = view.model->resources.find(resource);
            held = found != view.model->resources.end() &&
                   (group == nullptr || strcasecmp(found->second.group.c_str(), group) == 0);
            if (held) r = &found->second;
        }
        if (!held) {
            view = model_for(Need::Configuration);
            r = &find_resource(*view.model, resource);
            if (group != nullptr && strcasecmp(r->group.c_str(), group) != 0) return ORVA_ERR_RSRC;
        }
        const Model *model = view.model.get();
        remove_expired_bans(*model);
        std::string text = vela_pcmk::status_text(status, message != nullptr ? message : "");
        if (!model->from_cib) {
            std::string path = status_file(r->name);
            std::string dir = path.substr(0, path.rfind('/'));
            for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
                mkdir(dir.substr(0, slash).c_str(), 0755);
                if (slash == std::string::npos) break;
            }
            std::string temp = path + ".new";
            {
                std::ofstream out(temp, std::ios::trunc);
                out << text << '\n';
                if (!out.flush()) return ORVA_ERR_STORE;
            }
            return rename(temp.c_str(), path.c_str()) == 0 ? ORVA_OK : ORVA_ERR_STORE;
        }
        // The status this process sent last is not sent again.  A status the
        // node already shows is not sent either (a method sets the one its
        // fault monitor set), unless this process sent another since: the
        // attribute manager writes the CIB a moment after it took an
        // update.  Only a model read at this call can say what the node
        // shows.
        static std::map<std::string, std::string> sent;
        std::string attribute = vela_pcmk::status_attribute(r->name);
        auto mine = sent.find(attribute);
        if (held) {
            if (mine != sent.end() && mine->second == text) return ORVA_OK;
        } else if (const vela_pcmk::Node *self =
                       view.status_current ? model->node(local_node()) : nullptr;
                   self != nullptr && (mine == sent.end() || mine->second == text)) {
            auto found = self->attributes.find(attribute);
            if (found != self->attributes.end() && found->second == text) return ORVA_OK;
        }
        sent[attribute] = text;
        vela_pcmk::set_node_attribute(attribute.c_str(), text.c_str());
        return ORVA_OK;
    });
}

orva_err_t orva_control(const char *request, const char *group, const char *resource) {
    int answer = guarded([&]() -> orva_err_t {
        if (request == nullptr || group == nullptr || resource == nullptr) return ORVA_ERR_INVAL;
        if (!same(request, "CHECK_RESTART") && !same(request, "RESTART") &&
            !same(request, "GIVEOVER"))
            return ORVA_ERR_INVAL;
        auto model = configured_model();
        remove_expired_bans(*model);
        const vela_pcmk::Resource &r = find_resource(*model, resource);
        if (strcasecmp(r.group.c_str(), group) != 0) return ORVA_ERR_RG;
        if (same(request, "CHECK_RESTART")) return ORVA_OK;
        // Without an engine nothing can act on the request.
        if (!model->from_cib) return ORVA_ERR_ACCESS;
        std::string node = local_node();
        int rc;
        if (same(request, "RESTART")) {
            rc = run_tool({"/usr/sbin/crm_resource", "--fail", "-r", r.name, "-N", node});
            return rc == 0 ? ORVA_OK : ORVA_ERR_ACCESS;
        }
        // A give-over stops the group here, and with it what a running
        // resource of another group needs: refused, as the stand-in
        // manager refuses it (read with the status as it is now).
        auto now = current_model();
        auto group_now = now->groups.find(r.group);
        if (group_now != now->groups.end()) {
            std::string held = group_dependents(*now, group_now->second);
            if (!held.empty()) {
                syslog(LOG_WARNING,
                       "Group %s cannot be given over: %s (take offline or disable what depends "
                       "on it first).",
                       r.group.c_str(), held.c_str());
                return ORVA_ERR_ACCESS;
            }
        }
        const std::string target = engine_target(*model, r);
        std::optional<std::string> end = ban(target, node, ban_seconds(r));
        if (!end) return ORVA_ERR_ACCESS;
        long long bound = giveover_bound_ms(*model, r);
        syslog(LOG_INFO,
               "Group %s is banned from this node: waiting up to %lld s for the engine to stop "
               "resource %s here.",
               r.group.c_str(), bound / 1000, r.name.c_str());
        if (wait_stopped_here(r.name, node, bound)) return ORVA_OK;
        // No move: the ban goes, so that nothing is left half done (unless
        // another give-over renewed it meanwhile).
        run_tool(remove_ban_args(ban_id(target, node), *end));
        return ORVA_ERR_ACCESS;
    });
    syslog(LOG_NOTICE, "Cluster request %s for resource %s of group %s: %s.",
           request != nullptr ? request : "(none)", resource != nullptr ? resource : "(none)",
           group != nullptr ? group : "(none)", orva_strerror(answer));
    return answer;
}

const char *orva_strerror(orva_err_t code) {
    return orva_values::error_text(code, "the cluster cannot be read or written");
}

}  // extern "C"

void vela_pcmk::set_wait_clock(vela_pcmk::WaitClock *clock) {
    wait_clock() = clock != nullptr ? clock : &real_clock();
}
