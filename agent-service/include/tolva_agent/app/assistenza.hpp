#pragma once
// On-call assistance, the blocking half: the shared record and the phase the desktop application
// sees, the signed requests to the cloud API (code, caller wait, cancel, stay connected, leave,
// mode declaration), the machine fingerprint, and joining and leaving a studio.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <cloud_link/chiave.hpp>
#include <cloud_link/http.hpp>
#include <comune/errore.hpp>
#include <identita_win/chiave.hpp>
#include <identita_win/identita.hpp>

namespace tolva_agent::assistenza {

using comune::Risultato;
using Effimera = cloud_link::chiave::IdentitaEffimera;
using cloud_link::http::TrasportoHttp;

inline constexpr std::string_view ETICHETTA_ASSISTENZA = "tolva-assistenza-v1";
inline constexpr std::string_view ETICHETTA_IMPRONTA = "tolva-impronta-v1|";
inline constexpr std::uint32_t VITA_PREDEFINITA = 600;

// ---- The record ---------------------------------------------------------------------------------

// The assistance in hand.
struct Attesa {
    std::string codice;
    std::string device_id;  // given by the call; empty until somebody calls
    std::string studio;
    std::shared_ptr<const Effimera> effimera;
    std::uint64_t scadenza = 0;  // Unix seconds
    bool chiamato = false;
    bool in_sessione = false;
    bool finita = false;
    bool domanda_resta = false;
    bool restato = false;
    bool resta_prenotato = false;
    bool gia_collegato = false;
    // A stay-connected job runs for this assistance: a second one is not started beside it.
    bool resta_in_corso = false;
};

// One per service, under its one mutex; idle when both fields are absent.
struct AssistenzaCondivisa {
    std::mutex mutex;
    std::optional<Attesa> attesa;
    std::optional<std::string> errore;
};

namespace fasi {
struct Inattiva {};
struct InAttesa {
    std::string codice;
    std::uint32_t secondi_rimasti = 0;
};
struct Chiamato {};
struct DomandaResta {
    std::string studio;
};
struct Restato {
    std::string studio;
};
struct Prenotato {
    std::string studio;
};
struct GiaCollegato {
    std::string studio;
};
struct Finita {};
struct Errore {
    std::string messaggio;
};
}  // namespace fasi

using FaseAssistenza = std::variant<fasi::Inattiva, fasi::InAttesa, fasi::Chiamato, fasi::DomandaResta, fasi::Restato,
                                    fasi::Prenotato, fasi::GiaCollegato, fasi::Finita, fasi::Errore>;

// "inattiva", "in_attesa", "chiamato", "domanda_resta", "restato", "prenotato", "gia_collegato",
// "finita", "errore".
std::string_view testo_fase(const FaseAssistenza& f);

// The phase of a record that the caller has locked, at `adesso` (Unix seconds).
FaseAssistenza fase(const AssistenzaCondivisa& record, std::uint64_t adesso);

// Whole seconds since 1970 by the system clock; 0 before.
std::uint64_t secondi_unix();

// ---- Signed requests ------------------------------------------------------------------------------

struct DatiMacchina {
    std::string hostname;
    std::string osVersion;
    std::string arch = "x86_64";
    std::string agentVersion;
    std::optional<std::string> impronta;
};

// Label, operation word, second piece, third piece, decimal seconds: nothing between them.
std::string messaggio_firmato(std::string_view operazione, std::string_view secondo, std::string_view terzo,
                              std::uint64_t timestamp);
// The ephemeral PEM as second piece; 88 characters of standard base64.
Risultato<std::string> firma_con_effimera(const Effimera& effimera, std::string_view operazione,
                                          std::string_view terzo, std::uint64_t timestamp);
// The fingerprint of a machine identifier: trimmed, ASCII lower-cased, SHA-256 behind the label.
std::optional<std::string> impronta_di(std::string_view machine_guid);
DatiMacchina dati_macchina();
// The API address without its trailing "/" and the path appended.
std::string indirizzo(std::string_view api, std::string_view percorso);
std::string corpo_attesa(std::string_view chiave_pubblica, std::string_view codice, std::uint64_t timestamp,
                         std::string_view firma);

struct CodiceAssistenza {
    std::string codice;
    std::uint32_t vita_secondi = VITA_PREDEFINITA;
};

namespace esito {
struct InAttesa {};
struct Chiamato {
    std::string deviceId;
    std::string attestation;
    std::string jwks;  // compact JSON, empty when absent
    std::string nomeStudio;
};
struct Finita {};
struct GiaCollegato {
    std::string nomeStudio;
};
}  // namespace esito
using EsitoAttesa = std::variant<esito::InAttesa, esito::Chiamato, esito::Finita, esito::GiaCollegato>;

Risultato<CodiceAssistenza> chiedi_codice(TrasportoHttp& http, std::string_view api, const Effimera& effimera,
                                          const DatiMacchina& dati, std::uint64_t timestamp);
Risultato<EsitoAttesa> chiedi_attesa(TrasportoHttp& http, std::string_view api, const Effimera& effimera,
                                     std::string_view codice, std::uint64_t timestamp);
// Any answer counts as done; only a transport failure is an error.
Risultato<void> annulla(TrasportoHttp& http, std::string_view api, const Effimera& effimera,
                        std::string_view codice, std::uint64_t timestamp);
// True when the cloud took it, false when this PC has no identity file (nothing sent).
Risultato<bool> dichiara_modo(const std::filesystem::path& cartella_dati, std::string_view api, TrasportoHttp& http,
                              std::string_view modo, std::uint64_t timestamp);

// ---- Joining and leaving a studio -------------------------------------------------------------------

struct EsitoResta {
    std::string deviceId;
    std::string tenantId;
    std::string attestation;
    std::string jwks;  // compact JSON, empty when absent
    std::string nomeStudio;
};

Risultato<EsitoResta> resta(const std::filesystem::path& cartella_dati, std::string_view api, const Effimera& effimera,
                            std::string_view device_id, TrasportoHttp& http, identita_win::ScrittoreProtetto& scrittore,
                            std::string_view nome_chiave, std::span<const identita_win::Custode> custodi,
                            std::uint64_t timestamp);
// The studio of the identity removed (absent when it named none).
Risultato<std::optional<std::string>> dismetti(const std::filesystem::path& cartella_dati, std::string_view api,
                                               TrasportoHttp& http, std::uint64_t timestamp);

// ---- The blocking jobs: a request client of their own (20 s), the clock, the call -----------------

Risultato<CodiceAssistenza> codice_bloccante(const std::string& api, std::shared_ptr<const Effimera> effimera,
                                             const DatiMacchina& dati);
Risultato<EsitoAttesa> attesa_bloccante(const std::string& api, const std::string& codice,
                                        std::shared_ptr<const Effimera> effimera);
Risultato<void> annulla_bloccante(const std::string& api, const std::string& codice,
                                  std::shared_ptr<const Effimera> effimera);
Risultato<EsitoResta> resta_bloccante(const std::filesystem::path& cartella_dati, const std::string& api,
                                      const std::string& device_id, std::shared_ptr<const Effimera> effimera);
Risultato<std::optional<std::string>> dismetti_bloccante(const std::filesystem::path& cartella_dati,
                                                         const std::string& api);

// The policy's mode declared: its text, none when this PC has no identity, or an error.
Risultato<std::optional<std::string>> dichiara_modo_da_policy(const std::filesystem::path& cartella_dati,
                                                              const std::string& api, std::uint64_t timestamp);
// After a stay-connected: declares and logs the outcome.
void dichiara_modo_bloccante(const std::filesystem::path& cartella_dati, const std::string& api);

}  // namespace tolva_agent::assistenza
