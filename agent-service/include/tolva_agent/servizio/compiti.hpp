#pragma once
// The service's background work that the loop starts and never waits for: the telemetry shipping
// task and the installation check.
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include <agent_telemetria/configurazione.hpp>

namespace agent_telemetria::outbox {
class Outbox;
}
namespace agent_telemetria::layer {
class LayerTelemetria;
}

namespace tolva_agent::servizio {

// Reads the telemetry configuration and, when it reads, starts the shipping task (detached).
void avvia_telemetria(const boost::asio::any_io_executor& ex, const std::filesystem::path& cartella_dati,
                      std::shared_ptr<agent_telemetria::outbox::Outbox> outbox,
                      std::shared_ptr<agent_telemetria::layer::LayerTelemetria> layer);

// One cycle at a time on a blocking thread; 30 s between good cycles, a growing wait after failed ones.
boost::asio::awaitable<void> giro_telemetria(std::filesystem::path cartella_dati, agent_telemetria::ConfigTelemetria config,
                                             std::shared_ptr<agent_telemetria::outbox::Outbox> outbox,
                                             std::shared_ptr<agent_telemetria::layer::LayerTelemetria> layer);

// Sets or clears the cloud device id that shipping requests carry, from the identity file.
void passa_device_id_alla_telemetria(const std::filesystem::path& cartella_dati);

// The installation-check thread's body: runs tolva-prova.exe "verifica" "--deposita", then the marker.
void verifica_installazione(std::filesystem::path programma, std::filesystem::path marcatore);

}  // namespace tolva_agent::servizio
