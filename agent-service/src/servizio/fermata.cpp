// The loop's commands and the stop path shared by every way of stopping.
#include <fmt/format.h>

#include <agent_telemetria/crash.hpp>
#include <agent_telemetria/layer.hpp>
#include <agent_telemetria/panico.hpp>
#include <comune/registro.hpp>

#include "agganci.hpp"
#include "stato_ciclo.hpp"

namespace tolva_agent::servizio {

namespace asio = boost::asio;
namespace registro = comune::registro;

namespace {

constexpr std::string_view TARGET = "tolva_agent::servizio";

// Flushes the telemetry layer only when the registry and its layer both exist, so it does nothing
// in a run without telemetry. It is called as the last step of the stop path and just before the
// deliberate native crash.
void svuota_telemetria(StatoCiclo& s) {
    if (s.in.registro_telemetria && s.in.registro_telemetria->layer_telemetria)
        agent_telemetria::layer::svuota(*s.in.registro_telemetria->layer_telemetria);
}

// Only the SessionLogon and SessionLogoff reasons change any state; any other reason is only
// logged. Every reason, handled or not, ends with a console check.
asio::awaitable<void> cambio_sessione(StatoCiclo& s, const ComandoServizio::CambioSessione& c) {
    registro::info(TARGET, fmt::format("servizio: cambio di sessione: {} sulla sessione {}", c.motivo, c.sessione));
    if (c.motivo == "SessionLogon") {
        // The old tray is taken out of the slot and handed to lancia_tray, and the result replaces
        // it. Setting sessione_tray and clearing the death record and the pending relaunch gives
        // rilancia_tray a fresh target session with no back-off carried over.
        s.figli.tray = co_await lancia_tray(s.contesto, c.sessione, std::exchange(s.figli.tray, std::nullopt),
                                            viewer_per_il_tray(s.sessione_in_corso));
        s.figli.sessione_tray = c.sessione;
        s.figli.morti_tray.clear();
        s.figli.rilancio_tray.reset();
    } else if (c.motivo == "SessionLogoff") {
        // Only a tray running in the session that logged off is dismissed; a tray in another
        // session keeps running.
        if (s.figli.tray && s.figli.tray->sessione == c.sessione) {
            registro::info(TARGET, fmt::format("servizio: l'utente della sessione {} è uscito, congedo il tray", c.sessione));
            co_await congeda_figlio(std::move(*std::exchange(s.figli.tray, std::nullopt)), "tray");
        }
        // Emptying sessione_tray makes rilancia_tray return early, so no relaunch goes into the
        // session that has gone.
        if (s.figli.sessione_tray == c.sessione) {
            s.figli.sessione_tray.reset();
            s.figli.rilancio_tray.reset();
            s.figli.morti_tray.clear();
        }
    }
    co_await controlla_console(s);
}

}  // namespace

// The steps run in this order: the desktop-app pipe server stops, the cloud goodbye is sent, the
// helper and then the tray are dismissed, and the minidump server and the telemetry flush come
// last. Each child is taken out of StatoFigli with exchange, so a second run of this path finds no
// child left to dismiss.
asio::awaitable<void> percorso_di_fermata(StatoCiclo& s) {
    aggancio::ferma_server_app(s);
    co_await aggancio::congedo_dal_cloud(s);
    if (auto helper = std::exchange(s.figli.helper, std::nullopt)) co_await congeda_figlio(std::move(*helper), "helper");
    if (auto tray = std::exchange(s.figli.tray, std::nullopt)) co_await congeda_figlio(std::move(*tray), "tray");
    agent_telemetria::crash::ferma_server_minidump();
    svuota_telemetria(s);
    registro::info(TARGET, "servizio: fermato");
}

// Follows the same steps as a Ferma command: the cloud sessions are ended with a session context
// before the shared stop path runs.
asio::awaitable<void> fine_per_esci_dopo(StatoCiclo& s) {
    registro::info(TARGET, "servizio: scadenza --esci-dopo, congedo i figli ed esco");
    auto c = s.contesto_sessioni();
    sessione_cloud::termina(s.sessioni_cloud, c);
    co_await percorso_di_fermata(s);
}

// Returns false only for Ferma, which tells the loop to stop. Every other command returns true,
// including any alternative that none of the branches matches.
asio::awaitable<bool> gestisci_comando(StatoCiclo& s, ComandoServizio comando) {
    auto& v = comando.comando;
    if (std::holds_alternative<ComandoServizio::Ferma>(v)) {
        registro::info(TARGET, "servizio: fermata chiesta, congedo i figli");
        auto c = s.contesto_sessioni();
        sessione_cloud::termina(s.sessioni_cloud, c);
        co_await percorso_di_fermata(s);
        co_return false;
    }
    if (auto* c = std::get_if<ComandoServizio::CambioSessione>(&v)) {
        co_await cambio_sessione(s, *c);
    } else if (auto* c = std::get_if<ComandoServizio::CrashHelper>(&v)) {
        registro::warn(TARGET, fmt::format("servizio: codice di laboratorio ricevuto: il prossimo helper partirà con --crash-di-prova {}, e termino "
                                           "subito quello di adesso perché il rilancio avvenga ora",
                                           c->crash_di_prova));
        s.figli.crash_prossimo_helper = c->crash_di_prova;
        // The running helper is killed rather than left to finish. When its pipe read fails,
        // gestisci_dall_helper schedules a relaunch, and rilancia_helper takes
        // crash_prossimo_helper into that one launch.
        if (s.figli.helper) processi_win::termina(s.figli.helper->processo);
    } else if (std::holds_alternative<ComandoServizio::CrashServizio>(v)) {
        registro::warn(TARGET, "servizio: codice di laboratorio ricevuto: crollo di prova del servizio (nativo). Il gestore servizi mi riavvierà");
        // Telemetry is flushed before the deliberate crash, while the process is still alive.
        svuota_telemetria(s);
        agent_telemetria::panico::crash_di_prova("nativo");
    } else if (auto* c = std::get_if<ComandoServizio::AssistenzaRaccolta>(&v)) {
        registro::info(TARGET, "servizio: assistenza raccolta, cambio il collegamento al cloud", {{"deviceId", c->device_id}});
        co_await aggancio::assistenza_raccolta(s, std::move(*c));
    } else if (std::holds_alternative<ComandoServizio::IdentitaCambiata>(v)) {
        registro::info(TARGET, "servizio: l'identità di questo computer è cambiata, rifaccio il collegamento al cloud");
        co_await aggancio::identita_cambiata(s);
    } else if (auto* c = std::get_if<ComandoServizio::ModoCambiato>(&v)) {
        registro::info(TARGET, "servizio: la modalità di questo computer è cambiata dall'applicazione", {{"modo", std::string(policy::testo(c->modo))}});
        // The policy's mode is stored before the hook runs, so modo_cambiato sees the new value.
        s.policy.modo = c->modo;
        aggancio::modo_cambiato(s);
    }
    co_return true;
}

}  // namespace tolva_agent::servizio
