#pragma once
// The service's logging, set up once early in start-up: the daily file written by a background
// thread, a copy on standard error for console runs, the telemetry layer and the fatal-error hook.
#include <filesystem>
#include <memory>
#include <string_view>

#include <comune/errore.hpp>
#include <comune/registro.hpp>
#include <agent_telemetria/layer.hpp>
#include <agent_telemetria/outbox.hpp>

namespace tolva_agent::main {

// Keeps the file writer alive; releasing the last reference writes out what is queued. Holds the
// telemetry layer that is flushed before the process ends.
struct RegistroAvviato {
    std::shared_ptr<comune::registro::FileGiornaliero> file;
    std::shared_ptr<agent_telemetria::layer::LayerTelemetria> telemetria;  // only with an outbox

    RegistroAvviato() = default;
    RegistroAvviato(const RegistroAvviato&) = delete;
    RegistroAvviato& operator=(const RegistroAvviato&) = delete;
    ~RegistroAvviato();
};

comune::Risultato<std::shared_ptr<RegistroAvviato>> avvia_registro(
    const std::filesystem::path& cartella_log, std::string_view livello, bool su_console,
    std::shared_ptr<agent_telemetria::outbox::Outbox> outbox, bool solo_problemi);

// The telemetry layer's flush, when there is one.
void svuota_telemetria(const RegistroAvviato& registro);

}  // namespace tolva_agent::main
