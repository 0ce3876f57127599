/*
 * Derives the update settings from the policy and logs which condition keeps updates off, if any.
 * It also deletes the identity file when the cloud says this PC is no longer enrolled.
 * `url_manifest` feeds `riassunto_da_policy`, and `avvia_aggiornamenti` only reads and logs the
 * resulting summary.
 */
#include <tolva_agent/servizio/avvio_servizio.hpp>

#include <system_error>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <comune/registro.hpp>
#include <identita_win/identita.hpp>
#include <tolva_agent/costruzione/versione.hpp>

namespace tolva_agent::servizio {

namespace registro = comune::registro;

namespace {

constexpr std::string_view TARGET = "tolva_agent::servizio";

}  // namespace

std::optional<std::string> url_manifest(const policy::Policy& p) {
    // An explicit update URL wins over the one built from the cloud API.
    if (!p.url.empty()) return p.url;
    std::string api = p.cloud_api;
    while (api.ends_with('/')) api.pop_back();
    if (api.empty()) return std::nullopt;
    return fmt::format("{}/rilasci/{}", api, policy::testo(p.canale));
}

RiassuntoAggiornamenti riassunto_da_policy(const policy::Policy& p, std::string windows, std::size_t chiavi_rilasci) {
    return RiassuntoAggiornamenti{
        .abilitati = p.abilitati,
        .canale = std::string(policy::testo(p.canale)),
        .url_manifest = url_manifest(p),
        .intervallo_ore = p.intervallo_ore,
        .authenticode_obbligatoria = p.richiedi_authenticode,
        .versione = std::string(VERSIONE_AGENTE),
        .windows = std::move(windows),
        .chiavi_rilasci = chiavi_rilasci,
    };
}

void avvia_aggiornamenti(const RiassuntoAggiornamenti& c) {
    // Checked in order, and the first condition that matches decides the message: switched off, no
    // embedded release key, no URL to watch.
    if (!c.abilitati) {
        registro::info(TARGET, "servizio: aggiornamenti spenti dalla policy (`[aggiornamenti] abilitati = false`)");
    } else if (c.chiavi_rilasci == 0) {
        registro::warn(TARGET, "servizio: chiave dei rilasci non incorporata: aggiornamenti spenti. Questo binario è stato "
                               "costruito senza TOLVA_JWKS_RILASCI, quindi non può verificare nessun manifest e non si "
                               "aggiornerà mai da solo");
    } else if (!c.url_manifest) {
        registro::info(TARGET, "servizio: aggiornamenti accesi ma senza `[cloud] api` né `[aggiornamenti] url`: non c'è "
                               "nessun canale da guardare");
    } else {
        registro::info(TARGET, fmt::format("servizio: aggiornamenti dal canale {} ({}), ogni {} ore, Authenticode {}, "
                                           "versione {} su Windows {}",
                                           c.canale, *c.url_manifest, c.intervallo_ore,
                                           c.authenticode_obbligatoria ? "obbligatoria" : "non obbligatoria", c.versione,
                                           c.windows));
    }
}

// Returns true only when the identity file existed and was removed. Every other outcome returns
// false and leaves the caller's link in place.
bool pc_rimosso_dal_cloud(const std::filesystem::path& cartella_dati, std::string_view codice) {
    const auto percorso = identita_win::identita::percorso_identita(cartella_dati);
    std::error_code ec;
    // `symlink_status` looks at the entry itself, so a symbolic link is judged and removed as the
    // link rather than its target.
    const auto stato = std::filesystem::symlink_status(percorso, ec);
    // A failed status check counts the same as a missing file.
    if (ec || stato.type() == std::filesystem::file_type::not_found) return false;  // nothing to forget
    // `remove` can report that nothing was removed without setting an error code. In that case a
    // fixed Windows error code supplies the text for the log.
    if (!std::filesystem::remove(percorso, ec) || ec) {
        const std::string causa = ec ? comune::errore_da_errno(ec.value()).testo() : comune::errore_windows(2).testo();
        registro::error(TARGET, fmt::format("servizio: il cloud ha tolto questo PC ma {} non si toglie: {}", percorso.string(), causa),
                        {{"codice", std::string(codice)}});
        return false;
    }
    registro::warn(TARGET, "servizio: il cloud ha detto che questo PC non è più nel suo spazio: butto l'identità, il PC torna "
                           "non arruolato",
                   {{"codice", std::string(codice)}});
    return true;
}

}  // namespace tolva_agent::servizio
