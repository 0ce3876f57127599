// The service loop: set-up, then one ready source per round, chosen from a random start.
#include <tolva_agent/servizio/servizio.hpp>

#include <system_error>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <agent_telemetria/crash.hpp>
#include <comune/registro.hpp>
#include <piattaforma/ambiente.hpp>
#include <tolva_agent/servizio/compiti.hpp>
#include <tolva_agent/policy/percorsi.hpp>
#include <tolva_agent/policy/protezione.hpp>
#include <tolva_agent/condiviso/tempi.hpp>
#include <tolva_agent/policy/testo_di_difetto.hpp>

#include "agganci.hpp"
#include "stato_ciclo.hpp"

namespace tolva_agent::servizio {

namespace asio = boost::asio;
namespace canale = comune::canale;
namespace registro = comune::registro;
namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view TARGET = "tolva_agent::servizio";

const char* vero_falso(bool b) { return b ? "true" : "false"; }

// Restores a missing factory policy, upgrades a factory policy from an earlier version, then reads
// the file. Each failure is only logged, and the service goes on with whatever it could read.
void prepara_policy(StatoCiclo& s) {
    s.percorso_policy = percorsi::policy(s.in.cartella_dati);
    const auto percorso = s.percorso_policy.string();
    // The result is an error, true when the factory file was written now, or false when the file
    // was already there.
    if (auto scritta = policy::scrivi_se_manca(s.percorso_policy); !scritta)
        registro::warn(TARGET, fmt::format("servizio: {} non c'è e non riesco a rimetterla ({}): vado avanti con quello che leggo", percorso,
                                           scritta.error().testo()));
    else if (*scritta)
        registro::warn(TARGET, fmt::format("servizio: {} non c'era: ho rimesso la policy di fabbrica. Se qualcuno l'aveva cambiata a mano, quelle "
                                           "modifiche non c'erano più da rimettere",
                                           percorso));
    // Same three-way result: error, true when upgraded, false when nothing to do.
    if (auto aggiornata = policy::aggiorna_se_di_fabbrica(s.percorso_policy); !aggiornata)
        registro::warn(TARGET, fmt::format("servizio: non riesco a controllare se {} è una policy di fabbrica da aggiornare ({}): la leggo com'è",
                                           percorso, aggiornata.error().testo()));
    else if (*aggiornata)
        registro::info(TARGET, fmt::format("servizio: {} era una policy di fabbrica di una versione precedente: l'ho portata a quella di questa versione",
                                           percorso));
    if (auto letta = policy::leggi_policy(s.percorso_policy)) {
        s.policy = std::move(*letta);
        registro::info(TARGET, fmt::format("servizio: policy letta da {}: mode={}, control={}, view={}, clipboard={}, signaling sulla porta {}",
                                           percorso, policy::testo(s.policy.modo), vero_falso(s.policy.diritti.control),
                                           vero_falso(s.policy.diritti.view), vero_falso(s.policy.diritti.clipboard), s.policy.porta_signaling));
    } else {
        // On a read failure the prudent policy grants no rights, so no session can open until the
        // file is readable again.
        s.policy = policy::Policy::prudente();
        registro::warn(TARGET, fmt::format("servizio: {}. Vado avanti con la policy prudente (mode={}, nessun diritto): nessuna sessione si aprirà "
                                           "finché il file non torna",
                                           letta.error().testo(), policy::testo(s.policy.modo)));
    }
    // The desktop application reads `policy.toml` itself, so failing to keep it readable only
    // costs the `[app] url` setting.
    if (auto leggibile = protezione::policy_leggibile(s.in.cartella_dati))
        registro::info(TARGET, fmt::format("servizio: policy.toml leggibile da chi usa il computer ({})", *leggibile));
    else
        registro::warn(TARGET, fmt::format("servizio: non riesco a lasciare `policy.toml` in lettura ({}). L'applicazione desktop non vedrà `[app] url` "
                                           "e aprirà l'indirizzo di difetto",
                                           leggibile.error().testo()));
}

void prepara_telemetria(StatoCiclo& s) {
    // Without an outbox neither the minidump server nor the telemetry cycle is started.
    if (!s.in.outbox_telemetria) return;
    const auto socket = percorsi::crash_sock(s.in.cartella_dati);
    // The minidump server is refused while the telemetry folder is reported as not locked down.
    // The log message carries the reason and the remedy.
    if (s.in.telemetria_non_chiusa) {
        registro::error(TARGET, fmt::format("servizio: NON apro il server dei minidump su {}, perché la cartella della telemetria non risulta chiusa ({}). "
                                            "Un server dei dump raggiungibile da un utente locale qualunque è peggio di nessun server: gli si fa "
                                            "scrivere al servizio il minidump del proprio processo. Rimedio: `tolva-agent --imposta-telemetria`, "
                                            "che mette e verifica la DACL. I crash nativi dell'helper non lasceranno un dump finché non è fatto; il "
                                            "resto funziona",
                                            socket.string(), *s.in.telemetria_non_chiusa));
    } else if (auto avviato = agent_telemetria::crash::avvia_server_minidump(socket, s.in.outbox_telemetria)) {
        registro::info(TARGET, fmt::format("servizio: server dei minidump su {}", socket.string()));
    } else {
        registro::warn(TARGET, fmt::format("servizio: il server dei minidump su {} non parte ({}): i crash nativi dell'helper non lasceranno un dump, "
                                           "il resto della telemetria funziona",
                                           socket.string(), avviato.error().testo()));
    }
    // Sending telemetry depends only on the policy's diagnostics switch, not on whether the
    // minidump server started. `s.policy` must already have been read.
    if (s.policy.diagnostica) {
        avvia_telemetria(s.runtime, s.in.cartella_dati, s.in.outbox_telemetria,
                         s.in.registro_telemetria ? s.in.registro_telemetria->layer_telemetria : nullptr);
    } else {
        registro::info(TARGET, "servizio: diagnostica spenta dalla policy ([log] diagnostica = false): non spedisco niente");
    }
}

void prepara_laboratorio(StatoCiclo& s) {
    // Uses the policy's signaling port, so this must run after `prepara_policy`.
    s.indirizzo_lab = asio::ip::tcp::endpoint(s.in.indirizzo_signaling, s.policy.porta_signaling);
    auto [posto, eventi] = signaling_dev::avvia(s.runtime, s.indirizzo_lab);
    s.posto_viewer = std::move(posto);
    // The lab events are bridged into a channel that rings the loop. The viewer slot is kept for
    // `contesto_lab`.
    s.eventi_lab = avvia_ponte_signaling(s.runtime, std::move(eventi));
    s.eventi_lab.osserva(s.sveglia);
    // Reopens the lab source, which `prova_fonte` skips while `lab_chiuso` is set.
    s.lab_chiuso = false;
    const auto& ip = s.indirizzo_lab.address();
    // IPv6 addresses are bracketed, so address ::1 with port 8080 is logged as [::1]:8080.
    registro::info(TARGET, fmt::format("servizio: signaling di laboratorio su http://{}/",
                                       ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), s.indirizzo_lab.port())
                                                  : fmt::format("{}:{}", ip.to_string(), s.indirizzo_lab.port())));
}

// The folder of the running executable as the system reports it now.
std::optional<fs::path> cartella_eseguibile_attuale() {
    auto p = piattaforma::ambiente::percorso_eseguibile();
    // With no path or no parent, the caller skips the verification.
    if (!p || !p->has_parent_path()) return std::nullopt;
    return p->parent_path();
}

// Runs the installation check only while its marker is not found and `tolva-prova.exe` sits beside
// the running executable.
void forse_verifica_installazione(StatoCiclo& s) {
    s.percorso_verifica = percorsi::verifica_fatta(s.in.cartella_dati);
    std::error_code ec;
    (void)fs::status(s.percorso_verifica, ec);
    if (!ec && fs::exists(s.percorso_verifica, ec)) return;
    auto cartella = cartella_eseguibile_attuale();
    if (!cartella) return;
    const auto prova = *cartella / "tolva-prova.exe";
    if (!fs::exists(prova, ec)) return;
    // Detached, so the loop never waits for the check. `verifica_installazione` writes the marker
    // once the program ends.
    std::thread(verifica_installazione, prova, s.percorso_verifica).detach();
}

}  // namespace

std::optional<std::string> StatoCiclo::encoder() const {
    // Yields the forced encoder's text, or nothing when the policy forces none.
    if (!policy.encoder_forzato) return std::nullopt;
    return std::string(policy::testo(*policy.encoder_forzato));
}

// Built fresh on each call, so it reflects the current helper, tray and link. The link's command
// channel is null when there is no link. `istantanea` is null until `prepara` creates it.
ContestoSessioni StatoCiclo::contesto_sessioni() {
    return ContestoSessioni{figli.helper.has_value(),
                            figli.helper ? std::optional(figli.helper->sessione) : std::nullopt,
                            sessione_in_corso,
                            consenso,
                            contatori,
                            verso_helper,
                            verso_tray,
                            figli.tray.has_value(),
                            collegamento_cloud ? &collegamento_cloud->comandi : nullptr,
                            istantanea.get()};
}

// Dereferences `posto_viewer`, so this needs `prepara_laboratorio` to have run first.
ContestoLab StatoCiclo::contesto_lab() {
    return ContestoLab{sessione_in_corso,
                       policy,
                       figli.helper.has_value(),
                       figli.helper ? std::optional(figli.helper->sessione) : std::nullopt,
                       figli.tray.has_value(),
                       *posto_viewer,
                       verso_helper,
                       verso_tray,
                       consenso,
                       contatori,
                       outbox()};
}

asio::awaitable<void> prepara(StatoCiclo& s) {
    // The executor and the wake-up come first, because every later step makes its sources ring
    // this wake-up.
    s.ex = co_await asio::this_coro::executor;
    s.sveglia = std::make_shared<canale::Sveglia>(s.ex);
    s.in.ricevitore_comandi.osserva(s.sveglia);
    aggancio::prepara_assistenza(s);
    // Policy before telemetry, lab and cloud, which all read it.
    prepara_policy(s);
    prepara_telemetria(s);
    prepara_laboratorio(s);
    aggancio::avvia_collegamento_cloud(s);
    s.istantanea = std::make_shared<InstantaneaSessione>();
    aggancio::avvia_server_app(s);
    aggancio::dichiara_modo_all_avvio(s);

    s.contesto = ContestoFigli{s.in.cartella_dati, s.in.cartella_eseguibile};
    // Each child gets a bounded outgoing queue of `CAPIENZA_CODA_FIGLIO` envelopes. Its receiving
    // end is a loop source (6 for the helper, 7 for the tray).
    std::tie(s.verso_helper, s.coda_helper) = canale::limitato<ipc_win::Busta>(s.ex, CAPIENZA_CODA_FIGLIO);
    std::tie(s.verso_tray, s.coda_tray) = canale::limitato<ipc_win::Busta>(s.ex, CAPIENZA_CODA_FIGLIO);
    s.coda_helper.osserva(s.sveglia);
    s.coda_tray.osserva(s.sveglia);
    // The exit deadline is counted from the end of set-up work done so far, not from process
    // start.
    if (s.in.esci_dopo) s.scadenza_esci_dopo = steady_clock::now() + *s.in.esci_dopo;
    aggancio::prepara_aggiornamenti(s);
    // The loop counters start from zero after set-up.
    s.contatori = ContatoriCiclo{};

    // Watched before the first look, so that a change right after it is not missed.
    if (auto o = piattaforma::sessioni::OsservatoreConsole::avvia(
            [cambiata = s.console_cambiata, sveglia = std::weak_ptr(s.sveglia)] {
                // The callback holds the wake-up only weakly, so it never keeps it alive. It sets
                // the flag that source 12 reads.
                cambiata->store(true);
                if (auto v = sveglia.lock()) v->suona();
            }))
        s.osservatore_console = std::move(*o);
    // The first console change is computed against no previous session.
    auto primo = CambioConsole::calcola(std::nullopt, processi_win::sessione_console());
    (void)co_await controlla_sessione_console(primo, s.figli, s.contesto, s.encoder());
    if (s.figli.sessione_voluta) {
        // The tray is launched only for a wanted session, and `sessione_tray` is recorded only
        // when the launch succeeded.
        s.figli.tray = co_await lancia_tray(s.contesto, *s.figli.sessione_voluta, std::nullopt, std::nullopt);
        if (s.figli.tray) s.figli.sessione_tray = s.figli.sessione_voluta;
    }
    forse_verifica_installazione(s);
    // Makes the first polling tick due at once when no console watcher is running.
    s.prossimo_tick_console = steady_clock::now();
    registro::info(TARGET, fmt::format("servizio: ciclo avviato (console={})", vero_falso(s.in.in_console)));
}

namespace {

// False when no deadline is set.
bool passata(const std::optional<Istante>& t, Istante adesso) { return t && adesso >= *t; }

void prima_o(std::optional<Istante>& min, const std::optional<Istante>& t) {
    // Keeps the earliest of the two and ignores an empty candidate.
    if (t && (!min || *t < *min)) min = t;
}

// Whether source i is ready now; what it gave goes into `p`.
bool prova_fonte(StatoCiclo& s, int i, Istante adesso, Pronta& p) {
    switch (i) {
        case 0: {
            auto r = s.in.ricevitore_comandi.prova_a_ricevere();
            if (auto* c = std::get_if<ComandoServizio>(&r)) {
                p.comando = std::move(*c);
                return true;
            }
            return false;
        }
        case 1: return aggancio::evento_collegamento_pronto(s);
        case 2: return aggancio::lavoro_sessioni_pronto(s);
        case 3: {
            // A lab channel once closed is not polled again until `lab_chiuso` is cleared.
            if (s.lab_chiuso) return false;
            auto r = s.eventi_lab.prova_a_ricevere();
            // A closed channel still counts as ready, with `evento_lab` left empty, so the handler
            // learns of the close.
            if (auto* e = std::get_if<EventoViewer>(&r)) p.evento_lab = std::move(*e);
            else if (!std::holds_alternative<canale::Chiuso>(r)) return false;
            return true;
        }
        case 4:
        case 5: {
            auto& figlio = i == 4 ? s.figli.helper : s.figli.tray;
            // No child in that slot means nothing to read.
            if (!figlio) return false;
            auto r = figlio->lette.prova_a_ricevere();
            if (auto* l = std::get_if<Letta>(&r)) p.letta = std::move(*l);
            else if (std::holds_alternative<canale::Chiuso>(r)) p.letta = comune::fallisce("pipe chiusa dall'altro lato");
            else return false;
            return true;
        }
        case 6:
        case 7: {
            auto r = (i == 6 ? s.coda_helper : s.coda_tray).prova_a_ricevere();
            if (auto* b = std::get_if<ipc_win::Busta>(&r)) {
                p.busta = std::move(*b);
                return true;
            }
            return false;
        }
        case 8: return passata(s.figli.rilancio_helper, adesso);
        case 9: return passata(s.figli.rilancio_tray, adesso);
        case 10: return passata(s.sessioni_cloud.scadenza_ripresa, adesso);
        case 11: return passata(s.consenso.scadenza, adesso);
        // With a console watcher this source is its flag; without one it is a timed polling tick.
        case 12: return s.osservatore_console ? s.console_cambiata->load() : adesso >= s.prossimo_tick_console;
        case 13: return passata(s.scadenza_avvio_ok, adesso);
        case 14: return aggancio::giro_adesso_chiesto(s);
        case 15: return aggancio::tick_manutenzione_pronto(s);
        case 16: return passata(s.scadenza_esci_dopo, adesso);
    }
    return false;
}

}  // namespace

// Returns the first ready source of a round. When none is ready, it sleeps on the wake-up until a
// ring or the earliest deadline, then tries every source again.
asio::awaitable<Pronta> prossima_fonte(StatoCiclo& s) {
    for (;;) {
        // A child that entered its slot since the last round gets the loop's wake-up.
        // The sign-in-screen rule of cloud sessions starts from the desktop a new helper's Ready named.
        if (s.figli.helper && !s.figli.helper->osservato && !s.figli.helper->desktop.empty())
            s.sessioni_cloud.desktop = s.figli.helper->desktop;
        // The desktop copy above happens only while the new helper is not yet marked observed,
        // which this loop sets right below, so it runs once per helper.
        for (auto* figlio : {&s.figli.helper, &s.figli.tray})
            if (*figlio && !(*figlio)->osservato) {
                (*figlio)->lette.osserva(s.sveglia);
                (*figlio)->osservato = true;
            }
        // One `adesso` for the whole round, so all deadlines are judged against the same instant.
        const auto adesso = steady_clock::now();
        // A random start keeps a busy source from starving the others. With N sources and a draw
        // of N+3, checking begins at 3 and wraps past N-1 to 0.
        const int inizio = static_cast<int>(s.caso() % NUMERO_FONTI);
        for (int k = 0; k < NUMERO_FONTI; ++k) {
            // A fresh `Pronta` for each try, so a source that was not ready leaves nothing behind.
            Pronta p;
            p.fonte = (inizio + k) % NUMERO_FONTI;
            if (prova_fonte(s, p.fonte, adesso, p)) co_return p;
        }
        // If no deadline is set, `entro` stays empty and the wait ends only on a ring.
        std::optional<Istante> entro;
        prima_o(entro, s.figli.rilancio_helper);
        prima_o(entro, s.figli.rilancio_tray);
        prima_o(entro, s.sessioni_cloud.scadenza_ripresa);
        prima_o(entro, s.consenso.scadenza);
        // The console tick is a deadline only when no watcher rings for changes.
        if (!s.osservatore_console) prima_o(entro, s.prossimo_tick_console);
        prima_o(entro, s.scadenza_avvio_ok);
        prima_o(entro, s.scadenza_esci_dopo);
        prima_o(entro, aggancio::prossima_scadenza_aggiornamenti(s));
        // Returns on a ring or at `entro`, after which every source is polled again.
        co_await s.sveglia->aspetta(entro);
    }
}

namespace {

// Runs the handler of one ready source; false once the stop path has run.
asio::awaitable<bool> gestisci(StatoCiclo& s, Pronta p) {
    switch (p.fonte) {
        // `p.comando` is set by `prova_fonte` exactly when source 0 is ready, and the same pairing
        // holds for `letta` and `busta` below.
        case 0: co_return co_await gestisci_comando(s, std::move(*p.comando));
        case 1: co_await aggancio::gestisci_evento_collegamento(s); break;
        case 2: co_await aggancio::gestisci_lavoro_sessioni(s); break;
        // `evento_lab` is empty when the lab channel closed.
        case 3: co_await gestisci_evento_lab(s, std::move(p.evento_lab)); break;
        case 4: co_await gestisci_dall_helper(s, std::move(*p.letta)); break;
        case 5: co_await gestisci_dal_tray(s, std::move(*p.letta)); break;
        case 6: co_await gestisci_verso_helper(s, std::move(*p.busta)); break;
        case 7: co_await gestisci_verso_tray(s, std::move(*p.busta)); break;
        case 8: co_await rilancia_helper(s); break;
        case 9: co_await rilancia_tray(s); break;
        case 10: {
            auto c = s.contesto_sessioni();
            sessione_cloud::ripresa_scaduta(s.sessioni_cloud, c);
            break;
        }
        case 11: consenso_scaduto(s); break;
        case 12:
            // The flag is cleared and the next tick scheduled before the check, so a change during
            // the check rings again.
            s.console_cambiata->store(false);
            s.prossimo_tick_console = steady_clock::now() + tempi::reale(INTERVALLO_CONSOLE);
            co_await controlla_console(s);
            break;
        case 13:
            // Cleared first so the start-up confirmation runs only once.
            s.scadenza_avvio_ok.reset();
            co_await aggancio::avvio_ok(s);
            break;
        case 14: co_return co_await aggancio::gestisci_giro_adesso(s);
        case 15: co_return co_await aggancio::gestisci_tick_manutenzione(s);
        case 16: co_await fine_per_esci_dopo(s); co_return false;
    }
    co_return true;
}

asio::awaitable<void> ciclo_sul_filo(IngressiCiclo ingressi, asio::any_io_executor runtime) {
    // The loop's whole state lives in this coroutine frame and is touched only from the strand.
    StatoCiclo s(std::move(ingressi));
    s.runtime = std::move(runtime);
    co_await prepara(s);
    bool primo = true;
    for (;;) {
        // Runs after every handled source, but not before the first round.
        if (!primo) bordo_sessione_assistita(s);
        primo = false;
        auto p = co_await prossima_fonte(s);
        if (!co_await gestisci(s, std::move(p))) co_return;
        // Fairness toward the strand's other tasks when sources keep being ready.
        co_await asio::post(asio::bind_executor(s.ex, asio::use_awaitable));
    }
}

}  // namespace

// Completes when the loop returns, after the stop path or an exit command.
asio::awaitable<void> ciclo(IngressiCiclo ingressi) {
    // The loop and every task it starts share one strand: its state needs no lock.
    auto runtime = co_await asio::this_coro::executor;
    // The strand is built on the caller's executor. The plain runtime executor is still kept in
    // `s.runtime` for work started outside the strand.
    auto filo = asio::make_strand(runtime);
    co_await asio::co_spawn(filo, ciclo_sul_filo(std::move(ingressi), runtime), asio::use_awaitable);
}

}  // namespace tolva_agent::servizio
