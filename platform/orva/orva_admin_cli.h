// The parts of the admin command "orva" that its commands share: the
// parsed command line, the errors it raises, lookups in the store and the
// aligned tables it prints.  Internal to the admin command.
#ifndef ORVA_ADMIN_CLI_H
#define ORVA_ADMIN_CLI_H

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orva.h"
#include "orva_catalog.h"
#include "orva_db.h"

namespace orva::cli {

// A wrong command line: exit 1 with the message.
struct Usage {
    std::string message;
};

[[noreturn]] void usage(std::string message);

// The manager could not do what was asked (kExitFailed) or none runs
// (kExitNoManager): exit with the code and the message.
struct Refused {
    int code;
    std::string message;
};
[[noreturn]] void refuse(int code, std::string message);
// Bad input (ORVA_ERR_INVAL): exit 2 with the message, nothing changed.
[[noreturn]] void bad(std::string message);

std::string in_quotes(std::string_view text);
// Equal without regard to case.
bool same(std::string_view a, std::string_view b);
std::string lower(std::string_view text);
void require_safe(const char *what, const std::string &name);

// The command line after the command words.
struct Args {
    std::vector<std::string> positional;
    std::vector<std::string> props;
    std::optional<std::string> type, group, id, member;
    bool no_wait = false;  // --no-wait
};

// options lists the option keys the command takes, each between spaces
// (" p t g "); an option that is not listed is a usage error.
Args parse_args(const std::vector<std::string> &args, size_t first, const std::string &options);
void want_positional(const Args &a, size_t least, size_t most);
// The KEY=VALUE pairs of -p options.
std::vector<std::pair<std::string, std::string>> key_values(const std::vector<std::string> &props);
// An integer from least to INT_MAX, or bad input naming what.
int64_t parse_number(const std::string &what, const std::string &text, int64_t least);

bool node_exists(Db &db, const std::string &name);
NodeCheck node_check(Db &db);
// The stored name of a known node.
std::string known_node(Db &db, const std::string &name);
bool resource_exists(Db &db, const std::string &name);
bool group_exists(Db &db, const std::string &name);
bool type_exists(Db &db, const std::string &name);
// Gives the object named by the statement's ?2 a new generation (?1).
void bump(Db &db, const char *sql, const std::string &name);
void bump_group(Db &db, const std::string &name);
void bump_cluster(Db &db);
// The local node as the store names it, or the host name.
std::string local_node_of(Db &db);

// A resource property a type declares: 0 system-defined, 1 extension.
struct Param {
    int scope;
    PropDef pdef;
};

std::vector<Param> type_params(Db &db, const std::string &type);
const Param *find_param(const std::vector<Param> &params, const std::string &name);
const Param &param_for(const std::vector<Param> &params, const std::string &type,
                       const std::string &key);
// The type of a resource (and its group), or bad input.
std::string resource_type(Db &db, const std::string &name, std::string *group = nullptr);
std::vector<std::string> group_nodelist(Db &db, const std::string &group);
// The group's state word on the node ("offline" without a row).
std::string group_state(Db &db, const std::string &group, const std::string &node);

extern const std::vector<Word> kStatusWords;
// The words of the ORVA_RS_* and ORVA_RG_* states.
extern const std::vector<Word> kResourceStateWords;
extern const std::vector<Word> kGroupStateWords;

// Rows of text cells, printed with aligned columns.
class Table {
  public:
    explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    bool empty() const { return rows_.size() == 1; }
    void print(std::ostream &out) const {
        std::vector<size_t> widths;
        for (const auto &row : rows_) {
            if (widths.size() < row.size()) widths.resize(row.size());
            for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
        }
        for (const auto &row : rows_) {
            std::string line = " ";
            for (size_t i = 0; i < row.size(); ++i) {
                line += " " + row[i];
                if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 1, ' ');
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out << line << "\n";
        }
    }

  private:
    std::vector<std::vector<std::string>> rows_;
};

std::string dash(const std::string &text);
std::string time_text(int64_t seconds);

// Commands that change the store, each run in one write transaction.
void type_register(Db &db, const Args &a);
void type_set(Db &db, const Args &a);
void type_delete(Db &db, const Args &a);
void group_create(Db &db, const Args &a);
void group_set(Db &db, const Args &a);
void group_delete(Db &db, const Args &a);
void resource_create(Db &db, const Args &a);
void resource_set(Db &db, const Args &a);
void resource_delete(Db &db, const Args &a);
void node_add(Db &db, const Args &a);
void node_set(Db &db, const Args &a);
void state_resource(Db &db, const Args &a);
void state_group(Db &db, const Args &a);
void state_status(Db &db, const Args &a);
void fault_set(Db &db, const Args &a);
void fault_clear(Db &db, const Args &a);

// Commands that open their own transactions (or none); they return the
// exit code.
int init_store(const Args &a, std::ostream &out);
int manager_start(const Args &a, std::ostream &out);
int manager_stop(const Args &a, std::ostream &out);
int group_online(const Args &a, std::ostream &out);
int group_offline(const Args &a, std::ostream &out);
int group_switch(const Args &a, std::ostream &out);
int resource_restart(const Args &a, std::ostream &out);
int resource_enable(const Args &a, std::ostream &out);
int resource_disable(const Args &a, std::ostream &out);
int resource_monitor(const Args &a, std::ostream &out);
int resource_unmonitor(const Args &a, std::ostream &out);
int resource_clear(const Args &a, std::ostream &out);
// After a committed resource set: UPDATE where the resource is online.
int resource_updated(const Args &a, std::ostream &out);
// After a committed group set: UPDATE of its resources where they are online.
int group_updated(const Args &a, std::ostream &out);

// Runs the VALIDATE method of a resource's type, if the type has one and it
// is installed, with the options (-c or -u, then -r/-x/-g KEY=VALUE); a
// failure is bad input naming the method's reason.
void validate(Db &db, const std::string &resource, const std::string &type,
              const std::string &group, const std::vector<std::string> &options);
int show(const Args &a, std::ostream &out);
int show_log(const Args &a, std::ostream &out);

// Commands that read their own options (args as given, the noun first).
int show_events(const std::vector<std::string> &args, std::ostream &out);
int show_status(const std::vector<std::string> &args, std::ostream &out);

}  // namespace orva::cli

#endif  // ORVA_ADMIN_CLI_H
