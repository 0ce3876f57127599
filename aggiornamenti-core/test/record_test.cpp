// The shared records: strict reading, version parse, pruning, merge and lookups.
#include <gtest/gtest.h>

#include <aggiornamenti_core/record.hpp>

namespace {

using namespace aggiornamenti_core;

// Leading zeros are accepted and dropped, and each part must fit 32 bits: 4294967295 passes,
// 4294967296 does not. Signs, spaces, suffixes, empty parts and a wrong part count are refused.
TEST(VersioneAbc, TestiAccettatiERifiutati) {
    EXPECT_EQ(versione_abc("1.0.47"), (Versione{1, 0, 47}));
    EXPECT_EQ(versione_abc("01.002.3"), (Versione{1, 2, 3}));
    EXPECT_EQ(versione_abc("4294967295.0.0"), (Versione{4294967295u, 0, 0}));
    for (const char* t : {"4294967296.0.0", "+1.2.3", " 1.2.3", "1.2", "1.2.3.4", "1.2.3.", "1..3", "1.2.3-beta", "", "1.2.x"})
        EXPECT_FALSE(versione_abc(t)) << t;
    // Parts compare as numbers, so 10 is above 9.
    EXPECT_LT(*versione_abc("1.0.9"), *versione_abc("1.0.10"));
}

// Gives every listed key one attempt in tentativi, for the pruning tables.
Stato con_chiavi(std::initializer_list<const char*> chiavi) {
    Stato s;
    for (const char* k : chiavi) s.tentativi[k] = 1;
    return s;
}

// The running version is 1.0.47. With offer 1.0.48, every key except the offer goes: 1.0.46 and
// 1.0.47 are not newer, 1.0.49 is not offered, and "abc" does not parse. With no offer, both newer
// keys stay.
TEST(Potatura, TabellaDelleChiavi) {
    struct Caso {
        std::optional<std::string_view> offerta;
        std::vector<std::string> potate;
        std::vector<std::string> restano;
    };
    const Caso casi[] = {
        {"1.0.48", {"1.0.46", "1.0.47", "1.0.49", "abc"}, {"1.0.48"}},
        {std::nullopt, {"1.0.46", "1.0.47", "abc"}, {"1.0.48", "1.0.49"}},
    };
    for (const auto& c : casi) {
        Stato s = con_chiavi({"1.0.46", "1.0.47", "1.0.48", "1.0.49", "abc"});
        // versioni_da_potare removes the keys from s and returns them in key order.
        EXPECT_EQ(versioni_da_potare(s, "1.0.47", c.offerta), c.potate);
        std::vector<std::string> restano;
        for (const auto& [k, _] : s.tentativi) restano.push_back(k);
        EXPECT_EQ(restano, c.restano);
    }
}

// Keys are read as the decision reads an offer: a pre-release newer than the running version is kept.
TEST(Potatura, PreRelease) {
    struct Caso {
        const char* in_esecuzione;
        std::optional<std::string_view> offerta;
        std::vector<std::string> potate;
        std::vector<std::string> restano;
    };
    const std::initializer_list<const char*> chiavi = {"1.0.47-rc.1", "1.0.48", "1.0.48-beta.1", "1.0.48-beta.2", "1.0.48-beta.01",
                                                       "1.0.48+build.7"};
    const Caso casi[] = {
        // The offered pre-release keeps its failure; every other newer version goes.
        {"1.0.47", "1.0.48-beta.1", {"1.0.47-rc.1", "1.0.48", "1.0.48+build.7", "1.0.48-beta.01", "1.0.48-beta.2"}, {"1.0.48-beta.1"}},
        // Without an offer newer pre-releases stay; one below the running version goes, as does a
        // pre-release identifier with a leading zero, which is no version at all.
        {"1.0.47", std::nullopt, {"1.0.47-rc.1", "1.0.48-beta.01"}, {"1.0.48", "1.0.48+build.7", "1.0.48-beta.1", "1.0.48-beta.2"}},
        // Running a pre-release: the release and the later pre-release are newer, the earlier one is not.
        {"1.0.48-beta.1", std::nullopt, {"1.0.47-rc.1", "1.0.48-beta.01", "1.0.48-beta.1"}, {"1.0.48", "1.0.48+build.7", "1.0.48-beta.2"}},
        // Running the release: its pre-releases are older.
        {"1.0.48", std::nullopt, {"1.0.47-rc.1", "1.0.48", "1.0.48-beta.01", "1.0.48-beta.1", "1.0.48-beta.2"}, {"1.0.48+build.7"}},
    };
    // Running 1.0.48-beta.1, beta.2 is newer since 2 > 1. When running 1.0.48, the key with a
    // build suffix stays, ranked above the running release.
    for (const auto& c : casi) {
        Stato s;
        for (const char* k : chiavi) s.fallite[k] = {1, "no"};
        EXPECT_EQ(versioni_da_potare(s, c.in_esecuzione, c.offerta), c.potate) << c.in_esecuzione;
        std::vector<std::string> restano;
        for (const auto& [k, _] : s.fallite) restano.push_back(k);
        EXPECT_EQ(restano, c.restano) << c.in_esecuzione;
    }
}

// A key found in several maps ("1.0.46") is returned once. 1.0.10 in tentativi_iat is older than
// 1.0.47 and goes.
TEST(Potatura, TestoDiversoStessoNumeroEVersioneInPiuMappe) {
    Stato s;
    s.tentativi["01.0.48"] = 1;
    s.tentativi["1.0.46"] = 2;
    s.fallite["1.0.46"] = {10, "x"};
    s.tentativi_iat["1.0.10"] = 5;
    s.impronte["1.0.46"] = "ab";
    EXPECT_EQ(versioni_da_potare(s, "1.0.47", "1.0.48"), (std::vector<std::string>{"01.0.48", "1.0.10", "1.0.46"}));
    EXPECT_TRUE(s.tentativi.empty());
    EXPECT_TRUE(s.fallite.empty());
    EXPECT_EQ(s.impronte.size(), 1u) << "digests are not pruned";
    // A running version that does not parse prunes everything.
    Stato t = con_chiavi({"9.9.9"});
    // "sviluppo" is not a version, so no key can be newer and every key is pruned.
    EXPECT_EQ(versioni_da_potare(t, "sviluppo", std::nullopt), std::vector<std::string>{"9.9.9"});
}

// A failure from disk wins only when strictly newer (101 > 100), and an equal time keeps memory's
// entry. Memory-only failures stay, and keys named as pruned are dropped even if disk has them.
// Digests are taken wholesale from disk, and attempts are left alone.
TEST(Unione, FalliteEImpronteDalDisco) {
    Stato memoria;
    memoria.fallite["1.0.48"] = {100, "memoria"};
    memoria.fallite["1.0.49"] = {100, "memoria"};
    memoria.fallite["1.0.50"] = {100, "solo in memoria"};
    memoria.impronte["1.0.40"] = "solo in memoria";
    memoria.tentativi["1.0.48"] = 2;
    Stato disco;
    disco.fallite["1.0.48"] = {100, "disco, pari"};
    disco.fallite["1.0.49"] = {101, "disco, piu' nuova"};
    disco.fallite["1.0.51"] = {5, "potata"};
    disco.impronte["1.0.46"] = "d";
    unisci_da_disco(memoria, disco, {"1.0.51"});
    EXPECT_EQ(memoria.fallite.at("1.0.48").motivo, "memoria");
    EXPECT_EQ(memoria.fallite.at("1.0.49").motivo, "disco, piu' nuova");
    EXPECT_EQ(memoria.fallite.at("1.0.50").motivo, "solo in memoria");
    EXPECT_FALSE(memoria.fallite.contains("1.0.51"));
    EXPECT_EQ(memoria.impronte, (std::map<std::string, std::string>{{"1.0.46", "d"}}));
    EXPECT_EQ(memoria.tentativi.at("1.0.48"), 2u);
}

TEST(Ricerche, FallitaPerEUltimoVisto) {
    Stato s;
    s.fallite["1.0.48"] = {1000, "no"};
    // Only the exact recorded time matches. A later time or an unknown version gives false.
    EXPECT_TRUE(fallita_per(s, "1.0.48", 1000));
    EXPECT_FALSE(fallita_per(s, "1.0.48", 1001));
    EXPECT_FALSE(fallita_per(s, "1.0.49", 0));
    EXPECT_FALSE(ultimo_visto(s));
    s.visto_versione = "1.0.48";
    // ultimo_visto needs both the version and its iat, and either one alone gives nothing.
    EXPECT_FALSE(ultimo_visto(s));
    s.visto_iat = 7;
    EXPECT_EQ(ultimo_visto(s), (std::pair<std::string, std::uint64_t>{"1.0.48", 7}));
}

// These are refused: a BOM, trailing text or a second document, a non-object top level, and a
// repeated known top-level key. Also refused: attempts outside 32-bit unsigned or fractional,
// visto_iat above 64 bits, a null map, a repeated field inside a failure record, and a wrong field
// type.
TEST(LetturaStato, TestiChiNonSiLeggono) {
    for (const char* t : {"", "\xEF\xBB\xBF{}", "{} x", "{}{}", "[]", "{\"tentativi\": {}, \"tentativi\": {}}",
                          "{\"tentativi\": {\"1.0.48\": 4294967296}}", "{\"tentativi\": {\"1.0.48\": -1}}",
                          "{\"tentativi\": {\"1.0.48\": 1.0}}", "{\"visto_iat\": 18446744073709551616}", "{\"tentativi\": null}",
                          "{\"fallite\": {\"1.0.48\": {\"quando\": 1, \"quando\": 2}}}", "{\"visto_versione\": 3}"})
        EXPECT_FALSE(stato_da_testo(t)) << t;
    // A NUL ends nothing early, and nesting far past any record is refused, not followed.
    EXPECT_FALSE(stato_da_testo(std::string("{}\0{\"x\":", 8)));
    EXPECT_FALSE(stato_da_testo("{\"ignota\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}"));
}

TEST(LetturaStato, TestiAccettati) {
    EXPECT_EQ(*stato_da_testo(" \t\r\n{}\r\n \t"), Stato{});
    // Whitespace around the document is accepted. Repeated unknown keys are skipped, null clears
    // the optional visto_iat, and a failure record may omit motivo.
    const auto s = stato_da_testo(R"({"ignota": 1, "ignota": 2, "visto_iat": null, "tentativi": {"1.0.48": 1, "1.0.48": 3},
        "fallite": {"1.0.48": {"quando": 18446744073709551615}}, "visto_versione": "1.0.48"})");
    ASSERT_TRUE(s) << s.error().testo();
    EXPECT_EQ(s->tentativi.at("1.0.48"), 3u) << "a repeated key inside a map keeps its last value";
    // The missing motivo reads as empty, and quando takes the full 64-bit range.
    EXPECT_EQ(s->fallite.at("1.0.48"), (Fallita{18446744073709551615ull, ""}));
    EXPECT_FALSE(s->visto_iat);
    EXPECT_EQ(s->visto_versione, "1.0.48");
}

TEST(Record, PendenteEUltimoConICampiOpzionaliAssenti) {
    const auto p = pendente_da_testo(R"({"da": "1.0.46", "a": "1.0.47", "msi": "C:\\x.msi", "avviato_alle": 5})");
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->msi_precedente);
    EXPECT_FALSE(p->vista_a_alle);
    EXPECT_FALSE(p->pid_visto);
    // Absent optionals are left out when writing. Fields come in a fixed order with two-space
    // indent, and the backslash is escaped.
    const std::string scritto = *testo_json(a_json(*p));
    EXPECT_EQ(scritto, "{\n  \"da\": \"1.0.46\",\n  \"a\": \"1.0.47\",\n  \"msi\": \"C:\\\\x.msi\",\n  \"avviato_alle\": 5\n}");
    // pid_visto must fit 32 bits, just as attempt counts must.
    EXPECT_FALSE(pendente_da_testo(R"({"pid_visto": 4294967296})"));

    const auto u = ultimo_da_testo(R"({"esito": "riuscito"})");
    ASSERT_TRUE(u);
    // A record with only esito reads with the other strings empty and no motivo.
    EXPECT_EQ(*u, (Ultimo{"riuscito", "", "", "", std::nullopt}));
    EXPECT_EQ(*testo_json(a_json(Ultimo{"ripristinato", "1.0.46", "1.0.47", "q", "m"})),
              "{\n  \"esito\": \"ripristinato\",\n  \"da\": \"1.0.46\",\n  \"a\": \"1.0.47\",\n  \"quando\": \"q\",\n  \"motivo\": \"m\"\n}");
}

TEST(Record, StatoPienoAndataERitorno) {
    Stato s;
    s.ultimo_giro = "2026-01-01T00:00:00.000Z";
    s.visto_iat = 9;
    s.tentativi["1.0.48"] = 4294967295u;
    s.transitori["1.0.48"] = 20;
    s.tentativi_iat["1.0.48"] = 18446744073709551615ull;
    s.fallite["1.0.10"] = {1, "a"};
    s.fallite["1.0.9"] = {2, "b"};
    s.impronte["1.0.46"] = std::string(64, 'a');
    const std::string testo = *testo_json(a_json(s));
    // Maps are written in byte order, so "1.0.10" precedes "1.0.9" even though it is the newer
    // version.
    EXPECT_LT(testo.find("\"1.0.10\""), testo.find("\"1.0.9\"")) << "maps in byte order";
    // Every field, including the largest 32-bit and 64-bit values, must survive writing and
    // reading unchanged.
    EXPECT_EQ(*stato_da_testo(testo), s);
}

TEST(Record, UnPercorsoCheNonEUtf8NonSiScrive) {
    Pendente p;
    p.msi = std::string("/dati/\xFF.msi");
    // Bytes that are not UTF-8 in a path make serialisation fail with this message, instead of
    // writing a record that would not read back.
    const auto r = testo_json(a_json(p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().testo(), "path contains invalid UTF-8 characters");
}

}  // namespace
