// The admin command run as its own program: what it refuses, with which
// message and exit code, and that a refused command leaves the store as it
// was.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "hostile_names.h"
#include "orva_test_util.h"

// Runs the built orva as a child process against a store in a temporary root and checks its exit
// code, output and effect on the store. orva() starts the program and collects what it printed;
// expect_refused runs a table of bad commands and compares a dump of the store before and after
// each. Further tests call the orva_ API directly in this process, on the same store. In the
// expectations, exit code 1 means a usage error, 2 refused input and 3 a store that cannot be
// used.
extern char **environ;

namespace {

using orva_test::must;

// What one run left behind. exit_code is -1 if the program could not be started or did not exit
// normally, which matches no expected code.
struct Outcome {
    int exit_code;
    std::string out, err;
};

// Runs the built orva with its output in files of the root.
Outcome orva(const vela_test::PlatformRoot &root, const std::vector<std::string> &args) {
    std::string out_path = root.at("orva.out"), err_path = root.at("orva.err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 of the child go to files. O_TRUNC matters because the same two files
    // serve each run in a root, and a longer earlier output would otherwise show through.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // posix_spawn does not search PATH, so the first word is the path of the program, used as
    // argv[0] too.
    std::vector<std::string> words{VELA_TEST_ORVA};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers borrow the buffers of words, so words must not change until the child is
    // started. The list ends with a null, as the call requires.
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid;
    Outcome run{-1, "", ""};
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        // A signal can interrupt the wait; it is then taken up again, so that the child is reaped
        // and its status is real.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = vela_test::read_file(out_path);
    run.err = vela_test::read_file(err_path);
    return run;
}

// Every row of every table of the store, as text.
std::string dump(const std::string &path) {
    return orva_test::dump_store(path);
}

// A command with the exit code it must give and a piece of text its error output must contain. The
// piece need not be the whole message.
struct BadCase {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
};

// Adds to the store fixture the means to check refusals. The cases below count on what the fixture
// holds, such as group rg with resource web of type KOVA.apache, and node2 with id 2.
class AdminTest : public orva_test::StoreTest {
  protected:
    std::string db_path() const { return root_.at("var/cluster/orva/cluster.db"); }

    // Four things must hold for a refusal: the exit code, the message on standard error, nothing
    // on standard output, and an unchanged store.
    void expect_refused(const std::vector<BadCase> &cases) {
        for (const BadCase &c : cases) {
            // Taken anew for each case, so a command that does change the store is reported once
            // and not again by the cases after it.
            std::string before = dump(db_path());
            Outcome run = orva(root_, c.args);
            std::string what = testing::PrintToString(c.args);
            EXPECT_EQ(run.exit_code, c.exit_code) << what << "\n" << run.err;
            EXPECT_NE(run.err.find(c.message), std::string::npos)
                << what << ": " << run.err << "(wanted: " << c.message << ")";
            EXPECT_EQ(run.out, "") << what;
            EXPECT_EQ(dump(db_path()), before) << what << " changed the store";
        }
    }
};

// Covers each noun with names, values and references that do not hold. All exit with 2, since the
// command line itself is well formed.
TEST_F(AdminTest, BadInputIsRefusedAndChangesNothing) {
    expect_refused({
        {{"group", "create", "a/b"}, 2, "unsafe resource group name \"a/b\""},
        {{"group", "create", ".."}, 2, "unsafe resource group name \"..\""},
        {{"group", "create", "x;rm"}, 2, "unsafe resource group name"},
        {{"group", "create", "rg"}, 2, "resource group \"rg\" exists already"},
        {{"group", "create", "x", "-p", "Nodelist=nosuch"}, 2, "\"nosuch\" is not a known node"},
        {{"group", "create", "x", "-p", "Bogus=1"},
         2,
         "resource groups have no property \"Bogus\""},
        {{"group", "create", "x", "-p", "Resource_list=web"}, 2, "Resource_list follows"},
        {{"group", "set", "rg", "-p", "Maximum_primaries=two"},
         2,
         "Maximum_primaries: \"two\" is not an integer"},
        {{"group", "set", "rg", "-p", "Pathprefix=relative/dir"}, 2, "is not an absolute path"},
        {{"group", "set", "rg", "-p", "RG_mode=Sideways"}, 2, "is not one of Failover, Scalable"},
        {{"group", "set", "nosuch", "-p", "RG_mode=Scalable"}, 2, "no resource group named"},
        {{"group", "delete", "rg"}, 2, "holds resources: web"},
        {{"resource", "create", "web2", "-t", "KOVA.apache", "-g", "rg", "-p", "Bin_dir=/b", "-p",
          "Confdir_list=/c"},
         2,
         "property Port_list of resource type \"KOVA.apache\" has no default"},
        {{"resource", "create", "web", "-t", "KOVA.DiskWarden", "-g", "rg"},
         2,
         "resource \"web\" exists already"},
        {{"resource", "create", "x", "-t", "KOVA.none", "-g", "rg"},
         2,
         "no resource type named \"KOVA.none\""},
        {{"resource", "create", "x", "-t", "KOVA.DiskWarden", "-g", "nogroup"},
         2,
         "no resource group named \"nogroup\""},
        {{"resource", "create", "x y", "-t", "KOVA.DiskWarden", "-g", "rg"},
         2,
         "unsafe resource name \"x y\""},
        {{"resource", "set", "web", "-p", "Retry_count=abc"},
         2,
         "Retry_count: \"abc\" is not an integer"},
        {{"resource", "set", "web", "-p", "Retry_count=99"}, 2, "is above the greatest value 10"},
        {{"resource", "set", "web", "-p", "Failover_mode=SIDEWAYS"},
         2,
         "is not one of NONE, HARD, SOFT"},
        {{"resource", "set", "web", "-p", "Scalable=maybe"}, 2, "is not a boolean"},
        // The first value is good, the second is not: neither is applied.
        {{"resource", "set", "web", "-p", "Monitor_retry_count=1", "-p", "Nope=2"},
         2,
         "resource type \"KOVA.apache\" has no property \"Nope\""},
        {{"resource", "set", "web", "-p", "Port_list=a/1/tcp,,b/2/tcp"}, 2, "has an empty element"},
        {{"resource", "set", "web", "-p", "Bin_dir=/x\ny"}, 2, "holds a control character"},
        {{"resource", "set", "web", "-p", "Network_resources_used=../lh"}, 2, "is not a safe name"},
        {{"resource", "set", "web", "-p", "Type=KOVA.DiskWarden"}, 2, "Type cannot be set"},
        {{"resource", "set", "web", "-p", "Retry_count"}, 2, "-p needs KEY=VALUE"},
        {{"resource", "set", "nosuch", "-p", "Retry_count=1"}, 2, "no resource named \"nosuch\""},
        {{"resource", "delete", "nosuch"}, 2, "no resource named \"nosuch\""},
        {{"node", "add", "node2"}, 2, "node \"node2\" exists already"},
        {{"node", "add", "NODE2"}, 2, "exists already"},
        {{"node", "add", "n5", "-i", "0"}, 2, "the node id must be an integer from 1"},
        {{"node", "add", "n5", "-i", "2"}, 2, "node id 2 belongs to node \"node2\""},
        {{"node", "add", "n5", "--member", "perhaps"}, 2, "--member takes yes or no"},
        {{"node", "set", "nosuch", "--member", "no"}, 2, "no node named \"nosuch\""},
        {{"state", "resource", "web", "nosuch", "online"}, 2, "no node named \"nosuch\""},
        {{"state", "resource", "web", "node2", "sideways"}, 2, "online or offline"},
        {{"state", "group", "nogroup", "node2", "online"}, 2, "no resource group named"},
        {{"state", "status", "web", "node2", "fine"}, 2, "a status is online, offline"},
        {{"fault", "set", "web", "Retry_count", "x"}, 2, "the code must be an integer from 1"},
        {{"fault", "set", "web", "Retry_count", "7", "0"}, 2, "the count must be"},
        {{"fault", "set", "a;b", "Retry_count", "7"}, 2, "unsafe object name"},
        {{"fault", "set", "web", "Retry count", "7"}, 2, "unsafe tag"},
        {{"type", "register", root_.at("nosuch.json")}, 2, "cannot read the type file"},
        {{"type", "register", orva_test::type_file("KOVA.apache")},
         2,
         "resource type \"KOVA.apache\" is registered already"},
        {{"type", "set", "KOVA.apache", "-p", "START=../../bin/sh"}, 2, "is not a safe name"},
        {{"type", "set", "KOVA.apache", "-p", "RT_basedir="}, 2, "RT_basedir needs a value"},
        {{"type", "delete", "KOVA.apache"}, 2, "in use by resource \"web\""},
        {{"show", "nothing-here"}, 2, "nothing is named \"nothing-here\""},
    });
}

// Names hold at most 47 characters, so that "/tmp/.GROUP_RESOURCE.sock"
// fits a socket address for any pair; node names, host names, 64.
TEST_F(AdminTest, NamesPastTheLengthLimitAreRefused) {
    // The messages quote only the first 47 characters of an overlong name, followed by dots. For
    // past, which is 48 times g, that quote is the same text as at_limit.
    const std::string at_limit(47, 'g'), past(48, 'g');
    const std::string too_long = "is too long: names hold at most 47 characters";
    // The type's name comes from inside the file, so the limit has to be tested with a file
    // written for it.
    root_.write_file("long.json", R"({"name": ")" + past + R"(", "RT_basedir": "/x"})");
    expect_refused({
        {{"group", "create", past}, 2, "resource group name \"" + at_limit + "\"... " + too_long},
        {{"resource", "create", past, "-t", "KOVA.DiskWarden", "-g", "rg"}, 2, too_long},
        {{"type", "register", root_.at("long.json")}, 2, too_long},
        {{"fault", "set", past, "Retry_count", "7"}, 2, too_long},
        {{"resource", "set", "web", "-p", "Network_resources_used=lh," + past},
         2,
         "Network_resources_used: \"" + at_limit + "\"... " + too_long},
        {{"node", "add", std::string(65, 'n')}, 2, "is too long: names hold at most 64 characters"},
        {{"type", "set", "KOVA.apache", "-p", "Installed_nodes=" + std::string(65, 'n')},
         2,
         "is too long: names hold at most 64 characters"},
    });
    // At the limit everything is accepted, and the longest socket path fits.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"group", "create", at_limit},
             {"resource", "create", std::string(47, 'r'), "-t", "KOVA.DiskWarden", "-g", at_limit},
             {"node", "add", std::string(64, 'n')}}) {
        // The order matters: the resource is created in the group that the first command made.
        Outcome run = orva(root_, args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
    }
    const std::string socket_path = "/tmp/." + at_limit + "_" + std::string(47, 'r') + ".sock";
    // 6 characters for "/tmp/.", 47 for the group, 1 for the underscore, 47 for the resource and 5
    // for ".sock" make 106, and the closing null makes 107. One more character in either name
    // would break the bound.
    EXPECT_LE(socket_path.size() + 1, 107u);
}

// Hostile names reach no object: every command that would create or name
// one refuses it with a message and changes nothing, and no name runs
// anything (the store's commands run no shell, and must not start to).
TEST_F(AdminTest, HostileNamesAreRefusedByEveryCommand) {
    // Tells at the end of each round whether a name caused something to run.
    vela_test::CanaryDir dir;
    for (const vela_test::HostileName &h : vela_test::hostile_names()) {
        SCOPED_TRACE(h.label);
        // A lone "-" is not taken for an option, so it belongs with the plain names.
        const bool option = h.name.size() > 1 && h.name[0] == '-';
        // 64 is the larger of the two limits, so a name beyond it is too long for a node as well
        // as for the other objects.
        const bool too_long = h.name.size() > 64;
        // The reason each command gives: a name that looks like an option
        // is a usage error; a long one is too long; any other is unsafe.
        auto reason = [&](const std::string &what) {
            return too_long ? std::string("is too long") : "unsafe " + what + " name";
        };
        // The name is escaped for JSON: quote and backslash get a backslash, and a newline becomes
        // the two characters \n. Without this the file would fail as JSON, and the check of the
        // name would not be reached.
        std::string json;
        for (char c : h.name) {
            if (c == '"' || c == '\\') json += '\\';
            if (c == '\n') {
                json += "\\n";
                continue;
            }
            json += c;
        }
        root_.write_file("hostile.json", "{\"name\": \"" + json + "\", \"RT_basedir\": \"/x\"}");
        // The byte 0xff cannot occur in UTF-8, so the parser rejects the file before the name is
        // looked at.
        const bool bad_json = h.name.find('\xff') != std::string::npos;
        std::vector<BadCase> cases = {
            {{"type", "register", root_.at("hostile.json")},
             2,
             bad_json ? "not a valid type file" : reason("resource type")},
        };
        if (option) {
            // The option parser sees such a word before any name check does, so the exit code is 1
            // and the message speaks of an option.
            for (const char *noun : {"group", "resource", "node"}) {
                cases.push_back({{noun, std::string(noun) == "node" ? "add" : "create", h.name},
                                 1,
                                 "unknown option " + h.name});
            }
        } else {
            // Taken as an ordinary argument, the name reaches the check of its own command, which
            // says what kind of object it was meant to name.
            cases.push_back({{"group", "create", h.name}, 2, reason("resource group")});
            cases.push_back({{"resource", "create", h.name, "-t", "KOVA.DiskWarden", "-g", "rg"},
                             2,
                             reason("resource")});
            cases.push_back({{"node", "add", h.name}, 2, reason("node")});
            cases.push_back({{"fault", "set", h.name, "Retry_count", "7"}, 2, reason("object")});
        }
        // An empty value is no value, and so no name.
        if (!h.name.empty()) {
            // Property values are checked for control characters first, so a name with a newline
            // gets that message and not the one about nodes or names.
            const bool control = h.name.find('\n') != std::string::npos;
            cases.push_back({{"group", "create", "x", "-p", "Nodelist=" + h.name},
                             2,
                             control ? "holds a control character" : "is not a known node"});
            // A list of resource names is checked for form, so the message is about the name,
            // whereas Nodelist above is checked against the known nodes.
            cases.push_back({{"resource", "set", "web", "-p", "Network_resources_used=" + h.name},
                             2,
                             control    ? "holds a control character"
                             : too_long ? "is too long"
                                        : "is not a safe name"});
        }
        expect_refused(cases);
        // Each refusal is one line: no name can add lines of its own or
        // hand the terminal a control character.
        for (const BadCase &c : cases) {
            // Run a second time because expect_refused does not hand back the output.
            Outcome run = orva(root_, c.args);
            // Exactly one newline, and it must be the last character. The loop below then checks
            // the rest for bytes under 0x20, cast to unsigned so that bytes above 0x7f do not
            // count as negative.
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_EQ(run.err.back(), '\n');
            for (char ch : run.err.substr(0, run.err.size() - 1)) {
                EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << run.err;
            }
        }

        // The API finds nothing by such a name and records nothing.
        const std::string before = dump(db_path());
        // Set to null beforehand, so the checks below can tell that the failed calls stored no
        // handle.
        orva_resource_t r = nullptr;
        orva_resourcegroup_t g = nullptr;
        orva_resourcetype_t t = nullptr;
        EXPECT_NE(orva_resource_open(h.name.c_str(), nullptr, &r), ORVA_OK);
        // The resource web exists, so here only the group name can be the reason for the failure.
        EXPECT_NE(orva_resource_open("web", h.name.c_str(), &r), ORVA_OK);
        EXPECT_NE(orva_resourcegroup_open(h.name.c_str(), &g), ORVA_OK);
        EXPECT_NE(orva_resourcetype_open(h.name.c_str(), &t), ORVA_OK);
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(g, nullptr);
        EXPECT_EQ(t, nullptr);
        EXPECT_NE(orva_resource_setstatus(h.name.c_str(), "rg", ORVA_STATUS_ONLINE, "x"), ORVA_OK);
        EXPECT_NE(orva_resource_setstatus("web", h.name.c_str(), ORVA_STATUS_ONLINE, "x"), ORVA_OK);
        // Compared before the control requests: of those the test asks only that they fail, not
        // that the store stays as it was.
        EXPECT_EQ(dump(db_path()), before);
        EXPECT_NE(orva_control("RESTART", h.name.c_str(), "web"), ORVA_OK);
        EXPECT_NE(orva_control("RESTART", "rg", h.name.c_str()), ORVA_OK);
        EXPECT_FALSE(dir.tripped());
    }
}

// Past the limit the API refuses a name as an invalid argument before it
// reads or writes anything; a request is not even logged.
TEST_F(AdminTest, TheApiRefusesNamesPastTheLimit) {
    // 48 characters, one past the limit. Each call gets it in one position, with a name of the
    // fixture in the other, so both arguments are shown to be checked.
    const std::string past(48, 'x');
    const std::string before = dump(db_path());
    orva_resource_t r = nullptr;
    orva_resourcegroup_t g = nullptr;
    orva_resourcetype_t t = nullptr;
    EXPECT_EQ(orva_resource_open(past.c_str(), nullptr, &r), ORVA_ERR_INVAL);
    EXPECT_EQ(orva_resource_open("web", past.c_str(), &r), ORVA_ERR_INVAL);
    EXPECT_EQ(orva_resourcegroup_open(past.c_str(), &g), ORVA_ERR_INVAL);
    EXPECT_EQ(orva_resourcetype_open(past.c_str(), &t), ORVA_ERR_INVAL);
    EXPECT_EQ(orva_resource_setstatus(past.c_str(), "rg", ORVA_STATUS_ONLINE, "x"), ORVA_ERR_INVAL);
    EXPECT_EQ(orva_resource_setstatus("web", past.c_str(), ORVA_STATUS_ONLINE, "x"),
              ORVA_ERR_INVAL);
    EXPECT_EQ(orva_control("RESTART", past.c_str(), "web"), ORVA_ERR_INVAL);
    EXPECT_EQ(orva_control("RESTART", "rg", past.c_str()), ORVA_ERR_INVAL);
    // One comparison covers all the calls above, the control requests included, so a log row would
    // show up here.
    EXPECT_EQ(dump(db_path()), before);
    // One shorter is looked up, and is just not there.
    EXPECT_EQ(orva_resource_open(past.c_str() + 1, nullptr, &r), ORVA_ERR_RSRC);
    // Skipping the first character leaves 47, which passes the length check. The answer is then
    // that of a failed lookup, with a code of its own for resources and for groups.
    EXPECT_EQ(orva_resourcegroup_open(past.c_str() + 1, &g), ORVA_ERR_RG);
}

TEST_F(AdminTest, UsageErrorsExitOne) {
    // These fail on the form of the command line: a missing or unknown word, or an option that is
    // missing, misplaced or repeated. Several use names such as x that do not exist, which shows
    // that the form is judged before the store is asked.
    expect_refused({
        {{}, 1, "usage: orva COMMAND"},
        {{"frob"}, 1, "unknown command \"frob\""},
        {{"group"}, 1, "group needs a subcommand"},
        {{"group", "frob", "x"}, 1, "unknown subcommand \"frob\" of group"},
        {{"group", "create"}, 1, "missing arguments"},
        {{"group", "create", "x", "y"}, 1, "unexpected argument \"y\""},
        {{"group", "create", "x", "-q", "1"}, 1, "unknown option -q"},
        {{"group", "create", "x", "-t", "KOVA.apache"}, 1, "option -t does not belong"},
        {{"group", "create", "x", "-p"}, 1, "option -p needs a value"},
        {{"resource", "create", "x", "-g", "rg"}, 1, "resource create needs -t TYPE"},
        {{"resource", "create", "x", "-t", "A", "-t", "B", "-g", "rg"},
         1,
         "option -t is given twice"},
        {{"resource", "set", "web"}, 1, "resource set needs -p"},
        {{"node", "set", "node2"}, 1, "node set needs --member"},
    });
}

// Each file has one mistake, and the message must point to it. The cases move from the JSON itself
// to the type's own properties, its methods, and then its system and extension properties.
TEST_F(AdminTest, TypeFilesAreChecked) {
    struct FileCase {
        const char *content;
        const char *message;
    };
    // All cases share this path, so each file replaces the one before.
    std::string path = root_.at("bad.json");
    std::vector<BadCase> cases;
    for (FileCase f : std::vector<FileCase>{
             {"{ not json", "not a valid type file"},
             {"[1, 2]", "a type file holds one JSON object"},
             {R"({"RT_basedir": "/x"})", "the type has no \"name\""},
             {R"({"name": "T/x", "RT_basedir": "/x"})", "unsafe resource type name \"T/x\""},
             {R"({"name": "T.x"})", "the type has no RT_basedir"},
             {R"({"name": "T.x", "RT_basedir": "x"})", "RT_basedir: \"x\" is not an absolute path"},
             {R"({"name": "T.x", "RT_basedir": "/x", "Colour": 1})",
              "unknown type property \"Colour\""},
             {R"({"name": "T.x", "RT_basedir": "/x", "methods": {"BOOT": "b"}})",
              "unknown method \"BOOT\""},
             {R"({"name": "T.x", "RT_basedir": "/x", "methods": {"START": "/bin/sh"}})",
              "START: \"/bin/sh\" is not a safe name"},
             {R"({"name": "T.x", "RT_basedir": "/x", "Failover": "often"})",
              "Failover: \"often\" is not a boolean"},
             {R"({"name": "T.x", "RT_basedir": "/x", "system_properties": {"Colour": {}}})",
              "unknown system-defined property \"Colour\""},
             {R"({"name": "T.x", "RT_basedir": "/x",
                  "system_properties": {"Retry_count": {"default": "two"}}})",
              "Retry_count: \"two\" is not an integer"},
             {R"({"name": "T.x", "RT_basedir": "/x",
                  "system_properties": {"Port_list": {"min": 1}}})",
              "only integers have \"min\" and \"max\""},
             {R"({"name": "T.x", "RT_basedir": "/x",
                  "extension_properties": {"E": {"type": "enum"}}})",
              "E: an enum needs its \"values\""},
             {R"({"name": "T.x", "RT_basedir": "/x",
                  "extension_properties": {"E": {"type": "float"}}})",
              "E: unknown type \"float\""},
             {R"({"name": "T.x", "RT_basedir": "/x",
                  "extension_properties": {"E": {"type": "enum", "values": ["A"], "default": "B"}}})",
              "E: \"B\" is not one of A"},
             {R"({"name": "T.x", "RT_basedir": "/x",
                  "extension_properties": {"Retry_count": {"type": "int"}}})",
              "has the name of a system property"},
             {R"({"name": "T.x", "RT_basedir": "/x",
                  "extension_properties": {"A": {"type": "int"}, "a": {"type": "int"}}})",
              "a is declared twice"},
         }) {
        root_.write_file("bad.json", f.content);
        // Each case is run and checked here, since the file changes.
        cases.assign(1, BadCase{{"type", "register", path}, 2, f.message});
        expect_refused(cases);
    }
}

TEST_F(AdminTest, ShowsConfigurationStatusAndLog) {
    // Four records are made first so that each part of the output has something to show: a state,
    // a status with a message, a lasting fault and a control request.
    must({"state", "resource", "web", orva_test::local_node(), "online"});
    must({"state", "status", "web", "node2", "faulted", "Apache died."});
    must({"fault", "set", "*", "Retry_count", "7", "forever"});
    // Made through the API, not the program, and answered with ORVA_OK, which is the answer the
    // log must show at the end.
    ASSERT_EQ(orva_control("RESTART", "rg", "web"), ORVA_OK);

    Outcome run = orva(root_, {"show"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // One text or more from each section of show. The status was given as "faulted" and must come
    // back as "FAULTED", the spelling of the word table.
    for (const char *text :
         {"node3", "KOVA.apache", "/opt/KOVAapache/bin", "Failover", "Apache died.", "FAULTED",
          "Injected test faults", "forever", "Control requests: 1"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    }
    run = orva(root_, {"show", "web"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Values the fixture gave the resource. Bin_dir is an extension property, so its name carries
    // the prefix.
    for (const char *text : {"Port_list", "localhost/8080/tcp,127.0.0.1/8081/tcp", "Failover_mode",
                             "SOFT", "Extension Bin_dir", "/srv/www/bin"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    }
    run = orva(root_, {"log"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Columns are padded to the widest cell and set two spaces apart: RESTART is as wide as its
    // heading, rg has 3 spaces to fill GROUP, and web has 5 to fill RESOURCE. The gaps are
    // therefore 2, 5 and 7 spaces.
    EXPECT_NE(run.out.find("RESTART  rg     web       0 (no error)"), std::string::npos) << run.out;
}

TEST(AdminStore, AnUnusablePlatformRootIsAStoreFailure) {
    vela_test::PlatformRoot root;  // restores the variable at the end
    // Two ways for a root to be unusable: a path that is not absolute, and an absolute one that
    // does not exist.
    for (const std::string &bad : {std::string("relative-orva-root"), root.at("missing")}) {
        setenv("VELA_PLATFORM_ROOT", bad.c_str(), 1);
        // One command that would create a store and one that reads it: both must exit with 3 and
        // name the variable at fault.
        for (const char *command : {"init", "show"}) {
            vela_test::ProgramOutput run = vela_test::run_program_output({VELA_TEST_ORVA, command});
            EXPECT_EQ(run.exit_code, 3) << bad << " " << command;
            EXPECT_NE(run.err.find("VELA_PLATFORM_ROOT"), std::string::npos) << run.err;
        }
        // Neither command, init included, may create the root directory itself.
        EXPECT_FALSE(std::filesystem::exists(bad)) << "the bad root was made";
    }
}

TEST(AdminStore, InitAndAMissingStore) {
    vela_test::PlatformRoot root;
    // No store exists yet, since this test uses a bare root in place of the fixture.
    Outcome run = orva(root, {"show"});
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_NE(run.err.find("there is no cluster store"), std::string::npos) << run.err;
    run = orva(root, {"init"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    run = orva(root, {"init"});
    // A second init is refused input, not a store failure: the store is there and usable, so the
    // code is 2.
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("the cluster store exists"), std::string::npos) << run.err;
    run = orva(root, {"show", orva_test::local_node()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // init must also have entered the local node, as a member; showing it by name proves both.
    size_t member = run.out.find("Member");
    ASSERT_NE(member, std::string::npos) << run.out;
    // Skips the 6 letters of "Member" and the padding after them. The 4 characters that follow
    // must be "yes" and the end of the line, so the value is the last thing on it.
    size_t value = run.out.find_first_not_of(' ', member + 6);
    EXPECT_EQ(run.out.substr(value, 4), "yes\n") << run.out;
}

}  // namespace
