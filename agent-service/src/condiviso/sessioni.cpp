/*
 * Issues consent request ids that never take zero, even after the counter wraps, and sets each
 * request's time-scaled deadline.
 */
#include <tolva_agent/condiviso/sessioni.hpp>

#include <tolva_agent/condiviso/tempi.hpp>

namespace tolva_agent::servizio {

std::uint64_t RichiestaConsenso::nuova() {
    // Zero is skipped on both sides: a stored next id of 0 and an increment that wraps past the
    // maximum both restart at 1.
    id = prossimo_id == 0 ? 1 : prossimo_id;
    prossimo_id = id + 1 == 0 ? 1 : id + 1;
    scadenza = std::chrono::steady_clock::now() + tempi::reale(ATTESA_CONSENSO);
    return id;
}

}  // namespace tolva_agent::servizio
