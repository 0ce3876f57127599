#pragma once
// One update round: manifest, verification, pruning, decision, retry limits, download,
// Authenticode. It never installs: a ready package goes back to the service loop.
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <aggiornamenti_core/record.hpp>
#include <cloud_link/http.hpp>
#include <tolva_agent/aggiornamenti/client.hpp>

namespace tolva_agent::aggiornamenti {

inline constexpr std::uint32_t LIMITE_PACCHETTO = 3;
inline constexpr std::uint32_t LIMITE_PASSEGGERI = 20;
inline constexpr std::uint64_t FINESTRA_SORVEGLIANZA_S = 1800;
inline constexpr std::size_t TETTO_MANIFEST = 1'048'576;

struct DaInstallare {
    std::string da;
    std::string a;
    std::filesystem::path msi;
    std::string sha256;
    std::string firmatario;
    bool richiedi_authenticode = false;
};

struct EsitoGiro {
    struct Spento { std::string testo; };
    struct Niente { std::string testo; };
    struct Pronto { DaInstallare pacchetto; };
    struct Guasto { std::string testo; };
    std::variant<Spento, Niente, Pronto, Guasto> caso;
};

// Blocking: call it on a worker thread.
EsitoGiro giro(const ClientAggiornamenti& client, cloud_link::http::LettoreHttp& http);

// "spento: ...", "niente: ...", "pronto: 1.0.48 da installare", "guasto: ...".
std::string descrivi_esito(const EsitoGiro& esito);

// Re-reads stato.json, keeps the watchdog's entries, writes it; a failure is only logged.
void salva_stato(const std::filesystem::path& dati, aggiornamenti_core::Stato& stato, const std::vector<std::string>& potate);

}  // namespace tolva_agent::aggiornamenti
