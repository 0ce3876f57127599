// After the test suite: the programs of a build tree still running. A program that lies in the
// tree, or that a test started (every test runs with TOLVA_BIN=<tree>/bin, and whatever it starts
// inherits it), is named and ended; the exit status is then 1, so that a leak turns the run red.
//   prova-superstiti <build tree> [seconds of grace]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <piattaforma/ambiente.hpp>

#include "processi_prova.hpp"

namespace {

// This program's callers (the script that runs the suite...), which never count.
std::set<std::uint32_t> antenati() {
    std::map<std::uint32_t, std::uint32_t> genitori;
    if (auto tutti = piattaforma::sistema::processi_visti())
        for (const auto& p : *tutti) genitori[p.pid] = p.genitore;
    std::set<std::uint32_t> out;
    for (auto p = genitori[static_cast<std::uint32_t>(piattaforma::ambiente::pid_corrente())]; p > 1 && out.insert(p).second;)
        p = genitori[p];
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "uso: prova-superstiti <cartella della build> [secondi di grazia]\n");
        return 2;
    }
    std::error_code ec;
    const auto albero = std::filesystem::weakly_canonical(argv[1], ec);
    const int grazia = argc == 3 ? std::atoi(argv[2]) : 5;
    const auto esclusi = antenati();
    // A program on its way out after an ordered stop may take a moment.
    for (const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(grazia);
         !prova::processi_di(albero, "TOLVA_BIN", esclusi).empty() && std::chrono::steady_clock::now() < fine;)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto rimasti = prova::processi_di(albero, "TOLVA_BIN", esclusi);
    if (rimasti.empty()) return 0;
    std::fprintf(stderr, "prova-superstiti: programmi di %s ancora in esecuzione dopo le prove, ora terminati:\n", albero.c_str());
    for (const auto& p : rimasti) std::fprintf(stderr, "  %u %s: %s\n", p.pid, p.programma.c_str(), prova::riga_di(p).c_str());
    prova::termina_processi_di(albero, "TOLVA_BIN", std::chrono::seconds(10), esclusi);
    return 1;
}
