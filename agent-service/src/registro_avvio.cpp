/*
 * Sets up the agent's logging: a FileGiornaliero writer for tolva-agent.log in the given folder,
 * an optional stderr copy, and an optional telemetry layer feeding an outbox. All layers are
 * installed in one call under a level filter. The returned RegistroAvviato keeps the file and
 * telemetry layer so they can be flushed later.
 */
#include <tolva_agent/registro_avvio.hpp>

#include <system_error>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <agent_telemetria/panico.hpp>

namespace tolva_agent::main {

namespace registro = comune::registro;

RegistroAvviato::~RegistroAvviato() {
    // The file is flushed when the last shared owner releases the record, so buffered lines are
    // written out.
    if (file) file->svuota();
}

comune::Risultato<std::shared_ptr<RegistroAvviato>> avvia_registro(
    const std::filesystem::path& cartella_log, std::string_view livello, bool su_console,
    std::shared_ptr<agent_telemetria::outbox::Outbox> outbox, bool solo_problemi) {
    std::error_code ec;
    std::filesystem::create_directories(cartella_log, ec);
    // Returns before anything is installed if the folder cannot be created.
    if (ec)
        return std::unexpected(comune::errore_da_errno(ec.value())
                                   .contesto(fmt::format("creo la cartella del registro {}", cartella_log.string())));

    auto avviato = std::make_shared<RegistroAvviato>();
    avviato->file = std::make_shared<registro::FileGiornaliero>(cartella_log, "tolva-agent.log", 128'000);

    std::vector<std::shared_ptr<registro::Strato>> strati;
    // The file layer is always present. The console layer adds the target and the colour choice of
    // colori_su_stderr.
    strati.push_back(std::make_shared<registro::StratoTesto>(avviato->file, registro::FormatoRiga{}));
    if (su_console)
        strati.push_back(std::make_shared<registro::StratoTesto>(
            std::make_shared<registro::UscitaStderr>(),
            registro::FormatoRiga{.target = true, .colori = registro::colori_su_stderr()}));
    // Without an outbox there is no telemetry layer and no panic hook, and svuota_telemetria does
    // nothing.
    if (outbox) {
        avviato->telemetria = agent_telemetria::layer::nuovo_layer("servizio", outbox, solo_problemi);
        strati.push_back(avviato->telemetria);
    }
    // Installed only once the list is complete, so every layer starts under the same filter.
    registro::installa(registro::filtro_per(livello), std::move(strati));
    if (outbox) agent_telemetria::panico::installa_gancio("servizio", outbox);
    return avviato;
}

void svuota_telemetria(const RegistroAvviato& registro) {
    if (registro.telemetria) agent_telemetria::layer::svuota(*registro.telemetria);
}

}  // namespace tolva_agent::main
