/*
 * Service-side upkeep of the update state kept under the data folder, using paths from
 * `aggiornamenti_core`. `riporta_ultimo` logs the outcome of the last update once and then renames
 * its record aside. `stampa_stato` falls back to that renamed copy when no new record is present.
 * Marker files, each holding the time it was written, carry a "round now" request between
 * `chiedi_giro_adesso` and `consuma_adesso` and record that a version has started.
 * `impronta_di_build` and `stampa_stato` produce text from the build constants, the policy and the
 * files on disk without changing them.
 */
#include <tolva_agent/aggiornamenti/manutenzione.hpp>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include <aggiornamenti_core/file.hpp>
#include <aggiornamenti_core/percorsi.hpp>
#include <aggiornamenti_core/tempo.hpp>
#include <comune/errore_os.hpp>
#include <comune/registro.hpp>
#include <piattaforma/file.hpp>
#include <tolva_agent/aggiornamenti/client.hpp>
#include <tolva_agent/costruzione/costruzione.hpp>

namespace tolva_agent::aggiornamenti {

namespace fs = std::filesystem;
namespace ac = aggiornamenti_core;
namespace reg = comune::registro;
using comune::Risultato;

namespace {

// The log target shared by every message in this file.
constexpr std::string_view TARGET_SERVIZIO = "tolva_agent::aggiornamenti";

// Seconds to milliseconds, saturating. Any `s` above max/1000 gives the uint64 maximum instead of
// a wrapped product, because `ora_iso` expects milliseconds.
std::uint64_t ms_saturati(std::uint64_t s) {
    return s > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max() : s * 1000;
}

// Never through a link, never waiting on what is not a regular file.
Risultato<void> scrivi_marcatore(const fs::path& file) { return piattaforma::file::scrivi_file(file, ac::ora_iso(ac::ora_ms())); }

}  // namespace

// `detto` is owned by the caller and kept across ticks. It holds the text of the read error last
// logged and is cleared once the file reads or is absent, so a cause that comes back later is
// logged again.
void riporta_ultimo(const fs::path& dati, std::string& detto) {
    const auto ultimo = ac::leggi_ultimo(dati);
    if (const auto& errore = ultimo.errore()) {
        // Read at every tick: said once for each cause. The file stays, and is told once it reads.
        if (errore->testo() == detto) return;
        detto = errore->testo();
        reg::warn(TARGET_SERVIZIO, fmt::format("servizio: ultimo.json non si legge ({}): l'esito dell'ultimo aggiornamento non si racconta "
                                               "finche' non si legge",
                                               detto));
        return;
    }
    detto.clear();
    // No error and no record means there is nothing to report.
    if (!ultimo) return;
    std::vector<reg::Campo> campi{{"evento", "aggiornamento"}, {"esito", ultimo->esito}, {"da", ultimo->da}, {"a", ultimo->a}};
    // The outcome "riuscito" is logged as info; every other outcome is logged as an error, with
    // its reason or "senza motivo".
    if (ultimo->esito == "riuscito")
        reg::info(TARGET_SERVIZIO, fmt::format("servizio: aggiornamento {} dalla {} alla {} ({})", ultimo->esito, ultimo->da, ultimo->a, ultimo->quando),
                  std::move(campi));
    else
        reg::error(TARGET_SERVIZIO,
                   fmt::format("servizio: aggiornamento {} dalla {} alla {} ({}): {}", ultimo->esito, ultimo->da, ultimo->a, ultimo->quando,
                               ultimo->motivo.value_or("senza motivo")),
                   std::move(campi));
    std::error_code ec;
    // The rename is what marks the outcome as told: the next call finds `ultimo.json` absent.
    // `stampa_stato` then reads the renamed copy. If the rename fails, the file stays where it is
    // and is read again.
    fs::rename(ac::file_ultimo(dati), ac::file_ultimo_riportato(dati), ec);
    if (ec)
        reg::warn(TARGET_SERVIZIO, fmt::format("servizio: {} non si rinomina ({}): l'esito potrebbe essere raccontato di nuovo al prossimo avvio",
                                               ac::file_ultimo(dati).string(), comune::errore_da_errno(ec.value()).testo()));
}

// Creates the updates folder if needed, writes the "round now" marker and returns its path. Each
// failure carries a context line naming the folder or file.
Risultato<fs::path> chiedi_giro_adesso(const fs::path& dati) {
    const fs::path cartella = ac::cartella_aggiornamenti(dati);
    std::error_code ec;
    fs::create_directories(cartella, ec);
    if (ec) return std::unexpected(std::move(comune::errore_da_errno(ec.value()).contesto(fmt::format("creo {}", cartella.string()))));
    const fs::path marcatore = ac::file_adesso(dati);
    if (auto r = scrivi_marcatore(marcatore); !r) return std::unexpected(std::move(r.error().contesto(fmt::format("scrivo {}", marcatore.string()))));
    return marcatore;
}

bool consuma_adesso(const fs::path& dati) {
    const fs::path marcatore = ac::file_adesso(dati);
    std::error_code ec;
    // `symlink_status` looks at the name itself, so a link at that name counts as present without
    // its target being followed. A status error counts as absent.
    if (!fs::exists(fs::symlink_status(marcatore, ec))) return false;
    fs::remove(marcatore, ec);
    // The result reflects only that the marker existed; the error code from `remove` is not
    // examined.
    return true;
}

// Writes the per-version marker only once: if any entry already exists at that name, it is left as
// it is and nothing is logged.
void scrivi_avvio_ok(const fs::path& dati, std::string_view versione) {
    const fs::path marcatore = ac::file_avvio_ok(dati, versione);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(marcatore, ec))) return;
    fs::create_directories(marcatore.parent_path(), ec);
    if (auto r = scrivi_marcatore(marcatore))
        reg::info(TARGET_SERVIZIO, fmt::format("servizio: la versione {} e' viva da {} s, scrivo {}", versione, 60, marcatore.string()));
    else
        reg::warn(TARGET_SERVIZIO, fmt::format("servizio: il marcatore {} non si scrive ({}): se questa versione fosse arrivata da un aggiornamento, la sorveglianza la ripristinerebbe credendo che non parta",
                                               marcatore.string(), r.error().testo()));
}

std::string impronta_di_build() {
    std::vector<std::string> kid;
    for (const auto& c : chiavi_da_testo(costruzione::jwks_rilasci())) kid.push_back(c.kid);
    // The doubled braces are literal braces in fmt. Key ids are joined with commas in the order
    // `chiavi_da_testo` returns them, giving for example
    // "tolva-agent{versione=1.2.0;chiavi-rilasci=k1,k2;cloud=...;firmatario=...}".
    return fmt::format("tolva-agent{{versione={};chiavi-rilasci={};cloud={};firmatario={}}}", costruzione::versione(), fmt::join(kid, ","),
                       policy::API_INCORPORATA, costruzione::firmatario());
}

// Builds a report of one line per item, each ending in a newline. It only reads files and build
// constants.
std::string stampa_stato(const fs::path& dati, const policy::Policy& p) {
    std::string t;
    const auto riga = [&](std::string r) {
        t += r;
        t += '\n';
    };
    riga(fmt::format("versione installata: {}", costruzione::versione()));
    riga(fmt::format("impronta di build: {}", impronta_di_build()));
    riga(fmt::format("aggiornamenti: {}", p.abilitati ? "accesi" : "spenti dalla policy"));
    riga(fmt::format("canale: {}", policy::testo(p.canale)));
    riga(fmt::format("ogni: {} ore", p.intervallo_ore));
    riga(fmt::format("Authenticode: {}", p.richiedi_authenticode
                                             ? "obbligatoria"
                                             : "non obbligatoria (basta la firma del manifest: laboratorio, o prodotto prima del certificato)"));
    const auto [firmatario, origine] = firmatario_atteso(p.firmatario);
    riga(fmt::format("firmatario atteso: {} ({})", firmatario, origine));
    riga(fmt::format("manifest: {}", url_manifest(p.url, p.cloud_api, p.canale).value_or("nessuno (manca [cloud] api)")));
    const auto chiavi = chiavi_da_testo(costruzione::jwks_rilasci());
    riga(fmt::format("chiave dei rilasci: {}", chiavi.empty() ? std::string("non incorporata: gli aggiornamenti non si fanno")
                                                                : fmt::format("{} chiave/i incorporate a build", chiavi.size())));
    const auto stato_letto = ac::leggi_stato(dati);
    const ac::Stato stato = stato_letto.value_or(ac::Stato{});
    // An unreadable state file falls back to default values. Access denied is the one error given
    // its own line, and the result fields print "-" through the default.
    if (!stato_letto && stato_letto.error().codice() == comune::ERRORE_ACCESSO_NEGATO)
        riga("ultimo giro: non leggibile da qui: serve un prompt da amministratore");
    else
        riga(fmt::format("ultimo giro: {}", stato.ultimo_giro.value_or("mai")));
    riga(fmt::format("esito del giro: {}", stato.ultimo_esito.value_or("-")));
    // A record that does not read is said with its cause, never shown as no record.
    const auto letto = ac::leggi_ultimo(dati);
    std::optional<ac::Ultimo> ultimo = letto.record();
    std::optional<std::string> illeggibile;
    if (letto.errore()) {
        illeggibile = fmt::format("{} non si legge ({})", ac::file_ultimo(dati).filename().string(), letto.errore()->testo());
    } else if (letto.assente()) {
        const auto testo = ac::leggi_tutto(ac::file_ultimo_riportato(dati));
        if (testo) {
            if (auto u = ac::ultimo_da_testo(*testo)) ultimo = std::move(*u);
        } else if (testo.errore()) {
            illeggibile = fmt::format("{} non si legge ({})", ac::file_ultimo_riportato(dati).filename().string(), testo.errore()->testo());
        }
    }
    if (ultimo)
        riga(fmt::format("ultimo aggiornamento: {} dalla {} alla {} ({}){}", ultimo->esito, ultimo->da, ultimo->a, ultimo->quando,
                         ultimo->motivo ? ", " + *ultimo->motivo : std::string()));
    else if (illeggibile)
        riga(fmt::format("ultimo aggiornamento: {}", *illeggibile));
    else
        riga("ultimo aggiornamento: nessuno");
    const auto pendente = ac::leggi_pendente(dati);
    // Three cases: an update in progress, a pending file that cannot be read (shown with its
    // cause), or nothing pending.
    if (pendente)
        riga(fmt::format("in corso: {} -> {}, avviato alle {}", pendente->da, pendente->a, ac::ora_iso(ms_saturati(pendente->avviato_alle))));
    else if (const auto& errore = pendente.errore())
        riga(fmt::format("in corso: pendente.json non si legge ({})", errore->testo()));
    else
        riga("in corso: niente");
    std::vector<std::string> cache;
    std::error_code ec;
    // With an error code the loop stops at the first failure, so a missing cache folder simply
    // gives an empty list, shown as "vuota". Only `.msi` names are listed, by stem and sorted.
    for (fs::directory_iterator it(ac::cartella_cache(dati), ec), fine; !ec && it != fine; it.increment(ec))
        if (it->path().extension() == ".msi") cache.push_back(it->path().stem().string());
    std::sort(cache.begin(), cache.end());
    riga(fmt::format("cache: {}", cache.empty() ? std::string("vuota") : fmt::format("{}", fmt::join(cache, ", "))));
    // Package failures and network failures are counted per version in separate maps, and the line
    // appears only when either map has an entry.
    if (!stato.tentativi.empty() || !stato.transitori.empty()) {
        std::vector<std::string> voci;
        for (const auto& [v, n] : stato.tentativi) voci.push_back(fmt::format("{}={} (pacchetto)", v, n));
        for (const auto& [v, n] : stato.transitori) voci.push_back(fmt::format("{}={} (rete)", v, n));
        riga(fmt::format("tentativi falliti: {}", fmt::join(voci, ", ")));
    }
    if (stato.fallite.empty()) riga("versioni che non sono partite: nessuna");
    for (const auto& [v, f] : stato.fallite)
        riga(fmt::format("versione che non e' partita: {} ({}, {}): non si riprova finche' il manifest non viene rifirmato", v,
                         ac::ora_iso(ms_saturati(f.quando)), f.motivo));
    return t;
}

}  // namespace tolva_agent::aggiornamenti
