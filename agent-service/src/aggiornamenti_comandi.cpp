/*
 * Two update commands that only touch files and text. chiedi_giro_adesso makes sure the updates
 * folder exists, replaces the marker file with the current time in ISO form and returns the
 * marker's path, so whatever watches that file can start a round. stampa_stato turns a policy into
 * a readable multi-line report, one "label: value" line per setting.
 */
#include <tolva_agent/aggiornamenti_comandi.hpp>

#include <system_error>

#include <fmt/format.h>

#include <aggiornamenti_core/percorsi.hpp>
#include <comune/errore_os.hpp>
#include <comune/file_atomico.hpp>
#include <comune/tempo.hpp>
#include <tolva_agent/versione.hpp>

namespace tolva_agent::aggiornamenti {

comune::Risultato<std::filesystem::path> chiedi_giro_adesso(const std::filesystem::path& cartella_dati) {
    const auto cartella = aggiornamenti_core::cartella_aggiornamenti(cartella_dati);
    std::error_code ec;
    std::filesystem::create_directories(cartella, ec);
    // Each failure keeps its OS error and adds which path was being created or written.
    if (ec) return std::unexpected(comune::errore_da_errno(ec.value()).contesto(fmt::format("creo {}", cartella.string())));
    const auto marcatore = aggiornamenti_core::file_adesso(cartella_dati);
    auto scritto = comune::sostituisci_file(marcatore, comune::ts_iso(comune::ora_ms()));
    if (!scritto) return std::unexpected(std::move(scritto.error()).contesto(fmt::format("scrivo {}", marcatore.string())));
    return marcatore;
}

std::string stampa_stato(const std::filesystem::path&, const policy::Policy& p) {
    std::string t;
    t += fmt::format("versione installata: {}\n", VERSIONE_AGENTE);
    t += fmt::format("aggiornamenti: {}\n", p.abilitati ? "accesi" : "spenti dalla policy");
    t += fmt::format("canale: {}\n", policy::testo(p.canale));
    t += fmt::format("ogni: {} ore\n", p.intervallo_ore);
    t += fmt::format("Authenticode: {}\n",
                     p.richiedi_authenticode
                         ? "obbligatoria"
                         : "non obbligatoria (basta la firma del manifest: laboratorio, o prodotto prima del certificato)");
    // Trailing slashes are trimmed so the joined manifest address has a single slash before
    // rilasci; an explicit p.url wins over the address built from api and channel.
    std::string api = p.cloud_api;
    while (api.ends_with('/')) api.pop_back();
    if (!p.url.empty()) t += fmt::format("manifest: {}\n", p.url);
    else if (!api.empty()) t += fmt::format("manifest: {}/rilasci/{}\n", api, policy::testo(p.canale));
    else t += "manifest: nessuno (manca [cloud] api)\n";
    return t;
}

}  // namespace tolva_agent::aggiornamenti
