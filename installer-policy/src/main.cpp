/*
 * Turns argv without the program name into strings, runs the tool on the real standard streams and
 * flushes stdout before exiting.
 */
#include <iostream>
#include <string>
#include <vector>

#include <tolva_policy/comandi.hpp>

int main(int argc, char** argv) {
    std::vector<std::string> argomenti(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int codice = tolva_policy::main(argomenti, std::cout, std::cerr);
    std::cout.flush();
    return codice;
}
