/*
 * Reads the wall clock as whole seconds or milliseconds since the Unix epoch, and turns a
 * millisecond count into ISO text through the comune helpers.
 */
#include <aggiornamenti_core/tempo.hpp>

#include <chrono>

#include <comune/tempo.hpp>

namespace aggiornamenti_core {

std::uint64_t ora_s() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which is clamped to 0 instead of wrapping to
    // a huge unsigned value.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t ora_ms() { return comune::ora_ms(); }

std::string ora_iso(std::uint64_t ms) { return comune::ts_iso(ms); }

}  // namespace aggiornamenti_core
