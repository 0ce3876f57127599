#pragma once
// The factory policy.toml compiled into the agent: restoring it when missing, refreshing an
// untouched older factory file, and writing a new mode into the file.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <comune/errore.hpp>

#include <tolva_agent/policy/policy.hpp>

namespace tolva_agent::policy {

// The factory text, CR LF line endings throughout.
extern const std::string_view TESTO_DI_DIFETTO;

// impronta_testo of the factory texts of earlier versions, their mode line set to "consent".
extern const std::array<std::string_view, 10> IMPRONTE_PRECEDENTI;

// Replaces the file whole: a temporary sibling created new under a name of its own beginning with
// "policy.toml.nuovo", then renamed over the path. Writes in one process are serialised.
Risultato<void> scrivi_file(const std::filesystem::path& percorso, std::string_view testo);

// Writes the factory text when nothing is at the path; true when it did.
Risultato<bool> scrivi_se_manca(const std::filesystem::path& percorso);

// Replaces an untouched earlier factory text by the current one, keeping its mode; true when it did.
Risultato<bool> aggiorna_se_di_fabbrica(const std::filesystem::path& percorso);

// Sets the file's mode line (the factory text first, when the file is missing).
Risultato<void> scrivi_modo(const std::filesystem::path& percorso, Modo modo);

// The value of the first line `mode = "..."`, tables and comments not considered.
std::optional<std::string> trova_modo(std::string_view testo);

// The text with its first mode line replaced by `mode = "<valore>"`, or with one added where it
// stands at the top level of the document.
std::string sostituisci_modo(std::string_view testo, std::string_view valore);

// SHA-256, lowercase hex, of the text without a leading BOM and with CR LF read as LF.
std::string impronta_testo(std::string_view testo);

}  // namespace tolva_agent::policy
