/*
 * Hands out consent request ids with their deadlines, and chooses the viewer name that a new tray
 * shows first.
 */
#include <tolva_agent/sessioni.hpp>

#include <tolva_agent/tempi.hpp>

namespace tolva_agent::servizio {

// Ids skip zero. With prossimo_id at 0 the id is 1, and after the largest uint64 id the next one
// wraps to 1. The deadline is now plus ATTESA_CONSENSO passed through tempi::reale.
std::uint64_t RichiestaConsenso::nuova() {
    id = prossimo_id == 0 ? 1 : prossimo_id;
    prossimo_id = id + 1 == 0 ? 1 : id + 1;
    scadenza = std::chrono::steady_clock::now() + tempi::reale(ATTESA_CONSENSO);
    return id;
}

std::optional<std::string> viewer_per_il_tray(const Occupazione& o) {
    if (o.e<Occupazione::Laboratorio>()) return std::string(VIEWER_DI_LABORATORIO);
    if (auto* c = std::get_if<Occupazione::Cloud>(&o.stato))
        if (c->sessione.offerta_in_attesa_o_oltre && c->sessione.viewer_name) return c->sessione.viewer_name;
    return std::nullopt;
}

}  // namespace tolva_agent::servizio

namespace tolva_agent::sessione_cloud {

void helper_morto(SessioniCloud&, servizio::ContestoSessioni&) {}
void tray_morto(SessioniCloud&, servizio::ContestoSessioni&) {}
bool dall_helper(SessioniCloud&, servizio::ContestoSessioni&, ipc_win::Busta&) { return false; }
bool dal_tray(SessioniCloud&, servizio::ContestoSessioni&, ipc_win::Busta&) { return false; }
void termina(SessioniCloud&, servizio::ContestoSessioni&) {}
void consenso_scaduto(SessioniCloud&, servizio::ContestoSessioni&) {}
void ripresa_scaduta(SessioniCloud&, servizio::ContestoSessioni&) {}
std::optional<std::chrono::steady_clock::time_point> scadenza_ripresa(const SessioniCloud&) { return std::nullopt; }
bool verifica_in_corso(const SessioniCloud&) { return false; }

}  // namespace tolva_agent::sessione_cloud
