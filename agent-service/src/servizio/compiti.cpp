/*
 * Runs the diagnostics cycle forever. Each cycle runs on its own detached thread and hands its
 * outcome back through a one-slot channel, so the runtime never blocks, and a failed cycle
 * stretches the pause before the next one. It also passes the cloud device id to telemetry and
 * runs the installation check program, recording its completion in a marker file.
 */
#include <tolva_agent/servizio/compiti.hpp>

#include <chrono>
#include <exception>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <agent_telemetria/giro.hpp>
#include <comune/canale.hpp>
#include <piattaforma/file.hpp>
#include <comune/registro.hpp>
#include <identita_win/identita.hpp>
#include <piattaforma/processo.hpp>
#include <tolva_agent/condiviso/tempi.hpp>
#include <tolva_agent/costruzione/versione.hpp>

namespace tolva_agent::servizio {

namespace asio = boost::asio;
namespace registro = comune::registro;
namespace fs = std::filesystem;
using namespace agent_telemetria;

namespace {
constexpr std::string_view TARGET = "tolva_agent::servizio";

using EsitoLavoro = std::variant<agent_telemetria::servizio::EsitoGiro, std::string>;

// Runs one cycle on a thread of its own and waits for it without blocking the runtime.
asio::awaitable<EsitoLavoro> giro_su_un_filo(fs::path dati, ConfigTelemetria config, std::shared_ptr<outbox::Outbox> o,
                                             std::shared_ptr<spedizione::AgenteHttp> agente, std::shared_ptr<layer::LayerTelemetria> l) {
    // One slot is enough, because the thread sends exactly one outcome.
    auto [tx, rx] = comune::canale::limitato<EsitoLavoro>(co_await asio::this_coro::executor, 1);
    // Everything is captured by copy, and the shared pointers keep the outbox, HTTP agent and
    // layer alive even if the coroutine is gone before the thread ends.
    std::thread([=, tx = std::move(tx)]() mutable {
        EsitoLavoro esito;
        // Any exception becomes a text outcome, so the awaiting side always gets a value of the
        // variant.
        try {
            esito = agent_telemetria::servizio::lavoro_giro_telemetria(dati, config, *o, *agente, l.get(), passa_device_id_alla_telemetria);
        } catch (const std::exception& e) {
            esito = std::string(e.what());
        } catch (...) {
            esito = std::string("eccezione sconosciuta");
        }
        tx.prova_invio(std::move(esito));
    }).detach();
    // An empty receive means the channel closed without a value, which is reported as a text
    // failure.
    auto r = co_await rx.ricevi();
    if (!r) co_return std::string("il compito è finito senza un esito");
    co_return std::move(*r);
}

}  // namespace

void passa_device_id_alla_telemetria(const fs::path& cartella_dati) {
    auto letta = identita_win::identita::leggi_identita(cartella_dati);
    // The device id is cleared both when the identity cannot be read and when there is no
    // identity.
    if (letta && *letta) imposta_cloud_device_id((*letta)->deviceId);
    else imposta_cloud_device_id(std::nullopt);
}

void avvia_telemetria(const asio::any_io_executor& ex, const fs::path& cartella_dati, std::shared_ptr<outbox::Outbox> o,
                      std::shared_ptr<layer::LayerTelemetria> l) {
    auto config = leggi_config(cartella_dati, VERSIONE_AGENTE);
    // A bad configuration is logged and the cycle is not started. The outbox keeps filling
    // meanwhile.
    if (!config) {
        registro::error(TARGET, fmt::format("servizio: la diagnostica non spedisce ({}). Tutto il resto funziona, e quello che si accumula "
                                            "nell'outbox partirà quando il file sarà a posto",
                                            config.error().testo()));
        return;
    }
    registro::info(TARGET, fmt::format("servizio: diagnostica verso {} con deviceId {}", config->endpoint, config->device_id),
                   {{"origine", config->configurata ? "telemetria.toml" : "chiave incorporata"},
                    {"modo", config->solo_problemi ? "SoloProblemi" : "Tutto"}});
    // Detached, so it runs for as long as the executor does.
    asio::co_spawn(ex, giro_telemetria(cartella_dati, std::move(*config), std::move(o), std::move(l)), asio::detached);
}

asio::awaitable<void> giro_telemetria(fs::path cartella_dati, ConfigTelemetria config, std::shared_ptr<outbox::Outbox> o,
                                      std::shared_ptr<layer::LayerTelemetria> l) {
    // One HTTP agent with a 30 s timeout serves every cycle.
    auto agente = spedizione::agente_http(std::chrono::seconds(30));
    std::uint32_t errori_di_fila = 0;
    asio::steady_timer attesa(co_await asio::this_coro::executor);
    for (;;) {
        auto esito = co_await giro_su_un_filo(cartella_dati, config, o, agente, l);
        bool fallito = false;
        if (auto* guasto = std::get_if<std::string>(&esito)) {
            registro::warn(TARGET, fmt::format("servizio: il giro della telemetria è finito male: {}", *guasto));
            fallito = true;
        } else {
            const auto& g = std::get<agent_telemetria::servizio::EsitoGiro>(esito);
            const auto& c = g.conti;
            if (c.spediti || c.falliti || c.scartati || g.tagliati)
                registro::info(TARGET, fmt::format("servizio: telemetria: spediti {}, falliti {}, scartati {}, tagliati dal tetto {}{}", c.spediti,
                                                   c.falliti, c.scartati, g.tagliati,
                                                   c.ultimo_errore ? fmt::format(", l'ultimo errore è {}", *c.ultimo_errore) : std::string()));
            // Any failed send makes the whole cycle count as failed, even if others went out.
            fallito = c.falliti != 0;
        }
        // 30 s between healthy cycles. After failures, the pause comes from `attesa_dopo_errori`
        // given the run of failures, and a healthy cycle resets that run to zero.
        std::chrono::seconds pausa{30};
        if (fallito) pausa = spedizione::attesa_dopo_errori(errori_di_fila);
        else errori_di_fila = 0;
        attesa.expires_after(tempi::reale(pausa));
        co_await attesa.async_wait(asio::use_awaitable);
    }
}

// Runs the program with `verifica --deposita`, waits for it, and logs its exit code. The marker is
// written whatever that code is, and is skipped only when the program fails to start.
void verifica_installazione(fs::path programma, fs::path marcatore) {
    piattaforma::processo::Comando c;
    c.programma = programma;
    c.argomenti = {"verifica", "--deposita"};
    c.eredita_standard = true;  // its lines go where the service's own go
    auto maniglia = piattaforma::processo::avvia_con_maniglia(c);
    if (!maniglia) {
        registro::warn(TARGET, fmt::format("servizio: {} non si avvia ({}), la verifica non è fatta", programma.string(), maniglia.error().testo()));
        return;
    }
    auto codice = (*maniglia)->aspetta();
    // A missing exit code is shown as 0xFFFFFFFF cast to 32-bit signed, that is -1.
    registro::info(TARGET, fmt::format("servizio: verifica dell'installazione ({}): uscita {}", programma.string(),
                                       static_cast<std::int32_t>(codice.value_or(0xFFFFFFFFu))));
    (void)piattaforma::file::sostituisci(marcatore, "fatto");
}

}  // namespace tolva_agent::servizio
