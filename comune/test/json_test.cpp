/*
 * Tests the strict JSON reader and the bounded one. The strict reader refuses a BOM, a key
 * repeated in one object, a NUL byte and anything after the value. It enforces depth and byte
 * limits with exact messages, keeps integers apart from decimals, and writes compact text with
 * keys in byte order. The bounded reader takes a repeated key and keeps its last value.
 */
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
            // On a refusal only a fragment of the message is checked, so the wording around it may
            // vary.
            EXPECT_NE(r.error().testo().find(c.nel_messaggio), std::string::npos) << r.error().testo();
        }
    }
}

TEST(JsonRigoroso, NulEResiduiDopoIlValore) {
    using namespace std::string_literals;
    // Each text is a valid value followed by a NUL or by a second value; the s suffix keeps an
    // embedded NUL that a plain C string would stop at.
    for (const std::string testo : {"{}\0"s, "{\"a\":1}\0{\"b\":2}"s, "[1]\0garbage"s, "\0"s, "{} {}"s, "1 2"s}) {
        const auto r = j::leggi_rigoroso(testo);
        ASSERT_FALSE(r) << testo;
        EXPECT_NE(r.error().testo().find("JSON non valido"), std::string::npos) << r.error().testo();
    }
    // The NUL is at offset 2, right after "{}", and the message reports that offset.
    EXPECT_EQ(j::leggi_rigoroso("{}\0"s).error().testo(), "JSON non valido: un byte NUL al byte 2");
}

TEST(JsonRigoroso, LimitiDiProfonditaEDimensione) {
    const auto annidato = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(j::leggi_rigoroso(annidato(64)));
    // 65 nested arrays go one level past the default of 64.
    const auto oltre = j::leggi_rigoroso(annidato(65));
    ASSERT_FALSE(oltre);
    EXPECT_EQ(oltre.error().testo(), "JSON annidato oltre 64 livelli");
    // Far deeper than any stack would take, through both readers.
    EXPECT_FALSE(j::leggi_rigoroso(annidato(100'000)));
    EXPECT_FALSE(j::leggi_limitato(std::string(100'000, '[')));
    // With profondita 1, the object nested inside the outer object is one level too deep.
    EXPECT_FALSE(j::leggi_rigoroso(R"({"a":{"b":1}})", {.byte = 1000, .profondita = 1}));

    const std::string testo = R"({"a":"xxxxxxxxxx"})";
    EXPECT_TRUE(j::leggi_rigoroso(testo, {.byte = testo.size()}));
    // The text is 18 bytes, so a limit of 17 refuses it, and the message gives both numbers.
    const auto grande = j::leggi_rigoroso(testo, {.byte = testo.size() - 1});
    ASSERT_FALSE(grande);
    EXPECT_EQ(grande.error().testo(), "il testo JSON è di 18 byte, oltre il limite di 17");
}

TEST(JsonRigoroso, IlMessaggioDelParserCitaPocoDelTesto) {
    // A broken literal of a megabyte: the error quotes a short cut of it, with the mark.
    const std::string testo = "[" + std::string(1'000'000, 't') + "]";
    const auto r = j::leggi_rigoroso(testo);
    ASSERT_FALSE(r);
    EXPECT_LT(r.error().testo().size(), 400u) << r.error().testo().substr(0, 400);
    // The quoted cut of the text is marked with an ellipsis.
    EXPECT_NE(r.error().testo().find("…"), std::string::npos) << r.error().testo();
}

TEST(JsonLimitato, UnaChiaveRipetutaTieneLUltimoValore) {
    const auto r = j::leggi_limitato(R"({"a":1,"a":2})");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["a"], 2);
    // The bounded reader also refuses a NUL after the value; the explicit length 4 keeps the NUL
    // and the trailing x in the string.
    EXPECT_FALSE(j::leggi_limitato(std::string("{}\0x", 4)));
}

TEST(JsonRigoroso, InteriDistintiDaiDecimali) {
    const auto v = *j::leggi_rigoroso(R"({"n":5,"f":5.0,"e":1e3,"neg":-1,"grande":18446744073709551615})");
    EXPECT_EQ(j::come_u64(v["n"]), 5u);
    // Although 5.0 and 1e3 are whole numbers, they are written as decimals and give no integer. -1
    // fits only the signed view, and the largest 64-bit value fits only the unsigned one.
    EXPECT_FALSE(j::come_u64(v["f"]));
    EXPECT_FALSE(j::come_u64(v["e"]));
    EXPECT_FALSE(j::come_u64(v["neg"]));
    EXPECT_EQ(j::come_i64(v["neg"]), -1);
    EXPECT_EQ(j::come_u64(v["grande"]), UINT64_MAX);
    EXPECT_FALSE(j::come_i64(v["grande"]));
}

TEST(JsonRigoroso, ScritturaCompattaConChiaviInOrdineDiByte) {
    const auto v = *j::leggi_rigoroso(R"({"b":1,"B":2,"a":"è"})");
    // Keys come out in byte order, so uppercase B sorts before a and b. No spaces are added, and è
    // stays as raw UTF-8.
    EXPECT_EQ(j::compatto(v), R"({"B":2,"a":"è","b":1})");
}
