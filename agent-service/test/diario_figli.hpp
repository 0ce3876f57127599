#pragma once
// Test support: the diaries the helper and tray doubles keep, one JSON line per event ("avvio",
// "ricevuta" with the envelope's kind and body, ...), read back by the tests.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace diario_figli {

// Whole lines only: a line the double is still writing is left for the next read.
inline std::vector<nlohmann::json> voci(const std::filesystem::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    std::string riga;
    while (std::getline(in, riga) && !in.eof())
        if (!riga.empty()) out.push_back(nlohmann::json::parse(riga));
    return out;
}

// The envelopes of a kind that the double received, in order.
inline std::vector<nlohmann::json> ricevute(const std::filesystem::path& file, const std::string& tipo) {
    std::vector<nlohmann::json> out;
    for (auto& v : voci(file))
        if (v["evento"] == "ricevuta" && v["tipo"] == tipo) out.push_back(v["busta"]);
    return out;
}

// How many times the double got onto its pipe.
inline int collegamenti(const std::vector<nlohmann::json>& voci) {
    int n = 0;
    for (const auto& v : voci) n += v["evento"] == "collegato" && v["ok"] == true;
    return n;
}

}  // namespace diario_figli
