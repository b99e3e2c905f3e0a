#include "lib/program.hpp"

int main() { return brimlow::lib::program_main(); }
