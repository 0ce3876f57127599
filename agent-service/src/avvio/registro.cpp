#include <tolva_agent/avvio/registro.hpp>

#include <cstdio>

#include <fmt/format.h>

#include <agent_telemetria/layer.hpp>
#include <agent_telemetria/panico.hpp>
#include <piattaforma/file.hpp>

namespace tolva_agent::main {

namespace registro = comune::registro;

namespace {

// The writer's guard: the subscriber keeps the writer itself for the rest of the process, so the
// guard's release writes out the queue.
struct GuardiaScrittore {
    std::shared_ptr<registro::FileGiornaliero> file;
    ~GuardiaScrittore() {
        if (file) file->svuota();
    }
};

}  // namespace

comune::Risultato<std::shared_ptr<RegistroAvviato>> avvia_registro(
    const std::filesystem::path& cartella_log, std::string_view livello, bool su_console,
    std::shared_ptr<agent_telemetria::outbox::Outbox> outbox, bool solo_problemi) {
    auto avviato = std::make_shared<RegistroAvviato>();
    std::vector<std::shared_ptr<registro::Strato>> strati;
    // Through the file layer: a link in the folder's place would put the daily file in its target.
    // Refused, the service goes on without its file, as when the file does not open; any other
    // failure to create the folder stops the start as before.
    if (auto cartella = piattaforma::file::crea_cartelle(cartella_log); !cartella) {
        auto errore = std::move(cartella.error()).contesto(fmt::format("creo la cartella del registro {}", cartella_log.string()));
        if (piattaforma::file::guarda(cartella_log).tipo != piattaforma::file::Tipo::Collegamento)
            return std::unexpected(std::move(errore));
        std::fputs(fmt::format("tolva-agent: il registro su file non parte ({}): il servizio va avanti senza\n", errore.testo()).c_str(),
                   stderr);
    } else {
        auto file = std::make_shared<registro::FileGiornaliero>(cartella_log, "tolva-agent.log", piattaforma::file::apri_registro, 128'000);
        avviato->guardia_scrittore = std::make_shared<GuardiaScrittore>(file);
        strati.push_back(std::make_shared<registro::StratoTesto>(file, registro::FormatoRiga{}));
    }
    if (su_console)
        strati.push_back(std::make_shared<registro::StratoTesto>(
            std::make_shared<registro::UscitaStderr>(),
            registro::FormatoRiga{.target = true, .colori = registro::colori_su_stderr()}));
    if (outbox) {
        avviato->layer_telemetria = agent_telemetria::layer::nuovo_layer("servizio", outbox, solo_problemi);
        strati.push_back(avviato->layer_telemetria);
    }
    registro::installa(registro::filtro_per(livello), std::move(strati));
    if (outbox) agent_telemetria::panico::installa_gancio("servizio", outbox);
    return avviato;
}

void svuota_telemetria(const RegistroAvviato& registro) {
    if (registro.layer_telemetria) agent_telemetria::layer::svuota(*registro.layer_telemetria);
}

}  // namespace tolva_agent::main
