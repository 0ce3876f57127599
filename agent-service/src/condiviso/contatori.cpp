/*
 * Turns counter readings into text. Each call records one event at the current steady time and
 * returns the recent and since-start counts, or nothing when the counter yields no reading.
 */
#include <tolva_agent/condiviso/contatori.hpp>

#include <fmt/format.h>

namespace tolva_agent::servizio {

std::string testo_conteggio(std::uint64_t conteggio, std::uint64_t totale) {
    return fmt::format("{} negli ultimi {} s, {} dall'avvio", conteggio, INTERVALLO_CONTATORI_S, totale);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> conta(comune::Contatore& c) {
    return c.conta(1, std::chrono::steady_clock::now());
}

std::optional<std::string> conta_testo(comune::Contatore& c) {
    auto r = conta(c);
    if (!r) return std::nullopt;
    return testo_conteggio(r->first, r->second);
}

}  // namespace tolva_agent::servizio
