#pragma once
// Shared pieces of the telemetry tests: temporary folders, files, waiting for a condition.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cartella_prova.hpp"

namespace prova {

using CartellaTemporanea = ::CartellaProva;

inline std::string leggi(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void scrivi(const std::filesystem::path& p, const std::string& testo) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << testo;
}

// Names of the entries of a folder, sorted.
inline std::vector<std::string> nomi(const std::filesystem::path& cartella) {
    std::vector<std::string> v;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(cartella, ec)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

// Polls the condition until it holds or the limit passes.
inline bool aspetta(const std::function<bool()>& condizione, std::chrono::milliseconds limite = std::chrono::seconds(20)) {
    const auto fine = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fine) {
        if (condizione()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condizione();
}

}  // namespace prova
