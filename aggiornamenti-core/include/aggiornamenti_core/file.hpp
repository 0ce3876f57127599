#pragma once
// Reading and writing the update records, the installer log's rotation and the package cache's trim.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <comune/errore.hpp>

#include <aggiornamenti_core/record.hpp>

namespace aggiornamenti_core {

// What a reader found at a record's name: the record, no file there, or why the file could not be
// read (a FIFO, a folder, a file past the limit, a refused or failed read). True only with the
// record: a caller that would act on "nothing there" asks `assente()`, never `!letto`.
template <class T>
class Letto {
public:
    Letto() = default;
    Letto(T record) : record_(std::move(record)) {}
    Letto(std::unexpected<comune::Errore> errore) : errore_(std::move(errore.error())) {}

    explicit operator bool() const { return record_.has_value(); }
    bool assente() const { return !record_ && !errore_; }
    // The reader's error, only when the file is there and could not be read.
    const std::optional<comune::Errore>& errore() const { return errore_; }
    const std::optional<T>& record() const { return record_; }
    const T& operator*() const { return *record_; }
    const T* operator->() const { return &*record_; }

    friend bool operator==(const Letto& l, const T& r) { return l.record_ == r; }
    friend bool operator==(const Letto& l, const std::optional<T>& r) { return !l.errore_ && l.record_ == r; }

private:
    std::optional<T> record_;
    std::optional<comune::Errore> errore_;
};

// A missing stato.json is the default Stato; the error is only the reader's. Text that does not
// parse is left as it is and reads as the default too: aggiorna_stato sets it aside before it writes.
Risultato<Stato> leggi_stato(const std::filesystem::path& dati);
// A pending or last-outcome record whose text does not parse is no record, and is left as it is.
Letto<Pendente> leggi_pendente(const std::filesystem::path& dati);
Letto<Ultimo> leggi_ultimo(const std::filesystem::path& dati);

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

// The whole file of a record (1 MiB at most), in one open and one read; a missing file is absent.
Letto<std::string> leggi_tutto(const std::filesystem::path& percorso);

}  // namespace aggiornamenti_core
