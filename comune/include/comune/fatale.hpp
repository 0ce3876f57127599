#pragma once
// The fatal internal error: a broken invariant ends the process. Telemetry hooks in to record it.
#include <functional>
#include <source_location>
#include <string_view>

namespace comune {

using GancioFatale = std::function<void(std::string_view messaggio, const std::source_location& dove)>;

// Replaces the hook run before the process aborts (one per process; the last one set wins).
void imposta_gancio_fatale(GancioFatale gancio);

// The hook set now (empty when none), so that a new hook can run the one before it.
GancioFatale gancio_fatale();

// Writes the message and its place to standard error, runs the hook, then aborts.
[[noreturn]] void errore_fatale(std::string_view messaggio,
                                std::source_location dove = std::source_location::current());

}  // namespace comune
