// orva fault set|clear: faults injected into the API's calls.
#include "orva_admin_cli.h"

namespace orva::cli {

namespace {

// Accepts ASCII letters, digits and . _ - / only, compared by range so that the locale plays no
// part. An empty tag is refused.
bool safe_tag(const std::string &tag) {
    if (tag.empty()) return false;
    for (char c : tag) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-' || c == '/';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Expects object, tag and code, with an optional count; the caller must have made sure of the
// first three.
void fault_set(Db &db, const Args &a) {
    const std::string &object = a.positional[0];
    const std::string &tag = a.positional[1];
    // "*" is accepted as an object as it stands, without the name check.
    if (object != "*") require_safe("object", object);
    if (!safe_tag(tag)) bad("unsafe tag " + in_quotes(tag));
    int64_t code = parse_number("the code", a.positional[2], 1);
    int64_t count = 1;
    if (a.positional.size() > 3) {
        // Without a count the fault is stored with 1 remaining; "forever" is stored as -1.
        count = a.positional[3] == "forever" ? -1 : parse_number("the count", a.positional[3], 1);
    }
    // Setting the same object and tag again replaces the code and the count: 3 followed by 5
    // leaves 5, not 8.
    Query(db,
          "INSERT INTO faults(object, tag, code, remaining) VALUES (?1, ?2, ?3, ?4)"
          " ON CONFLICT(object, tag) DO UPDATE SET code = excluded.code,"
          " remaining = excluded.remaining")
        .bind(1, object)
        .bind(2, tag)
        .bind(3, code)
        .bind(4, count)
        .run();
}

// Each further argument narrows the deletion. "*" here matches only rows stored under "*";
// clearing everything takes no arguments at all.
void fault_clear(Db &db, const Args &a) {
    if (a.positional.empty()) {
        Query(db, "DELETE FROM faults").run();
    } else if (a.positional.size() == 1) {
        Query(db, "DELETE FROM faults WHERE object = ?1").bind(1, a.positional[0]).run();
    } else {
        Query(db, "DELETE FROM faults WHERE object = ?1 AND tag = ?2")
            .bind(1, a.positional[0])
            .bind(2, a.positional[1])
            .run();
    }
}

}  // namespace orva::cli
