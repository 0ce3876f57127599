#pragma once
// Test support: a log-file opener for tests of the logging core, appending through a plain stream.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include <comune/registro.hpp>

namespace registro_prova {

inline comune::Risultato<comune::registro::ScriviFile> apri_in_coda(const std::filesystem::path& p) {
    auto f = std::make_shared<std::ofstream>(p, std::ios::binary | std::ios::app);
    if (!*f) return std::unexpected(comune::Errore("il file di prova non si apre"));
    return [f](std::string_view riga) -> comune::Risultato<void> {
        if (!f->write(riga.data(), static_cast<std::streamsize>(riga.size())).flush()) return comune::fallisce("il file di prova non si scrive");
        return {};
    };
}

}  // namespace registro_prova
