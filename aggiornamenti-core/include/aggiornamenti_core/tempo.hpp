#pragma once
// The watchdog's clock readings and time text.
#include <cstdint>
#include <string>

namespace aggiornamenti_core {

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t ora_s();
// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t ora_ms();
// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, clamped to 9999-12-31T23:59:59.999Z.
std::string ora_iso(std::uint64_t ms);

}  // namespace aggiornamenti_core
