/*
 * Runs one telemetry round in a fixed order: the optional device-id step on the data folder, a
 * flush of the layer if any, trimming the outbox to its cap, then sending. It returns the trimmed
 * count and the send counts.
 */
#include <agent_telemetria/giro.hpp>

namespace agent_telemetria::servizio {

EsitoGiro lavoro_giro_telemetria(const std::filesystem::path& cartella_dati, const ConfigTelemetria& config,
                                 outbox::Outbox& o, spedizione::AgenteHttp& agente, layer::LayerTelemetria* layer,
                                 const PassaDeviceId& passa_device_id) {
    if (passa_device_id) passa_device_id(cartella_dati);
    if (layer) layer::svuota(*layer);
    EsitoGiro esito;
    esito.tagliati = outbox::pulisci(o, config.tetto_outbox);
    esito.conti = spedizione::giro(config, o, agente);
    return esito;
}

}  // namespace agent_telemetria::servizio
