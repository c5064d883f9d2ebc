// The store's property catalogue and the conversion of administrator text.
#include "orva_catalog.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "orva.h"
#include "orva_db.h"

namespace orva {

namespace {

// Describes the properties that resources, groups and types can have, and converts their values
// between administrator text and stored form. Small builders fill PropDef entries, which three
// functions hand out as fixed lists; find_spec looks an entry up, parse_value checks text against
// it and returns what to store, and show_value turns that back into text. Stored values are
// strings throughout: "1" or "0" for a boolean, the number for a word, the joined items for an
// array. Refused text leaves through fail and never yields a value.
const std::vector<Word> kSwitchWords{{"Disabled", 0}, {"Enabled", 1}};
const std::vector<Word> kFailoverModeWords{{"NONE", 0}, {"HARD", 1}, {"SOFT", 2}};
const std::vector<Word> kRgModeWords{{"Failover", 1}, {"Scalable", 2}};
const std::vector<Word> kInitNodesWords{{"RG_primaries", 0}, {"RT_installed_nodes", 1}};

// Sets no default and no limits; a list that wants a minimum for such an entry has to add it, as
// system_specs does.
PropDef integer(const char *name) {
    PropDef s;
    s.name = name;
    s.kind = K_INT;
    return s;
}

// The default is kept in stored form, as text: Pingpong_interval with 3600 and 0 gets
// default_value "3600" and minimum 0.
PropDef integer(const char *name, int64_t def, std::optional<int64_t> min = std::nullopt) {
    PropDef s = integer(name);
    s.has_default = true;
    s.default_value = std::to_string(def);
    s.minimum = min;
    return s;
}

// An absent def means no default at all, whereas false is a default and becomes "0".
PropDef boolean(const char *name, std::optional<bool> def) {
    PropDef s;
    s.name = name;
    s.kind = K_BOOLEAN;
    if (def) {
        s.has_default = true;
        s.default_value = *def ? "1" : "0";
    }
    return s;
}

// def is the number of a word, not its place in the list: 1 for RG_mode means Failover, the first
// entry there.
PropDef words(const char *name, const std::vector<Word> &list, std::optional<int> def) {
    PropDef s;
    s.name = name;
    s.kind = K_WORD;
    s.words = list;
    if (def) {
        s.has_default = true;
        s.default_value = std::to_string(*def);
    }
    return s;
}

// A string's default carries no text: has_default is set while default_value stays unset, so
// leaving the property without a value is allowed.
PropDef string(const char *name, Element element, bool has_default) {
    PropDef s;
    s.name = name;
    s.kind = K_STRING;
    s.element = element;
    s.has_default = has_default;
    return s;
}

// def is the joined, stored form and is taken as it stands, without passing through check_element.
PropDef array(const char *name, Element element, std::optional<std::string> def) {
    PropDef s;
    s.name = name;
    s.kind = K_STRARRAY;
    s.element = element;
    if (def) {
        s.has_default = true;
        s.default_value = std::move(def);
    }
    return s;
}

PropDef always(PropDef s) {
    s.always = true;
    return s;
}

bool control_free(std::string_view text) {
    // Read as unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and
    // count as control characters.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::string in_quotes(std::string_view text) {
    return quote_text(text);
}

// parse_value relies on this never returning: several of its cases end in this call with no break
// or return after it.
[[noreturn]] void bad_value(const PropDef &pdef, std::string_view text, const std::string &why) {
    fail(ORVA_ERR_TYPE, pdef.name + ": " + in_quotes(text) + " " + why);
}

// The sizes are compared first because strncasecmp looks at a.size() characters only: "RG" would
// otherwise match "RG_mode", and a shorter b would be read past its end.
bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Checks a whole string value or a single item of an array. Control characters are refused for
// every element kind, and for Text that is the only rule.
void check_element(const PropDef &pdef, std::string_view item, const NodeCheck &known_node) {
    if (!control_free(item)) bad_value(pdef, item, "holds a control character");
    switch (pdef.element) {
        case Element::Text:
            break;
        case Element::Name:
        case Element::Method:
        case Element::Nodes: {
            std::size_t max = pdef.element == Element::Nodes ? kMaxNodeNameLength : kMaxNameLength;
            // safe_name would refuse a long name too, but would blame its characters; testing the
            // length here gives the right reason and quotes only the first max characters.
            if (item.size() > max) {
                fail(ORVA_ERR_TYPE, pdef.name + ": " + in_quotes(item.substr(0, max)) +
                                        "... is too long: names hold at most " +
                                        std::to_string(max) + " characters");
            }
            if (!safe_name(item, max)) {
                bad_value(pdef, item,
                          "is not a safe name (letters, digits, '.', '_' and '-' only)");
            }
            break;
        }
        case Element::Node:
            // safe_name runs first, so known_node is asked only about well-formed names; a
            // malformed or overlong one is reported as unknown.
            if (!safe_name(item, kMaxNodeNameLength) || !known_node(std::string(item))) {
                bad_value(pdef, item, "is not a known node");
            }
            break;
        case Element::Path:
            if (item.empty() || item[0] != '/') bad_value(pdef, item, "is not an absolute path");
            break;
    }
}

int64_t parse_integer(const PropDef &pdef, std::string_view text) {
    std::string copy(text);
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    long long n = std::strtoll(copy.c_str(), &end, 10);
    // The whole text must be a number that fits an int, although the result is wider: "12x" stops
    // at the x, and "3000000000" is above INT_MAX. A leading space needs its own test because
    // strtoll skips it.
    if (copy.empty() || *end != '\0' || copy[0] == ' ' || errno == ERANGE || n < INT_MIN ||
        n > INT_MAX) {
        bad_value(pdef, text, "is not an integer");
    }
    if (pdef.minimum && n < *pdef.minimum) {
        bad_value(pdef, text, "is below the least value " + std::to_string(*pdef.minimum));
    }
    if (pdef.maximum && n > *pdef.maximum) {
        bad_value(pdef, text, "is above the greatest value " + std::to_string(*pdef.maximum));
    }
    return n;
}

}  // namespace

const std::vector<PropDef> &system_specs() {
    // Built on the first call and kept from then on, so references to the list and pointers from
    // find_spec stay valid for later callers.
    static const std::vector<PropDef> specs = [] {
        std::vector<PropDef> s{
            always(words("On_off_switch", kSwitchWords, 1)),
            always(words("Monitored_switch", kSwitchWords, 1)),
            always(words("Failover_mode", kFailoverModeWords, 0)),
            always(array("Resource_dependencies", Element::Name, "")),
            always(array("Resource_dependencies_weak", Element::Name, "")),
            always(array("Resource_dependencies_restart", Element::Name, "")),
            always(array("Resource_dependencies_offline_restart", Element::Name, "")),
            always(string("R_description", Element::Text, true)),
            integer("Retry_count"),
            integer("Retry_interval"),
            integer("Cheap_probe_interval"),
            integer("Thorough_probe_interval"),
            integer("START_TIMEOUT"),
            integer("STOP_TIMEOUT"),
            integer("VALIDATE_TIMEOUT"),
            integer("UPDATE_TIMEOUT"),
            integer("MONITOR_START_TIMEOUT"),
            integer("MONITOR_STOP_TIMEOUT"),
            integer("MONITOR_CHECK_TIMEOUT"),
            array("Network_resources_used", Element::Name, std::nullopt),
            array("Port_list", Element::Text, std::nullopt),
            boolean("Scalable", std::nullopt),
            string("Load_balancing_policy", Element::Text, false),
            array("Load_balancing_weights", Element::Text, std::nullopt),
        };
        // The integers above are built without a minimum; this gives each of them 0, including one
        // added later.
        for (PropDef &pdef : s) {
            if (pdef.kind == K_INT) pdef.minimum = 0;
        }
        return s;
    }();
    return specs;
}

// No loop adds limits here as in system_specs, so an integer entry has to bring its own minimum.
const std::vector<PropDef> &group_specs() {
    static const std::vector<PropDef> specs{
        array("Nodelist", Element::Node, std::nullopt),  // default: the local node
        integer("Maximum_primaries", 1, 0),
        integer("Desired_primaries", 1, 0),
        array("Global_resources_used", Element::Name, ""),
        words("RG_mode", kRgModeWords, 1),
        boolean("Implicit_network_dependencies", true),
        string("Pathprefix", Element::Path, true),
        integer("Pingpong_interval", 3600, 0),
        string("RG_description", Element::Text, true),
    };
    return specs;
}

const std::vector<PropDef> &type_specs() {
    static const std::vector<PropDef> specs = [] {
        // No builder sets optional, so this entry is completed by hand before it joins the list.
        // type_set removes the row of an optional property that is given empty text.
        PropDef version = string("RT_version", Element::Text, false);
        version.optional = true;
        std::vector<PropDef> s{
            string("RT_basedir", Element::Path, false),
            version,
            integer("API_version", 2, 1),
            boolean("Single_instance", false),
            words("Init_nodes", kInitNodesWords, 0),
            array("Installed_nodes", Element::Nodes, "*"),
            boolean("Failover", false),
            boolean("Is_Logical_hostname", false),
            boolean("Is_Shared_address", false),
            string("RT_description", Element::Text, true),
        };
        // Methods have a default without text, so clearing one with type set is accepted, while a
        // given name must pass safe_name.
        for (const char *method :
             {"START", "STOP", "VALIDATE", "UPDATE", "MONITOR_START", "MONITOR_STOP"}) {
            s.push_back(string(method, Element::Method, true));
        }
        return s;
    }();
    return specs;
}

// Ignores case and returns a pointer into specs, or nullptr when nothing matches. The vector must
// outlive the pointer. Callers should store pdef->name rather than the text typed, so that
// "rt_basedir" and "RT_basedir" reach the same row.
const PropDef *find_spec(const std::vector<PropDef> &specs, std::string_view name) {
    for (const PropDef &pdef : specs) {
        if (same(pdef.name, name)) return &pdef;
    }
    return nullptr;
}

// Case is ignored as in find_spec, so "status_node" is reserved as well.
bool reserved_resource_tag(std::string_view name) {
    for (const char *tag : {"Type", "Group", "Status", "Status_Node", "Resource_state",
                            "Resource_state_Node", "Extension"}) {
        if (same(tag, name)) return true;
    }
    return false;
}

// Besides the character set, this refuses a leading '-', which a command could take for an option,
// and names made of dots alone, such as "." and "..", which are directories in a path. Dots among
// other characters pass: "a..b" is accepted.
bool safe_name(std::string_view name, std::size_t max) {
    if (name.empty() || name[0] == '-' || name.size() > max) return false;
    bool only_dots = true;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
        if (c != '.') only_dots = false;
    }
    return !only_dots;
}

// Keeps a quoted text on one line and its end unmistakable: quotes and backslashes are escaped and
// control characters written out. Bytes from 0x80 up pass unchanged, so UTF-8 stays readable.
std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            // High half first, then low: byte 0x1b gives 1 and b, written as \x1b.
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Fails with ORVA_ERR_INVAL, where a bad name inside a property value gives ORVA_ERR_TYPE. The
// length comes first, so past that test the name is short enough to be quoted whole.
void require_safe_name(const char *what, std::string_view name, std::size_t max) {
    if (name.size() > max) {
        // A name of thousands of characters is shown by its start only.
        std::string shown(name.substr(0, max));
        fail(ORVA_ERR_INVAL, std::string(what) + " name " + in_quotes(shown) +
                                 "... is too long: names hold at most " + std::to_string(max) +
                                 " characters");
    }
    if (!safe_name(name, max)) {
        fail(ORVA_ERR_INVAL,
             std::string("unsafe ") + what + " name " + in_quotes(name) +
                 ": names hold only letters, digits, '.', '_' and '-' and do not start with '-'");
    }
}

// Returns the stored form of text. Only the string kind can return nothing, for empty text; what
// that means is left to the caller, which knows whether the property has a default or is optional.
std::optional<std::string> parse_value(const PropDef &pdef, std::string_view text,
                                       const NodeCheck &known_node) {
    switch (pdef.kind) {
        case K_INT:
            // Going through the number evens out the spelling: "+5" is stored as "5" and "007" as
            // "7".
            return std::to_string(parse_integer(pdef, text));
        case K_BOOLEAN:
            for (const char *yes : {"true", "yes", "1"}) {
                if (same(text, yes)) return std::string("1");
            }
            for (const char *no : {"false", "no", "0"}) {
                if (same(text, no)) return std::string("0");
            }
            bad_value(pdef, text, "is not a boolean (true or false)");
        // Stores the number of the word, so "hard" for Failover_mode becomes "1". The allowed
        // words are gathered during the search and used only if none matches.
        case K_WORD: {
            std::string allowed;
            for (const Word &w : pdef.words) {
                if (same(text, w.word)) return std::to_string(w.value);
                allowed += allowed.empty() ? "" : ", ";
                allowed += w.word;
            }
            bad_value(pdef, text, "is not one of " + allowed);
        }
        // Unlike a word, a choice is stored as text, in its declared spelling: "FAST" matches a
        // choice "fast" and is stored as "fast".
        case K_ENUM: {
            std::string allowed;
            for (const std::string &choice : pdef.choices) {
                if (same(text, choice)) return choice;
                allowed += allowed.empty() ? "" : ", ";
                allowed += choice;
            }
            bad_value(pdef, text, "is not one of " + allowed);
        }
        case K_STRARRAY: {
            std::vector<std::string> items;
            // The star counts only as the whole text and has to be caught here, since safe_name
            // refuses it as an item.
            if (pdef.element == Element::Nodes && text == "*") return std::string("*");
            size_t start = 0;
            // text itself never changes: the test only lets empty text through as an array without
            // items, and the loop ends at the break. For "a,b" the first comma is at 1 and gives
            // "a"; from 2 no comma is left, so substr runs to the end and gives "b". For "a," the
            // second item is empty and is refused.
            while (!text.empty()) {
                size_t comma = text.find(',', start);
                std::string_view item = text.substr(start, comma - start);
                if (item.empty()) bad_value(pdef, text, "has an empty element");
                check_element(pdef, item, known_node);
                items.emplace_back(item);
                if (comma == std::string_view::npos) break;
                start = comma + 1;
            }
            return join_array(items);
        }
        default:
            if (text.empty()) return std::nullopt;
            check_element(pdef, text, known_node);
            return std::string(text);
    }
}

// A number that is not in the list is shown as digits rather than refused.
std::string word_of(const std::vector<Word> &words, int64_t value) {
    for (const Word &w : words) {
        if (w.value == value) return w.word;
    }
    return std::to_string(value);
}

// Works from the kind alone, so a word comes out as its number; the overload taking a PropDef
// gives its name. A missing value and an array without items both show as nothing.
std::string show_value(int kind, const std::optional<std::string> &stored) {
    if (!stored) return "";
    switch (kind) {
        case K_BOOLEAN:
            return *stored == "1" ? "true" : "false";
        case K_STRARRAY: {
            std::string shown;
            for (const std::string &item : split_array(stored)) {
                shown += shown.empty() ? "" : ",";
                shown += item;
            }
            return shown;
        }
        default:
            return *stored;
    }
}

// Only a word needs the entry, for its list: a stored "2" of Failover_mode shows as SOFT.
std::string show_value(const PropDef &pdef, const std::optional<std::string> &stored) {
    if (pdef.kind == K_WORD && stored) {
        return word_of(pdef.words, std::strtoll(stored->c_str(), nullptr, 10));
    }
    return show_value(pdef.kind, stored);
}

// Words and choices share one name, since both take one value out of a fixed list although they
// are stored differently. Other kinds count as strings, as in parse_value.
const char *kind_name(int kind) {
    switch (kind) {
        case K_INT:
            return "int";
        case K_BOOLEAN:
            return "boolean";
        case K_ENUM:
            return "enum";
        case K_STRARRAY:
            return "stringarray";
        case K_WORD:
            return "enum";
        default:
            return "string";
    }
}

}  // namespace orva
