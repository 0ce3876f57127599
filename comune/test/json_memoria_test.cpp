/*
 * Checks the JSON readers' limit on the number of values. A text of about 16 MiB made of tiny
 * values must be refused for going over the default 250000 values, with peak memory below four
 * times the text size. With a small limit, each container and each scalar counts as one value, but
 * object keys do not count.
 */
#include <comune/json_rigoroso.hpp>
#include "memoria_contata.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace {

namespace j = comune::json;

constexpr std::size_t SEDICI_MIB = 16 * 1024 * 1024;

// A text of about 16 MiB made of one piece repeated inside an array or an object.
std::string riempito(std::string apertura, const std::function<std::string(std::size_t)>& pezzo, char chiusura) {
    std::string t = std::move(apertura);
    // Pieces are added until the text is within 64 bytes of 16 MiB, leaving room for the closing
    // character; every piece but the first is preceded by a comma.
    for (std::size_t i = 0; t.size() < SEDICI_MIB - 64; ++i) t += (i ? "," : "") + pezzo(i);
    t += chiusura;
    return t;
}

TEST(JsonValori, UnTestoDiSediciMiBNonCostaPiuDiPocheVolteLaSuaDimensione) {
    const std::string testi[] = {
        riempito("[", [](std::size_t) { return std::string("{}"); }, ']'),
        riempito("[", [](std::size_t) { return std::string("0"); }, ']'),
        riempito("[", [](std::size_t) { return std::string("[[]]"); }, ']'),
        riempito("{", [](std::size_t i) { return "\"" + std::to_string(i) + "\":{}"; }, '}'),
    };
    for (const auto& testo : testi) {
        for (auto* leggi : {&j::leggi_rigoroso, &j::leggi_limitato}) {
            // A fresh Picco is made for each reader call, so each reading's peak is compared on
            // its own.
            const comune::prova::memoria::Picco picco;
            const auto r = leggi(testo, {});
            EXPECT_LT(picco.byte(), 4 * testo.size()) << testo.substr(0, 20);
            ASSERT_FALSE(r) << testo.substr(0, 20);
            EXPECT_EQ(r.error().testo(), "JSON con più di 250000 valori");
        }
    }
}

TEST(JsonValori, IlLimiteContaOgniValoreEContenitore) {
    struct Caso {
        const char* testo;
        bool letto;
    } casi[] = {
        {"[1,2]", true},  // the array and two numbers
        {"[1,2,3]", false},
        {R"({"a":1,"b":2})", true},
        {R"({"a":1,"b":[]})", true},
        {R"({"a":1,"b":[0]})", false},
        {"[[[]]]", true},
        {"[[[[]]]]", false},
        {R"("x")", true},
    };
    for (const auto& c : casi) {
        // With a limit of 3, "[1,2]" is one array plus two numbers and passes; "[[[]]]" is three
        // arrays and passes, while "[[[[]]]]" is four and is refused.
        EXPECT_EQ(bool(j::leggi_rigoroso(c.testo, {.valori = 3})), c.letto) << c.testo;
        EXPECT_EQ(bool(j::leggi_limitato(c.testo, {.valori = 3})), c.letto) << c.testo;
    }
    // The default takes what a full telemetry batch holds.
    std::string lotto = R"({"process":"p","entries":[)";
    // Each entry holds 22 values and the wrapper adds 3, so 2000 entries make 44003 values, under
    // the default of 250000.
    for (int i = 0; i < 2000; ++i)
        lotto += (i ? "," : "") + std::string(R"({"ts_ms":1,"level":"INFO","target":"t","msg":"m","fields":{)") +
                 R"("a":1,"b":"x","c":true,"d":null,"e":[1,2,3],"f":{"g":1,"h":2,"i":3,"j":4,"k":5,"l":6,"m":7}}})";
    lotto += "]}";
    EXPECT_TRUE(j::leggi_rigoroso(lotto));
}

}  // namespace
