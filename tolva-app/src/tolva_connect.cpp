// tolva-connect: the desktop application's program entry.
#include <string>
#include <vector>

#include <tolva_darevuv/main.hpp>

int main(int argc, char** argv) {
    std::vector<std::string> argomenti;
    for (int i = 1; i < argc; ++i) argomenti.emplace_back(argv[i]);
    return tolva_darevuv::main::main(argomenti);
}
