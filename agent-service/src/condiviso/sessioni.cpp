#include <tolva_agent/condiviso/sessioni.hpp>

#include <tolva_agent/cloud/sessione.hpp>

#include <tolva_agent/condiviso/tempi.hpp>

namespace tolva_agent::servizio {

std::uint64_t RichiestaConsenso::nuova() {
    id = prossimo_id == 0 ? 1 : prossimo_id;
    prossimo_id = id + 1 == 0 ? 1 : id + 1;
    scadenza = std::chrono::steady_clock::now() + tempi::reale(ATTESA_CONSENSO);
    return id;
}

std::optional<std::string> viewer_per_il_tray(const Occupazione& o) {
    if (o.e<Occupazione::Laboratorio>()) return std::string(VIEWER_DI_LABORATORIO);
    if (auto* c = std::get_if<Occupazione::Cloud>(&o.stato))
        if (c->sessione && sessione_cloud::aperta(*c->sessione)) return sessione_cloud::viewer(*c->sessione);
    return std::nullopt;
}

}  // namespace tolva_agent::servizio
