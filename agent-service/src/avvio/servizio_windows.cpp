/*
 * Runs the agent under the Windows service manager. The prepared state is deposited under a mutex,
 * and the entry point takes it once. The entry point then registers the control handler, reports
 * running, starts the runtime and runs the loop; afterwards it shuts the runtime down and reports
 * stopped. The handler never waits: it turns stop, shutdown, session changes and the custom codes
 * 128 to 130 into commands on the loop's channel. It shares with the entry point only the
 * StatoGestore, which holds the handle slot, the sender and the lost-command counter.
 */
#include <tolva_agent/avvio/servizio_windows.hpp>

#include <array>

#include <fmt/format.h>

#include <comune/fatale.hpp>
#include <comune/registro.hpp>
#include <tolva_agent/avvio/comandi_una_volta.hpp>
#include <tolva_agent/avvio/registro.hpp>
#include <tolva_agent/avvio/runtime.hpp>

namespace tolva_agent::main {

namespace gs = piattaforma::gestore_servizi;
namespace registro = comune::registro;
using servizio::ComandoServizio;

namespace {

constexpr std::string_view TARGET = "tolva_agent";

// Hands state from the depositor to the entry point; taking it empties the slot, so a second entry
// finds nothing.
std::mutex m_da_servizio;
std::optional<StatoPreparato> da_servizio;

// Indexed by session event type minus one: type 1 is "ConsoleConnect" and type 11 is
// "SessionTerminate".
constexpr std::array<const char*, 11> MOTIVI_SESSIONE = {
    "ConsoleConnect", "ConsoleDisconnect", "RemoteConnect",       "RemoteDisconnect", "SessionLogon",    "SessionLogoff",
    "SessionLock",    "SessionUnlock",     "SessionRemoteControl", "SessionCreate",    "SessionTerminate",
};

// The service-specific exit code of a failed run: the manager's recovery acts on it.
constexpr std::uint32_t CODICE_FALLIMENTO = 1;

// Never waits: a command the loop cannot take now is lost and counted.
template <class C>
void manda(StatoGestore& stato, C corpo) {
    if (stato.mittente.prova_invio(ComandoServizio{std::move(corpo)}) == comune::canale::EsitoInvio::Inviato) return;
    // conta returns a line only when a warning is due. The 5 in the text matches the five-second
    // window the counter is built with in ingresso_servizio.
    if (const auto riga = stato.persi.conta(1, std::chrono::steady_clock::now()))
        registro::warn(TARGET, fmt::format("servizio: comandi di controllo persi perché il ciclo non li prende: {} negli "
                                           "ultimi {} s ({} dall'avvio)",
                                           riga->first, 5, riga->second));
}

}  // namespace

void deposita_da_servizio(StatoPreparato stato) {
    const std::lock_guard blocco(m_da_servizio);
    da_servizio = std::move(stato);
}

std::optional<StatoPreparato> prendi_da_servizio() {
    const std::lock_guard blocco(m_da_servizio);
    return std::exchange(da_servizio, std::nullopt);
}

// The first handle is kept, and later calls leave it unchanged.
void SlotManiglia::imposta(gs::HandleStato h) {
    const std::lock_guard blocco(m_);
    if (!h_) h_ = std::move(h);
}

// Returns the handle by value under the lock, so the handler thread and the entry point can both
// read it.
gs::HandleStato SlotManiglia::leggi() const {
    const std::lock_guard blocco(m_);
    return h_;
}

gs::StatoServizio stato_in_esecuzione() {
    return {.stato = gs::SERVICE_RUNNING,
            .controlli_accettati = gs::SERVICE_ACCEPT_STOP | gs::SERVICE_ACCEPT_SHUTDOWN | gs::SERVICE_ACCEPT_SESSIONCHANGE};
}

// Stop pending, step 1, with a wait hint of 30 seconds.
gs::StatoServizio stato_in_arresto() { return {.stato = gs::SERVICE_STOP_PENDING, .passo = 1, .attesa_ms = 30'000}; }

// A failed run exits with ERROR_SERVICE_SPECIFIC_ERROR and service code 1.
gs::StatoServizio stato_fermato(bool fallito) {
    if (!fallito) return {.stato = gs::SERVICE_STOPPED};
    return {.stato = gs::SERVICE_STOPPED,
            .codice_uscita_win32 = gs::ERROR_SERVICE_SPECIFIC_ERROR,
            .codice_uscita_servizio = CODICE_FALLIMENTO};
}

std::uint32_t gestore_controlli(std::uint32_t controllo, std::uint32_t tipo_evento, void* dati, StatoGestore& stato) {
    switch (controllo) {
        case gs::SERVICE_CONTROL_INTERROGATE: return gs::NO_ERROR;
        case gs::SERVICE_CONTROL_STOP:
        case gs::SERVICE_CONTROL_SHUTDOWN:
            // If the slot is still empty, the pending report is skipped, but the stop still goes
            // on to the channel.
            if (const auto h = stato.maniglia->leggi()) (void)gs::imposta_stato(h, stato_in_arresto());
            // A stop goes in even when the channel is full: it is never the command that is lost.
            if (!servizio::chiedi_fermata(stato.mittente)) manda(stato, ComandoServizio::Ferma{});
            return gs::NO_ERROR;
        case gs::SERVICE_CONTROL_SESSIONCHANGE: {
            // Checked before indexing: types 0 and 12 or above are refused, not looked up.
            if (tipo_evento < 1 || tipo_evento > MOTIVI_SESSIONE.size()) return gs::ERROR_CALL_NOT_IMPLEMENTED;
            const auto* notifica = static_cast<const gs::NotificaSessione*>(dati);
            // Missing event data gives session 0.
            manda(stato, ComandoServizio::CambioSessione{MOTIVI_SESSIONE[tipo_evento - 1], notifica ? notifica->sessione : 0});
            return gs::NO_ERROR;
        }
        // Codes 128 to 255 are the user-defined range; these three ask for test crashes with the
        // same "panic" and "nativo" kinds as --crash-di-prova.
        case 128: manda(stato, ComandoServizio::CrashHelper{"panic"}); return gs::NO_ERROR;
        case 129: manda(stato, ComandoServizio::CrashHelper{"nativo"}); return gs::NO_ERROR;
        case 130: manda(stato, ComandoServizio::CrashServizio{}); return gs::NO_ERROR;
        default:
            // Unhandled codes from 131 to 255 are logged; other unhandled codes are refused
            // without a log line.
            if (controllo > 130 && controllo <= 255)
                registro::warn(TARGET, fmt::format("servizio: codice di controllo {} sconosciuto, non faccio niente", controllo));
            return gs::ERROR_CALL_NOT_IMPLEMENTED;
    }
}

bool ingresso_servizio(std::vector<std::string>, const EseguiCiclo& esegui_ciclo) {
    auto preparato = prendi_da_servizio();
    // Without prepared state, the entry point returns before registering with the manager, so it
    // never reports any status.
    if (!preparato) {
        registro::error(TARGET, "servizio: il punto d'ingresso non ha trovato lo stato preparato da main");
        return false;
    }
    registro::info(TARGET, "servizio: avvio come servizio Windows");

    // The runtime's context exists before the channel (which takes its executor); its threads
    // start only after the running report.
    auto runtime = std::make_unique<Runtime>();
    auto [mittente, ricevitore] = servizio::canale_comandi(runtime->esecutore());

    auto slot = std::make_shared<SlotManiglia>();
    // The handler's lambda holds its own copy of this pointer, so StatoGestore stays alive for as
    // long as the lambda does.
    auto stato_gestore = std::make_shared<StatoGestore>(StatoGestore{slot, mittente, comune::Contatore(std::chrono::seconds(5))});

    bool riportato_in_esecuzione = false;
    bool fallito = false;
    std::optional<comune::Errore> errore;
    // Each failure records errore and returns early; the shutdown and reporting after the lambda
    // run on every path.
    [&] {
        auto maniglia = gs::registra_gestore(NOME_SERVIZIO, [stato_gestore](std::uint32_t c, std::uint32_t t, void* d) {
            return gestore_controlli(c, t, d, *stato_gestore);
        });
        if (!maniglia) {
            errore = std::move(maniglia.error()).contesto("registro il gestore dei controlli del servizio");
            return;
        }
        slot->imposta(*maniglia);
        if (auto r = gs::imposta_stato(*maniglia, stato_in_esecuzione()); !r) {
            errore = std::move(r.error()).contesto("dico al gestore servizi che sono partito");
            return;
        }
        // Set before the threads start, so a failure in avvia is still reported as a failed stop.
        riportato_in_esecuzione = true;
        if (auto r = runtime->avvia(); !r) {
            errore = std::move(r.error());
            return;
        }

        servizio::IngressiCiclo ingressi{
            .cartella_dati = preparato->cartella_dati,
            .cartella_eseguibile = cartella_eseguibile(),
            .telemetria_non_chiusa = preparato->telemetria_non_chiusa,
            .esci_dopo = std::nullopt,  // only the console run has a deadline
            .in_console = false,
            .indirizzo_signaling = preparato->args.signaling_su.value_or(boost::asio::ip::make_address("127.0.0.1")),
            .ricevitore_comandi = std::move(ricevitore),
            .mittente_comandi = mittente,
            .outbox_telemetria = preparato->outbox_aperto,
            .registro_telemetria = preparato->registro_avviato,
        };
        // Blocks this thread until the loop ends.
        auto esito = runtime->esegui(esegui_ciclo(std::move(ingressi)));
        if (!esito) errore = std::move(esito.error());
    }();
    fallito = errore.has_value();

    // The runtime is fully shut down before stopped is reported.
    runtime->spegni();
    runtime.reset();

    // Once running was reported, stopped is reported whatever happened, and says whether it failed.
    if (riportato_in_esecuzione) {
        // fallito was fixed before this report, so a failed report is logged but does not change
        // the return value.
        if (auto r = gs::imposta_stato(slot->leggi(), stato_fermato(fallito)); !r) {
            errore = std::move(r.error()).contesto("dico al gestore servizi che mi sono fermato");
        }
    }
    if (errore) registro::error(TARGET, fmt::format("servizio: {}", errore->testo()));
    // Telemetry is flushed only after the final error, if any, has been logged.
    if (preparato->registro_avviato) svuota_telemetria(*preparato->registro_avviato);
    return !fallito;
}

}  // namespace tolva_agent::main
