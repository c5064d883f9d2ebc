// The property table's values from a method's command line: the text
// converters, the -r, -x and -g name=value arguments applied to the table's
// records, and extension property lookups among the arguments.  A value
// built here is owned by the record it is stored into (vela_props.cc).
#include <strings.h>
#include <syslog.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vela_internal.h"
#include "vela_props_internal.h"

using namespace vela::props;

namespace {

// The name=value split; 0, -1 for a malformed text, -2 out of memory.
int split_kv(const char *text, char **name_out, char **value_out) {
    if (text == nullptr) return -1;
    const char *equals = std::strchr(text, '=');
    if (equals == nullptr) return -1;
    char *copy = vela::copy_text(text);
    if (copy == nullptr) return -2;
    char *split = copy + (equals - text);
    *split = '\0';
    *name_out = copy;
    *value_out = split + 1;
    return 0;
}

// A name=value split whose copy is released at the end of the scope.
struct KeyValue {
    char *name = nullptr;
    char *value = nullptr;
    ~KeyValue() { std::free(name); }
};

// Splits text for one of the apply operations; logs and returns false on
// failure.  malformed is the message's inner text for a bad argument.
bool split_argument(const char *text, KeyValue &kv, const char *malformed) {
    int rc = split_kv(text, &kv.name, &kv.value);
    if (rc == 0) return true;
    if (rc == -2) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
    } else {
        std::string inner = malformed;
        inner += text;
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.", inner.c_str());
    }
    return false;
}

// A command-line string list stored into *field and owned by owner.
int set_strarray(const void *owner, const char *text, orva_str_array **field) {
    orva_str_array *array = nullptr;
    if (str_to_strarray(text, &array) != 0) return -1;
    if (!own(owner, array)) return -1;
    *field = array;
    return 0;
}

// A command-line copy stored into *field and owned by owner.
int set_copy(const void *owner, const char *text, char **field) {
    char *copy = vela::copy_text(text);
    if (copy == nullptr) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        return -1;
    }
    if (!own(owner, copy)) return -1;
    *field = copy;
    return 0;
}

}  // namespace

// ===========================================================================
// Converters.

extern "C" int str_to_int(const char *text, int *target) {
    if (text == nullptr) return 0;
    int value = 0;
    switch (vela::scan_int(text, &value)) {
        case vela::ScanInt::kBlank:
            return 0;
        case vela::ScanInt::kOk:
            *target = value;
            return 0;
        case vela::ScanInt::kNoDigits:
        case vela::ScanInt::kOutOfRange:
            break;
    }
    std::string inner = "Failed to convert string ";
    inner += text;
    inner += " to int";
    vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.", inner.c_str());
    return 1;
}

extern "C" int str_to_bool(const char *text) {
    return text != nullptr && strcasecmp(text, "TRUE") == 0 ? 1 : 0;
}

extern "C" int str_to_rgmode(const char *text) {
    return text != nullptr && strcasecmp(text, "Scalable") == 0 ? 2 : 1;
}

extern "C" int str_to_strarray(const char *text, orva_str_array **array_out) {
    if (array_out == nullptr) return 2;
    *array_out = nullptr;
    if (text == nullptr || *text == '\0') return 0;
    std::size_t length = std::strlen(text);
    std::size_t count = 1;
    for (const char *p = text; *p != '\0'; ++p)
        if (*p == ',') ++count;
    // One block: the array, its item pointers, then the text they point into.
    std::size_t header = sizeof(orva_str_array) + count * sizeof(char *);
    auto *block = static_cast<char *>(vela::env()->alloc_zeroed(1, header + length + 1));
    if (block == nullptr) {
        vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        return 2;
    }
    auto *array = reinterpret_cast<orva_str_array *>(block);
    array->str_array = reinterpret_cast<char **>(block + sizeof(orva_str_array));
    char *copy = block + header;
    std::memcpy(copy, text, length + 1);
    std::size_t item = 0;
    array->str_array[item++] = copy;
    for (char *p = copy; *p != '\0'; ++p) {
        if (*p == ',') {
            *p = '\0';
            array->str_array[item++] = p + 1;
        }
    }
    array->array_cnt = static_cast<unsigned int>(count);
    array->is_ALL_value = 0;
    *array_out = array;
    return 0;
}

extern "C" int str_kv(const char *text, char **name_out, char **value_out) {
    if (name_out == nullptr || value_out == nullptr) return -1;
    return split_kv(text, name_out, value_out) == 0 ? 0 : -1;
}

// ===========================================================================
// Applying name=value arguments.

namespace {

// How one named property of Record takes its value from command-line text:
// 0, or -1 with the failure logged.
template <typename Record>
struct Setter {
    const char *key;
    int (*apply)(Record *record, const char *value);
};

// The record type of a member pointer, so that a setter is named by its field
// alone.
template <typename Member>
struct RecordOf;
template <typename Record, typename Field>
struct RecordOf<Field Record::*> {
    using type = Record;
};
template <auto Field>
using RecordFor = typename RecordOf<decltype(Field)>::type;

template <auto Field>
int set_int(RecordFor<Field> *record, const char *value) {
    return str_to_int(value, &(record->*Field)) ? -1 : 0;
}

template <auto Field>
int set_bool(RecordFor<Field> *record, const char *value) {
    record->*Field = str_to_bool(value);
    return 0;
}

template <auto Field>
int set_list(RecordFor<Field> *record, const char *value) {
    return set_strarray(record, value, &(record->*Field));
}

template <auto Field>
int set_text(RecordFor<Field> *record, const char *value) {
    return set_copy(record, value, &(record->*Field));
}

// Applies one name=value text to record through table, whose names are
// compared without case.  malformed is the message's inner text for a text
// without '='; a name not in the table is ignored, and logged at debug level 9
// as an ignored `kind` when kind is given.  0 or -1.
template <typename Record, std::size_t N>
int apply_property(const char *text, Record *record, const Setter<Record> (&table)[N],
                   const char *malformed, const char *kind) {
    if (text == nullptr || record == nullptr) return -1;
    KeyValue kv;
    if (!split_argument(text, kv, malformed)) return -1;
    for (const Setter<Record> &setter : table)
        if (strcasecmp(kv.name, setter.key) == 0) return setter.apply(record, kv.value);
    if (kind != nullptr)
        vela_syslog_debug(9, "Ignore %s <%s> for when parsing argument list\n", kind, kv.name);
    return 0;
}

using Sysdef = vela_r_sysdef_props;
using ExtProps = vela_r_ext_props;
using RgProps = vela_rg_props;

int set_failover_mode(Sysdef *sysdef, const char *value) {
    if (strcasecmp(value, "NONE") == 0) {
        sysdef->Failover_mode = 0;
    } else if (strcasecmp(value, "HARD") == 0) {
        sysdef->Failover_mode = 1;
    } else {
        sysdef->Failover_mode = 2;
    }
    return 0;
}

// The list, and its parse into port entries when it is not empty.
int set_port_list(Sysdef *sysdef, const char *value) {
    if (set_strarray(sysdef, value, &sysdef->Port_list) != 0) return -1;
    if (sysdef->Port_list == nullptr && !set_empty_port_list(sysdef)) return -1;
    if (sysdef->Port_list->array_cnt == 0) {
        sysdef->port_entries = nullptr;
        return 0;
    }
    return parse_port_list_into(sysdef, value) == 0 ? 0 : -1;
}

const Setter<Sysdef> kSysdefSetters[] = {
    {"Cheap_probe_interval", set_int<&Sysdef::Cheap_probe_interval>},
    {"Thorough_probe_interval", set_int<&Sysdef::Thorough_probe_interval>},
    {"Retry_count", set_int<&Sysdef::Retry_count>},
    {"Retry_interval", set_int<&Sysdef::Retry_interval>},
    {"START_TIMEOUT", set_int<&Sysdef::START_TIMEOUT>},
    {"STOP_TIMEOUT", set_int<&Sysdef::STOP_TIMEOUT>},
    {"MONITOR_STOP_TIMEOUT", set_int<&Sysdef::MONITOR_STOP_TIMEOUT>},
    {"Resource_dependencies", set_list<&Sysdef::Resource_dependencies>},
    {"Resource_dependencies_weak", set_list<&Sysdef::Resource_dependencies_weak>},
    {"Network_resources_used", set_list<&Sysdef::Network_resources_used>},
    {"Failover_mode", set_failover_mode},
    {"Scalable", set_bool<&Sysdef::Scalable>},
    {kPortList, set_port_list},
};

const Setter<ExtProps> kExtPropSetters[] = {
    {"Confdir_list", set_list<&ExtProps::Confdir_list>},
    {"Paramtable_version", set_text<&ExtProps::Paramtable_version>},
    {"Monitor_retry_count", set_int<&ExtProps::Monitor_retry_count>},
    {"Monitor_retry_interval", set_int<&ExtProps::Monitor_retry_interval>},
    {"Probe_timeout", set_int<&ExtProps::Probe_timeout>},
};

int set_rg_mode(RgProps *rg_props, const char *value) {
    rg_props->RG_mode = str_to_rgmode(value);
    return 0;
}

const Setter<RgProps> kRgSetters[] = {
    {"Nodelist", set_list<&RgProps::Nodelist>},
    {"Maximum_primaries", set_int<&RgProps::Maximum_primaries>},
    {"Desired_primaries", set_int<&RgProps::Desired_primaries>},
    {"Global_resources_used", set_list<&RgProps::Global_resources_used>},
    {"RG_mode", set_rg_mode},
    {"Implicit_network_dependencies", set_bool<&RgProps::Implicit_network_dependencies>},
    {"Pathprefix", set_text<&RgProps::Pathprefix>},
    {"Pingpong_interval", set_int<&RgProps::Pingpong_interval>},
};

}  // namespace

extern "C" int vela_process_sysdef_prop(const char *text, vela_r_sysdef_props *sysdef) {
    return apply_property(text, sysdef, kSysdefSetters, "Invalid argument ",
                          "system defined property");
}

extern "C" int vela_process_common_extprop(const char *text, vela_r_ext_props *extprops) {
    return apply_property(text, extprops, kExtPropSetters,
                          "Invalid argument for extension property: ", "extension property");
}

// A resource group property this table does not hold is ignored silently.
extern "C" int vela_process_rg_prop(const char *text, vela_rg_props *rg_props) {
    return apply_property(text, rg_props, kRgSetters,
                          "Invalid argument for resource group property: ", nullptr);
}

// ===========================================================================
// The arguments of a method.

namespace vela::props {

// Applies the -r, -x and -g values of the command line to the table in
// command-line order.  0 or -1.
int apply_arguments(int argc, char *argv[], vela_ptable *table) {
    OptionScan scan(argc, argv);
    for (int option; (option = scan.next()) != -1;) {
        int rc = 0;
        switch (option) {
            case 'R':
            case 'T':
            case 'G':
            case 'c':
            case 'u':
                break;
            case 'r':
                rc = vela_process_sysdef_prop(optarg, table->r_props->sysdef);
                break;
            case 'x':
                rc = vela_process_common_extprop(optarg, table->r_props->extprops);
                break;
            case 'g':
                rc = vela_process_rg_prop(optarg, table->rg_props);
                break;
            default:
                vela_syslog(LOG_ERR, "Invalid option -%c for the validate method.", optopt);
                return -1;
        }
        if (rc != 0) return -1;
    }
    return 0;
}

}  // namespace vela::props

// ===========================================================================
// Extension properties from the command line.

extern "C" int vela_get_ext_prop_from_args(int argc, char *argv[], const char *name, int type,
                                           orva_extprop_value **value_out) {
    if (value_out == nullptr) {
        vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Failed to retrieve the extension property: Invalid address");
        return 2;
    }
    *value_out = nullptr;
    if (name == nullptr) return 1;
    OptionScan scan(argc, argv);
    for (int option; (option = scan.next()) != -1;) {
        switch (option) {
            case 'R':
            case 'T':
            case 'G':
            case 'c':
            case 'g':
            case 'r':
            case 'u':
                continue;
            case 'x':
                break;
            default:
                vela_syslog(LOG_ERR, kUsage, program_name(argv));
                return 2;
        }
        KeyValue kv;
        int split = split_kv(optarg, &kv.name, &kv.value);
        if (split == -2) vela_syslog(LOG_ERR, "%s", kOutOfMemory);
        if (split != 0) return 2;
        if (strcasecmp(kv.name, name) != 0) continue;

        auto *record = vela::alloc_record<orva_extprop_value>();
        if (record == nullptr) {
            vela_syslog(LOG_ERR, "%s", kOutOfMemory);
            return 2;
        }
        record->ext_type = type;
        bool ok = true;
        void *payload = nullptr;
        switch (type) {
            case ORVA_PROP_STRING:
            case ORVA_PROP_ENUM:
                payload = vela::copy_text(kv.value);
                if (payload == nullptr) {
                    vela_syslog(LOG_ERR, "%s", kOutOfMemory);
                    ok = false;
                }
                if (type == ORVA_PROP_STRING) {
                    record->val.val_str = static_cast<char *>(payload);
                } else {
                    record->val.val_enum = static_cast<char *>(payload);
                }
                break;
            case ORVA_PROP_INT: {
                int value = 0;
                vela::ScanInt scanned = vela::scan_int(kv.value, &value);
                ok = scanned == vela::ScanInt::kOk || scanned == vela::ScanInt::kBlank;
                record->val.val_int = value;
                break;
            }
            case ORVA_PROP_BOOLEAN:
                record->val.val_boolean = str_to_bool(kv.value);
                break;
            case ORVA_PROP_STRINGARRAY:
                ok = str_to_strarray(kv.value, &record->val.val_strarray) == 0;
                payload = record->val.val_strarray;
                break;
            default:
                vela_syslog(LOG_ERR, "INTERNAL ERROR: %s.", "Invalid property type");
                ok = false;
                break;
        }
        if (!ok) {
            std::free(payload);
            std::free(record);
            return 2;
        }
        if (!own(&lookup_owner, payload)) {
            std::free(record);
            return 2;
        }
        if (!own(&lookup_owner, record)) return 2;
        *value_out = record;
        return 0;
    }
    return 1;
}
