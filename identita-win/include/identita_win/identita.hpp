#pragma once
// The machine identity: the file identita.json in the data folder (present = the PC is enrolled),
// and its loading for the cloud link with the machine key open.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <comune/errore.hpp>
#include <nlohmann/json.hpp>

#include <identita_win/chiave.hpp>

namespace identita_win {

// Whose PC this is.
enum class DiChi { Proprio, Cliente };

struct RiferimentoChiave {
    std::string provider;
    std::string nome;
};

// The record of identita.json, fields in the order they are written.
struct Identita {
    std::string deviceId;
    std::string tenantId;
    std::string attestation;
    Custodia keyBacking = Custodia::Software;
    RiferimentoChiave chiave;
    nlohmann::json jwksCloud;  // the cloud's key set, never looked into here
    std::string arruolatoIl;
    DiChi di_chi = DiChi::Proprio;
    std::string studio;
};

// Writes a file with the access list for SYSTEM and Administrators only, and reads that list back.
class ScrittoreProtetto {
public:
    virtual ~ScrittoreProtetto() = default;
    virtual Risultato<void> scrivi(const std::filesystem::path& percorso, std::string_view contenuto) = 0;
    // The access list as SDDL text, or nothing when it cannot be confirmed.
    virtual std::optional<std::string> verifica(const std::filesystem::path& percorso) = 0;
};

// Why an identity that is there cannot be used.
struct ErroreIdentita {
    enum class Tipo { Manomessa, ChiaveNonApribile };
    Tipo tipo;
    Errore errore;
};
std::string_view nome_tipo(ErroreIdentita::Tipo t);  // "Manomessa", "ChiaveNonApribile"

// An identity ready for the cloud link.
struct IdentitaCaricata {
    std::string device_id;
    ChiaveMacchina chiave;
};

// No identity file: the PC is not enrolled.
struct NessunaIdentita {};

using EsitoCaricamento = std::variant<NessunaIdentita, IdentitaCaricata, ErroreIdentita>;

namespace identita {

std::filesystem::path percorso_identita(const std::filesystem::path& cartella_dati);

// Nothing when the file (or the folder) does not exist.
Risultato<std::optional<Identita>> leggi_identita(const std::filesystem::path& cartella_dati);

// Reads identity text by the file's strict rules; `nome` names the file in the error.
Risultato<Identita> leggi_testo(std::string_view testo, std::string_view nome);
// The file's exact text: two-space layout, no final line end.
std::string testo_identita(const Identita& id);

// Writes identita.json.nuovo through the writer, renames it over identita.json and returns the
// access list read back (nothing when it could not be confirmed).
Risultato<std::optional<std::string>> scrivi_identita(const std::filesystem::path& cartella_dati, const Identita& id,
                                                      ScrittoreProtetto& scrittore);

// Serialises writers of identita.json, within this process and across processes: a writer holds
// it from the last check that no identity exists until the file is in place.
class Blocco {
public:
    Blocco(Blocco&&) noexcept;
    Blocco& operator=(Blocco&&) noexcept;
    ~Blocco();

private:
    friend Risultato<Blocco> blocca(const std::filesystem::path& cartella_dati);
    struct Stato;
    explicit Blocco(std::unique_ptr<Stato> s);
    std::unique_ptr<Stato> s_;
};
// Waits for the lock; creates the data folder when missing.
Risultato<Blocco> blocca(const std::filesystem::path& cartella_dati);

// Reads identita.json, checks it and opens its key; never creates a key, logs nothing.
EsitoCaricamento carica_identita(const std::filesystem::path& cartella_dati, bool chiave_di_macchina);

}  // namespace identita

}  // namespace identita_win
