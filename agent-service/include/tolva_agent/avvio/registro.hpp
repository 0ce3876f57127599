#pragma once
// The service's logging, set up once early in start-up: the daily file written by a background
// thread, a copy on standard error for console runs, the telemetry layer and the fatal-error hook.
#include <filesystem>
#include <memory>
#include <string_view>

#include <comune/errore.hpp>
#include <agent_telemetria/outbox.hpp>
#include <tolva_agent/servizio/registro_avviato.hpp>

namespace tolva_agent::main {

// The handle keeps the file writer alive; releasing its last reference writes out what is queued.
// A link in the log folder's place is refused and said on standard error, and the rest starts
// without the daily file; any other failure to create the folder is an error.
comune::Risultato<std::shared_ptr<RegistroAvviato>> avvia_registro(
    const std::filesystem::path& cartella_log, std::string_view livello, bool su_console,
    std::shared_ptr<agent_telemetria::outbox::Outbox> outbox, bool solo_problemi);

// The telemetry layer's flush (at most 3 s for a running deposit), when there is a layer.
void svuota_telemetria(const RegistroAvviato& registro);

}  // namespace tolva_agent::main
