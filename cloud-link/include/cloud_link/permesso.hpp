#pragma once
// Session permits: the compact ES256 token the cloud signs for each invitation, checked in a fixed
// order against the cloud's key set (fetched again at most once a minute) and a replay cache.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <comune/errore.hpp>

#include <cloud_link/cripto.hpp>

namespace cloud_link {

// The session mode, from the least to the most strict.
enum class Modo : std::uint8_t { Unattended = 0, Approval = 1, Consent = 2 };
std::string_view testo_modo(Modo m);

}  // namespace cloud_link

namespace cloud_link::permesso {

using Json = nlohmann::json;

struct ChiaveJwk {
    std::string kid;
    cripto::ChiavePubblica chiave;
};

enum class DirittoPermesso : std::uint8_t { Control = 0, View = 1, Clipboard = 2, Terminale = 3 };
std::string_view testo_diritto(DirittoPermesso d);

// What the PC allows.
struct LimitiPermesso {
    bool control = false;
    bool view = false;
    bool clipboard = false;
    bool terminale = true;
    Modo pavimento = Modo::Consent;
};

struct Permesso {
    std::string sid;
    std::string sub;
    std::string tid;
    std::string cid;
    std::vector<DirittoPermesso> rights;
    std::string viewer_name;
    std::string org_name;
    std::string jti;
    std::optional<std::uint32_t> idle;  // minutes
    cripto::ChiavePubblica ckey;
    std::uint64_t iat = 0;
    std::uint64_t exp = 0;
    bool login_screen = true;
    Modo mode = Modo::Consent;
};

enum class CodicePermesso : std::uint8_t {
    BustaJwt,
    AlgNonAmmesso,
    TypNonAmmesso,
    KidMancante,
    KidSconosciuto,
    FirmaNonValida,
    ClaimMancante,
    ClaimNonValido,
    EmittenteDiverso,
    DestinatarioDiverso,
    SidDiverso,
    Scaduto,
    IatNelFuturo,
    Replay,
    ModoDiverso,
    ModoNonSupportato,
    DirittoNonConcesso,
    DirittoNonSupportato,
    DirittoSconosciuto,
    CkeyNonValida,
};
// The snake_case name ("busta_jwt", "kid_sconosciuto", ...).
std::string_view nome_codice(CodicePermesso c);

struct ErrorePermesso {
    CodicePermesso codice;
    std::string dettaglio;  // empty for the codes that carry none
};
// The code alone, or the code, a blank and the detail in parentheses.
std::string testo_errore(const ErrorePermesso& e);

// Fetches the key set again; callable from any thread; may block up to its time-out.
using ScaricaJwks = std::function<comune::Risultato<Json>()>;

struct VerificatorePermessi {
    std::vector<ChiaveJwk> chiavi;
    std::optional<std::uint64_t> ultima_rilettura;  // Unix seconds of the last fetch attempt
    std::map<std::string, std::uint64_t> visti;     // jti -> exp
    ScaricaJwks scarica;
};

VerificatorePermessi nuovo_verificatore(const Json& jwks, ScaricaJwks scarica);

// The caller holds the verifier exclusively for the call; `adesso` is Unix seconds.
std::expected<Permesso, ErrorePermesso> verifica_permesso(VerificatorePermessi& v, std::string_view token,
                                                          std::string_view aud_atteso, std::string_view sid_atteso,
                                                          const LimitiPermesso& limiti, std::uint64_t adesso);

std::vector<ChiaveJwk> chiavi_jwks(const Json& jwks);
std::optional<ChiaveJwk> leggi_jwk(const Json& jwk);
// Fetches again unless the last attempt is less than a minute old.
void aggiorna_jwks(VerificatorePermessi& v, std::uint64_t adesso);

}  // namespace cloud_link::permesso
