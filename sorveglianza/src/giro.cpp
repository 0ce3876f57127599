/*
 * Runs one round of the post-update watch: it reads the pending-update record from the data
 * folder, observes the installed version, service state, installer mutex, start-ok marker and
 * installer log, hands that Osservazione to decidi and acts on the verdict. Acting means logging,
 * updating or removing the record, restarting the service when the verdict asks, writing the
 * outcome through chiudi_con_esito or the success and rollback procedures, and removing the
 * scheduled task once the work is closed. An unreadable record ends the round before any
 * observation, so the record and the task stay for the next round. Failure reasons gain the last
 * 400 characters of the installer log, decoded from UTF-16LE or UTF-8 and flattened to one line.
 * main checks its single argument, runs giro with AmbienteWindows and EsecutoreDiSistema, and logs
 * a closing summary line.
 */
#include <sorveglianza/giro.hpp>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include <aggiornamenti_core/file.hpp>
#include <aggiornamenti_core/percorsi.hpp>
#include <aggiornamenti_core/tempo.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/ambiente.hpp>
#include <piattaforma/file.hpp>

#include <sorveglianza/esiti.hpp>

namespace sorveglia {

namespace fs = std::filesystem;
namespace ac = aggiornamenti_core;

namespace {

// How many Unicode scalars of the cleaned log end are kept; coda_msiexec skips every scalar before
// the last 400.
constexpr std::size_t CODA_CARATTERI = 400;
// The log's end read from the disk: 400 characters take at most 1600 bytes in either encoding, and
// the rest leaves room for the blank runs that collapse.
constexpr std::size_t CODA_BYTE = 64 * 1024;

// Whether a piece of the log cut anywhere is UTF-16LE: mostly Latin text, so every other byte is
// zero at the high half of each unit. `alto_pari`: those bytes sit at the even places of the piece.
bool sembra_utf16(std::string_view byte, bool& alto_pari) {
    // zeri[k] counts the NUL bytes at positions of parity k; in UTF-16LE Latin text one parity
    // holds the zero high halves.
    std::size_t zeri[2] = {0, 0};
    for (std::size_t i = 0; i < byte.size(); ++i)
        if (byte[i] == '\0') ++zeri[i % 2];
    alto_pari = zeri[0] > zeri[1];
    // At least a quarter of the bytes must be zero on one parity: 1000 bytes with 300 zeros at
    // even places gives 1200 >= 1000, so UTF-16 with alto_pari true. A piece under two bytes is
    // never taken as UTF-16.
    return std::max(zeri[0], zeri[1]) * 4 >= byte.size() && byte.size() >= 2;
}

// Log wording for the installer mutex state; Sconosciuto is worded as busy, as the decision treats
// it.
const char* testo_msi(StatoMsi s) {
    switch (s) {
        case StatoMsi::Libero: return "nessuna installazione in corso";
        case StatoMsi::Occupato: return "un'installazione e' in corso";
        case StatoMsi::Sconosciuto: return "non si sa se un'installazione e' in corso (vale come in corso)";
    }
    return "";
}

// Runs of white space collapse to one space; the ends are dropped.
std::string compatta(std::string_view s) {
    std::string out;
    bool spazio = false;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t inizio = pos;
        const char32_t c = comune::utf8::prossimo(s, pos);
        if (comune::utf8::spazio_bianco(c)) {
            // A space is owed only when something already precedes it, so leading blanks vanish;
            // trailing blanks vanish because the space is written only before the next visible
            // character. "  a \t b  " gives "a b".
            spazio = !out.empty();
            continue;
        }
        if (spazio) out += ' ';
        spazio = false;
        // The scalar's own bytes are copied as they were, not re-encoded.
        out.append(s.substr(inizio, pos - inizio));
    }
    return out;
}

// Text for the installed version in messages; no value means Windows Installer reports no product.
std::string nome_installata(const std::optional<std::string>& v) { return v.value_or("nessun prodotto"); }

}  // namespace

// Each C0 control, DEL and C1 control (U+0080 to U+009F) becomes one space whatever its UTF-8
// length, so the log tail stays on one log line; newlines and tabs become spaces too.
std::string pulisci_testo(std::string_view testo) {
    std::string out;
    for (std::size_t pos = 0; pos < testo.size();) {
        const std::size_t inizio = pos;
        const char32_t c = comune::utf8::prossimo(testo, pos);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) out += ' ';
        else out.append(testo.substr(inizio, pos - inizio));
    }
    return out;
}

// Returns the installer log's last 400 characters as one line, or nullopt when the log cannot be
// read, is empty, or holds only blanks and controls.
std::optional<std::string> coda_msiexec(const fs::path& registro) {
    // Only the end: the log of a long install runs to gigabytes.
    const auto letti = piattaforma::file::leggi_coda(registro, CODA_BYTE);
    if (!letti || letti->empty()) return std::nullopt;
    std::string_view byte = *letti;
    // A read shorter than CODA_BYTE holds the whole file, so its first bytes are the file's start
    // and a BOM there is the file's own.
    const bool intero = byte.size() < CODA_BYTE;
    bool utf16 = false;
    // A whole file, or a piece starting with FF FE, is decided by the BOM alone; a whole file
    // without one is read as UTF-8.
    if (intero || (byte.size() >= 2 && byte.substr(0, 2) == "\xFF\xFE")) {
        utf16 = byte.size() >= 2 && byte.substr(0, 2) == "\xFF\xFE";
        if (utf16) byte.remove_prefix(2);
    } else if (bool alto_pari = false; sembra_utf16(byte, alto_pari)) {
        // Cut at an odd byte: the piece starts with a unit's high half, which is dropped.
        utf16 = true;
        if (alto_pari) byte.remove_prefix(1);
    }
    const std::string testo = utf16 ? comune::utf8::da_utf16le(byte) : comune::utf8::ripulito(byte);
    // Controls become spaces first so that compatta folds them with real blanks into single
    // spaces.
    const std::string pulito = compatta(pulisci_testo(testo));
    if (pulito.empty()) return std::nullopt;
    const std::size_t n = comune::utf8::lunghezza_scalari(pulito);
    if (n <= CODA_CARATTERI) return pulito;
    std::size_t pos = 0;
    // Steps over n - 400 scalars to find the tail's byte offset: with n = 1000, 600 are skipped
    // and the last 400 kept, never splitting a UTF-8 sequence.
    for (std::size_t saltati = 0; saltati < n - CODA_CARATTERI; ++saltati) comune::utf8::prossimo(pulito, pos);
    return pulito.substr(pos);
}

// Root for every path helper used here: record, start marker, installer log and watch log all
// derive from it.
fs::path cartella_dati() { return piattaforma::ambiente::program_data() / "Tolva Darevuv"; }

// The clock values are passed in, so the decision and the written timestamps use the caller's
// instant. The result tells whether the work closed, what ultimo.json says and whether the task
// was removed.
EsitoSorveglianza giro(const fs::path& dati, Ambiente& ambiente, ac::comandi::Esecutore& esecutore, const Registro& registro,
                       std::uint64_t ora_s, std::uint64_t ora_ms) {
    const ac::Letto<Pendente> letto = ac::leggi_pendente(dati);
    if (const auto& errore = letto.errore()) {
        // Unreadable is not absent: the update it names may still need its rollback. The record and
        // the task stay, and the next round reads again.
        registro.scrivi(fmt::format("ERRORE pendente.json non si legge ({}): non so quale aggiornamento sorvegliare. Lascio il file e "
                                    "l'attivita' pianificata, riprovo al giro dopo",
                                    errore->testo()));
        return EsitoSorveglianza{std::nullopt, PendenteIlleggibile{errore->testo()}, false, false};
    }
    const std::optional<Pendente>& pendente = letto.record();
    bool avvio_ok = false;
    if (pendente) {
        std::error_code ec;
        // A filesystem error while checking counts as no marker, not as a failure of the round.
        avvio_ok = fs::exists(ac::file_avvio_ok(dati, pendente->a), ec) && !ec;
    }
    Osservazione o;
    o.installata = ambiente.versione_installata();
    o.servizio = ambiente.stato_servizio();
    o.msiexec = ambiente.msi_occupato();
    o.pendente = pendente;
    o.ora_s = ora_s;
    o.avvio_ok = avvio_ok;
    if (pendente) {
        // The log of this install: one left by an earlier attempt under the same name is older than the record.
        const auto info = piattaforma::file::guarda(ac::registro_msiexec(dati, pendente->a));
        // Modification time is truncated to seconds: a log modified at 999999 ms against
        // avviato_alle 1000 gives 999 < 1000, so it counts as left by an earlier attempt.
        o.registro_msiexec = info.tipo == piattaforma::file::Tipo::File && info.modificato_ms / 1000 >= pendente->avviato_alle;
    }
    // Logged on each round that got past the record, so every decision can be read against the
    // installer state it saw.
    registro.scrivi(fmt::format("Windows Installer: {} (mutex {})", testo_msi(o.msiexec), MUTEX_MSI));

    // ultimo and attivita_tolta start empty and chiuso false; only the branches that finish the
    // work set them.
    EsitoSorveglianza esito{std::nullopt, decidi(o), false, false};
    const std::string quando = ac::ora_iso(ora_ms);

    // Acts only on the verdict's avvia_servizio flag; otherwise it logs the service state to
    // explain why it is left alone. A failed restart is logged and does not stop the closing that
    // follows.
    const auto riavvia_se_fermo = [&](bool avvia) {
        if (avvia) {
            if (auto r = ambiente.avvia_servizio()) registro.scrivi("il servizio era fermo: l'ho riavviato");
            else registro.scrivi(fmt::format("ERRORE il servizio non si riavvia: {}", r.error().testo()));
        } else {
            registro.scrivi(fmt::format("il servizio non si tocca (e' {}): StartService avrebbe senso solo su un servizio registrato e fermo",
                                        testo_servizio(o.servizio)));
        }
    };
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, PendenteIlleggibile>) {
                // Told and returned at the read, before any observation.
            } else if constexpr (std::is_same_v<T, NientePendente>) {
                registro.scrivi("niente in sospeso: tolgo l'attivita' pianificata e finisco");
                // chiuso is set whatever togli_attivita returns; attivita_tolta records whether
                // the removal worked.
                esito.attivita_tolta = togli_attivita(esecutore, registro);
                esito.chiuso = true;
            } else if constexpr (std::is_same_v<T, Installazione>) {
                // Only logs: the record stays as it is while the installer may still be working.
                registro.scrivi(fmt::format("la {} non e' ancora installata (Windows Installer dice {}), {} s dai {} concessi a msiexec: aspetto",
                                            pendente->a, nome_installata(v.installata), v.da_quanto_s, FINESTRA_MSI_S));
            } else if constexpr (std::is_same_v<T, Attesa>) {
                registro.scrivi(fmt::format("la {} e' installata da {} s dei {} della finestra d'avvio (marcatore: {}, servizio: {})",
                                            pendente->a, v.da_quanto_s, FINESTRA_AVVIO_S, avvio_ok ? "scritto" : "ancora no",
                                            testo_servizio(o.servizio)));
                // vista_a_alle and pid_visto live in the record so the next round measures the
                // start window from the first sighting and can spot a restarted service by its
                // PID.
                Pendente aggiornato = *pendente;
                aggiornato.vista_a_alle = v.vista_a_alle;
                aggiornato.pid_visto = v.pid;
                // Written only when something changed, so repeated waiting rounds leave the file
                // alone; a failed write is only logged.
                if (aggiornato != *pendente) {
                    if (auto r = ac::scrivi_pendente(dati, aggiornato); !r)
                        registro.scrivi(fmt::format("ERRORE pendente.json non si aggiorna: {}", r.error().testo()));
                }
            } else if constexpr (std::is_same_v<T, VersioneIgnota>) {
                // Unknown is not "no product": nothing is rolled back or closed on it.
                registro.scrivi(fmt::format("ERRORE non so che versione e' installata ({}), {} s dall'avvio della {}: non decido niente, "
                                            "tengo pendente.json e l'attivita' e riprovo al giro dopo",
                                            v.errore, v.da_quanto_s, pendente->a));
            } else if constexpr (std::is_same_v<T, NonAvvenuto>) {
                // Within FINESTRA_MSI_S the installer freed itself early, so it rolled back; past
                // it the install either never finished or rolled back.
                std::string motivo =
                    v.da_quanto_s <= FINESTRA_MSI_S
                        ? fmt::format("msiexec e' tornato indietro da solo dopo {} s: la {} non e' partita (Windows Installer dice {}, e "
                                      "nessuna installazione e' piu' in corso)",
                                      v.da_quanto_s, pendente->a, nome_installata(v.installata))
                        : fmt::format("dopo {} s la {} non risulta installata (Windows Installer dice {}): msiexec non ha finito o e' "
                                      "tornato indietro da solo",
                                      v.da_quanto_s, pendente->a, nome_installata(v.installata));
                // The tail goes into the reason, so chiudi_con_esito writes it into the outcome as
                // well as the log.
                if (const auto coda = coda_msiexec(ac::registro_msiexec(dati, pendente->a)))
                    motivo += fmt::format(". Coda del registro di msiexec: {}", *coda);
                registro.scrivi(fmt::format("ERRORE {}", motivo));
                riavvia_se_fermo(v.avvia_servizio);
                esito.ultimo = chiudi_con_esito(dati, *pendente, "non_avvenuto", motivo, quando, ora_s, registro);
                // Without a written outcome the record and the task stay, so the next round tries
                // to close again.
                if (esito.ultimo) {
                    esito.attivita_tolta = togli_attivita(esecutore, registro);
                    esito.chiuso = true;
                }
            } else if constexpr (std::is_same_v<T, NonPartito>) {
                // The agent stopped between its record and the installer: nothing was tried, so
                // nothing failed. The package stays and the agent's next round installs again.
                registro.scrivi(fmt::format("l'installazione della {} non e' mai partita: dopo {} s non c'e' il registro di msiexec {} e "
                                            "nessuna installazione e' in corso (Windows Installer dice {}). Tolgo pendente.json e "
                                            "l'attivita', il pacchetto resta: la riprova il prossimo giro dell'agente",
                                            pendente->a, v.da_quanto_s, ac::registro_msiexec(dati, pendente->a).string(),
                                            nome_installata(v.installata)));
                riavvia_se_fermo(v.avvia_servizio);
                // A failed removal is logged, but the round still removes the task and closes.
                if (auto r = piattaforma::file::togli_file(ac::file_pendente(dati)); !r)
                    registro.scrivi(fmt::format("ERRORE pendente.json non si toglie: {}", r.error().testo()));
                esito.attivita_tolta = togli_attivita(esecutore, registro);
                esito.chiuso = true;
            } else if constexpr (std::is_same_v<T, Riuscito>) {
                // Success always closes the work; ultimo and the task removal come from the
                // procedure.
                const Chiusura c = procedura_riuscita(dati, *pendente, quando, esecutore, registro);
                esito.ultimo = c.ultimo;
                esito.attivita_tolta = c.attivita_tolta;
                esito.chiuso = true;
            } else if constexpr (std::is_same_v<T, Ripristina>) {
                // A rollback may leave the work open, so chiuso comes from the procedure rather
                // than being forced.
                const Chiusura c = procedura_ripristino(dati, *pendente, v, quando, ora_s, esecutore, registro);
                esito.ultimo = c.ultimo;
                esito.attivita_tolta = c.attivita_tolta;
                esito.chiuso = c.chiuso;
            } else {
                // Any other alternative carries motivo and causa and cannot be rolled back
                // automatically: its outcome is written as fallito_senza_ripristino, and the task
                // goes only if that write succeeded.
                registro.scrivi(fmt::format("ERRORE {} ({}): non posso tornare indietro da solo. Questo PC va guardato a mano", v.motivo,
                                            testo_causa(v.causa)));
                esito.ultimo = chiudi_con_esito(dati, *pendente, "fallito_senza_ripristino", v.motivo, quando, ora_s, registro);
                if (esito.ultimo) {
                    esito.attivita_tolta = togli_attivita(esecutore, registro);
                    esito.chiuso = true;
                }
            }
        },
        esito.verdetto);
    return esito;
}

// One closing line: the verdict's debug form, whether the work closed or resumes next round, the
// written outcome if any, and the task removal.
std::string riga_finale(const EsitoSorveglianza& e) {
    return fmt::format("giro finito: {}{}{}{}", forma_debug(e.verdetto), e.chiuso ? ", lavoro chiuso" : ", da riprendere al giro dopo",
                       e.ultimo ? fmt::format(", ultimo.json dice {} ({} -> {})", e.ultimo->esito, e.ultimo->da, e.ultimo->a) : std::string(),
                       e.attivita_tolta ? ", attivita' pianificata tolta" : "");
}

int main(int argc, char** argv) {
    // Only a single argument equal to ARGOMENTO_SORVEGLIANZA is accepted; anything else prints USO
    // to stderr and exits with 2.
    if (argc != 2 || std::string_view(argv[1]) != ac::comandi::ARGOMENTO_SORVEGLIANZA) {
        std::fwrite(USO.data(), 1, USO.size(), stderr);
        return 2;
    }
    const fs::path dati = cartella_dati();
    // eco true copies every log line to stderr as well as to the watch log.
    const Registro registro(ac::file_registro_sorveglianza(dati), true);
    // Two separate clock reads: seconds drive the decision, milliseconds the written timestamps.
    const std::uint64_t ora_s = ac::ora_s();
    const std::uint64_t ora_ms = ac::ora_ms();
    AmbienteWindows ambiente;
    ac::comandi::EsecutoreDiSistema esecutore;
    const EsitoSorveglianza esito = giro(dati, ambiente, esecutore, registro, ora_s, ora_ms);
    registro.scrivi(riga_finale(esito));
    // Exit status is 0 whatever the verdict; the outcome is only in the log and the files.
    return 0;
}

}  // namespace sorveglia
