// Launching the helper and the tray, following the console session, dismissing a child.
#include <tolva_agent/figli/figli.hpp>

#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <comune/registro.hpp>
#include <tolva_agent/condiviso/code.hpp>
#include <tolva_agent/policy/percorsi.hpp>
#include <tolva_agent/condiviso/tempi.hpp>

#include "interno.hpp"

namespace tolva_agent::servizio {

namespace asio = boost::asio;
namespace canale = comune::canale;
namespace registro = comune::registro;
namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

// An error while checking counts as absence, so an unreadable path is treated like a missing
// program.
bool esiste(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

// Builds a quoted list, for example ["a", "b"]; an empty field gives "[]".
std::string elenco_debug(const google::protobuf::RepeatedPtrField<std::string>& nomi) {
    std::string out = "[";
    for (int i = 0; i < nomi.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", nomi.Get(i));
    return out + "]";
}

// After a first read that failed: 2 s for the helper to leave by itself, then the termination.
asio::awaitable<void> fine_lenta(Figlio figlio) {
    // Closing the pipe first lets the helper see its end and leave by itself before any
    // termination.
    figlio.chiudi_pipe();
    const auto pid = figlio.processo.pid;
    // Only an exit outcome ends the function here; a timeout or a closed channel falls through to
    // the termination.
    auto r = co_await figlio.attesa_uscita.esito.ricevi_entro(steady_clock::now() + tempi::reale(USCITA_SPONTANEA));
    if (auto* e = std::get_if<EsitoAttesa>(&r)) {
        registra_uscita_figlio("helper", pid, *e);
        co_return;
    }
    processi_win::termina(figlio.processo);
    r = co_await figlio.attesa_uscita.esito.ricevi_entro(steady_clock::now() + tempi::reale(DOPO_TERMINATE));
    if (auto* e = std::get_if<EsitoAttesa>(&r)) {
        registra_uscita_figlio("helper", pid, *e);
        co_return;
    }
    // After the second timeout only a warning remains; the child record is released on return.
    registro::warn(TARGET_SERVIZIO, fmt::format("servizio: l'helper (pid {}) non è uscito in {} s dopo TerminateProcess", pid, DOPO_TERMINATE.count()));
}

}  // namespace

// The pipe name is taken before the process starts, so the helper finds its server when it
// connects. The exit wait starts before the connection wait, so a helper that dies early ends the
// wait at once. Saltato means no launch was possible, Fallito a failed one, and Pronto carries the
// child after its Ready.
asio::awaitable<EsitoLancio> lancia_helper(const ContestoFigli& contesto, std::uint32_t sessione, std::optional<std::string> crash_di_prova,
                                           std::optional<std::string> encoder) {
    const auto programma = contesto.cartella_eseguibile / PROGRAMMA_HELPER;
    if (!esiste(programma)) {
        registro::warn(TARGET_SERVIZIO, fmt::format("servizio: {} non c'è: nessun helper da lanciare nella sessione {}", programma.string(), sessione));
        // Saltato, unlike Fallito, schedules no relaunch when the result is applied to the slot.
        co_return EsitoLancio{EsitoLancio::Saltato{}};
    }
    if (!processi_win::sono_system()) {
        registro::warn(TARGET_SERVIZIO,
                       fmt::format("servizio: non sono SYSTEM (sono in --console da un prompt normale), quindi salto il lancio dell'helper nella "
                                   "sessione {}: `CreateProcessAsUserW` ha bisogno di SeAssignPrimaryTokenPrivilege, che un prompt amministratore "
                                   "non ha. Il primo giro completo si fa con il servizio installato dall'MSI",
                                   sessione));
        co_return EsitoLancio{EsitoLancio::Saltato{}};
    }
    // One pipe per session: session 2 gives \\.\pipe\tolva-helper-2.
    const auto nome_pipe = fmt::format(R"(\\.\pipe\tolva-helper-{})", sessione);
    const auto telemetria = percorsi::telemetria(contesto.cartella_dati);
    const auto registro_figlio = percorsi::log(contesto.cartella_dati) / fmt::format("tolva-helper-{}.log", sessione);

    auto server = ipc_win::ServerPipe::nuovo(nome_pipe, ipc_win::AccessoPipe::solo_sistema());
    auto istanza = co_await server.prossima_istanza();
    if (!istanza) {
        registro::error(TARGET_SERVIZIO, fmt::format("servizio: helper non avviato nella sessione {}: {}", sessione,
                                                     std::move(istanza.error()).contesto(fmt::format("presa del nome della pipe {}", nome_pipe)).testo()));
        co_return EsitoLancio{EsitoLancio::Fallito{}};
    }
    // The process starts only after the instance exists, so the name is already held when the
    // helper connects.
    auto processo = avvia_processo_helper(programma, sessione, telemetria, crash_di_prova, encoder, registro_figlio);
    if (!processo) {
        registro::error(TARGET_SERVIZIO, fmt::format("servizio: helper non avviato nella sessione {}: {}", sessione, processo.error().testo()));
        co_return EsitoLancio{EsitoLancio::Fallito{}};
    }
    registro::info(TARGET_SERVIZIO, fmt::format("servizio: helper lanciato nella sessione {}, pid {}, registro in {}", sessione, processo->pid,
                                                registro_figlio.string()));
    auto ex = co_await asio::this_coro::executor;
    // Started before the connection wait so that an exit during the wait is seen.
    auto attesa = avvia_attesa_uscita(ex, *processo);

    auto collegamento = co_await attendi_collegamento_figlio(server, std::move(*istanza), attesa, processo->pid);
    if (auto* e = std::get_if<EsitoCollegamento::Errore>(&collegamento.esito)) {
        registro::error(TARGET_SERVIZIO,
                        fmt::format("servizio: l'helper della sessione {} non si è collegato alla pipe: {}", sessione, e->errore.testo()));
        // The helper may still run after a pipe error, so it is terminated before reporting
        // failure.
        processi_win::termina(*processo);
        co_return EsitoLancio{EsitoLancio::Fallito{}};
    }
    if (auto* u = std::get_if<EsitoCollegamento::Uscito>(&collegamento.esito)) {
        // It has already exited, so only the exit is logged and no termination is needed.
        registra_uscita_figlio("helper", processo->pid, u->esito);
        co_return EsitoLancio{EsitoLancio::Fallito{}};
    }
    if (std::holds_alternative<EsitoCollegamento::Scaduto>(collegamento.esito)) {
        registro::error(TARGET_SERVIZIO, fmt::format("servizio: l'helper della sessione {} è vivo ma non si è collegato alla pipe in {} s: lo termino",
                                                     sessione, LIMITE_COLLEGAMENTO.count()));
        processi_win::termina(*processo);
        co_return EsitoLancio{EsitoLancio::Fallito{}};
    }

    // From here the child owns the pipe, the process and the exit wait; every later failure must
    // dismiss it.
    auto figlio = nuovo_figlio(ex, std::move(std::get<EsitoCollegamento::Collegato>(collegamento.esito).pipe), *processo, std::move(attesa),
                               sessione);
    // The first message decides readiness and must arrive within the Ready limit.
    auto prima = co_await figlio.lette.ricevi_entro(steady_clock::now() + tempi::reale(LIMITE_READY));
    // Only a received and successfully read envelope passes; a read error held in the value goes
    // to the slow ending below.
    if (auto* letta = std::get_if<Letta>(&prima); letta && *letta) {
        const auto& busta = **letta;
        if (busta.corpo_case() == ipc_win::Busta::kReady) {
            registro::info(TARGET_SERVIZIO, fmt::format("servizio: helper pronto nella sessione {}: encoder {}, desktop {}", sessione,
                                                        elenco_debug(busta.ready().encoders()), busta.ready().desktop()));
            figlio.desktop = busta.ready().desktop();
            co_return EsitoLancio{EsitoLancio::Pronto{std::move(figlio)}};
        }
        // Any other first message is treated as a protocol breach, and the helper is terminated at
        // once without the grace period.
        registro::warn(TARGET_SERVIZIO,
                       fmt::format("servizio: il primo messaggio dell'helper doveva essere Ready, è {}: lo congedo", nome_busta(busta)));
        figlio.chiudi_pipe();
        processi_win::termina(figlio.processo);
        co_return EsitoLancio{EsitoLancio::Fallito{}};
    }
    if (std::holds_alternative<canale::Scaduto>(prima)) {
        registro::warn(TARGET_SERVIZIO, fmt::format("servizio: nessun Ready dall'helper in {} s: lo congedo", LIMITE_READY.count()));
        figlio.chiudi_pipe();
        processi_win::termina(figlio.processo);
        co_return EsitoLancio{EsitoLancio::Fallito{}};
    }
    // What remains is either a read error carried in the value or a channel closed by the reading
    // task.
    const std::string errore = std::holds_alternative<Letta>(prima) ? std::get<Letta>(prima).error().testo() : "pipe chiusa dall'altro lato";
    registro::warn(TARGET_SERVIZIO, fmt::format("servizio: niente `Ready` dall'helper della sessione {}: la pipe si è chiusa oppure è arrivato "
                                                "qualcosa di malformato ({}). Gli lascio {} s per uscire da solo e dire perché, poi lo termino",
                                                sessione, errore, USCITA_SPONTANEA.count()));
    // A helper whose pipe broke gets time to exit by itself and log why before it is terminated.
    co_await fine_lenta(std::move(figlio));
    co_return EsitoLancio{EsitoLancio::Fallito{}};
}

// Keeps the current tray if it already serves the requested session. Otherwise it dismisses that
// tray and launches a new one, returning nothing whenever no tray ends up running.
asio::awaitable<std::optional<Figlio>> lancia_tray(const ContestoFigli& contesto, std::uint32_t sessione, std::optional<Figlio> tray_attuale,
                                                   std::optional<std::string> viewer) {
    // Same session: the running tray is handed back unchanged and nothing is launched.
    if (tray_attuale && tray_attuale->sessione == sessione) co_return tray_attuale;
    if (tray_attuale) {
        registro::info(TARGET_SERVIZIO, fmt::format("servizio: un tray gira nella sessione {}, lo congedo per la {}", tray_attuale->sessione, sessione));
        // The old tray is fully dismissed before the new launch, so two trays never overlap.
        co_await congeda_figlio(std::move(*tray_attuale), "tray");
        tray_attuale.reset();
    }
    const auto programma = contesto.cartella_eseguibile / PROGRAMMA_TRAY;
    if (!esiste(programma)) {
        registro::warn(TARGET_SERVIZIO, fmt::format("servizio: {} non c'è: nessun tray nella sessione {}, quindi nessuno a cui chiedere il consenso. "
                                                    "Con mode=consent nessuna sessione si aprirà",
                                                    programma.string(), sessione));
        co_return std::nullopt;
    }
    if (!processi_win::sono_system()) {
        registro::warn(TARGET_SERVIZIO, fmt::format("servizio: non sono SYSTEM, salto il lancio del tray nella sessione {}: `WTSQueryUserToken` e "
                                                    "`CreateProcessAsUserW` chiedono privilegi che un prompt amministratore non ha",
                                                    sessione));
        co_return std::nullopt;
    }
    // The session's user SID limits who may open the pipe; without one no tray is started.
    auto sid = processi_win::sid_utente_della_sessione(sessione);
    if (!sid) {
        registro::info(TARGET_SERVIZIO, fmt::format("servizio: nessun tray nella sessione {}, non so chi sia l'utente ({}). Alla schermata di login "
                                                    "è la norma: il tray parte al login",
                                                    sessione, sid.error().testo()));
        co_return std::nullopt;
    }
    const auto nome_pipe = fmt::format(R"(\\.\pipe\tolva-tray-{})", sessione);
    const auto registro_figlio = percorsi::log(contesto.cartella_dati) / fmt::format("tolva-tray-{}.log", sessione);
    // Unlike the helper's pipe, this one is opened to the session's user.
    auto server = ipc_win::ServerPipe::nuovo(nome_pipe, ipc_win::AccessoPipe::utente(*sid));
    auto istanza = co_await server.prossima_istanza();
    if (!istanza) {
        registro::warn(TARGET_SERVIZIO, fmt::format("servizio: tray non avviato nella sessione {}: {}", sessione,
                                                    std::move(istanza.error()).contesto(fmt::format("presa del nome della pipe {}", nome_pipe)).testo()));
        co_return std::nullopt;
    }
    // The tray is started with an empty argument list.
    auto processo = processi_win::avvia_come_utente(programma, {}, sessione, registro_figlio);
    if (!processo) {
        registro::warn(TARGET_SERVIZIO, fmt::format("servizio: tray non avviato nella sessione {}: {}", sessione, processo.error().testo()));
        co_return std::nullopt;
    }
    registro::info(TARGET_SERVIZIO, fmt::format("servizio: tray lanciato nella sessione {} per l'utente {}, pid {}", sessione, *sid, processo->pid));
    auto ex = co_await asio::this_coro::executor;
    auto attesa = avvia_attesa_uscita(ex, *processo);

    auto collegamento = co_await attendi_collegamento_figlio(server, std::move(*istanza), attesa, processo->pid);
    if (auto* e = std::get_if<EsitoCollegamento::Errore>(&collegamento.esito)) {
        registro::warn(TARGET_SERVIZIO, fmt::format("servizio: il tray della sessione {} non si è collegato: {}", sessione, e->errore.testo()));
        processi_win::termina(*processo);
        co_return std::nullopt;
    }
    if (auto* u = std::get_if<EsitoCollegamento::Uscito>(&collegamento.esito)) {
        registra_uscita_figlio("tray", processo->pid, u->esito);
        co_return std::nullopt;
    }
    if (std::holds_alternative<EsitoCollegamento::Scaduto>(collegamento.esito)) {
        registro::warn(TARGET_SERVIZIO, fmt::format("servizio: il tray della sessione {} è vivo ma non si è collegato alla pipe in {} s: lo termino",
                                                    sessione, LIMITE_COLLEGAMENTO.count()));
        processi_win::termina(*processo);
        co_return std::nullopt;
    }

    auto figlio = nuovo_figlio(ex, std::move(std::get<EsitoCollegamento::Collegato>(collegamento.esito).pipe), *processo, std::move(attesa),
                               sessione);
    // The first message tells the tray the service is connected and names the viewer, or sends an
    // empty name when there is none.
    ipc_win::Busta stato;
    stato.set_ts_ms(ora_unix_ms());
    stato.mutable_status()->set_service_connected(true);
    stato.mutable_status()->set_session_viewer(viewer.value_or(""));
    auto scritta = co_await scrivi_al_figlio(figlio, stato);
    if (!scritta) {
        registro::warn(TARGET_SERVIZIO, fmt::format("servizio: lo stato iniziale non è arrivato al tray della sessione {} ({}), lo congedo", sessione,
                                                    scritta.error().testo()));
        // Dismissed for good: a tray left running here would sit beside the one launched next.
        co_await congeda_figlio(std::move(figlio), "tray");
        co_return std::nullopt;
    }
    co_return figlio;
}

// Compares the wanted session with the console session. For example (none, 3) gives Apparsa from 0
// to 3, (3, none) gives Sparita from 3, (3, 5) gives Cambiata, and equal or both absent give the
// default value.
CambioConsole CambioConsole::calcola(std::optional<std::uint32_t> voluta, std::optional<std::uint32_t> console) {
    if (!voluta && !console) return {};
    if (!voluta) return {Tipo::Apparsa, 0, *console};
    if (!console) return {Tipo::Sparita, *voluta, 0};
    if (*voluta == *console) return {};
    return {Tipo::Cambiata, *voluta, *console};
}

// Returns whether a helper was dismissed. Any real change clears the pending relaunch and
// dismisses the helper, except when a console simply appeared. It forgets the session when the
// console vanished, and otherwise launches in the new session.
asio::awaitable<bool> controlla_sessione_console(CambioConsole cambio, StatoFigli& figli, const ContestoFigli& contesto,
                                                 std::optional<std::string> encoder) {
    bool congedato = false;
    switch (cambio.tipo) {
        case CambioConsole::Tipo::Invariata: co_return false;
        case CambioConsole::Tipo::Apparsa:
            registro::info(TARGET_SERVIZIO, fmt::format("servizio: sessione console {}", cambio.a));
            break;
        case CambioConsole::Tipo::Cambiata:
            registro::info(TARGET_SERVIZIO, fmt::format("servizio: sessione console cambiata da {} a {}", cambio.da, cambio.a));
            break;
        case CambioConsole::Tipo::Sparita:
            registro::info(TARGET_SERVIZIO, "servizio: sessione console sparita, congedo l'helper");
            break;
    }
    // The relaunch is dropped because the launch below, or no launch at all, replaces it.
    figli.rilancio_helper.reset();
    if (cambio.tipo != CambioConsole::Tipo::Apparsa) {
        if (auto helper = std::exchange(figli.helper, std::nullopt)) {
            co_await congeda_figlio(std::move(*helper), "helper");
            congedato = true;
        }
    }
    if (cambio.tipo == CambioConsole::Tipo::Sparita) {
        figli.sessione_voluta.reset();
        co_return congedato;
    }
    figli.sessione_voluta = cambio.a;
    // A pending test crash is taken out, so only the next launched helper receives it.
    auto crash = std::exchange(figli.crash_prossimo_helper, std::nullopt);
    auto esito = co_await lancia_helper(contesto, cambio.a, std::move(crash), std::move(encoder));
    esito_lancio_helper(std::move(esito), figli);
    co_return congedato;
}

// Closing the pipe is the polite request to leave. An exit code within the limit is logged and
// ends the dismissal. A failed wait, a failed wait job or a timeout all lead to termination.
asio::awaitable<void> congeda_figlio(Figlio figlio, std::string_view nome_vista) {
    const std::string nome(nome_vista);
    const auto pid = figlio.processo.pid;
    registro::info(TARGET_SERVIZIO, fmt::format("servizio: congedo {} della sessione {} (pid {}) chiudendo la pipe", nome, figlio.sessione, pid));
    figlio.chiudi_pipe();
    auto r = co_await figlio.attesa_uscita.esito.ricevi_entro(steady_clock::now() + tempi::reale(LIMITE_CONGEDO));
    if (auto* e = std::get_if<EsitoAttesa>(&r)) {
        if (auto* codice = std::get_if<std::uint32_t>(e)) {
            spiega_codice_uscita(nome, pid, *codice);
            co_return;
        }
        if (auto* errore = std::get_if<comune::Errore>(e))
            registro::warn(TARGET_SERVIZIO, fmt::format("servizio: {}: l'attesa dell'uscita è fallita: {}", nome, errore->testo()));
        else
            registro::warn(TARGET_SERVIZIO,
                           fmt::format("servizio: {}: il compito che ne aspettava l'uscita è finito male: {}", nome, std::get<LavoroFallito>(*e).testo));
    } else {
        registro::warn(TARGET_SERVIZIO, fmt::format("servizio: {} non è uscito in {}s dopo la chiusura della pipe: lo termino (pid {})", nome,
                                                    LIMITE_CONGEDO.count(), pid));
    }
    // Reached on every path without an exit code, so a child is terminated even when its end is
    // unknown.
    processi_win::termina(figlio.processo);
}

}  // namespace tolva_agent::servizio
