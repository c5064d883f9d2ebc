// The admin command of the cluster store: creates the store, registers
// resource types, creates, changes and deletes groups and resources, sets
// node membership, per-node states and faults, and shows the configuration,
// the status and the control-request log.  Each command is one transaction:
// a command that fails changes nothing.
#include "orva_admin.h"

#include <new>
#include <sstream>

#include "orva.h"
#include "orva_admin_cli.h"
#include "orva_db.h"

namespace orva {

// Maps the words of one orva command line to the function that carries it out, and turns the
// failures it catches into an error text and an exit code. admin() calls run(), which answers
// help, version, events and status itself and looks the rest up in kCommands; run_entry() then
// parses the arguments and calls the entry's function. Failures travel up as exceptions and are
// turned into exit codes in admin() alone. The usage text is written by hand, not built from the
// table, so a new row needs its lines here too.
const char kAdminUsage[] =
    "usage: orva COMMAND ...\n"
    "       orva --help | --version\n"
    "Administers the cluster store $VELA_PLATFORM_ROOT/var/cluster/orva/cluster.db.\n"
    "\n"
    "  orva init\n"
    "      Create the store, with the local node (the host name) as member node 1.\n"
    "  orva type register FILE.json [-p KEY=VALUE ...]\n"
    "      Register a resource type from its type file; -p sets type properties\n"
    "      over the file's (RT_basedir, RT_version, START, STOP, ...).\n"
    "  orva type set TYPE -p KEY=VALUE ...\n"
    "  orva type delete TYPE\n"
    "  orva group create GROUP [-p KEY=VALUE ...]\n"
    "  orva group set GROUP -p KEY=VALUE ...\n"
    "  orva group delete GROUP\n"
    "      Properties: Nodelist (default: the local node), Maximum_primaries,\n"
    "      Desired_primaries, Global_resources_used, RG_mode (Failover or Scalable),\n"
    "      Implicit_network_dependencies, Pathprefix, Pingpong_interval,\n"
    "      RG_description.  A group that holds resources cannot be deleted.\n"
    "  orva resource create RESOURCE -t TYPE -g GROUP [-p KEY=VALUE ...]\n"
    "  orva resource set RESOURCE -p KEY=VALUE ...\n"
    "  orva resource delete RESOURCE\n"
    "      KEY is a system-defined property that the type declares (Retry_count,\n"
    "      Port_list, On_off_switch Enabled|Disabled, Failover_mode NONE|HARD|SOFT,\n"
    "      ...) or one of the type's extension properties.  A property without a\n"
    "      default must be given at creation.\n"
    "  orva node add NODE [-i ID] [--member yes|no]\n"
    "  orva node set NODE --member yes|no\n"
    "  orva state resource RESOURCE NODE STATE\n"
    "      online, offline, start-failed, stop-failed or monitor-failed.\n"
    "  orva state group GROUP NODE STATE\n"
    "      offline, online, pending-online, pending-offline or error-stop-failed.\n"
    "      (The resource group manager keeps these; setting them by hand is for\n"
    "      tests and repairs.)\n"
    "  orva state status RESOURCE NODE online|offline|faulted|degraded|unknown [MESSAGE]\n"
    "  orva fault set OBJECT TAG CODE [COUNT|forever]\n"
    "      The next COUNT (default 1) calls of TAG on OBJECT ('*': any object)\n"
    "      answer CODE.  TAG is a get tag (Retry_count, Extension/Probe_timeout,\n"
    "      RG_state_Node/NODE), open, setstatus, getnodename, or a control request\n"
    "      (CHECK_RESTART, RESTART, GIVEOVER; OBJECT the resource or its group).\n"
    "      The cluster handle's object is \"cluster\".  A get that answers 7\n"
    "      still returns the value.\n"
    "  orva fault clear [OBJECT [TAG]]\n"
    "  orva show [NAME]\n"
    "      The whole configuration and status, or everything named NAME.\n"
    "  orva log\n"
    "      The control requests with their answers.\n"
    "  orva status [--json] [--watch[=SECONDS]]\n"
    "      The cluster at a glance: nodes, groups on each node, resources with their\n"
    "      state, status, server and fault monitor, failures and restart requests\n"
    "      within the retry window against Retry_count, and last event; injected\n"
    "      test faults when there are any.  --watch redraws\n"
    "      every SECONDS (default 2) until interrupted; --json prints it for scripts.\n"
    "  orva events [RESOURCE] [--since TIME] [--follow]\n"
    "      The event history, oldest first: status changes, control requests with\n"
    "      their answers, method runs with exit code and duration, state changes.\n"
    "      TIME: YYYY-MM-DD [HH:MM[:SS]] (local), @SECONDS, or 30s, 10m, 2h, 1d ago.\n"
    "      --follow keeps printing new events until interrupted.\n"
    "\n"
    "The resource group managers (orvad, one per node):\n"
    "  orva manager start [NODE]\n"
    "  orva manager stop [NODE]\n"
    "      Start the node's manager (default: the local node) from\n"
    "      ROOT/usr/cluster/bin/orvad, or stop it after the method it runs.\n"
    "  orva group online GROUP [NODE] [--no-wait]\n"
    "  orva group offline GROUP [--no-wait]\n"
    "  orva group switch GROUP NODE [--no-wait]\n"
    "  orva resource restart|enable|disable|monitor|unmonitor RESOURCE [--no-wait]\n"
    "      The manager of the node runs the methods (START, MONITOR_START, ...);\n"
    "      one line is printed per method run, with node, duration and result.\n"
    "      --no-wait returns once the request is queued.  A resource of a group\n"
    "      that runs nowhere is enabled, disabled, (un)monitored in the store only.\n"
    "  orva resource clear RESOURCE\n"
    "      The resource's start-failed and stop-failed states go (the administrator\n"
    "      has made sure it is stopped); its group leaves error-stop-failed.\n"
    "  While a manager runs for the local node, resource create, resource set and\n"
    "  group set run the type's VALIDATE first, and then UPDATE where the\n"
    "  resource (or the group's resources) are online.\n"
    "\n"
    "Values: integers; booleans true or false; enumerations by their words;\n"
    "string arrays as comma lists (an empty value has no elements); an empty\n"
    "string is no value.  Names hold only letters, digits, '.', '_' and '-',\n"
    "do not start with '-' and hold at most 47 characters (node names 64).\n"
    "\n"
    "Exit status: 0 done; 1 usage error; 2 bad input, an unknown or duplicate\n"
    "object (nothing changed); 3 the store cannot be opened or written; 4 the\n"
    "resource group manager could not do it (a method failed, or the group's\n"
    "state forbids it); 5 no manager runs for the node.\n";

namespace {

using namespace cli;

// A command: its words, the options it takes, how many positional
// arguments, and either a change run in one write transaction or a runner
// of its own.
struct Entry {
    // Not unique: several rows share a noun, and the verb tells them apart.
    const char *noun;
    const char *verb;  // nullptr: the noun alone is the command
    // Option names without their dashes, each with a space on both sides; a command without
    // options holds a single space.
    const char *options;
    // Inclusive bounds on the positional arguments, not counting the command words: "state status"
    // takes 3, or 4 with a message.
    size_t least, most;
    // Returns nothing, so a change can report failure only by throwing. Exactly one of change and
    // run is set in a row.
    void (*change)(Db &, const Args &);
    int (*run)(const Args &, std::ostream &);
    // Used with change only: run_entry() returns before reaching it when run is set. The default
    // lets rows without it stop at run.
    int (*after)(const Args &, std::ostream &) = nullptr;  // once the change is committed
};

// The rows of one noun need not be adjacent ("group create" and "group online" are far apart),
// since run() scans the whole table before it rejects a verb. A noun with a verbless row cannot
// have subcommands as well: that row would match first, or be shadowed by an earlier one's demand
// for a subcommand.
const Entry kCommands[] = {
    {"init", nullptr, " ", 0, 0, nullptr, init_store},
    {"show", nullptr, " ", 0, 1, nullptr, show},
    {"log", nullptr, " ", 0, 0, nullptr, show_log},
    {"type", "register", " p ", 1, 1, type_register, nullptr},
    {"type", "set", " p ", 1, 1, type_set, nullptr},
    {"type", "delete", " ", 1, 1, type_delete, nullptr},
    {"group", "create", " p ", 1, 1, group_create, nullptr},
    {"group", "set", " p no-wait ", 1, 1, group_set, nullptr, group_updated},
    {"group", "delete", " ", 1, 1, group_delete, nullptr},
    {"resource", "create", " p t g ", 1, 1, resource_create, nullptr},
    {"resource", "set", " p no-wait ", 1, 1, resource_set, nullptr, resource_updated},
    {"resource", "delete", " ", 1, 1, resource_delete, nullptr},
    {"node", "add", " i member ", 1, 1, node_add, nullptr},
    {"node", "set", " member ", 1, 1, node_set, nullptr},
    {"state", "resource", " ", 3, 3, state_resource, nullptr},
    {"state", "group", " ", 3, 3, state_group, nullptr},
    {"state", "status", " ", 3, 4, state_status, nullptr},
    {"fault", "set", " ", 3, 4, fault_set, nullptr},
    {"fault", "clear", " ", 0, 2, fault_clear, nullptr},
    {"manager", "start", " ", 0, 1, nullptr, manager_start},
    {"manager", "stop", " ", 0, 1, nullptr, manager_stop},
    {"group", "online", " no-wait ", 1, 2, nullptr, group_online},
    {"group", "offline", " no-wait ", 1, 1, nullptr, group_offline},
    {"group", "switch", " no-wait ", 2, 2, nullptr, group_switch},
    {"resource", "restart", " no-wait ", 1, 1, nullptr, resource_restart},
    {"resource", "enable", " no-wait ", 1, 1, nullptr, resource_enable},
    {"resource", "disable", " no-wait ", 1, 1, nullptr, resource_disable},
    {"resource", "monitor", " no-wait ", 1, 1, nullptr, resource_monitor},
    {"resource", "unmonitor", " no-wait ", 1, 1, nullptr, resource_unmonitor},
    {"resource", "clear", " ", 1, 1, nullptr, resource_clear},
};

// Parses and counts the arguments before any transaction begins, then takes one of two ways: a
// runner gets the arguments and the output stream and its result is the exit code, while a change
// gets the open store and prints nothing through this function.
int run_entry(const Entry &e, const std::vector<std::string> &args, std::ostream &out) {
    // The number is how many leading words belong to the command itself: 1 for "init", 2 for
    // "group create", so that GROUP is the first positional argument.
    Args a = parse_args(args, e.verb == nullptr ? 1 : 2, e.options);
    want_positional(a, e.least, e.most);
    if (e.run != nullptr) return e.run(a, out);
    // The 0 from the lambda carries no information and the result is dropped; a change that
    // returns at all counts as done.
    transact(Mode::Write, [&](Db &db, Mode) {
        e.change(db, a);
        return 0;
    });
    // The change is already committed here, so a nonzero code from after does not undo it: "group
    // set" can exit with an error although the new value is stored.
    return e.after != nullptr ? e.after(a, out) : kExitOk;
}

int run(const std::vector<std::string> &args, std::ostream &out) {
    // This message is not shown: with no arguments admin() prints the whole usage text in its
    // place.
    if (args.empty()) usage("no command given");
    const std::string &noun = args[0];
    // Only the first word is looked at, and the store is not touched, so help and version work
    // before "orva init" has been run.
    if (noun == "-h" || noun == "--help" || noun == "help") {
        out << kAdminUsage;
        return kExitOk;
    }
    if (noun == "--version") {
        out << "orva " << VELA_VERSION << "\n";
        return kExitOk;
    }
    // These two get the whole argument list, their own name included, and bypass run_entry(), so
    // they have to check their options and counts themselves.
    if (noun == "events") return show_events(args, out);
    if (noun == "status") return show_status(args, out);
    // Tells a wrong verb from a wrong noun once the scan is over: "group foo" is an unknown
    // subcommand of group, "foo" an unknown command.
    bool known = false;
    for (const Entry &e : kCommands) {
        if (noun != e.noun) continue;
        known = true;
        if (e.verb == nullptr) return run_entry(e, args, out);
        // Must come before args[1] is read, and relies on usage() not returning.
        if (args.size() < 2) usage(noun + " needs a subcommand");
        if (args[1] == e.verb) return run_entry(e, args, out);
    }
    // args[1] exists here: known is set only by a row with a verb, which has passed the size check
    // above.
    if (known) usage("unknown subcommand " + in_quotes(args[1]) + " of " + noun);
    usage("unknown command " + in_quotes(noun));
}

}  // namespace

// Collects the output in memory, so the caller sees none of it until the command returns; commands
// that follow or watch need the stream form. Text written before a failure still reaches out,
// because the other overload returns a code for the failures it catches.
int admin(const std::vector<std::string> &args, std::string &out, std::string &err) {
    std::ostringstream text;
    int rc = admin(args, text, err);
    out = text.str();
    return rc;
}

// Sets err only when it catches an exception, so after a plain return, even with a nonzero code,
// err holds what the caller put there. Exceptions of other types than those caught here pass on to
// the caller.
int admin(const std::vector<std::string> &args, std::ostream &out, std::string &err) {
    try {
        return run(args, out);
    } catch (const Refused &r) {
        // A refusal brings its own exit code, which makes results possible that the Error branch
        // below cannot give.
        err = "orva: " + r.message + "\n";
        return r.code;
    } catch (const Usage &u) {
        // A bare "orva" gets the full usage text as an error, unlike "orva help", which writes it
        // to out and succeeds.
        err = args.empty() ? std::string(kAdminUsage)
                           : "orva: " + u.message + " (orva help lists the commands)\n";
        return kExitUsage;
    } catch (const Error &e) {
        // An Error may carry a code alone; the API's constant text for that code then stands in.
        std::string message = e.message.empty() ? orva_strerror(e.code) : e.message;
        err = "orva: " + message + "\n";
        // API codes are not exit codes. Trouble with the store, memory or internals becomes
        // kExitSystem and every other code kExitInput: ORVA_ERR_RSRC, which is 4, does not exit
        // with 4.
        bool system =
            e.code == ORVA_ERR_STORE || e.code == ORVA_ERR_NOMEM || e.code == ORVA_ERR_INTERNAL;
        return system ? kExitSystem : kExitInput;
    } catch (const std::bad_alloc &) {
        err = "orva: out of memory\n";
        return kExitSystem;
    }
}

}  // namespace orva
