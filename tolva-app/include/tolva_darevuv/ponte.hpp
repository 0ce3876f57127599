#pragma once
// Answer objects for the page and the command line: pure builders over the outcomes of the
// service requests. Every object lists its keys in ascending byte order (nlohmann's default map).
#include <cstdint>
#include <string>
#include <string_view>
#include <expected>

#include <nlohmann/json.hpp>

#include <tolva_darevuv/servizio.hpp>

namespace tolva_darevuv::ponte {

// Compact texts for the page.
std::string risposta(std::uint64_t id, const nlohmann::json& valore);
std::string rifiuto(std::uint64_t id, std::string_view testo);

nlohmann::json json_stato(const servizio::RapportoStato& rapporto);
nlohmann::json json_esito_arruolamento(const servizio::EsitoCollegamento& esito);

std::string json_esito_modo(std::uint64_t id, const tolva::internal::EsitoModo& esito);
std::string json_stato_assistenza(std::uint64_t id, const tolva::internal::StatoAssistenza& stato);
std::string json_esito_aggiorna(std::uint64_t id, const tolva::internal::EsitoAggiornaAdesso& esito);
std::string json_esito_scollega(std::uint64_t id, const tolva::internal::EsitoScollega& esito);

}  // namespace tolva_darevuv::ponte

// --- the page's side of the bridge ---

#include <optional>
#include <variant>
#include <vector>

#include <comune/registro.hpp>
#include <tolva_darevuv/indirizzo.hpp>

namespace tolva_darevuv::ponte {

// The script that defines `window.tolva` in documents of the application's origin.
std::string script(const main::Origine& origine, std::string_view versione);

struct AzioneFileDalPc {
    struct Lotto {
        std::vector<std::string> cartelle;
        std::vector<std::string> radici;
    };
    struct Inizio {
        std::string percorso;
    };
    struct Parte {
        std::string dati;  // bytes
    };
    struct Fine {};
    struct Chiudi {
        std::uint64_t id = 0;
    };
    struct Apri {};
    std::variant<Lotto, Inizio, Parte, Fine, Chiudi, Apri> v;
};

// A request for the service, from the page or the window's own start-up.
struct RichiestaServizio {
    struct Stato {
        std::uint64_t id = 0;
    };
    struct Arruola {
        std::uint64_t id = 0;
        std::string token;
        std::optional<std::string> nome;
        bool senza_conferma = false;
    };
    struct ImpostaModo {
        std::uint64_t id = 0;
        bool senza_conferma = false;
    };
    struct Assistenza {
        std::uint64_t id = 0;
        servizio::TipoAssistenza tipo;
    };
    struct Scollega {
        std::uint64_t id = 0;
    };
    struct AggiornaAdesso {
        std::uint64_t id = 0;
        bool solo_avanzamento = false;
    };
    struct Fine {};
    std::variant<Stato, Arruola, ImpostaModo, Assistenza, Scollega, AggiornaAdesso, Fine> v;
};

// One accepted page message.
struct RichiestaPonte {
    struct ApriRegistri {};
    struct Tastiera {
        bool cattura = false;
    };
    struct FileDalPc {
        std::uint32_t lotto = 0;
        AzioneFileDalPc azione;
    };
    struct Riprova {};
    std::variant<RichiestaServizio, ApriRegistri, Tastiera, FileDalPc, Riprova> v;
};

// The debug form for the log: the token reads "<nascosto>", file data by its length.
std::string descrivi(const RichiestaPonte& r);
// The info line the window logs before it sends a page's request on; none for the quiet ones.
struct RigaDiLog {
    std::string testo;
    std::vector<comune::registro::Campo> campi;
};
std::optional<RigaDiLog> riga_di_log(const RichiestaServizio& r);

// Checks one page message: its JSON text, the address of the document that sent it, the
// application's origin and the fallback page's key now in force (empty when none).
std::expected<RichiestaPonte, std::string> leggi_richiesta(std::string_view json, std::string_view sorgente,
                                                           const main::Origine& origine, std::string_view chiave);
std::optional<std::uint64_t> id_richiesta(const nlohmann::json& messaggio);
std::expected<RichiestaPonte, std::string> leggi_file_dal_pc(const nlohmann::json& messaggio);
std::optional<std::string> decodifica_base64(std::string_view testo);

}  // namespace tolva_darevuv::ponte
