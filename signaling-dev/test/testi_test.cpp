// The texts on the viewer's WebSocket, the quoting of outside texts and the rate-limited counter.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <comune/contatore.hpp>
#include <signaling_dev/signaling_dev.hpp>

namespace {

using namespace std::chrono_literals;
using signaling_dev::anteprima;
using signaling_dev::risposta_del_viewer;

TEST(RispostaDelViewer, PrendeSoloUnaRispostaConSdp) {
    struct Caso {
        const char* testo;
        std::optional<std::string> sdp;
    };
    const Caso casi[] = {
        {R"({"type":"answer","sdp":"v=0"})", "v=0"},
        {R"({"sdp":"v=0\r\n","type":"answer","extra":[1,2]})", "v=0\r\n"},
        {R"(  {"type":"answer","sdp":"v=0"}  )", "v=0"},
        {R"({"type":"answer","sdp":""})", std::nullopt},
        {R"({"type":"Answer","sdp":"v=0"})", std::nullopt},
        {R"({"sdp":"v=0"})", std::nullopt},
        {R"({"type":"answer","sdp":7})", std::nullopt},
        {R"({"type":"answer","sdp":["v=0"]})", std::nullopt},
        {R"({"type":"answer"})", std::nullopt},
        {R"({"type":"offer","sdp":"v=0"})", std::nullopt},
        {R"(["answer","v=0"])", std::nullopt},
        {R"({"type":"answer","sdp":"v=0"} x)", std::nullopt},
        {"non è JSON", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : casi) EXPECT_EQ(risposta_del_viewer(c.testo), c.sdp) << c.testo;
}

TEST(OffertaPerViewer, CompattaConSdpPrimaEFineRigaComeEscape) {
    const auto testo = signaling_dev::offerta_per_viewer("v=0\r\n");
    EXPECT_EQ(testo, R"({"sdp":"v=0\r\n","type":"offer"})");
    EXPECT_EQ(testo.size(), 32u);
    EXPECT_EQ(signaling_dev::offerta_per_viewer("a=\"x\"\\é"), R"({"sdp":"a=\"x\"\\é","type":"offer"})");
}

TEST(Anteprima, TagliaA120CaratteriSuUnaRiga) {
    const std::string centoventi(120, 'a');
    EXPECT_EQ(anteprima(centoventi), centoventi);
    EXPECT_EQ(anteprima(centoventi + "b"), centoventi + "... (121 caratteri)");

    std::string lettere;
    for (int i = 0; i < 121; ++i) lettere += "è";
    std::string prime;
    for (int i = 0; i < 120; ++i) prime += "è";
    EXPECT_EQ(anteprima(lettere), prime + "... (121 caratteri)");

    EXPECT_EQ(anteprima("uno\ndue\r\ntre"), "uno due\r tre");
}

TEST(Contatore, UnaRigaPerIntervalloConIConteggi) {
    comune::Contatore c(5s);
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    using Coppia = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(c.conta(1, t0), (Coppia{1, 1}));
    EXPECT_EQ(c.conta(1, t0 + 1s), std::nullopt);
    EXPECT_EQ(c.conta(1, t0 + 4900ms), std::nullopt);
    EXPECT_EQ(c.conta(1, t0 + 5s), (Coppia{3, 4}));
    // An instant before the last line counts as no time passed.
    EXPECT_EQ(c.conta(1, t0), std::nullopt);
    // n = 0 still reports when a line is due, with the counts unchanged.
    EXPECT_EQ(c.conta(0, t0 + 10s), (Coppia{1, 5}));
}

}  // namespace
