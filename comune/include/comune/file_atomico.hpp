#pragma once
// Files are replaced whole or not at all: temporary sibling, flush, rename, flush of the folder.
#include <filesystem>
#include <string_view>

#include <comune/errore.hpp>

namespace comune {

// Writes `contenuto` to `temporaneo` (a sibling of `destinazione`), flushes it, renames it over
// `destinazione` and flushes the folder. On failure the temporary is removed and the old file stays.
// Without a temporary the target's name with ".nuovo" appended is used.
Risultato<void> sostituisci_file(const std::filesystem::path& destinazione, std::string_view contenuto,
                                 const std::filesystem::path& temporaneo = {}, unsigned modo = 0644);

// The target's name with `suffisso` appended ("policy.toml" -> "policy.toml.nuovo").
std::filesystem::path con_suffisso(const std::filesystem::path& p, std::string_view suffisso);

Risultato<void> sincronizza_cartella(const std::filesystem::path& cartella);

}  // namespace comune
