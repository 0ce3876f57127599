/*
 * Builds the update client from the checked policy and the build, and forms the manifest address
 * and release keys it uses. costruisci_client gathers everything in one pass: the rollout key, the
 * CA bytes, the cloud and update settings, the expected signer, the Windows version, the embedded
 * JWKS and a protector backed by chiudi_cartelle. The two url_manifest overloads share one rule,
 * the client one delegating to the string one.
 */
#include <tolva_agent/aggiornamenti/client.hpp>

#include <fmt/format.h>

#include <agent_telemetria/configurazione.hpp>
#include <comune/errore_os.hpp>
#include <comune/registro.hpp>
#include <comune/utf8.hpp>
#include <identita_win/identita.hpp>
#include <piattaforma/sistema.hpp>
#include <processi_win/dacl.hpp>
#include <aggiornamenti_core/percorsi.hpp>
#include <tolva_agent/costruzione/costruzione.hpp>

namespace tolva_agent::aggiornamenti {

namespace fs = std::filesystem;
namespace ac = aggiornamenti_core;

namespace {

class ProtettoreDiSistema final : public ProtettoreCartelle {
public:
    Risultato<std::string> chiudi(const fs::path& dati) const override { return chiudi_cartelle(dati); }
};

// Takes the first usable of three sources: the identity file's deviceId, then the telemetry device
// id, else "sconosciuto". An empty telemetry id falls through without a warning; only a failed one
// is logged.
std::string chiave_rollout(const fs::path& dati) {
    if (auto identita = identita_win::identita::leggi_identita(dati); identita && *identita && !(*identita)->deviceId.empty())
        return (*identita)->deviceId;
    auto id = agent_telemetria::device_id(dati);
    if (id && !id->empty()) return *id;
    // The client is built once per policy: this says it once, not at every round.
    if (!id)
        comune::registro::warn(TARGET, fmt::format("aggiornamenti: il device-id non si legge né si salva ({}): la chiave della "
                                                   "distribuzione graduale è \"sconosciuto\"",
                                                   id.error().testo()));
    return "sconosciuto";
}

// Gives none both when no CA file is named and when the file cannot be read; the read failure is
// not reported.
std::optional<std::string> leggi_ca(const std::optional<fs::path>& file) {
    if (!file) return std::nullopt;
    auto byte = policy::leggi_byte(*file);
    if (!byte) return std::nullopt;
    return std::move(*byte);
}

}  // namespace

// For example, {10, 0, 22631} gives "10.0.22631".
std::string testo_windows(const VersioneWindows& v) { return fmt::format("{}.{}.{}", v[0], v[1], v[2]); }

// A policy value of only spaces counts as none and falls back to the build's signer; the second
// member names the source.
std::pair<std::string, std::string> firmatario_atteso(std::string_view da_policy) {
    const std::string_view pulito = comune::utf8::taglia_spazi(da_policy);
    if (!pulito.empty()) return {std::string(pulito), "policy"};
    return {std::string(costruzione::firmatario()), "binario"};
}

// An explicit url is returned untouched, with no channel added. Otherwise trailing slashes are
// dropped: api "x/y//" gives "x/y/rilasci/" followed by testo(canale). An api of only slashes
// gives none.
std::optional<std::string> url_manifest(std::string_view url, std::string_view api, policy::Canale canale) {
    if (!url.empty()) return std::string(url);
    while (api.ends_with('/')) api.remove_suffix(1);
    if (api.empty()) return std::nullopt;
    return fmt::format("{}/rilasci/{}", api, policy::testo(canale));
}

// The empty-api return is a shortcut; an api of only slashes still reaches the overload above and
// gives none.
std::optional<std::string> url_manifest(const ClientAggiornamenti& client) {
    if (!client.url.empty()) return client.url;
    if (client.api.empty()) return std::nullopt;
    return url_manifest(client.url, client.api, client.canale);
}

std::optional<nlohmann::json> chiavi_incorporate() {
    const std::string_view testo = costruzione::jwks_rilasci();
    // A build without the setting has no key set at all: nothing to complain about here.
    if (comune::utf8::taglia_spazi(testo).empty()) return std::nullopt;
    // If the non-throwing parse fails, the text is parsed again in throwing form only to get the
    // parser's message for the log.
    auto j = nlohmann::json::parse(testo, nullptr, false);
    if (j.is_discarded()) {
        std::string messaggio;
        try {
            (void)nlohmann::json::parse(testo);
        } catch (const std::exception& e) {
            messaggio = e.what();
        }
        comune::registro::error(TARGET, fmt::format("aggiornamenti: il JWKS incorporato non e' JSON ({}): aggiornamenti spenti", messaggio));
        return std::nullopt;
    }
    return j;
}

std::vector<ChiaveRilascio> chiavi_da_testo(std::string_view jwks) {
    auto j = nlohmann::json::parse(jwks, nullptr, false);
    // Text that does not parse gives an empty key list, not an error.
    if (j.is_discarded()) return {};
    return cloud_link::permesso::chiavi_jwks(j);
}

ClientAggiornamenti costruisci_client(const fs::path& dati, const policy::Policy& p) {
    ClientAggiornamenti c;
    c.cartella_dati = dati;
    c.chiave_rollout = chiave_rollout(dati);
    c.ca = leggi_ca(p.ca_file);
    c.api = p.cloud_api;
    c.url = p.url;
    c.intervallo_ore = p.intervallo_ore;
    c.abilitati = p.abilitati;
    c.canale = p.canale;
    c.richiedi_authenticode = p.richiedi_authenticode;
    c.versione = std::string(costruzione::versione());
    // Only the signer is kept; its source label is dropped.
    c.firmatario_atteso = firmatario_atteso(p.firmatario).first;
    if (auto w = piattaforma::sistema::versione_windows()) {
        c.windows = *w;
    } else {
        comune::registro::warn(TARGET, fmt::format("aggiornamenti: RtlGetVersion ha risposto {}: dico 0.0.0", w.error().causa()));
        c.windows = {0, 0, 0};
    }
    // With no embedded keys, or keys that do not parse, c.chiavi keeps its default.
    if (auto jwks = chiavi_incorporate()) c.chiavi = cloud_link::permesso::chiavi_jwks(*jwks);
    c.protettore = std::make_shared<ProtettoreDiSistema>();
    return c;
}

Risultato<std::string> chiudi_cartelle(const fs::path& dati) {
    const fs::path cartelle[] = {ac::cartella_aggiornamenti(dati), ac::cartella_cache(dati), ac::cartella_scaricati(dati),
                                 ac::cartella_sorveglianza(dati)};
    // All four folders are created before any list is set, so a creation failure returns with no
    // list changed. Folders that already exist are not an error.
    for (const auto& c : cartelle) {
        std::error_code ec;
        fs::create_directories(c, ec);
        if (ec) return std::unexpected(std::move(comune::errore_da_errno(ec.value()).contesto(fmt::format("creo {}", c.string()))));
    }
    std::string rapporto;
    // Each list is set, then read back and checked as protected. The first failure returns and
    // leaves the earlier folders already protected.
    for (const auto& c : cartelle) {
        if (auto r = processi_win::imposta_dacl(c, SDDL_CARTELLE); !r)
            return std::unexpected(std::move(r.error().contesto(fmt::format("DACL di {}", c.string()))));
        auto letta = processi_win::verifica_dacl_protetta(c);
        if (!letta) return std::unexpected(std::move(letta.error()));
        if (!rapporto.empty()) rapporto += ", ";
        // A path ending in a separator has an empty filename, so the report uses the whole path.
        const std::string nome = c.filename().empty() ? c.string() : c.filename().string();
        rapporto += nome + " " + *letta;
    }
    return rapporto;
}

}  // namespace tolva_agent::aggiornamenti
