// The properties the store knows: of resource types, resource groups and
// the system-defined properties of resources, with their kinds, their
// words and their defaults; and the conversion of an administrator's text
// into the stored form.  Internal to the admin command.
#ifndef ORVA_CATALOG_H
#define ORVA_CATALOG_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orva {

// Kinds of stored values; 0 to 4 are also the extension type codes.
enum Kind { K_STRING = 0, K_INT = 1, K_BOOLEAN = 2, K_ENUM = 3, K_STRARRAY = 4, K_WORD = 5 };

// What a string, or each element of a string array, may hold.
enum class Element {
    Text,    // any text without control characters
    Name,    // an object name (letters, digits, '.', '_', '-')
    Node,    // the name of a known node
    Path,    // an absolute path
    Method,  // a program name inside RT_basedir
    Nodes    // node names, or "*" alone for every node
};

// An enumeration held as a number: its words.
struct Word {
    const char *word;
    int value;
};

struct PropDef {
    std::string name;
    int kind = K_STRING;
    Element element = Element::Text;
    std::vector<Word> words;           // K_WORD
    std::vector<std::string> choices;  // K_ENUM
    std::optional<int64_t> minimum;
    std::optional<int64_t> maximum;
    // A resource property every resource has, whatever its type declares.
    bool always = false;
    // Without a default, a value must be given at creation; optional
    // properties without a value are then not there at all.
    bool has_default = false;
    bool optional = false;
    std::optional<std::string> default_value;  // stored form
};

// The system-defined resource properties a type may declare.
const std::vector<PropDef> &system_specs();
// The properties of a resource group.
const std::vector<PropDef> &group_specs();
// The properties of a resource type (methods included).
const std::vector<PropDef> &type_specs();
const PropDef *find_spec(const std::vector<PropDef> &specs, std::string_view name);

// Tags of a resource that are no property and cannot be set.
bool reserved_resource_tag(std::string_view name);

// The longest name of a resource, group, type or extension property.  Two
// of them always fit the fault monitor's socket "/tmp/.GROUP_RESOURCE.sock"
// in the 107 bytes a socket address holds, and the tags and command lines
// formed from names stay within their buffers.
constexpr std::size_t kMaxNameLength = 47;
// Node names are host names.
constexpr std::size_t kMaxNodeNameLength = 64;

// Letters, digits, '.', '_' and '-', not starting with '-', not made of
// dots only, and at most max bytes long.
bool safe_name(std::string_view name, std::size_t max = kMaxNameLength);

// Text in double quotes for a message, each control character, quote and
// backslash written as an escape, so that no text can break the message's
// line or pass a terminal a control sequence.
std::string quote_text(std::string_view text);

// Throws orva::Error (ORVA_ERR_INVAL) saying why name cannot be the name of
// a what ("resource", "node"); returns when it can.
void require_safe_name(const char *what, std::string_view name, std::size_t max = kMaxNameLength);

using NodeCheck = std::function<bool(const std::string &)>;

// The stored form of an administrator's text for a property; throws
// orva::Error naming the property when the text does not fit it.
std::optional<std::string> parse_value(const PropDef &pdef, std::string_view text,
                                       const NodeCheck &known_node);

// A stored value as the administrator writes it.
std::string show_value(const PropDef &pdef, const std::optional<std::string> &stored);
std::string show_value(int kind, const std::optional<std::string> &stored);

// The word of an enumeration kept as a number, or the number.
std::string word_of(const std::vector<Word> &words, int64_t value);

// The name of a kind as type files write it.
const char *kind_name(int kind);

}  // namespace orva

#endif  // ORVA_CATALOG_H
