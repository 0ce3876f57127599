#pragma once
// Test support: how much slower this run declares itself, and the time scale stretched by it.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>

namespace prova {

// How many times longer the programs a test starts may take: TOLVA_PROVA_LENTEZZA, which the
// sanitized run sets (its programs are many times larger and slower); 1 when unset.
inline double lentezza() {
    const char* v = std::getenv("TOLVA_PROVA_LENTEZZA");
    if (!v || !*v) return 1.0;
    char* fine = nullptr;
    const double f = std::strtod(v, &fine);
    return *fine == '\0' && f >= 1.0 && f <= 100.0 ? f : 1.0;
}

// The agent's time scale a test asks for (`tempi::imposta_scala_per_prove`, TOLVA_PROVA_SCALA_TEMPI),
// stretched by the run's slowness: a slowed child keeps the share of a limit it has in an ordinary
// run. Never above 1, the nominal durations.
inline double scala_tempi(double chiesta) { return std::min(1.0, chiesta * lentezza()); }

// The same as the variable's text; a text that is no factor is handed on as it is.
inline std::string scala_tempi(const std::string& chiesta) {
    char* fine = nullptr;
    const double f = std::strtod(chiesta.c_str(), &fine);
    if (chiesta.empty() || *fine != '\0' || !(f > 0.0 && f <= 1.0)) return chiesta;
    char testo[32];
    const auto r = std::to_chars(testo, testo + sizeof testo, scala_tempi(f));
    return std::string(testo, r.ptr);
}

// A test's own wait that must outlast a scaled duration, stretched alike.
inline std::chrono::milliseconds allungata(std::chrono::milliseconds attesa) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(attesa * lentezza());
}

}  // namespace prova
