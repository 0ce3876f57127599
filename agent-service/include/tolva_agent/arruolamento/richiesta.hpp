#pragma once
// The enrolment request: POST /enroll on the cloud API with the enrolment token and the machine
// key's public key, signed by that key; and the reading of every answer into an outcome.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <cloud_link/http.hpp>
#include <comune/errore.hpp>
#include <identita_win/chiave.hpp>
#include <nlohmann/json.hpp>

namespace tolva_agent::identita {

using comune::Risultato;

inline constexpr std::string_view ETICHETTA_ARRUOLAMENTO = "tolva-enroll-v1";

// Fields in the order of the JSON members.
struct RichiestaArruolamento {
    std::string token;
    std::string publicKey;
    std::string keyBacking;
    std::string hostname;
    std::optional<std::string> name;
    std::string osVersion;
    std::string arch = "x86_64";
    std::optional<std::string> mode;
    std::uint64_t timestamp = 0;  // 0 while unsigned
    std::string signature;        // empty while unsigned

    bool firmata() const { return !signature.empty() && timestamp != 0; }
};

// The compact JSON body (name and mode left out when absent).
std::string corpo_json(const RichiestaArruolamento& r);

// "tolva-enroll-v1" + token + publicKey + timestamp in decimal, with no separators.
std::string messaggio_arruolamento(std::string_view token, std::string_view chiave_pubblica, std::uint64_t timestamp);

// Puts the current time and a fresh signature into the request; on failure it is left as it was.
Risultato<void> firma_richiesta(const identita_win::ChiaveMacchina& chiave, RichiestaArruolamento& richiesta);

namespace esito {
struct Accettato {
    std::string deviceId;
    std::string attestation;
    nlohmann::json jwks;
};
struct NonAutorizzato {
    std::string motivo;
    // This PC's clock minus the cloud's, in seconds, when the answer had a readable Date.
    std::optional<std::int64_t> sfasamento;
};
struct Rifiutato {
    std::string motivo;
};
struct Temporaneo {
    std::string motivo;
};
}  // namespace esito

using EsitoInvio = std::variant<esito::Accettato, esito::NonAutorizzato, esito::Rifiutato, esito::Temporaneo>;

// Sends a signed request. An error only when nothing could be sent; whatever happened on the wire
// is an outcome.
Risultato<EsitoInvio> invia_arruolamento(std::string_view api, const RichiestaArruolamento& richiesta,
                                         cloud_link::http::TrasportoHttp& trasporto);

// The outcome of an answer (exposed for the table of statuses).
EsitoInvio leggi_risposta(const cloud_link::http::RispostaHttp& risposta);

// An HTTP date in the fixed form ("Sun, 06 Nov 1994 08:49:37 GMT") as Unix seconds.
std::optional<std::int64_t> leggi_data_http(std::string_view testo);

}  // namespace tolva_agent::identita
