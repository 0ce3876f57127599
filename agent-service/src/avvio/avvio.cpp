/*
 * The agent's entry point. It parses the command line and runs a one-shot command when one is
 * asked for; otherwise it brings the service up in numbered steps. The data folder is resolved
 * once and passed on. The telemetry access list is applied before logging exists, so its outcome
 * is held in EsitoDacl and logged after avvia_registro succeeds. The outbox, when it opens, feeds
 * both logging and the native crash handler. After the enrolment thread is detached, the loop runs
 * either in the foreground on a Runtime with --console, or through the Windows service dispatcher
 * using state handed over by deposita_da_servizio.
 */
#include <tolva_agent/avvio/avvio.hpp>

#include <cstdio>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include <agent_telemetria/configurazione.hpp>
#include <agent_telemetria/crash.hpp>
#include <agent_telemetria/filo.hpp>
#include <agent_telemetria/outbox.hpp>
#include <agent_telemetria/panico.hpp>
#include <comune/registro.hpp>
#include <processi_win/dacl.hpp>
#include <processi_win/processi.hpp>
#include <tolva_agent/aggiornamenti/manutenzione.hpp>
#include <tolva_agent/arruolamento/avvio.hpp>
#include <tolva_agent/avvio/comandi_una_volta.hpp>
#include <tolva_agent/avvio/console.hpp>
#include <tolva_agent/policy/percorsi.hpp>
#include <tolva_agent/policy/policy.hpp>
#include <tolva_agent/policy/protezione.hpp>
#include <tolva_agent/avvio/registro.hpp>
#include <tolva_agent/avvio/riga_di_comando.hpp>
#include <tolva_agent/avvio/runtime.hpp>
#include <tolva_agent/servizio/servizio.hpp>
#include <tolva_agent/avvio/servizio_windows.hpp>
#include <tolva_agent/costruzione/versione.hpp>


namespace tolva_agent::main {

namespace fs = std::filesystem;
namespace registro = comune::registro;

namespace {

constexpr std::string_view TARGET = "tolva_agent";

// Adds the newline itself; su_stdout writes its text exactly as given.
void su_stderr(const std::string& riga) { std::fputs((riga + "\n").c_str(), stderr); }
void su_stdout(const std::string& testo) { std::fputs(testo.c_str(), stdout); }

// The access-list step, kept until logging runs.
struct Protetta {
    // riletta is the access-list text read back after the list was applied.
    std::string riletta;
};
struct NonSystem {};
struct Fallita {
    std::string errore;
};
using EsitoDacl = std::variant<Protetta, NonSystem, Fallita>;

// Only one command runs, checked in this order. Anything reaching the end is treated as
// --aggiorna-adesso, since principale calls this only when one of the four flags is set. Each
// command returns 0 on success and 1 on failure.
int comando_una_volta(const Args& a, const fs::path& dati) {
    if (a.imposta_telemetria) {
        if (auto r = imposta_telemetria(a, dati); !r) {
            su_stderr(fmt::format("tolva-agent: --imposta-telemetria non è riuscito: {}", r.error().testo()));
            return 1;
        }
        return 0;
    }
    if (a.arruola) {
        if (auto r = arruola(a, dati); !r) {
            su_stderr(fmt::format("tolva-agent: --arruola non è riuscito: {}", r.error().testo()));
            return 1;
        }
        return 0;
    }
    if (a.stato_aggiornamenti) {
        su_stdout(stampa_stato_aggiornamenti(dati));
        return 0;
    }
    auto marcatore = aggiornamenti::chiedi_giro_adesso(dati);
    if (!marcatore) {
        su_stderr(fmt::format("tolva-agent: --aggiorna-adesso non è riuscito: {}", marcatore.error().testo()));
        return 1;
    }
    // Success means a marker path was produced, which is printed; the update itself is left to the
    // running service.
    su_stdout(fmt::format("tolva-agent: chiesto un giro di aggiornamento ({}). Il servizio lo vede entro un minuto; "
                          "`--stato-aggiornamenti` dice com'è andato\n",
                          marcatore->string()));
    return 0;
}

// `[laboratorio] fallisci_avvio_versione`: true when this version must not start.
bool versione_da_fermare(const fs::path& percorso_policy) {
    // An unreadable policy or an unset field never stops the start.
    auto p = policy::leggi_policy(percorso_policy);
    if (!p || !p->fallisci_avvio_versione) return false;
    const std::string& chiesta = *p->fallisci_avvio_versione;
    // Only an exact string match with VERSIONE_AGENTE stops the process; any other value just logs
    // a warning.
    if (chiesta == VERSIONE_AGENTE) {
        registro::error(TARGET,
                        fmt::format("servizio: `[laboratorio] fallisci_avvio_versione = \"{}\"` in {}: questa è proprio la "
                                    "versione {}, quindi esco subito senza aprire niente. È la versione che il collaudo "
                                    "del ripristino vuole vedere fallire; se questo PC non è un banco di prova, togli "
                                    "quella riga dalla policy",
                                    chiesta, percorso_policy.string(), VERSIONE_AGENTE));
        return true;
    }
    registro::warn(TARGET, fmt::format("servizio: la policy chiede di non far partire la versione {}, ma questa è la {}: "
                                       "tiro dritto. È una riga di laboratorio: su un PC di produzione va tolta",
                                       chiesta, VERSIONE_AGENTE));
    return false;
}

void avvia_filo_arruolamento(const fs::path& dati, const fs::path& percorso_policy) {
    // With no policy or an empty cloud_api no thread is started, and nothing is logged.
    auto p = policy::leggi_policy(percorso_policy);
    if (!p || p->cloud_api.empty()) return;
    try {
        // std::thread stores its own copies of the path and api string, so the detached thread
        // does not depend on this frame. std::thread throws system_error when the thread cannot
        // start.
        std::thread filo(arruolamento_all_avvio, dati, p->cloud_api);
        agent_telemetria::filo::dai_nome(filo, "arruolamento");
        filo.detach();
    } catch (const std::system_error& e) {
        registro::error(TARGET,
                        fmt::format("servizio: il filo dell'arruolamento non parte ({}): questo PC resta in locale", e.what()));
    }
}

}  // namespace

int principale(int argc, char** argv) {
    // 1. The command line.
    const std::vector<std::string> argomenti(argv + std::min(argc, 1), argv + argc);
    auto riga = analizza_riga(argomenti);
    // Anything analizza_riga settled on its own ends here, with its prepared texts and exit code.
    if (auto* subito = std::get_if<UscitaSubito>(&riga)) {
        su_stdout(subito->su_stdout);
        std::fputs(subito->su_stderr.c_str(), stderr);
        return subito->codice;
    }
    const Args args = std::get<Args>(std::move(riga));

    // 2. The data folder, once.
    const fs::path dati = percorsi::cartella_dati();

    // 3. One-shot commands.
    if (args.imposta_telemetria || args.arruola || args.stato_aggiornamenti || args.aggiorna_adesso)
        return comando_una_volta(args, dati);

    // 4. Access lists on the telemetry folder, only as LocalSystem.
    EsitoDacl dacl = NonSystem{};
    // Only LocalSystem applies the list; otherwise the default NonSystem stays in place and is
    // handled in step 8.
    if (processi_win::sono_system()) {
        auto r = protezione::proteggi_telemetria(dati);
        if (r) dacl = Protetta{std::move(*r)};
        else dacl = Fallita{r.error().testo()};
    }

    // 5. The telemetry outbox.
    std::shared_ptr<agent_telemetria::outbox::Outbox> outbox;
    {
        const auto cartella = percorsi::outbox(dati);
        // A failed outbox is not fatal: logging starts without it and the crash handler is
        // skipped. The message goes to stderr because logging is not up yet.
        auto aperto = agent_telemetria::outbox::apri(cartella);
        if (aperto) outbox = std::move(*aperto);
        else
            su_stderr(fmt::format("tolva-agent: outbox della telemetria non aperto in {}: {}", cartella.string(),
                                  aperto.error().testo()));
    }

    // 6. The log level.
    const fs::path percorso_policy = percorsi::policy(dati);
    std::string livello = "info";
    // An unreadable policy keeps the info level.
    if (auto p = policy::leggi_policy(percorso_policy)) livello = p->livello_log;

    // 7. Logging.
    auto avviato = avvia_registro(percorsi::log(dati), livello, args.console || args.crash_di_prova.has_value(), outbox,
                                  agent_telemetria::solo_problemi(dati));
    if (!avviato) {
        su_stderr(fmt::format("tolva-agent: il registro non parte: {}", avviato.error().testo()));
        return 1;
    }
    std::shared_ptr<RegistroAvviato> registro_avviato = std::move(*avviato);
    // svuota flushes telemetry through the logging handle; each error exit after this point calls
    // it before returning.
    const auto svuota = [&] { svuota_telemetria(*registro_avviato); };

    // 8. The outcome of step 4.
    const fs::path cartella_telemetria = percorsi::telemetria(dati);
    std::optional<std::string> telemetria_non_chiusa;
    if (const auto* p = std::get_if<Protetta>(&dacl)) {
        registro::info(TARGET, fmt::format("servizio: DACL protetta su {} e su telemetria.toml, riletta dall'oggetto: {}",
                                           cartella_telemetria.string(), p->riletta));
    } else if (const auto* f = std::get_if<Fallita>(&dacl)) {
        telemetria_non_chiusa = f->errore;
        registro::error(TARGET, fmt::format("servizio: la DACL protetta su {} non si è applicata ({}). Il socket dei "
                                            "minidump e il token restano raggiungibili da chiunque abbia accesso alla "
                                            "cartella",
                                            cartella_telemetria.string(), f->errore));
    } else {
        // When not running as SYSTEM, this only checks the access list already on the folder. A
        // failed check is carried on as telemetria_non_chiusa, just like a failed apply.
        if (auto v = processi_win::verifica_dacl_protetta(cartella_telemetria); !v) telemetria_non_chiusa = v.error().testo();
        registro::warn(TARGET, fmt::format("servizio: salto la DACL protetta su {}: non sono SYSTEM, e mettendola non potrei "
                                           "più rileggere la mia stessa configurazione. La mette l'installatore con "
                                           "--imposta-telemetria, e il servizio vero gira come SYSTEM",
                                           cartella_telemetria.string()));
    }

    // 9. A lab bench may ask this very version not to start.
    if (versione_da_fermare(percorso_policy)) {
        svuota();
        return 1;
    }

    // 10. The native crash handler.
    bool gestore_crash = false;
    if (outbox) {
        // The crash handler needs the outbox; without one, native crashes leave no dump.
        if (auto r = agent_telemetria::crash::installa_gestore("servizio", outbox); r) gestore_crash = true;
        else registro::warn(TARGET, fmt::format("servizio: i crash nativi non lasceranno un dump ({})", r.error().testo()));
    }
    // chiudi removes the crash handler when it was installed and drops this function's share of
    // the logging state. It runs only on the two success paths.
    const auto chiudi = [&] {
        if (gestore_crash) agent_telemetria::crash::rimuovi_gestore();
        registro_avviato.reset();
    };

    // 11. A test crash ends the process here.
    if (args.crash_di_prova) {
        registro::warn(TARGET, fmt::format("servizio: crash di prova chiesto ({}): è il criterio 10", *args.crash_di_prova));
        // Logs are flushed before the crash so the warning above is not lost; the lines after
        // crash_di_prova run only if that call returns.
        svuota();
        agent_telemetria::panico::crash_di_prova(*args.crash_di_prova);
        svuota();
        return 1;
    }

    // 12. The enrolment thread, detached.
    avvia_filo_arruolamento(dati, percorso_policy);

    // 13. The loop, in the foreground or under the service manager.
    if (args.console) {
        registro::info(TARGET, "servizio: avvio in --console (nessun gestore servizi)");
        Runtime runtime;
        auto [mittente, ricevitore] = servizio::canale_comandi(runtime.esecutore());
        auto esito = runtime.avvia();
        if (esito) {
            // The sender is copied before both go into the loop: one serves as the command sender
            // and the other for interruptions.
            auto mittente_interruzione = mittente;
            esito = runtime.esegui(ciclo_in_console(std::move(telemetria_non_chiusa), std::move(ricevitore),
                                                    std::move(mittente), std::move(mittente_interruzione), dati, args,
                                                    registro_avviato, outbox));
        }
        // The runtime is shut down whether starting or running failed or not.
        runtime.spegni();
        if (!esito) {
            registro::error(TARGET, fmt::format("servizio: {}", esito.error().testo()));
            svuota();
            return 1;
        }
        svuota();
        chiudi();
        return 0;
    }

    // The prepared state is left for ingresso_servizio, which the dispatcher calls. If the
    // dispatcher fails, prendi_da_servizio takes the state back.
    deposita_da_servizio(StatoPreparato{args, dati, std::move(telemetria_non_chiusa), registro_avviato, outbox});
    // Stays true if the dispatcher never calls the entry; otherwise the callback overwrites it
    // with the service's own result.
    bool riuscito = true;
    auto dispatcher = piattaforma::gestore_servizi::avvia_dispatcher(
        NOME_SERVIZIO, [&riuscito](std::vector<std::string> argomenti) { riuscito = ingresso_servizio(std::move(argomenti)); });
    if (!dispatcher) {
        (void)prendi_da_servizio();
        registro::error(TARGET, fmt::format("servizio: il gestore servizi non ci ha presi ({}). Se volevi il ciclo in primo "
                                            "piano, usa --console",
                                            dispatcher.error().testo()));
        svuota();
        return 1;
    }
    chiudi();
    // A service that ended in failure says so with its exit code too, so that the service
    // manager's restart can fire.
    return riuscito ? 0 : 1;
}

}  // namespace tolva_agent::main
