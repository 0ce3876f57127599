#include <gtest/gtest.h>

#include <comune/json_rigoroso.hpp>

namespace j = comune::json;

TEST(JsonRigoroso, CasiRifiutatiEAccettati) {
    struct Caso {
        const char* testo;
        bool accettato;
        const char* nel_messaggio;
    };
    const Caso casi[] = {
        {R"({"a":1,"b":[1,2],"c":{"d":null}})", true, ""},
        {"\xEF\xBB\xBF{\"a\":1}", false, "BOM"},
        {R"({"a":1,"a":2})", false, "la chiave \"a\" compare due volte"},
        {R"({"x":{"a":1,"a":1}})", false, "compare due volte"},
        {R"([{"a":1},{"a":1}])", true, ""},  // the same key in two objects is fine
        {R"({"a":1} x)", false, "JSON non valido"},
        {"", false, "JSON non valido"},
    };
    for (const auto& c : casi) {
        const auto r = j::leggi_rigoroso(c.testo);
        EXPECT_EQ(r.has_value(), c.accettato) << c.testo;
        if (!r) {
            EXPECT_NE(r.error().testo().find(c.nel_messaggio), std::string::npos) << r.error().testo();
        }
    }
}

TEST(JsonRigoroso, InteriDistintiDaiDecimali) {
    const auto v = *j::leggi_rigoroso(R"({"n":5,"f":5.0,"e":1e3,"neg":-1,"grande":18446744073709551615})");
    EXPECT_EQ(j::come_u64(v["n"]), 5u);
    EXPECT_FALSE(j::come_u64(v["f"]));
    EXPECT_FALSE(j::come_u64(v["e"]));
    EXPECT_FALSE(j::come_u64(v["neg"]));
    EXPECT_EQ(j::come_i64(v["neg"]), -1);
    EXPECT_EQ(j::come_u64(v["grande"]), UINT64_MAX);
    EXPECT_FALSE(j::come_i64(v["grande"]));
}

TEST(JsonRigoroso, ScritturaCompattaConChiaviInOrdineDiByte) {
    const auto v = *j::leggi_rigoroso(R"({"b":1,"B":2,"a":"è"})");
    EXPECT_EQ(j::compatto(v), R"({"B":2,"a":"è","b":1})");
}
