// orva log: the control requests with their answers.
#include "orva_admin_cli.h"

#include <sstream>

#include "orva.h"

namespace orva::cli {

namespace {

// Prints the control_log table in id order, one row for each request, with the answer as both
// number and text, such as "0 (no error)".
void print_log(Db &db, std::ostream &out) {
    Table t({"ID", "TIME", "REQUEST", "GROUP", "RESOURCE", "ANSWER"});
    Query q(db, "SELECT id, time, request, grp, resource, answer FROM control_log ORDER BY id");
    while (q.step()) {
        int answer = static_cast<int>(q.integer(5));
        t.add({std::to_string(q.integer(0)), time_text(q.integer(1)), dash(q.text(2)),
               dash(q.text(3)), dash(q.text(4)),
               std::to_string(answer) + " (" + orva_strerror(answer) + ")"});
    }
    if (t.empty())
        out << "No control requests.\n";
    else
        t.print(out);
}

}  // namespace

int show_log(const Args &, std::ostream &out) {
    // The text is gathered inside the read transaction and printed after it, so a failure midway
    // leaves no partial table.
    std::ostringstream text;
    transact(Mode::Read, [&](Db &db, Mode) {
        print_log(db, text);
        return 0;
    });
    out << text.str();
    return 0;
}

}  // namespace orva::cli
