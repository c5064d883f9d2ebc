// Type files through the one reader, as the store's admin command and the
// cluster API over Pacemaker both read them.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "orva.h"
#include "orva_db.h"
#include "orva_typefile.h"
#include "pcmk_types.h"
#include "test_support.h"

namespace {

// Wraps the members under test in an object that already has a valid name and RT_basedir, so they
// alone decide whether the file is taken. The argument is one or more members without outer
// braces: "Colour": 1 gives {"name": "T.x", "RT_basedir": "/x", "Colour": 1}. An empty argument
// would leave a comma before the closing brace.
std::string with(const std::string &rest) {
    return R"({"name": "T.x", "RT_basedir": "/x", )" + rest + "}";
}

// What the read threw; nullopt when it took the file.
template <class Read>
std::optional<orva::Error> refusal(Read read) {
    // Only orva::Error counts as a refusal. Another exception type passes through and fails the
    // running test, so a crash in the JSON layer cannot pass for a proper message.
    try {
        read();
    } catch (const orva::Error &e) {
        // Returned by value, because the caught object ends with the handler.
        return e;
    }
    return std::nullopt;
}

// Malformed files: each is refused by both readers with its reason.
TEST(TypeFile, MalformedFilesAreRefusedWithTheirReason) {
    // The text is an owning string because with() builds it at run time. The reason is a fragment
    // looked for inside the message, so a prefix such as a property name may stand before it.
    struct Case {
        std::string text;
        const char *reason;
    };
    // The rows go from the file as a whole to type properties, system properties and extension
    // properties. Some rest on bounds the file does not give: Retry_count with only "max" -1 must
    // fail as "min" 0 above "max" -1, so the missing bound comes from the system property itself.
    // Names clash without regard to case, as Retry_count with retry_count and E with e show.
    const std::vector<Case> cases{
        {"{ not json", "not a valid type file"},
        {"[1]", "a type file holds one JSON object"},
        {R"({"name": 7, "RT_basedir": "/x"})", "the type has no \"name\""},
        {R"({"name": "T/x", "RT_basedir": "/x"})", "unsafe resource type name"},
        {R"({"name": "T.x"})", "the type has no RT_basedir"},
        {with(R"("Colour": 1)"), "unknown type property \"Colour\""},
        {with(R"("START": "s")"), "unknown type property \"START\""},
        {with(R"("methods": ["START"])"), "\"methods\" must be an object"},
        {with(R"("methods": {"BOOT": "b"})"), "unknown method \"BOOT\""},
        {with(R"("API_version": 0)"), "API_version: \"0\" is below the least value 1"},
        {with(R"("API_version": 1.5)"), "API_version: a int value is expected"},
        {with(R"("RT_description": ["a", "b"])"), "RT_description: a string value is expected"},
        {with(R"("Installed_nodes": ["n1", ""])"), "element \"\" is empty or holds a comma"},
        {with(R"("Installed_nodes": ["n1,n2"])"), "element \"n1,n2\" is empty or holds a comma"},
        {with(R"("Installed_nodes": ["n1", 2])"), "the elements must be strings"},
        {with(R"("Installed_nodes": "n1,,n2")"), "has an empty element"},
        {with(R"("system_properties": [])"), "\"system_properties\" must be an object"},
        {with(R"("system_properties": {"Colour": {}})"), "unknown system-defined property"},
        {with(R"("system_properties": {"Retry_count": {"dflt": 1}})"),
         "Retry_count: unknown key \"dflt\""},
        {with(R"("system_properties": {"Retry_count": {"type": "int"}})"),
         "Retry_count: unknown key \"type\""},
        {with(R"("system_properties": {"Retry_count": {"min": "1"}})"),
         "Retry_count: \"min\" must be an integer"},
        {with(R"("system_properties": {"Retry_count": {"min": 5, "max": 2}})"),
         "\"min\" 5 is above \"max\" 2"},
        {with(R"("system_properties": {"START_TIMEOUT": {"min": -30, "default": 300}})"),
         "START_TIMEOUT: \"min\" -30 is below 0, the least value of the system property: a "
         "type may narrow its range, never widen it"},
        {with(R"("system_properties": {"Retry_count": {"max": -1}})"),
         "\"min\" 0 is above \"max\" -1"},
        {with(R"("system_properties": {"Retry_count": {"min": 2, "default": 1}})"),
         "Retry_count: \"1\" is below the least value 2"},
        {with(R"("system_properties": {"Retry_count": {"default": true}})"),
         "Retry_count: \"true\" is not an integer"},
        {with(R"("system_properties": {"Port_list": {"max": 1}})"),
         "only integers have \"min\" and \"max\""},
        {with(R"("system_properties": {"Retry_count": 1, "retry_count": 2})"),
         "Retry_count is declared twice"},
        {with(R"("extension_properties": {"E": "int"})"), "E: an extension property needs a"},
        {with(R"("extension_properties": {"E": {"type": "float"}})"), "E: unknown type \"float\""},
        {with(R"("extension_properties": {"E": {"type": "enum"}})"), "E: an enum needs its"},
        {with(R"("extension_properties": {"E": {"type": "enum", "values": []}})"),
         "E: an enum needs its"},
        {with(R"("extension_properties": {"E": {"type": "enum", "values": ["a b"]}})"),
         "E: enum values must be names"},
        {with(R"("extension_properties": {"E": {"type": "enum", "values": ["A", "a"]}})"),
         "E: enum value \"a\" is listed twice"},
        {with(R"("extension_properties": {"E": {"type": "int", "values": ["A"]}})"),
         "E: only an enum has \"values\""},
        {with(R"("extension_properties": {"E": {"type": "int", "step": 2}})"),
         "E: unknown key \"step\""},
        {with(R"("extension_properties": {"E": {"type": "stringarray", "default": ["a,b"]}})"),
         "element \"a,b\" is empty or holds a comma"},
        {with(R"("extension_properties": {"E": {"type": "boolean", "default": "maybe"}})"),
         "E: \"maybe\" is not a boolean"},
        {with(R"("extension_properties": {"E": {"type": "string", "default": {}}})"),
         "E: a string value is expected"},
        {with(R"("extension_properties": {"a/b": {"type": "int"}})"),
         "unsafe extension property name"},
        {with(R"("extension_properties": {"Retry_count": {"type": "int"}})"),
         "has the name of a system property"},
        {with(R"("extension_properties": {"Status": {"type": "int"}})"),
         "has the name of a system property"},
        {with(R"("extension_properties": {"E": {"type": "int"}, "e": {"type": "int"}})"),
         "e is declared twice"},
    };
    for (const Case &c : cases) {
        // Puts the type file's text into each failure below, since the assertions are shared by
        // the whole table.
        SCOPED_TRACE(c.text);
        // The reader says a malformed file is bad input, the back end that
        // it is no type; a value that does not fit is ORVA_ERR_TYPE to both.
        struct Reader {
            const char *name;
            std::function<void()> read;
            int malformed;
        };
        // The lambdas hold c by reference, which is enough because the array lives no longer than
        // this turn of the loop. They drop the parsed result: only the exception matters here.
        const Reader readers[] = {
            {"the reader", [&] { orva::read_type_file(c.text); }, ORVA_ERR_INVAL},
            {"the Pacemaker back end", [&] { vela_pcmk::parse_type(c.text); }, ORVA_ERR_RT},
        };
        for (const Reader &reader : readers) {
            std::optional<orva::Error> e = refusal(reader.read);
            // A reader that takes a bad file is recorded without ending the test, and the continue
            // keeps the empty optional from being dereferenced below. The other reader and the
            // remaining rows still run.
            if (!e) {
                ADD_FAILURE() << reader.name << " took it";
                continue;
            }
            // Either code passes because the table does not say which rows are malformed files and
            // which are values that do not fit. The message check that follows tells the rows
            // apart.
            EXPECT_TRUE(e->code == reader.malformed || e->code == ORVA_ERR_TYPE)
                << reader.name << ": " << e->code;
            // The message is printed on failure because the search result alone would not show
            // what the reader said instead.
            EXPECT_NE(e->message.find(c.reason), std::string::npos) << e->message;
        }
    }
}

// Messages about the file as a whole name it; those about a value name
// the property.
TEST(TypeFile, MessagesNameTheFile) {
    // Compares whole messages, unlike the table of malformed files, so the prefix in front of the
    // reason is pinned as well.
    orva::TypeFileOptions options;
    options.where = "/etc/t.json";
    std::optional<orva::Error> e =
        refusal([&] { orva::read_type_file(R"({"name": "T.x"})", options); });
    ASSERT_TRUE(e.has_value()) << "a type without RT_basedir was taken";
    EXPECT_EQ(e->message, "/etc/t.json: the type has no RT_basedir");
    // The next text is valid in itself, so the override is the only thing left to refuse. The path
    // in options.where stays set, yet the expected message starts with -p: the fault lies in the
    // override and not in the file.
    options.overrides = {{"Colour", "red"}};
    e = refusal([&] { orva::read_type_file(with(R"("Failover": true)"), options); });
    ASSERT_TRUE(e.has_value()) << "an unknown override was taken";
    EXPECT_EQ(e->message, "-p: resource types have no property \"Colour\"");
}

// A good file: a list and its comma text are one value; the declared
// properties come in the file's order, defaults in the stored form; the
// Pacemaker back end serves what the reader read.
TEST(TypeFile, GoodFileIsReadTheSameByBothBackEnds) {
    // Each value is written in a form that differs from the stored one: a JSON list, a boolean as
    // a word, an enum default in the wrong case. Retry_count uses the object form and Port_list a
    // bare value. Zed, Mode, Alpha is deliberately not alphabetical, so a reader that sorted the
    // properties would be noticed.
    std::string text = with(R"(
        "Installed_nodes": ["n1", "n2"], "Failover": "yes", "RT_version": "",
        "methods": {"START": "go"},
        "system_properties": {"Retry_count": {"min": 1, "max": 9, "default": 2}, "Port_list": "80/tcp"},
        "extension_properties": {
            "Zed": {"type": "stringarray", "default": "a,b"},
            "Mode": {"type": "enum", "values": ["Fast", "Slow"], "default": "slow"},
            "Alpha": {"type": "int"}})");
    orva::TypeFile file = orva::read_type_file(text);
    vela_pcmk::TypeDef pcmk = vela_pcmk::parse_type(text);
    EXPECT_EQ(file.name, "T.x");
    EXPECT_EQ(pcmk.name, "T.x");

    // Indexes the reader's list by name so that single values can be looked up. The at() calls
    // below throw for an absent name, which keeps "present without a value" distinct from "not
    // there".
    std::map<std::string, std::optional<std::string>> props;
    for (const auto &[pdef, value] : file.props) props[pdef->name] = value;
    EXPECT_EQ(props.at("Installed_nodes"), "n1\nn2");
    EXPECT_EQ(props.at("Failover"), "1");
    EXPECT_EQ(props.at("RT_version"), std::nullopt);  // given empty: present without a value
    // Methods end up among the type properties. START has the file's text, while STOP, which the
    // file leaves out, is still listed without a value.
    EXPECT_EQ(props.at("START"), "go");
    EXPECT_EQ(props.at("STOP"), std::nullopt);
    // Not given in the text, so this is the default that the reader fills in.
    EXPECT_EQ(props.at("API_version"), "2");
    // Equal sizes together with each name being found below mean that both sides hold the same
    // set, with nothing extra in the back end's map.
    ASSERT_EQ(pcmk.props.size(), props.size());
    for (const auto &[name, value] : props) {
        SCOPED_TRACE(name);
        // Stops the test before at() would throw on a missing name. The lookup ignores case, as
        // StoredMap is ordered by CaseLess.
        ASSERT_EQ(pcmk.props.count(name), 1u);
        EXPECT_EQ(pcmk.props.at(name).value, value);
    }
    // Compares the complete property lists, so the spelling of one list may not disturb another
    // property either.
    EXPECT_EQ(orva::read_type_file(with(R"("Installed_nodes": "n1,n2")")).props,
              orva::read_type_file(with(R"("Installed_nodes": ["n1", "n2"])")).props);

    // Keeps the order of the definitions, so comparing two results checks the sequence as well as
    // the names.
    auto names = [](const std::vector<orva::PropDef> &defs) {
        std::vector<std::string> out;
        for (const orva::PropDef &d : defs) out.push_back(d.name);
        return out;
    };
    EXPECT_EQ(names(file.extension), (std::vector<std::string>{"Zed", "Mode", "Alpha"}));
    EXPECT_EQ(names(pcmk.extension), names(file.extension));
    EXPECT_EQ(names(pcmk.system), names(file.system));
    // Defaults are normalised like values: the comma text becomes newline-joined, and "slow" takes
    // the spelling declared in "values".
    EXPECT_EQ(file.extension[0].default_value, "a\nb");
    EXPECT_EQ(file.extension[1].default_value, "Slow");
    // Alpha declares no default, and has_default is what records that.
    EXPECT_FALSE(file.extension[2].has_default);
    // Found by name because its place among the system properties is not part of what is tested.
    // The pointer refers into pcmk.system and stays valid while that vector is unchanged.
    const orva::PropDef *retry = nullptr;
    for (const orva::PropDef &d : pcmk.system) {
        if (d.name == "Retry_count") retry = &d;
    }
    ASSERT_NE(retry, nullptr);
    // The range and default are those of the type file, which shows that its narrowing reaches the
    // back end's copy.
    EXPECT_EQ(retry->minimum, 1);
    EXPECT_EQ(retry->maximum, 9);
    EXPECT_EQ(retry->default_value, "2");
}

// Every shipped type file is read, and read alike by both.
TEST(TypeFile, ShippedFilesAreRead) {
    // Guards the real files against a reader that becomes stricter: a refusal throws out of the
    // loop and fails the test.
    for (const char *name :
         {"KOVA.apache", "KOVA.DiskWarden", "KOVA.LogicalHostname", "KOVA.SharedAddress"}) {
        SCOPED_TRACE(name);
        std::string text =
            vela_test::read_source(std::string("platform/orva/types/") + name + ".json");
        orva::TypeFile file = orva::read_type_file(text);
        vela_pcmk::TypeDef pcmk = vela_pcmk::parse_type(text);
        // The name inside must equal the file's base name, since load_type finds a registered type
        // by the file NAME.json.
        EXPECT_EQ(file.name, name);
        // Only the counts are compared here; GoodFileIsReadTheSameByBothBackEnds compares the
        // values.
        EXPECT_EQ(pcmk.props.size(), file.props.size());
        EXPECT_EQ(pcmk.extension.size(), file.extension.size());
    }
}

}  // namespace
