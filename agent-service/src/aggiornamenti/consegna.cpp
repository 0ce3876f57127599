/*
 * Starts a verified MSI install of a new agent version under a watchdog, and closes the desktop
 * app's windows around it. avvia_installazione keeps a fixed order: it re-checks the package's
 * hash and, when required, its signer, then picks a rollback package from the cache and places the
 * watchdog. Next it writes the pending record, creates the scheduled task, prepares the installer
 * log and launches msiexec detached. stato.json, pendente.json and the task are shared with the
 * update round and the watchdog through aggiornamenti_core. chiudi_finestre_app wraps this for the
 * service, reopening the app when msiexec does not start.
 */
#include <tolva_agent/aggiornamenti/consegna.hpp>

#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <aggiornamenti_core/authenticode.hpp>
#include <aggiornamenti_core/file.hpp>
#include <aggiornamenti_core/percorsi.hpp>
#include <aggiornamenti_core/tempo.hpp>
#include <comune/errore_os.hpp>
#include <comune/registro.hpp>
#include <piattaforma/file.hpp>
#include <piattaforma/sistema.hpp>
#include <processi_win/dacl.hpp>
#include <tolva_agent/aggiornamenti/scarico.hpp>

namespace tolva_agent::aggiornamenti {

namespace fs = std::filesystem;
namespace ac = aggiornamenti_core;
namespace cm = aggiornamenti_core::comandi;
namespace reg = comune::registro;
namespace pf = piattaforma::file;
using comune::Errore;
using comune::Risultato;

namespace {

// Used only to compare an existing watchdog copy with the program folder's one; an unreadable side
// makes that comparison refuse the old copy.
std::optional<std::string> leggi_byte(const fs::path& p) { return ac::leggi_tutto(p).record(); }

// A package fault of the version, as the round counts them: the same limit stops the retries.
void conta_guaio_pacchetto(const fs::path& dati, const std::string& versione) {
    // Increments this version's count in stato.json. A write failure is only warned about, and the
    // caller's refusal still goes ahead.
    if (auto r = ac::aggiorna_stato(dati, [&](ac::Stato& stato) { ++stato.tentativi[versione]; }); !r)
        comune::registro::warn(TARGET, fmt::format("aggiornamenti: stato.json non si scrive ({})", r.error().testo()));
}

std::string ora_locale() {
    // GetLocalTime: std::localtime shares one buffer, so one caller at a time.
    static std::mutex blocco;
    std::lock_guard g(blocco);
    const std::time_t adesso = std::time(nullptr);
    const std::tm t = *std::localtime(&adesso);
    // Gives local time to the second, zero padded. tm_year counts from 1900 and tm_mon from 0,
    // hence the +1900 and +1.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// There are three outcomes: the launch failed, there was no exit within LIMITE_SCHTASKS (the inner
// optional is empty), or an exit code, e.g. 1 gives "codice di uscita 1".
std::string esito_runner(const Risultato<std::optional<std::int32_t>>& r) {
    if (!r) return fmt::format("non parte: {}", r.error().testo());
    if (!*r) return fmt::format("nessuna risposta entro {} s", LIMITE_SCHTASKS.count());
    return fmt::format("codice di uscita {}", **r);
}

// The rollback package, or nothing; the note to log when there is one.
std::pair<std::optional<fs::path>, std::optional<std::string>> pacchetto_precedente(const fs::path& dati, const std::string& da) {
    // Handles four cases. With no cached MSI for the old version there is no rollback. An MSI
    // without a recorded hash is kept only if the cache verifies as protected. A recorded hash
    // that cannot be computed or differs means no rollback. A match gives the file with no note.
    // An exists() error counts as no file.
    const fs::path cache = ac::cartella_cache(dati);
    const fs::path msi = cache / (da + ".msi");
    std::error_code ec;
    if (!fs::exists(msi, ec))
        return {std::nullopt, fmt::format("in cache non c'e' l'MSI della {}: l'aggiornamento si fa lo stesso, ma se la versione nuova non partisse non si potrebbe tornare indietro da soli", da)};
    // An unreadable stato.json becomes an empty record, so the MSI is treated as unrecorded and
    // goes to the cache-protection check.
    const ac::Stato stato = ac::leggi_stato(dati).value_or(ac::Stato{});
    const auto annotata = stato.impronte.find(da);
    if (annotata == stato.impronte.end()) {
        // A file nobody recorded is reinstalled as SYSTEM: only from a cache nobody else can write.
        if (auto protetta = processi_win::verifica_dacl_protetta(cache); !protetta)
            return {std::nullopt, fmt::format("l'MSI della {} in cache non ha un'impronta annotata e {} non risulta protetta ({}): non lo uso per il ripristino",
                                              da, cache.string(), protetta.error().testo())};
        return {msi, fmt::format("l'MSI della {} in cache non ha un'impronta annotata (e' stato posato a mano): lo terrei buono per un ripristino", da)};
    }
    auto impronta = scarico::impronta_file(msi);
    if (!impronta) return {std::nullopt, fmt::format("l'impronta dell'MSI della {} in cache non si calcola ({})", da, impronta.error().testo())};
    if (*impronta != annotata->second)
        return {std::nullopt, fmt::format("l'MSI della {} in cache ha impronta {} invece di {}: non lo uso per il ripristino", da, *impronta, annotata->second)};
    return {msi, std::nullopt};
}

// Puts the watchdog beside the update files.
Risultato<void> posa_sorvegliante(const fs::path& dati, const fs::path& cartella_programmi) {
    const fs::path destinazione = ac::eseguibile_sorvegliante(dati);
    std::error_code ec;
    fs::create_directories(destinazione.parent_path(), ec);
    if (ec) return std::unexpected(std::move(comune::errore_da_errno(ec.value()).contesto(fmt::format("creo {}", destinazione.parent_path().string()))));
    const fs::path sorgente = cartella_programmi / piattaforma::sistema::file_programma("tolva-sorveglianza.exe");
    fs::copy_file(sorgente, destinazione, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
        std::error_code ec_dim;
        const auto byte = fs::file_size(destinazione, ec_dim);
        // The logged size reads 0 when it cannot be read.
        reg::info(TARGET, fmt::format("aggiornamenti: copiato il sorvegliante ({} byte) da {} a {}", ec_dim ? 0 : byte, sorgente.string(), destinazione.string()));
        return {};
    }
    // When the copy fails, an existing destination is used only if it matches the source byte for
    // byte. With no destination, or an exists() error, the install is refused.
    const std::string causa = comune::errore_da_errno(ec.value()).testo();
    std::error_code ec_esiste;
    if (!fs::exists(destinazione, ec_esiste))
        return comune::fallisce(fmt::format("il sorvegliante non si copia da {} a {} ({}), e non ce n'e' una vecchia: senza sorveglianza un aggiornamento che va male non si aggiusta piu', e non lo faccio partire",
                                            sorgente.string(), destinazione.string(), causa));
    // An old copy runs as SYSTEM: only one identical to the program folder's watchdog.
    const auto vecchia = leggi_byte(destinazione);
    const auto attesa = leggi_byte(sorgente);
    if (!vecchia || !attesa || *vecchia != *attesa)
        return comune::fallisce(fmt::format("il sorvegliante non si copia da {} a {} ({}), e la copia che c'e' non e' uguale a quella del programma: senza sorveglianza un aggiornamento che va male non si aggiusta piu', e non lo faccio partire",
                                            sorgente.string(), destinazione.string(), causa));
    reg::warn(TARGET, fmt::format("aggiornamenti: {} non si copia da {} ({}): uso la copia che c'e' gia'", destinazione.string(), sorgente.string(), causa));
    return {};
}

}  // namespace

// Both runners pass straight through to aggiornamenti_core::comandi and add the program path as
// context on failure.
Risultato<std::uint32_t> EsecutoreServizio::avvia_staccato(const fs::path& programma, const cm::Argomenti& argomenti) {
    return comune::con_contesto(cm::avvia_staccato(programma, argomenti), fmt::format("CreateProcessW su {}", programma.string()));
}

Risultato<std::optional<std::int32_t>> EsecutoreServizio::esegui_e_aspetta(const fs::path& programma, const cm::Argomenti& argomenti,
                                                                           std::chrono::nanoseconds limite) {
    return comune::con_contesto(cm::esegui_e_aspetta(programma, argomenti, limite), fmt::format("CreateProcessW su {}", programma.string()));
}

bool pacchetto_presente(const DaInstallare& d) {
    std::error_code ec;
    // Also false when the check itself errors.
    return fs::is_regular_file(d.msi, ec);
}

// Never fails its caller: XML and task errors are only logged, and the install goes ahead. The
// XML, in UTF-16 with a BOM, carries the watchdog path and the current local time.
void crea_attivita_sorveglianza(const fs::path& dati, const fs::path& sorvegliante, cm::Esecutore& esecutore) {
    const fs::path xml = ac::file_xml_attivita(dati);
    const std::string contenuto = cm::utf16_con_bom(cm::xml_attivita(sorvegliante, ora_locale()));
    {
        // Replaced through an exclusive temporary: a link planted at the name is replaced, never followed.
        auto r = pf::crea_cartelle(xml.parent_path());
        // The replace is attempted only once the folder exists.
        if (r) r = pf::sostituisci(xml, contenuto);
        if (!r) {
            reg::error(TARGET, fmt::format("aggiornamenti: {} non si scrive ({}): senza l'XML non si crea l'attivita', e senza attivita' non ci sara' nessun ripristino automatico",
                                           xml.string(), r.error().causa()));
            return;
        }
    }
    const auto r = esecutore.esegui_e_aspetta(cm::percorso_schtasks(), cm::argomenti_crea_attivita(xml), LIMITE_SCHTASKS);
    // Success needs all three: schtasks launched, exited within LIMITE_SCHTASKS, and returned 0.
    if (r && *r && **r == 0) {
        reg::info(TARGET, fmt::format("aggiornamenti: attivita' {} creata da {} (al minuto per mezz'ora, come SYSTEM, anche a batteria)", cm::NOME_ATTIVITA, xml.string()));
        return;
    }
    reg::error(TARGET, fmt::format("aggiornamenti: l'attivita' {} non si e' creata ({}): l'aggiornamento si fa lo stesso, ma senza sorveglianza non ci sara' nessun ripristino automatico",
                                   cm::NOME_ATTIVITA, esito_runner(r)));
}

// Returns the msiexec process id. A refusal before step 6 leaves no pending record or task behind;
// a launch failure undoes both.
Risultato<std::uint32_t> avvia_installazione(const fs::path& dati, const DaInstallare& d, cm::Esecutore& esecutore, const fs::path& cartella_programmi) {
    // 1-3. The package is still the one the round verified.
    auto impronta = scarico::impronta_file(d.msi);
    // A hash that cannot be computed refuses without deleting the file or counting a fault.
    if (!impronta) return comune::fallisce(fmt::format("l'impronta di {} non si calcola: {}", d.msi.string(), impronta.error().testo()));
    if (*impronta != d.sha256) {
        std::error_code ec;
        fs::remove(d.msi, ec);
        // The changed package is deleted and counted against d.a, so repeated mismatches reach the
        // round's retry limit.
        conta_guaio_pacchetto(dati, d.a);
        return comune::fallisce(fmt::format("l'MSI della {} non e' piu' quello verificato (impronta {}, il manifest diceva {}): non lo installo e l'ho buttato",
                                            d.a, *impronta, d.sha256));
    }
    if (d.richiedi_authenticode) {
        const auto verdetto = ac::authenticode::verifica_file(d.msi);
        // confronta_firmatario yields a reason only on refusal, judging the verdict against
        // d.firmatario. The package is then deleted and counted, as for a hash mismatch.
        if (const auto rifiuto = ac::authenticode::confronta_firmatario(verdetto, d.firmatario)) {
            std::error_code ec;
            fs::remove(d.msi, ec);
            conta_guaio_pacchetto(dati, d.a);
            return comune::fallisce(fmt::format("l'MSI della {} non passa piu' la verifica Authenticode ({}): non lo installo", d.a, *rifiuto));
        }
    }

    // 4. Rollback package.
    auto [precedente, nota] = pacchetto_precedente(dati, d.da);
    // A missing rollback only warns; the pending record then holds no package to go back to.
    if (nota) reg::warn(TARGET, "aggiornamenti: " + *nota);

    // 5. The watchdog.
    if (auto r = posa_sorvegliante(dati, cartella_programmi); !r) return std::unexpected(std::move(r.error()));

    // 6. The pending record, before the task and the installer exist.
    const ac::Pendente pendente{d.da, d.a, d.msi, precedente, ac::ora_s(), std::nullopt, std::nullopt};
    // Records from, to, the package, the rollback if any, ac::ora_s() and two empty fields. A
    // write failure stops before the task exists.
    if (auto r = ac::scrivi_pendente(dati, pendente); !r) return std::unexpected(std::move(r.error()));

    // 7. The task.
    crea_attivita_sorveglianza(dati, ac::eseguibile_sorvegliante(dati), esecutore);

    // 8. Installer log.
    ac::ruota_registro_msiexec(dati, d.a);
    const fs::path registro = ac::registro_msiexec(dati, d.a);
    {
        std::error_code ec;
        fs::create_directories(registro.parent_path(), ec);
    }

    // 9. The installer.
    auto pid = esecutore.avvia_staccato(cm::percorso_msiexec(), cm::argomenti_installazione(d.msi, registro));
    // Undoes in order: pendente.json is removed with errors ignored, then the task is deleted.
    // Only the deletion's outcome enters the log, and the launch error is returned.
    if (!pid) {
        // Nothing may watch an install that never began.
        std::error_code ec;
        fs::remove(ac::file_pendente(dati), ec);
        const auto tolta = esecutore.esegui_e_aspetta(cm::percorso_schtasks(), cm::argomenti_togli_attivita(), LIMITE_SCHTASKS);
        reg::error(TARGET, fmt::format("aggiornamenti: msiexec non parte per la {} ({}): tolti pendente.json e l'attivita' {} ({})", d.a,
                                       pid.error().testo(), cm::NOME_ATTIVITA, esito_runner(tolta)),
                   {{"evento", "aggiornamento"}, {"esito", "non_avviato"}, {"da", d.da}, {"a", d.a}});
        return std::unexpected(std::move(pid.error()));
    }

    // 10.
    reg::info(TARGET, fmt::format("aggiornamenti: msiexec {} installa la {} (registro in {})", *pid, d.a, registro.string()),
              {{"evento", "aggiornamento"}, {"esito", "avviato"}, {"da", d.da}, {"a", d.a}});
    // This is the id of the detached msiexec; nothing here waits for it.
    return *pid;
}

}  // namespace tolva_agent::aggiornamenti

namespace tolva_agent::servizio {

namespace fa = aggiornamenti::finestre_app;

comune::Risultato<std::uint32_t> chiudi_finestre_app(LavoroInstallazione l) {
    // A package that is gone or changed fails the start at once: the windows stay as they are.
    if (const auto impronta = aggiornamenti::scarico::impronta_file(l.da_installare.msi); !impronta || *impronta != l.da_installare.sha256)
        return aggiornamenti::avvia_installazione(l.dati, l.da_installare, *l.esecutore, l.cartella_programmi);

    // The attesa_prima wait happens only while app processes run; closing is then tried within
    // limite_chiusura.
    if (!fa::processi_app().empty()) std::this_thread::sleep_for(l.attesa_prima);
    const auto chiusura = fa::chiudi_finestre(l.limite_chiusura);
    if (!chiusura.avevano.empty()) {
        // Sessions that had windows are recorded for riapri_finestre. Windows still open after the
        // limit only warn, and the install proceeds.
        fa::scrivi_da_riaprire(l.dati, chiusura.avevano);
        constexpr std::string_view T = "tolva_agent::servizio";
        if (!chiusura.rimaste.empty())
            comune::registro::warn(T, fmt::format("servizio: una finestra dell'applicazione non si è chiusa in {} s: installo lo stesso, e Windows potrebbe chiedere un riavvio",
                                                  std::chrono::duration_cast<std::chrono::seconds>(l.limite_chiusura).count()),
                                   {{"sessioni", fmt::format("{}", fmt::join(chiusura.rimaste, ","))}});
        else
            comune::registro::info(T, "servizio: le finestre dell'applicazione si sono chiuse per l'aggiornamento",
                                   {{"sessioni", fmt::format("{}", fmt::join(chiusura.avevano, ","))}});
    }
    auto pid = aggiornamenti::avvia_installazione(l.dati, l.da_installare, *l.esecutore, l.cartella_programmi);
    // On a start failure the recorded windows are reopened; on success they stay closed here.
    if (!pid) fa::riapri_finestre(l.dati, l.cartella_programmi, l.avvia);
    return pid;
}

}  // namespace tolva_agent::servizio
