#pragma once
// Two small steps of the service loop: the start-up line that says how updates are configured,
// and forgetting the machine identity when the cloud says this PC is no longer its own.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tolva_agent/policy/policy.hpp>

namespace tolva_agent::servizio {

// What the start-up line reads of the update client.
struct RiassuntoAggiornamenti {
    bool abilitati = true;
    std::string canale;                       // "stabile" or "beta"
    std::optional<std::string> url_manifest;  // none: neither [aggiornamenti] url nor [cloud] api
    std::uint32_t intervallo_ore = 6;
    bool authenticode_obbligatoria = false;
    std::string versione;                     // the agent's own
    std::string windows;                      // major.minor.build
    std::size_t chiavi_rilasci = 0;           // usable release keys embedded at build time
};

// The manifest address as the update client forms it: [aggiornamenti] url as it is, else
// [cloud] api without trailing "/" followed by "/rilasci/" and the channel.
std::optional<std::string> url_manifest(const policy::Policy& p);

RiassuntoAggiornamenti riassunto_da_policy(const policy::Policy& p, std::string windows, std::size_t chiavi_rilasci);

// Logs the one line (target tolva_agent::servizio); switches nothing.
void avvia_aggiornamenti(const RiassuntoAggiornamenti& client);

// For the link's reasons "revocato" and "rimosso": removes identita.json; true when it was removed.
bool pc_rimosso_dal_cloud(const std::filesystem::path& cartella_dati, std::string_view codice);

}  // namespace tolva_agent::servizio
