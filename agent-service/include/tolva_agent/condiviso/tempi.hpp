#pragma once
// One time scale for every duration of the service loop and its children (connection and Ready
// limits, dismissal, relaunch back-off, consent, console poll, telemetry waits). It is 1 in
// service; tests shorten it, in process with `imposta_scala_per_prove`, for the real program
// through TOLVA_PROVA_SCALA_TEMPI (a factor above 0 and at most 1). Log lines always print the
// nominal durations: the scale never changes a text.
#include <chrono>

namespace tolva_agent::servizio::tempi {

using Durata = std::chrono::steady_clock::duration;

// The real length of a nominal duration.
Durata reale(Durata nominale);

double scala();
void imposta_scala_per_prove(double fattore);

}  // namespace tolva_agent::servizio::tempi
