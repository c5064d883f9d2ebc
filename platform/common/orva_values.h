// What both implementations of the cluster API (the store's, and the one
// over Pacemaker) need of their handles: the values a handle hands out,
// owned by it and freed at its close, and the set of open handles that
// tells a live handle from a closed or foreign pointer.
#ifndef ORVA_VALUES_H
#define ORVA_VALUES_H

#include <strings.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "orva.h"

namespace orva_values {

// The objects an API handle stands for.
enum class Kind { Resource, Group, Type, Cluster };

// Tags and names compare without regard to case.
inline bool same(const char *a, const char *b) {
    return strcasecmp(a, b) == 0;
}

// Zeroed blocks, each freed when the owner goes.  An allocation that fails
// throws std::bad_alloc (the API answers ORVA_ERR_NOMEM).
class Owned {
  public:
    Owned() = default;
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    ~Owned() {
        for (void *p : owned_) std::free(p);
    }

    void *allocate(size_t size) {
        owned_.reserve(owned_.size() + 1);
        void *p = std::calloc(1, size);
        if (p == nullptr) throw std::bad_alloc();
        owned_.push_back(p);
        return p;
    }
    template <class T>
    T *make(size_t count = 1) {
        return static_cast<T *>(allocate(sizeof(T) * count));
    }
    char *copy(const std::string &text) {
        char *p = static_cast<char *>(allocate(text.size() + 1));
        std::memcpy(p, text.c_str(), text.size() + 1);
        return p;
    }
    // A copy of the text; null for none or an empty one.
    char *maybe_copy(const std::optional<std::string> &text) {
        return text && !text->empty() ? copy(*text) : nullptr;
    }
    // The items as a string array; null when there are none and the array
    // is not the ALL value.
    orva_str_array *array(const std::vector<std::string> &items, bool all) {
        if (items.empty() && !all) return nullptr;
        auto *array = make<orva_str_array>();
        array->array_cnt = static_cast<unsigned>(items.size());
        array->is_ALL_value = all ? 1 : 0;
        if (!items.empty()) {
            array->str_array = make<char *>(items.size());
            for (size_t i = 0; i < items.size(); ++i) array->str_array[i] = copy(items[i]);
        }
        return array;
    }

  private:
    std::vector<void *> owned_;
};

// The handles of one implementation that are open, so that a closed or
// foreign pointer is refused.  Handle has a member "kind".
template <class Handle>
class LiveSet {
  public:
    // Registers a new handle and hands it over.
    Handle *adopt(std::unique_ptr<Handle> handle) {
        handles_.insert(handle.get());
        return handle.release();
    }
    bool valid(Handle *handle, Kind kind) const {
        return handle != nullptr && handles_.count(handle) != 0 && handle->kind == kind;
    }
    // ORVA_OK for null and for an open handle of the kind (then freed with
    // every value it handed out), ORVA_ERR_HANDLE for anything else.
    orva_err_t close(Handle *handle, Kind kind) {
        if (handle == nullptr) return ORVA_OK;
        if (!valid(handle, kind)) return ORVA_ERR_HANDLE;
        handles_.erase(handle);
        delete handle;
        return ORVA_OK;
    }

  private:
    std::unordered_set<Handle *> handles_;
};

// What follows a get's tag (orva.h): the name that Status_Node,
// Resource_state_Node, Extension, RG_state_Node and NodeId_Nodename take,
// the node id that Nodename_Nodeid takes, then the out-pointer.  The
// caller ends ap with va_end afterwards.
struct GetArgs {
    const char *name = nullptr;
    unsigned id = 0;
    void *out = nullptr;
};

inline GetArgs take_get_args(Kind kind, const char *tag, va_list ap) {
    GetArgs args;
    if (tag != nullptr) {
        switch (kind) {
            case Kind::Resource:
                if (same(tag, "Status_Node") || same(tag, "Resource_state_Node") ||
                    same(tag, "Extension"))
                    args.name = va_arg(ap, const char *);
                break;
            case Kind::Group:
                if (same(tag, "RG_state_Node")) args.name = va_arg(ap, const char *);
                break;
            case Kind::Cluster:
                if (same(tag, "NodeId_Nodename")) args.name = va_arg(ap, const char *);
                if (same(tag, "Nodename_Nodeid")) args.id = va_arg(ap, unsigned);
                break;
            case Kind::Type:
                break;
        }
    }
    args.out = va_arg(ap, void *);
    return args;
}

// The text of an API code; each implementation says in its own words that
// its cluster cannot be reached (ORVA_ERR_STORE).
inline const char *error_text(orva_err_t code, const char *store_failure) {
    switch (code) {
        case ORVA_OK:
            return "no error";
        case ORVA_ERR_NOMEM:
            return "not enough memory";
        case ORVA_ERR_HANDLE:
            return "invalid or closed handle";
        case ORVA_ERR_INVAL:
            return "invalid argument";
        case ORVA_ERR_RSRC:
            return "no such resource";
        case ORVA_ERR_RG:
            return "no such resource group";
        case ORVA_ERR_RT:
            return "no such resource type";
        case ORVA_ERR_SEQID:
            return "the object changed since its handle was opened";
        case ORVA_ERR_STORE:
            return store_failure;
        case ORVA_ERR_ACCESS:
            return "request refused by the resource group manager";
        case ORVA_ERR_INTERNAL:
            return "internal error in the cluster API";
        case ORVA_ERR_MEMBER:
            return "the node is not a cluster member";
        case ORVA_ERR_NODE:
            return "no such node";
        case ORVA_ERR_TAG:
            return "no such query tag";
        case ORVA_ERR_TYPE:
            return "value of the wrong type";
        case ORVA_ERR_PROP:
            return "the object has no property of that name";
        default:
            return "unknown error code";
    }
}

// A running resource that depends on another, as both managers' refusals
// name it: "NAME (PROPERTY, online on NODE, NODE)".
template <class Nodes>
std::string running_dependent(const std::string &name, const std::string &property,
                              const Nodes &nodes) {
    std::string text = name + " (" + property + ", online on ";
    const char *comma = "";
    for (const std::string &node : nodes) {
        text += comma + node;
        comma = ", ";
    }
    return text + ")";
}

// The dependents of `used`, as both managers' refusals say it: "A; B depend
// on USED" ("depends" for one).
inline std::string depend_on(const std::vector<std::string> &dependents, const std::string &used) {
    std::string text;
    for (size_t i = 0; i < dependents.size(); ++i) text += (i ? "; " : "") + dependents[i];
    return text + (dependents.size() == 1 ? " depends on " : " depend on ") + used;
}

}  // namespace orva_values

#endif  // ORVA_VALUES_H
