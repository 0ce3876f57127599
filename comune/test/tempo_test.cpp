/*
 * Checks the time helpers of comune against fixed instants: ISO UTC text from milliseconds, where
 * values past the last millisecond of year 9999 come out as that millisecond, the UTC day name,
 * microsecond stamps, and milliseconds from a time point.
 */
#include <gtest/gtest.h>

#include <comune/tempo.hpp>

using namespace std::chrono;

TEST(Tempo, TestoIsoInUtc) {
    struct Caso {
        std::uint64_t ms;
        const char* atteso;
    };
    const Caso casi[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951'782'400'000, "2000-02-29T00:00:00.000Z"},
        {1'765'612'215'123, "2025-12-13T07:50:15.123Z"},
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
        {253'402'300'800'000, "9999-12-31T23:59:59.999Z"},
        {UINT64_MAX, "9999-12-31T23:59:59.999Z"},
    };
    for (const auto& c : casi) EXPECT_EQ(comune::ts_iso(c.ms), c.atteso) << c.ms;
}

TEST(Tempo, NomeDelGiornoEStampoConIMicrosecondi) {
    const system_clock::time_point t{microseconds(1'765'670'399'999'999)};  // 2025-12-13T23:59:59.999999Z
    EXPECT_EQ(comune::data_utc(t), "2025-12-13");
    // One microsecond past 23:59:59.999999 moves the day name to the next date.
    EXPECT_EQ(comune::data_utc(t + microseconds(1)), "2025-12-14");
    EXPECT_EQ(comune::ts_micro(t), "2025-12-13T23:59:59.999999Z");
    // A point five milliseconds before the epoch gives 0, not a wrapped unsigned count.
    EXPECT_EQ(comune::ms_da(system_clock::time_point{milliseconds(-5)}), 0u);
}
