/*
 * Program entry: hands the command-line arguments to principale and returns its exit code.
 */
#include <tolva_agent/avvio.hpp>

int main(int argc, char** argv) { return tolva_agent::main::principale(argc, argv); }
