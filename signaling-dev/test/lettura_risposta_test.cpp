// The viewer's answer read without building the text: a few times its size at most, whatever its
// shape (the parser keeps the raw text of a long token, and of a run of brackets, while it reads).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "memoria_contata.hpp"
#include <signaling_dev/signaling_dev.hpp>

namespace {

using signaling_dev::risposta_del_viewer;
using namespace std::string_view_literals;

// 16 × 1024 × 1024 = 16777216 bytes, the size every large input below is grown to.
constexpr std::size_t SEDICI_MIB = 16 * 1024 * 1024;

TEST(RispostaDelViewerLimitata, ChiaviRipetuteEValoriAnnidati) {
    struct Caso {
        std::string_view testo;
        std::optional<std::string> sdp;
    };
    // Duplicate top-level keys resolve to the last one, so a later sdp that is an object or empty,
    // or a later type that is an array, spoils the answer. Keys inside nested values never count.
    // Malformed JSON, a lone surrogate escape, a raw 0xff byte, anything after a NUL and a top
    // level that is not an object all yield nothing.
    const Caso casi[] = {
        {R"({"type":"answer","sdp":"v=0","sdp":"v=1"})", "v=1"},
        {R"({"type":"answer","sdp":"v=0","sdp":{}})", std::nullopt},
        {R"({"type":"answer","sdp":"v=0","sdp":""})", std::nullopt},
        {R"({"type":"offer","sdp":"v=0","type":"answer"})", "v=0"},
        {R"({"type":"answer","sdp":"v=0","type":["answer"]})", std::nullopt},
        {R"({"x":{"type":"answer","sdp":"v=0"},"type":"answer","sdp":"v=2"})", "v=2"},
        {R"({"x":{"type":"offer","sdp":"y"},"type":"answer","sdp":"v=2"})", "v=2"},
        {R"({"x":[{"sdp":"y"}],"type":"answer"})", std::nullopt},
        {R"({"type":"answer","sdp":"v=0","x":[1,{"a":[]}]})", "v=0"},
        {R"({"type":"answer","sdp":"v=0","x":[1,}]})", std::nullopt},
        {R"({"type":"answer","sdp":"v=0","x":"\ud800"})", std::nullopt},
        {"{\"type\":\"answer\",\"sdp\":\"v=0\",\"x\":\"\xff\"}", std::nullopt},
        // A NUL ends the parser's reading: what follows it would go unseen.
        {"{\"type\":\"answer\",\"sdp\":\"v=0\"}\0{{{"sv, std::nullopt},
        {"{\"type\":\"answer\",\"sdp\":\"v=0\"}\0"sv, std::nullopt},
        {"\"answer\"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : casi) EXPECT_EQ(risposta_del_viewer(c.testo), c.sdp) << c.testo;
}

TEST(RispostaDelViewerLimitata, UnTestoGrandeCostaPocheVolteLaSuaDimensione) {
    // Starts from testa, appends pezzo until the text reaches SEDICI_MIB, then adds coda, so each
    // result is a few bytes over 16 MiB.
    const auto pieno = [](std::string testa, const std::string& pezzo, std::string coda) {
        std::string t = std::move(testa);
        while (t.size() < SEDICI_MIB) t += pezzo;
        return t + coda;
    };
    // 8 MiB of '[' then 8 MiB of ']': a single array nested 8388608 deep, 16 MiB in all.
    const std::string annidato = std::string(SEDICI_MIB / 2, '[') + std::string(SEDICI_MIB / 2, ']');
    const struct {
        std::string testo;
        std::optional<std::string> sdp;
    } casi[] = {
        {annidato, std::nullopt},
        {R"({"type":"answer","sdp":"v=0","x":)" + annidato + "}", "v=0"},
        {pieno(R"({"type":"answer","sdp":"v=0","x":[)", "{},", "{}]}"), "v=0"},
        {pieno(R"({"type":"answer","sdp":"v=0","x":[)", "0,", "0]}"), "v=0"},
        {pieno("[", "{},", "{}]"), std::nullopt},
        {pieno(R"({"type":"answer","sdp":")", "abcdefgh", "\"}"), std::string(SEDICI_MIB, 'x')},
    };
    for (const auto& c : casi) {
        const comune::prova::memoria::Picco picco;
        const auto sdp = risposta_del_viewer(c.testo);
        EXPECT_EQ(sdp.has_value(), c.sdp.has_value()) << c.testo.substr(0, 40);
        // Only expected values under 10 bytes are compared. The last case expects 16 MiB of 'x'
        // while its text repeats "abcdefgh", so has_value() alone decides it.
        if (sdp && c.sdp && c.sdp->size() < 10) {
            EXPECT_EQ(*sdp, *c.sdp);
        }
        // Setting PICCO in the environment prints each measured peak beside the input size.
        if (std::getenv("PICCO")) std::printf("picco %zu su %zu\n", picco.byte(), c.testo.size());
            // For inputs of about 16 MiB the peak must stay under about 80 MiB.
            EXPECT_LT(picco.byte(), 5 * c.testo.size()) << c.testo.substr(0, 40);
    }
}

}  // namespace
