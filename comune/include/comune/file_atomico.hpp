#pragma once
// Kept for its callers: whole-file replacement now lives in the platform's file layer
// (<piattaforma/file.hpp>), which new code includes directly. Only code that links the platform
// layer can include this header; comune's own sources never do.
#include <filesystem>
#include <string_view>

#include <comune/errore.hpp>
#include <piattaforma/file.hpp>

namespace comune {

// The new content in an exclusively created temporary (`temporaneo`, or a unique sibling name),
// flushed, renamed over `destinazione`, the folder flushed. On failure the old file stays.
inline Risultato<void> sostituisci_file(const std::filesystem::path& destinazione, std::string_view contenuto,
                                        const std::filesystem::path& temporaneo = {}, unsigned modo = 0644) {
    return piattaforma::file::sostituisci(destinazione, contenuto, {.modo = modo, .temporaneo = temporaneo});
}

inline std::filesystem::path con_suffisso(const std::filesystem::path& p, std::string_view suffisso) {
    return piattaforma::file::con_suffisso(p, suffisso);
}

inline Risultato<void> sincronizza_cartella(const std::filesystem::path& cartella) {
    return piattaforma::file::sincronizza_cartella(cartella);
}

}  // namespace comune
