/*
 * Turns system_clock time points and millisecond counts into UTC text: ISO timestamps with
 * milliseconds or microseconds, and a bare date. Each value is split into whole days, which the
 * calendar routine turns into year, month and day, and a second-of-day remainder for the clock
 * part. Times before the epoch print as the epoch.
 */
#include <comune/tempo.hpp>

#include <fmt/format.h>

namespace comune {
namespace {

// ts_iso clamps to this, so its "{:04}" year field never grows past four digits.
constexpr std::uint64_t ULTIMO_MS = 253'402'300'799'999ULL;  // 9999-12-31T23:59:59.999Z

struct Civile {
    std::int64_t anno;
    unsigned mese, giorno;
};

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's algorithm).
Civile civile_da_giorni(std::int64_t z) {
    z += 719468;
    // Floor division: a negative z falls into the era below it, so doe stays within 0..146096 and
    // the unsigned arithmetic that follows never sees a negative value.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March (mp 0 gives m 3), so mp 10 and 11 are January and February; they
    // belong to the following year, which is why the return adds (m <= 2) to y.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

struct Scomposto {
    Civile data;
    unsigned ore, minuti, secondi;
};

// The count is unsigned, so plain division and remainder need no floor correction. For example,
// 90061 s gives day 1 and remainder 3661, which is 1970-01-02 01:01:01.
Scomposto scomponi(std::uint64_t secondi_totali) {
    const auto giorni = static_cast<std::int64_t>(secondi_totali / 86400);
    const auto resto = static_cast<unsigned>(secondi_totali % 86400);
    return {civile_da_giorni(giorni), resto / 3600, resto / 60 % 60, resto % 60};
}

std::int64_t micro_da(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

// A time before the epoch becomes 0 instead of wrapping to a huge unsigned value.
std::uint64_t ms_da(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t ora_ms() { return ms_da(std::chrono::system_clock::now()); }

std::string ts_iso(std::uint64_t ms) {
    if (ms > ULTIMO_MS) ms = ULTIMO_MS;
    const auto s = scomponi(ms / 1000);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", s.data.anno, s.data.mese, s.data.giorno,
                       s.ore, s.minuti, s.secondi, ms % 1000);
}

// For example, 1'500'000 µs gives second 1 and fraction 500000, which prints as
// "1970-01-01T00:00:01.500000Z".
std::string ts_micro(std::chrono::system_clock::time_point t) {
    auto us = micro_da(t);
    if (us < 0) us = 0;
    const auto s = scomponi(static_cast<std::uint64_t>(us) / 1'000'000);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", s.data.anno, s.data.mese, s.data.giorno,
                       s.ore, s.minuti, s.secondi, us % 1'000'000);
}

// This is the day part that FileGiornaliero::nome_file appends to its prefix, so the daily file
// changes name at UTC midnight.
std::string data_utc(std::chrono::system_clock::time_point t) {
    auto us = micro_da(t);
    if (us < 0) us = 0;
    const auto s = scomponi(static_cast<std::uint64_t>(us) / 1'000'000);
    return fmt::format("{:04}-{:02}-{:02}", s.data.anno, s.data.mese, s.data.giorno);
}

}  // namespace comune
