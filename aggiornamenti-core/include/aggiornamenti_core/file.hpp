#pragma once
// Reading and writing the update records, the installer log's rotation and the package cache's trim.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <aggiornamenti_core/record.hpp>

namespace aggiornamenti_core {

// Readers never fail: a missing, unreadable or malformed file is the default Stato or nothing,
// and a damaged file is left as it is (aggiorna_stato sets a damaged stato.json aside before it writes).
Stato leggi_stato(const std::filesystem::path& dati);
std::optional<Pendente> leggi_pendente(const std::filesystem::path& dati);
std::optional<Ultimo> leggi_ultimo(const std::filesystem::path& dati);

// Pretty JSON written to the sibling with the extension "tmp", flushed to disk, renamed over the
// target, under the update folder's lock. Outer labels of an error: "creo {}", "scrivo {}", "rinomino in {}".
Risultato<void> scrivi_json_atomico(const std::filesystem::path& destinazione, const Json& record);
Risultato<void> scrivi_stato(const std::filesystem::path& dati, const Stato& stato);
// Reads stato.json, lets `cambia` change it and writes it back, all under the update folder's lock
// that every record writer of the agent and of the watchdog takes: nothing another writer saved
// in between is lost. Gives the state written. What lies there and is no record (text that does
// not parse, a folder, a file past the limit) is first renamed to "stato.json.illeggibile-<ms>",
// told in one line to `avvisa` (the logging core when empty), and the state starts from defaults;
// a read that fails otherwise is an error, and nothing is written.
Risultato<Stato> aggiorna_stato(const std::filesystem::path& dati, const std::function<void(Stato&)>& cambia,
                                const std::function<void(const std::string&)>& avvisa = {});
Risultato<void> scrivi_pendente(const std::filesystem::path& dati, const Pendente& pendente);
Risultato<void> scrivi_ultimo(const std::filesystem::path& dati, const Ultimo& ultimo);

// Before an installer run: msiexec-<v>.log becomes msiexec-<v>.1.log. Errors are swallowed.
void ruota_registro_msiexec(const std::filesystem::path& dati, std::string_view versione);

// Deletes the older "<version>.msi" packages of the cache, keeping `tieni` and, with one kept
// version, the newest other one. Returns the deleted versions, newest first.
std::vector<std::string> pota_cache(const std::filesystem::path& cartella, const std::vector<std::string>& tieni);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> leggi_tutto(const std::filesystem::path& percorso);

}  // namespace aggiornamenti_core
