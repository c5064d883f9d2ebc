// What the admin command's commands share: command-line parsing, errors,
// lookups in the store, output helpers.
#include "orva_admin_cli.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace orva::cli {

namespace {

// The SQL must take the name as ?1. One row is enough for a yes, so the query is stepped once and
// the value it selects is not read.
bool exists(Db &db, const char *sql, const std::string &name) {
    Query q(db, sql);
    return q.bind(1, name).step();
}

}  // namespace

// Leaves by exception, so a parser deep in a command needs no error return; the same holds for
// refuse and bad.
void usage(std::string message) {
    throw Usage{std::move(message)};
}

void refuse(int code, std::string message) {
    throw Refused{code, std::move(message)};
}

void bad(std::string message) {
    fail(ORVA_ERR_INVAL, std::move(message));
}

std::string in_quotes(std::string_view text) {
    return quote_text(text);
}

// The sizes are compared first, because strncasecmp stops at the given length: "on" and "online"
// would otherwise match over two characters. A string_view also need not end in a zero byte.
bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string lower(std::string_view text) {
    std::string s(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char may hold for bytes above 127.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void require_safe(const char *what, const std::string &name) {
    // The comparison goes through string_view because == on two char pointers would compare
    // addresses, not text. Node names have a length limit of their own.
    require_safe_name(what, name,
                      std::string_view(what) == "node" ? kMaxNodeNameLength : kMaxNameLength);
}

// Words that are not options stay in positional in their order and may stand between options. A
// lone "-" counts as positional. The value after an option is taken as it is, even if it begins
// with "-".
Args parse_args(const std::vector<std::string> &args, size_t first, const std::string &options) {
    Args parsed;
    for (size_t i = first; i < args.size(); ++i) {
        const std::string &word = args[i];
        std::optional<std::string> *slot = nullptr;
        std::string key;
        if (word == "--no-wait") {
            if (options.find(" no-wait ") == std::string::npos) {
                usage("option --no-wait does not belong to this command");
            }
            parsed.no_wait = true;
            continue;
        }
        if (word == "-p") {
            key = "p";
        } else if (word == "-t") {
            key = "t", slot = &parsed.type;
        } else if (word == "-g") {
            key = "g", slot = &parsed.group;
        } else if (word == "-i") {
            key = "i", slot = &parsed.id;
        } else if (word == "--member") {
            key = "member", slot = &parsed.member;
        } else if (word.size() > 1 && word[0] == '-') {
            usage("unknown option " + word);
        } else {
            parsed.positional.push_back(word);
            continue;
        }
        // The spaces around the key make it match as a whole word. Without them "t" or "i" would
        // be found inside "no-wait", and a command that takes just --no-wait would accept -t and
        // -i.
        if (options.find(" " + key + " ") == std::string::npos) {
            usage("option " + word + " does not belong to this command");
        }
        if (i + 1 >= args.size()) usage("option " + word + " needs a value");
        const std::string &value = args[++i];
        // -p has no slot, so it may be repeated and its values pile up in order. The options with
        // a slot may be given once.
        if (slot == nullptr) {
            parsed.props.push_back(value);
        } else {
            if (*slot) usage("option " + word + " is given twice");
            *slot = value;
        }
    }
    return parsed;
}

void want_positional(const Args &a, size_t least, size_t most) {
    if (a.positional.size() < least) usage("missing arguments");
    // positional[most] is the first argument too many: with most = 1 and the words a b c, the
    // message names b.
    if (a.positional.size() > most) usage("unexpected argument " + in_quotes(a.positional[most]));
}

std::vector<std::pair<std::string, std::string>> key_values(const std::vector<std::string> &props) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string &p : props) {
        // The split is at the first "=", so "A=b=c" gives the key A and the value "b=c", and "A="
        // gives an empty value. An empty key is refused. Repeated keys are kept as separate pairs.
        size_t eq = p.find('=');
        if (eq == std::string::npos || eq == 0) bad("-p needs KEY=VALUE, not " + in_quotes(p));
        pairs.emplace_back(p.substr(0, eq), p.substr(eq + 1));
    }
    return pairs;
}

bool node_exists(Db &db, const std::string &name) {
    Query q(db, "SELECT 1 FROM nodes WHERE name = ?1");
    return q.bind(1, name).step();
}

NodeCheck node_check(Db &db) {
    // The lambda holds a reference to db, so the check must not be used after the Db is gone.
    return [&db](const std::string &name) { return node_exists(db, name); };
}

// The stored name of a known node.
std::string known_node(Db &db, const std::string &name) {
    // Callers go on with the text from the store rather than what was typed, so that rows and
    // messages carry one spelling.
    Query q(db, "SELECT name FROM nodes WHERE name = ?1");
    if (!q.bind(1, name).step()) bad("no node named " + in_quotes(name));
    return q.text(0);
}

bool resource_exists(Db &db, const std::string &name) {
    return exists(db, "SELECT 1 FROM resources WHERE name = ?1", name);
}
bool group_exists(Db &db, const std::string &name) {
    return exists(db, "SELECT 1 FROM groups WHERE name = ?1", name);
}
bool type_exists(Db &db, const std::string &name) {
    return exists(db, "SELECT 1 FROM types WHERE name = ?1", name);
}

void bump(Db &db, const char *sql, const std::string &name) {
    int64_t generation = next_generation(db);
    Query(db, sql).bind(1, generation).bind(2, name).run();
}

void bump_group(Db &db, const std::string &name) {
    bump(db, "UPDATE groups SET generation = ?1 WHERE name = ?2", name);
}

void bump_cluster(Db &db) {
    int64_t generation = next_generation(db);
    // The generation is an integer column in groups, but here it is stored as text under a key of
    // meta.
    Query(db, "UPDATE meta SET value = ?1 WHERE key = 'cluster_generation'")
        .bind(1, std::to_string(generation))
        .run();
}

std::string local_node_of(Db &db) {
    std::string host = local_node_name();
    Query q(db, "SELECT name FROM nodes WHERE name = ?1");
    // Unlike known_node this does not fail for an unknown node: it hands back the host name as it
    // is.
    return q.bind(1, host).step() ? q.text(0) : host;
}

int64_t parse_number(const std::string &what, const std::string &text, int64_t least) {
    char *end = nullptr;
    // strtoll does not clear errno, so an ERANGE left by an earlier call would look like an
    // overflow of this number.
    errno = 0;
    long long n = std::strtoll(text.c_str(), &end, 10);
    // "12x" fails because end stops at the x. Empty text needs its own test, since strtoll returns
    // 0 for it with end at the final zero byte. The upper limit lets callers narrow the result to
    // int.
    if (text.empty() || *end != '\0' || errno == ERANGE || n < least || n > INT_MAX) {
        bad(what + " must be an integer from " + std::to_string(least) + ", not " +
            in_quotes(text));
    }
    return n;
}

std::vector<Param> type_params(Db &db, const std::string &type) {
    Query q(db,
            "SELECT scope, name, kind, has_default, default_value, minimum, maximum, choices"
            " FROM type_params WHERE type = ?1 ORDER BY position");
    q.bind(1, type);
    std::vector<Param> params;
    while (q.step()) {
        Param p;
        p.scope = static_cast<int>(q.integer(0));
        // A system-defined property starts from its built-in spec, and the columns of the type's
        // row then replace the fields set below. What the row does not hold keeps the value of the
        // spec. Extension properties have no such base.
        const PropDef *base = p.scope == 0 ? find_spec(system_specs(), q.text(1)) : nullptr;
        if (base != nullptr) p.pdef = *base;
        p.pdef.name = q.text(1);
        p.pdef.kind = static_cast<int>(q.integer(2));
        p.pdef.has_default = q.integer(3) != 0;
        p.pdef.default_value = q.maybe_text(4);
        p.pdef.minimum = q.is_null(5) ? std::nullopt : std::optional<int64_t>(q.integer(5));
        p.pdef.maximum = q.is_null(6) ? std::nullopt : std::optional<int64_t>(q.integer(6));
        p.pdef.choices = split_array(q.maybe_text(7));
        params.push_back(std::move(p));
    }
    return params;
}

// Returns a pointer into the caller's vector, or null if the name is unknown; it is valid as long
// as the vector is left unchanged. param_for returns a reference under the same condition.
const Param *find_param(const std::vector<Param> &params, const std::string &name) {
    for (const Param &p : params) {
        if (same(p.pdef.name, name)) return &p;
    }
    return nullptr;
}

const Param &param_for(const std::vector<Param> &params, const std::string &type,
                       const std::string &key) {
    // Reserved names are refused before the lookup, so they get this message even when the type
    // declares a property of that name.
    if (reserved_resource_tag(key)) bad(key + " cannot be set with -p");
    const Param *p = find_param(params, key);
    if (p == nullptr)
        bad("resource type " + in_quotes(type) + " has no property " + in_quotes(key));
    return *p;
}

std::string resource_type(Db &db, const std::string &name, std::string *group) {
    Query q(db, "SELECT type, grp FROM resources WHERE name = ?1");
    if (!q.bind(1, name).step()) bad("no resource named " + in_quotes(name));
    // The group is written after the row is found, so it keeps its old value when the resource is
    // unknown.
    if (group != nullptr) *group = q.text(1);
    return q.text(0);
}

extern const std::vector<Word> kStatusWords{{"ONLINE", ORVA_STATUS_ONLINE},
                                            {"OFFLINE", ORVA_STATUS_OFFLINE},
                                            {"FAULTED", ORVA_STATUS_FAULTED},
                                            {"DEGRADED", ORVA_STATUS_DEGRADED},
                                            {"UNKNOWN", ORVA_STATUS_UNKNOWN}};

// These words are also written into the event text by resource_clear, so changing one changes both
// the output and new events.
extern const std::vector<Word> kResourceStateWords{{"online", ORVA_RS_ONLINE},
                                                   {"offline", ORVA_RS_OFFLINE},
                                                   {"start-failed", ORVA_RS_START_FAILED},
                                                   {"stop-failed", ORVA_RS_STOP_FAILED},
                                                   {"monitor-failed", ORVA_RS_MONITOR_FAILED}};

// group_state returns the literal "offline" for a missing row, which must stay the same as the
// word for ORVA_RG_OFFLINE here.
extern const std::vector<Word> kGroupStateWords{{"offline", ORVA_RG_OFFLINE},
                                                {"online", ORVA_RG_ONLINE},
                                                {"pending-online", ORVA_RG_PENDING_ONLINE},
                                                {"pending-offline", ORVA_RG_PENDING_OFFLINE},
                                                {"error-stop-failed", ORVA_RG_ERROR_STOP_FAILED}};

std::string dash(const std::string &text) {
    // Table parts its columns with spaces alone, so an empty cell would look like a missing
    // column.
    return text.empty() ? "-" : text;
}

std::string time_text(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm local;
    char buf[32];
    // A time that cannot be broken down, or whose text does not fit the buffer, is printed as the
    // plain number of seconds.
    if (localtime_r(&t, &local) == nullptr || strftime(buf, sizeof buf, "%F %T", &local) == 0) {
        return std::to_string(seconds);
    }
    return buf;
}

std::vector<std::string> group_nodelist(Db &db, const std::string &group) {
    Query q(db, "SELECT value FROM group_props WHERE grp = ?1 AND name = 'Nodelist'");
    return q.bind(1, group).step() ? split_array(q.maybe_text(0)) : std::vector<std::string>{};
}

std::string group_state(Db &db, const std::string &group, const std::string &node) {
    Query q(db, "SELECT state FROM group_nodes WHERE grp = ?1 AND node = ?2");
    if (!q.bind(1, group).bind(2, node).step()) return "offline";
    return word_of(kGroupStateWords, q.integer(0));
}

}  // namespace orva::cli
