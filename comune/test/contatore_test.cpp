#include <comune/contatore.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using comune::Contatore;
using Coppia = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

TEST(Contatore, UnaRigaPerIntervalloConIConteggi) {
    const auto t0 = Contatore::Istante{} + 1000s;
    struct Passo {
        std::chrono::milliseconds quando;
        std::uint64_t n;
        Coppia atteso;
    };
    const Passo passi[] = {
        {0ms, 1, std::pair{1u, 1u}},
        {1000ms, 1, std::nullopt},
        {4900ms, 1, std::nullopt},
        {5000ms, 1, std::pair{3u, 4u}},   // exactly one interval after the last line
        {9999ms, 1, std::nullopt},        // the interval starts from the last line, not from 5 s
        {10000ms, 0, std::pair{1u, 5u}},  // nothing new in this call, but a line is due
        {4000ms, 1, std::nullopt},        // a clock read earlier than the last line
        {60000ms, 2, std::pair{3u, 8u}},
    };
    Contatore c;
    for (const auto& p : passi) {
        SCOPED_TRACE(p.quando.count());
        EXPECT_EQ(c.conta(p.n, t0 + p.quando), p.atteso);
    }
}

TEST(Contatore, IntervalloScelto) {
    const auto t0 = Contatore::Istante{};
    Contatore c(1s);
    EXPECT_EQ(c.conta(1, t0), (Coppia{{1, 1}}));
    EXPECT_EQ(c.conta(1, t0 + 999ms), std::nullopt);
    EXPECT_EQ(c.conta(1, t0 + 1s), (Coppia{{2, 3}}));
}

}  // namespace
