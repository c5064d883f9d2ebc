// orva init: a new store.
#include "orva_admin_cli.h"

namespace orva::cli {

int init_store(const Args &, std::ostream &out) {
    Db &db = Db::create();
    out << "created the cluster store " << db.path() << "\n";
    return 0;
}

}  // namespace orva::cli
