#pragma once
// One telemetry round as the service's telemetry task runs it on a blocking thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <agent_telemetria/configurazione.hpp>
#include <agent_telemetria/layer.hpp>
#include <agent_telemetria/outbox.hpp>
#include <agent_telemetria/spedizione.hpp>

namespace agent_telemetria::servizio {

// The service's name for the counts of a round.
using RiepilogoGiro = spedizione::ContiGiro;

struct EsitoGiro {
    std::uint64_t tagliati = 0;  // removed by the clean-up (leftovers and the cap)
    spedizione::ContiGiro conti;
};

// Sets or clears the cloud device id from the identity file; the service supplies it.
using PassaDeviceId = std::function<void(const std::filesystem::path& cartella_dati)>;

// The device id step, the layer's flush, the clean-up, then the shipping round.
EsitoGiro lavoro_giro_telemetria(const std::filesystem::path& cartella_dati, const ConfigTelemetria& config,
                                 outbox::Outbox& o, spedizione::AgenteHttp& agente, layer::LayerTelemetria* layer,
                                 const PassaDeviceId& passa_device_id);

}  // namespace agent_telemetria::servizio
