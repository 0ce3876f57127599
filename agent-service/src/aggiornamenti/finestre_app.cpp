/*
 * Closes the desktop application's windows before an install and reopens them afterwards, and
 * reports whether renames are pending under the program folder and whether someone is at the
 * console. A named event, created once and kept in a mutex-guarded shared slot, is signaled by
 * chiudi_finestre. That function then polls the process list until no session runs the application
 * or the time limit passes. The sessions that had a window go into a small JSON record.
 * riapri_finestre reads that record once and deletes it, then relaunches the application in each
 * listed session that lacks it, unless the record is too old.
 */
#include <tolva_agent/aggiornamenti/finestre_app.hpp>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <aggiornamenti_core/percorsi.hpp>
#include <aggiornamenti_core/tempo.hpp>
#include <comune/errore_os.hpp>
#include <comune/json_rigoroso.hpp>
#include <comune/registro.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/ambiente.hpp>
#include <piattaforma/file.hpp>
#include <piattaforma/oggetti_nominati.hpp>
#include <piattaforma/registro_win.hpp>
#include <piattaforma/sessioni.hpp>
#include <piattaforma/sistema.hpp>
#include <processi_win/processi.hpp>

namespace tolva_agent::aggiornamenti::finestre_app {

namespace fs = std::filesystem;
namespace on = piattaforma::oggetti_nominati;
namespace reg = comune::registro;
using comune::Errore;
using comune::Risultato;

namespace {

// The record names the few sessions that had a window open, and a time.
constexpr std::size_t LIMITE_DA_RIAPRIRE = 64 * 1024;

// The process-wide slot of the close event: written at start, then only read.
std::mutex blocco_slot;
// Callers get a copy of the pointer through evento(), so an event in use stays alive even if
// togli_evento_chiusura resets the slot meanwhile.
std::shared_ptr<on::Evento> slot;

std::shared_ptr<on::Evento> evento() {
    std::lock_guard g(blocco_slot);
    return slot;
}

std::string sessioni_testo(const std::vector<std::uint32_t>& s) { return fmt::format("{}", fmt::join(s, ",")); }

std::optional<std::vector<std::uint32_t>> lista_sessioni(const comune::json::Json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::uint32_t> out;
    for (const auto& x : v) {
        const auto n = comune::json::come_u64(x);
        // Any element that is not an unsigned integer, or that exceeds the u32 range, rejects the
        // whole list; an empty array gives an empty list.
        if (!n || *n > 0xFFFFFFFFu) return std::nullopt;
        out.push_back(static_cast<std::uint32_t>(*n));
    }
    return out;
}

}  // namespace

Errore errore_sddl(const Errore& e) { return Errore(fmt::format("SDDL dell'evento: {}", e.testo()), e.codice()); }
Errore errore_evento(const Errore& e) { return Errore(fmt::format("CreateEventW {}: {}", NOME_EVENTO, e.testo()), e.codice()); }

Risultato<void> crea_evento_chiusura() {
    auto permessi = piattaforma::sistema::permessi_evento(SDDL_EVENTO);
    if (!permessi) return std::unexpected(errore_sddl(permessi.error()));
    auto e = on::Evento::crea(NOME_EVENTO, *permessi);
    if (!e) return std::unexpected(errore_evento(e.error()));
    (void)e->reimposta();
    auto nuovo = std::make_shared<on::Evento>(std::move(*e));
    std::lock_guard g(blocco_slot);
    // A second call replaces the previous event, and holders of the old pointer keep it until they
    // drop it.
    slot = std::move(nuovo);
    return {};
}

void togli_evento_chiusura() {
    std::lock_guard g(blocco_slot);
    slot.reset();
}

std::vector<std::uint32_t> processi_app() {
    auto tutti = piattaforma::sistema::processi();
    // A failed process listing reads the same as no application running.
    if (!tutti) return {};
    std::vector<std::uint32_t> sessioni;
    for (const auto& p : *tutti) {
        // The scalar count is compared first, so a name of a different length is skipped before
        // the case-insensitive ASCII compare.
        if (comune::utf8::lunghezza_scalari(p.immagine) != IMMAGINE_APP.size() ||
            !comune::utf8::uguali_ascii_senza_maiuscole(p.immagine, IMMAGINE_APP))
            continue;
        // Each session appears once, in the order its first matching process is found.
        if (std::find(sessioni.begin(), sessioni.end(), p.sessione) == sessioni.end()) sessioni.push_back(p.sessione);
    }
    return sessioni;
}

Chiusura chiudi_finestre(std::chrono::milliseconds limite) {
    Chiusura c;
    c.avevano = processi_app();
    if (c.avevano.empty()) return c;
    const auto e = evento();
    if (!e) {
        reg::warn(TARGET, "aggiornamenti: l'evento per le finestre non c'e', installo con la finestra aperta");
        // Without the event nothing is asked to close, so every session counts as still open.
        c.rimaste = c.avevano;
        return c;
    }
    (void)e->imposta();
    const auto inizio = std::chrono::steady_clock::now();
    c.rimaste = c.avevano;
    // The list is checked after each 250 ms sleep, so the wait can overrun limite by up to one
    // sleep. A 2000 ms limit gives about eight checks, and a zero limit skips the loop and leaves
    // every session as remaining.
    while (std::chrono::steady_clock::now() - inizio < limite) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        c.rimaste = processi_app();
        if (c.rimaste.empty()) break;
    }
    (void)e->reimposta();
    return c;
}

fs::path file_da_riaprire(const fs::path& dati) { return aggiornamenti_core::cartella_aggiornamenti(dati) / "riapri-app.json"; }

// Example: sessions 1 and 3 at time T give {"sessioni":[1,3],"alle":T}.
std::string testo_da_riaprire(const DaRiaprire& d) { return fmt::format("{{\"sessioni\":[{}],\"alle\":{}}}", sessioni_testo(d.sessioni), d.alle); }

std::optional<DaRiaprire> leggi_da_riaprire(std::string_view testo) {
    // The strict reader refuses a member given twice.
    auto j = comune::json::leggi_rigoroso(testo);
    if (!j) return std::nullopt;
    DaRiaprire d;
    // Besides the object form that testo_da_riaprire writes, a two-element array [sessions, time]
    // is accepted.
    if (j->is_array()) {
        if (j->size() != 2) return std::nullopt;
        auto s = lista_sessioni((*j)[0]);
        auto a = comune::json::come_u64((*j)[1]);
        if (!s || !a) return std::nullopt;
        return DaRiaprire{std::move(*s), *a};
    }
    if (!j->is_object()) return std::nullopt;
    const auto s = j->find("sessioni");
    const auto a = j->find("alle");
    if (s == j->end() || a == j->end()) return std::nullopt;
    auto sessioni = lista_sessioni(*s);
    auto alle = comune::json::come_u64(*a);
    if (!sessioni || !alle) return std::nullopt;
    return DaRiaprire{std::move(*sessioni), *alle};
}

void scrivi_da_riaprire(const fs::path& dati, const std::vector<std::uint32_t>& sessioni) {
    const fs::path file = file_da_riaprire(dati);
    const std::string testo = testo_da_riaprire({sessioni, aggiornamenti_core::ora_s()});
    std::error_code ec;
    // Errors from creating the folder are ignored; only a failed write is logged, and the caller
    // is not told either way.
    fs::create_directories(file.parent_path(), ec);
    // Through the file layer: no link followed, a FIFO refused rather than waited on, the close checked.
    if (auto scritto = piattaforma::file::sostituisci(file, testo); !scritto)
        reg::warn(TARGET, fmt::format("aggiornamenti: {} non si scrive ({})", file.string(), scritto.error().testo()));
}

Risultato<std::uint32_t> avvia_come_utente(const fs::path& programma, std::uint32_t sessione) {
    auto p = processi_win::avvia_come_utente(programma, {}, sessione);
    if (!p) return std::unexpected(std::move(p.error()));
    return p->pid;
}

void riapri_finestre(const fs::path& dati, const fs::path& cartella_programmi, const AvviaInSessione& avvia) {
    const fs::path file = file_da_riaprire(dati);
    auto letto = piattaforma::file::leggi(file, LIMITE_DA_RIAPRIRE, piattaforma::file::Collegamenti::Rifiuta);
    // A missing file is the normal case and stays silent; any other read error is logged. The read
    // is capped at LIMITE_DA_RIAPRIRE and refuses links.
    if (!letto) {
        if (!comune::non_trovato(letto.error()))
            reg::warn(TARGET, fmt::format("aggiornamenti: {} non si legge ({}): le finestre chiuse dall'aggiornamento non si riaprono",
                                          file.string(), letto.error().testo()));
        return;
    }
    const std::string testo = std::move(*letto);
    // Acted on at most once.
    std::error_code ec;
    // Removed before parsing, so a malformed or stale record is discarded too and never retried; a
    // failed removal is ignored.
    fs::remove(file, ec);
    const auto record = leggi_da_riaprire(testo);
    if (!record) return;
    const std::uint64_t adesso = aggiornamenti_core::ora_s();
    // A time in the future, as after the clock steps back, counts as age 0 and the windows are
    // reopened.
    const std::uint64_t eta = adesso > record->alle ? adesso - record->alle : 0;
    if (eta > ETA_MASSIMA_S) {
        reg::info(TARGET, fmt::format("aggiornamenti: le finestre chiuse {} s fa non si riaprono: e' passato troppo", eta));
        return;
    }
    const auto aperte = processi_app();
    const fs::path programma = cartella_programmi / piattaforma::sistema::file_programma(IMMAGINE_APP);
    for (const std::uint32_t sessione : record->sessioni) {
        // Sessions already running the application are skipped, so no second window is started. A
        // failed launch is logged and the loop moves on to the next session.
        if (std::find(aperte.begin(), aperte.end(), sessione) != aperte.end()) continue;
        if (auto pid = avvia(programma, sessione))
            reg::info(TARGET, "aggiornamenti: riapro la finestra che l'aggiornamento aveva chiuso", {{"sessione", sessione}});
        else
            reg::warn(TARGET, fmt::format("aggiornamenti: la finestra non si riapre ({}); l'utente puo' riaprirla dal menu Start", pid.error().testo()),
                      {{"sessione", sessione}});
    }
}

bool rinomine_in_sospeso(const fs::path& cartella_programmi) {
    namespace r = piattaforma::registro;
    // A value that is not there means no renames; one that cannot be read is said, and counts as
    // none: the answer only sets the restart notice the desktop application shows.
    const auto non_letto = [](const Errore& e) {
        if (!comune::non_trovato(e))
            reg::warn(TARGET, fmt::format("aggiornamenti: PendingFileRenameOperations non si legge ({}): conto che non ci siano file da "
                                          "sostituire al riavvio",
                                          e.testo()));
        return false;
    };
    auto chiave = r::Chiave::apri(r::Radice::HKLM, R"(SYSTEM\CurrentControlSet\Control\Session Manager)", r::KEY_QUERY_VALUE);
    if (!chiave) return non_letto(chiave.error());
    auto valore = chiave->leggi("PendingFileRenameOperations");
    if (!valore) return non_letto(valore.error());
    // Only a multi-string value with entries can answer yes; another type or an empty list answers
    // no.
    if (valore->tipo != r::Tipo::MultiSz) return false;
    const auto* voci = std::get_if<std::vector<std::string>>(&valore->dati);
    if (!voci || voci->empty()) return false;
    std::string cartella = cartella_programmi.string();
    while (!cartella.empty() && (cartella.back() == '\\' || cartella.back() == '/')) cartella.pop_back();
    if (cartella.empty()) return false;
    using comune::utf8::minuscole_ascii;
    cartella = minuscole_ascii(cartella) + static_cast<char>(fs::path::preferred_separator);
    // The folder may appear anywhere in an entry, not only at its start, so any prefix before the
    // path is tolerated.
    return std::any_of(voci->begin(), voci->end(), [&](const std::string& v) { return minuscole_ascii(v).find(cartella) != std::string::npos; });
}

bool sessione_console() { return piattaforma::sessioni::qualcuno_alla_console(); }

}  // namespace tolva_agent::aggiornamenti::finestre_app
