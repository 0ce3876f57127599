#pragma once
// The logging handle that start-up returns and shares with the service loop: while it lives the
// log file's writer runs. The loop only flushes the telemetry layer through it.
#include <memory>

namespace agent_telemetria::layer {
class LayerTelemetria;
}

namespace tolva_agent {

struct RegistroAvviato {
    // Present when the telemetry outbox opened at start-up.
    std::shared_ptr<agent_telemetria::layer::LayerTelemetria> layer_telemetria;
    // The file writer's guard: whatever keeps the writer alive, released last.
    std::shared_ptr<void> guardia_scrittore;
};

}  // namespace tolva_agent
