/*
 * Helpers shared by the policy tests. CartellaTemporanea creates a uniquely named folder under the
 * system temp directory and deletes it, with its contents, on destruction. scrivi and leggi write
 * and read a file's bytes unchanged, and scrivi truncates first.
 */
#pragma once
// A temporary data folder for the policy tests, removed at the end.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace policy_prova {

struct CartellaTemporanea {
    std::filesystem::path percorso;

    CartellaTemporanea() {
        std::string modello = (std::filesystem::temp_directory_path() / "tolva-policy-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, hence the writable string.
        percorso = ::mkdtemp(modello.data());
    }
    ~CartellaTemporanea() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing.
        std::filesystem::remove_all(percorso, ec);
    }
    std::filesystem::path operator/(std::string_view nome) const { return percorso / nome; }
};

inline void scrivi(const std::filesystem::path& p, std::string_view byte) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(byte.data(), static_cast<std::streamsize>(byte.size()));
}

inline std::string leggi(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

}  // namespace policy_prova
