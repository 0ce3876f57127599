/*
 * Entry point: passes argc and argv to sorveglia::main and returns its exit code.
 */
#include <sorveglianza/giro.hpp>

int main(int argc, char** argv) { return sorveglia::main(argc, argv); }
