#pragma once
// What occupies the PC (one remote session at a time, lab or cloud) and the one consent request
// that may be in flight: the service loop's records, shared by the lab and cloud session paths.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace tolva_agent::sessione_cloud {
struct SessioneCloud;
}

namespace tolva_agent::servizio {

namespace occupazione {
struct Nessuna {};
struct ConsensoLaboratorio {};
struct Laboratorio {};
struct Cloud {
    std::shared_ptr<sessione_cloud::SessioneCloud> sessione;
};
}  // namespace occupazione
using Occupazione =
    std::variant<occupazione::Nessuna, occupazione::ConsensoLaboratorio, occupazione::Laboratorio, occupazione::Cloud>;

struct RichiestaConsenso {
    std::uint64_t prossimo_id = 0;
    std::uint64_t id = 0;
    std::optional<std::chrono::steady_clock::time_point> scadenza;

    // A fresh id (never 0), made the request in flight.
    std::uint64_t nuova(std::chrono::steady_clock::time_point scade) {
        id = prossimo_id == 0 ? 1 : prossimo_id;
        prossimo_id = id + 1 == 0 ? 1 : id + 1;
        scadenza = scade;
        return id;
    }
};

}  // namespace tolva_agent::servizio
