#pragma once
// Test support: a temporary folder for one test, removed at the end.
#include <cstdlib>
#include <filesystem>
#include <string>

class CartellaProva {
public:
    CartellaProva() {
        std::string modello = (std::filesystem::temp_directory_path() / "tolva-prova-XXXXXX").string();
        percorso_ = ::mkdtemp(modello.data());
    }
    ~CartellaProva() {
        std::error_code ec;
        std::filesystem::remove_all(percorso_, ec);
    }
    const std::filesystem::path& percorso() const { return percorso_; }
    std::filesystem::path operator/(const std::string& nome) const { return percorso_ / nome; }

private:
    std::filesystem::path percorso_;
};
