// After the test suite: the programs of a build tree still running. A program that lies in the
// tree, or that a test started (every test runs with TOLVA_BIN=<tree>/bin, and whatever it starts
// inherits it), is named and ended; the exit status is then 1, so that a leak turns the run red.
//   prova-superstiti <build tree> [seconds of grace]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "processi_prova.hpp"

namespace {

// This program's callers (the script that runs the suite...), which never count.
std::set<pid_t> antenati() {
    std::set<pid_t> out;
    for (pid_t p = ::getppid(); p > 1 && out.insert(p).second;) {
        const std::string stat = prova::dettaglio::leggi_proc(std::filesystem::path("/proc") / std::to_string(p) / "stat");
        const auto chiusa = stat.rfind(')');
        if (chiusa == std::string::npos) break;
        p = static_cast<pid_t>(std::atol(stat.c_str() + chiusa + 4));
    }
    return out;
}

std::vector<prova::ProcessoTrovato> superstiti(const std::filesystem::path& albero, const std::set<pid_t>& esclusi) {
    auto trovati = prova::processi_di(albero, "TOLVA_BIN");
    std::erase_if(trovati, [&](const auto& p) { return esclusi.contains(p.pid); });
    return trovati;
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
         !superstiti(albero, esclusi).empty() && std::chrono::steady_clock::now() < fine;)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto rimasti = superstiti(albero, esclusi);
    if (rimasti.empty()) return 0;
    std::fprintf(stderr, "prova-superstiti: programmi di %s ancora in esecuzione dopo le prove, ora terminati:\n", albero.c_str());
    for (const auto& p : rimasti) std::fprintf(stderr, "  %d %s: %s\n", p.pid, p.programma.c_str(), p.riga.c_str());
    prova::termina_processi_di(albero, "TOLVA_BIN", std::chrono::seconds(10), esclusi);
    return 1;
}
