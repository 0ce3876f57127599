#pragma once
// aggiornamenti/: the update client: manifest, decision, download, round, progress, install
// hand-off, the app windows around an install, housekeeping; the loop drives it from servizio/.

// The update client: everything an update round needs that stays fixed while the service runs,
// built once from the policy, plus the rules it rests on (manifest address, embedded release
// keys, expected signer, the four closed update folders).
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cloud_link/permesso.hpp>
#include <comune/errore.hpp>
#include <tolva_agent/policy/policy.hpp>

namespace tolva_agent::aggiornamenti {

using comune::Risultato;
using VersioneWindows = std::array<std::uint32_t, 3>;
using ChiaveRilascio = cloud_link::permesso::ChiaveJwk;

inline constexpr std::string_view TARGET = "tolva_agent::aggiornamenti";
// Full access for SYSTEM and Administrators, inherited below, nothing from above.
inline constexpr std::string_view SDDL_CARTELLE = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Creates the update folders and puts their protected access list on them.
class ProtettoreCartelle {
public:
    virtual ~ProtettoreCartelle() = default;
    virtual Risultato<std::string> chiudi(const std::filesystem::path& dati) const = 0;
};

struct ClientAggiornamenti {
    std::filesystem::path cartella_dati;
    std::string api;
    std::string url;
    std::uint32_t intervallo_ore = 6;
    bool abilitati = true;
    policy::Canale canale = policy::Canale::Stabile;
    bool richiedi_authenticode = false;
    std::string versione;
    std::string firmatario_atteso;
    std::string chiave_rollout;
    std::vector<ChiaveRilascio> chiavi;
    std::optional<std::string> ca;
    std::shared_ptr<const ProtettoreCartelle> protettore;
    VersioneWindows windows{};
};

// Never fails: every missing input has its fallback.
ClientAggiornamenti costruisci_client(const std::filesystem::path& dati, const policy::Policy& policy);

// The channel's manifest address, or nothing when there is nowhere to look.
std::optional<std::string> url_manifest(const ClientAggiornamenti& client);
// The same rule on its three inputs.
std::optional<std::string> url_manifest(std::string_view url, std::string_view api, policy::Canale canale);

// The embedded key set as JSON, or nothing (logged) when the text is not JSON.
std::optional<nlohmann::json> chiavi_incorporate();
// The keys of a key-set text: none when it is not JSON or holds no usable key.
std::vector<ChiaveRilascio> chiavi_da_testo(std::string_view jwks);

// The trimmed policy value with "policy", else the built-in name with "binario".
std::pair<std::string, std::string> firmatario_atteso(std::string_view da_policy);

// Creates the four update folders and closes them; the report names each with its list read back.
Risultato<std::string> chiudi_cartelle(const std::filesystem::path& dati);

// "1.0.47" style text of a Windows version.
std::string testo_windows(const VersioneWindows& v);

}  // namespace tolva_agent::aggiornamenti
