// apache_update - make the changed properties of a resource take effect.
#include "apache_programs.h"

int main(int argc, char *argv[]) {
    return apache::run_program(apache::Program::Update, argc, argv);
}
