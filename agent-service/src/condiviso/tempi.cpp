/*
 * Keeps one process-wide factor that shortens nominal durations under test. It is read once from
 * the environment on first use and can be replaced later by tests.
 */
#include <tolva_agent/condiviso/tempi.hpp>

#include <atomic>
#include <cstdlib>
#include <string>

namespace tolva_agent::servizio::tempi {

namespace {

double dall_ambiente() {
    const char* v = std::getenv("TOLVA_PROVA_SCALA_TEMPI");
    if (!v || !*v) return 1.0;
    try {
        const double f = std::stod(v);
        // Only factors in (0, 1] are accepted; anything else, or text that fails to parse, leaves
        // time unscaled.
        return f > 0.0 && f <= 1.0 ? f : 1.0;
    } catch (...) {
        return 1.0;
    }
}

std::atomic<double>& valore() {
    static std::atomic<double> v{dall_ambiente()};
    return v;
}

}  // namespace

double scala() { return valore().load(); }

void imposta_scala_per_prove(double fattore) {
    if (fattore > 0.0 && fattore <= 1.0) valore() = fattore;
}

Durata reale(Durata nominale) {
    const double f = scala();
    if (f >= 1.0) return nominale;
    // The count is scaled in Durata's own unit and truncated toward zero: a count of 30 at factor
    // 0.25 gives 7.
    return std::chrono::duration_cast<Durata>(std::chrono::duration<double, Durata::period>(nominale.count() * f));
}

}  // namespace tolva_agent::servizio::tempi
