// The outbox folder: names, atomic batches, crash folders, the listing and the clean-up.
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <comune/registro.hpp>

#include "agent_telemetria/outbox.hpp"
#include "aiuto.hpp"

namespace {

namespace fs = std::filesystem;
namespace reg = comune::registro;
using namespace agent_telemetria;
using ::testing::ElementsAre;

// Fake wall clock in milliseconds, shared by every test that sets `o->orologio` to
// `orologio_finto`. It is atomic so it can be changed between calls, and any test that moves it
// must put it back, since the next test reads the same global. Its start value puts
// `1700000000000` in the names this outbox writes.
std::atomic<std::uint64_t> ora_finta{1'700'000'000'000};
std::uint64_t orologio_finto() { return ora_finta.load(); }

// Each test gets a fresh temporary folder and an outbox opened at `telemetria/outbox` inside it. A
// memory layer is installed at info level so tests can look for the outbox's own log messages.
// TearDown installs an empty set of layers, so later tests do not log into this test's `memoria`.
class Outbox : public ::testing::Test {
protected:
    void SetUp() override {
        o = *outbox::apri(t / "telemetria" / "outbox");
        memoria = std::make_shared<reg::StratoMemoria>();
        reg::installa_per_prove(reg::Filtro::da_livello("info"), {memoria});
    }
    void TearDown() override { reg::installa_per_prove(reg::Filtro::da_livello("info"), {}); }
    // Process id padded to ten digits, the middle field of every name this process writes; for
    // example pid 4321 gives "0000004321".
    std::string pid10() const { return fmt::format("{:010}", ::getpid()); }
    // Writes exactly `byte` characters, so the size sums in the cap tests can be worked out by
    // hand.
    fs::path file(const std::string& nome, std::size_t byte) {
        prova::scrivi(o->cartella() / nome, std::string(byte, 'x'));
        return o->cartella() / nome;
    }
    // A crash folder counts as finished only once "pronto" exists: the listing test shows that a
    // folder holding just meta.json is left out. The dump's bytes count toward the cap.
    fs::path crash_finito(const std::string& nome, std::size_t byte) {
        fs::create_directory(o->cartella() / nome);
        prova::scrivi(o->cartella() / nome / "dump.dmp", std::string(byte, 'd'));
        prova::scrivi(o->cartella() / nome / "pronto", "");
        return o->cartella() / nome;
    }
    // File names in the order `pendenti` returns them, which is the order shipping and clean-up
    // work in.
    std::vector<std::string> elenco() {
        std::vector<std::string> v;
        for (const auto& e : outbox::pendenti(*o)) v.push_back(e.percorso.filename().string());
        return v;
    }

    prova::CartellaTemporanea t;
    std::shared_ptr<outbox::Outbox> o;
    std::shared_ptr<reg::StratoMemoria> memoria;
};

// 8 threads each write 200 one-line batches into one shared outbox, 1600 in all. The checks are:
// no write failed, exactly 1600 files, none left as ".parziale", and 1600 distinct messages, so no
// batch overwrote another.
TEST_F(Outbox, OttoFiliDueCentoLottiCiascunoSenzaScontri) {
    std::vector<std::thread> fili;
    std::atomic<int> errori{0};
    for (int f = 0; f < 8; ++f) {
        fili.emplace_back([&, f] {
            for (int i = 0; i < 200; ++i) {
                Riga r;
                r.level = "error";
                r.msg = fmt::format("filo {} lotto {}", f, i);
                if (!outbox::deposita_lotto(*o, "servizio", std::span(&r, 1))) ++errori;
            }
        });
    }
    for (auto& f : fili) f.join();
    EXPECT_EQ(errori.load(), 0);
    const auto nomi = prova::nomi(o->cartella());
    EXPECT_EQ(nomi.size(), 1600u);
    std::set<std::string> messaggi;
    for (const auto& n : nomi) {
        ASSERT_TRUE(n.ends_with(".json")) << n;
        messaggi.insert(Json::parse(prova::leggi(o->cartella() / n))["entries"][0]["msg"].get<std::string>());
    }
    EXPECT_EQ(messaggi.size(), 1600u);
}

// With the clock fixed, a name is lotto-<13-digit ms>-<10-digit pid>-<6-digit sequence>.json. A
// name already on disk is stepped over rather than replaced, so "a" gets 000000 and "b" skips the
// stale 000001 and gets 000002.
TEST_F(Outbox, NomiNelloStessoMillisecondoEConNomiGiaPresi) {
    o->orologio = &orologio_finto;
    const auto base = fmt::format("lotto-1700000000000-{}-", pid10());
    // A ".json" left by an earlier run with the same process id is skipped.
    prova::scrivi(o->cartella() / (base + "000001.json"), "{}");
    EXPECT_EQ(outbox::scrivi_lotto(*o, "a")->filename(), base + "000000.json");
    EXPECT_EQ(outbox::scrivi_lotto(*o, "b")->filename(), base + "000002.json");
    // The sequence wraps in the names.
    o->contatore = 1'000'000;
    ora_finta += 1;
    EXPECT_EQ(outbox::scrivi_lotto(*o, "c")->filename(), fmt::format("lotto-1700000000001-{}-000000.json", pid10()));
    ora_finta -= 1;
}

// In a fresh outbox the sequence starts at 000000, as the test above shows. With 000000 through
// 000063 all taken in the same millisecond, the write gives up with an error naming the folder
// instead of searching further.
TEST_F(Outbox, SessantaquattroNomiPresiDiFilaFanFallire) {
    o->orologio = &orologio_finto;
    for (int i = 0; i < 64; ++i) prova::scrivi(o->cartella() / fmt::format("lotto-1700000000000-{}-{:06}.json", pid10(), i), "");
    const auto r = outbox::scrivi_lotto(*o, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().testo(), "non trovo un nome libero per un lotto in " + o->cartella().string());
}

// The cap passed here is far above what these few bytes reach, so only age decides. A ".parziale"
// file exactly 3'600'000 ms old stays, while one a millisecond older goes. The crash folder
// without "pronto" is 4'000'000 ms old and goes too, so two are removed. A name whose digits are
// letters falls back to the file's last change time.
TEST_F(Outbox, RestiPiuVecchiDiUnOraVengonoButtati) {
    o->orologio = &orologio_finto;
    const std::uint64_t adesso = ora_finta.load();
    const auto giusto = file(fmt::format("lotto-{:013}-0000000001-000001.parziale", adesso - 3'600'000), 10);
    const auto vecchio = file(fmt::format("lotto-{:013}-0000000001-000002.parziale", adesso - 3'600'001), 10);
    // Letters where the digits belong: the age comes from the last change, later than this clock.
    const auto lettere = file("lotto-abcdefghijklm-0000000001-000003.parziale", 10);
    const auto aperto = o->cartella() / fmt::format("crash-{:013}-0000000001-000004", adesso - 4'000'000);
    fs::create_directory(aperto);
    prova::scrivi(aperto / "meta.json", "{}");
    const auto tolti = outbox::pulisci(*o, outbox::ETA_RESTI_MS * 1000);
    EXPECT_EQ(tolti, 2u);
    EXPECT_TRUE(fs::exists(giusto));
    EXPECT_FALSE(fs::exists(vecchio));
    EXPECT_FALSE(fs::exists(aperto));
    EXPECT_TRUE(fs::exists(lettere));
    // Once its last change is more than an hour old, it goes too.
    ora_finta = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch()).count()) +
                outbox::ETA_RESTI_MS + 1000;
    EXPECT_EQ(outbox::pulisci(*o, outbox::ETA_RESTI_MS * 1000), 2u);  // "giusto" is old by now as well
    EXPECT_FALSE(fs::exists(lettere));
    // Restores the shared fake clock for later tests.
    ora_finta = adesso;
    // Each removed leftover is reported at info level through the installed layers.
    EXPECT_TRUE(memoria->contiene("resto di un lotto o di un crash mai finito, buttato"));
}

// Only ".json" batches and finished crash folders are listed, ordered by the timestamp in their
// names. At the same timestamp 5 the crash folder comes before the batch. The folder without
// "pronto", the ".parziale" file and "altro.json", which lacks the name pattern, are all left out.
TEST_F(Outbox, ElencoInOrdineECartelleNonFinite) {
    file("lotto-0000000000005-0000000001-000001.json", 1);
    crash_finito("crash-0000000000006-0000000001-000001", 1);
    crash_finito("crash-0000000000005-0000000001-000001", 1);
    const auto senza_pronto = o->cartella() / "crash-0000000000001-0000000001-000001";
    fs::create_directory(senza_pronto);
    prova::scrivi(senza_pronto / "meta.json", "{}");
    file("lotto-0000000000002-0000000001-000001.parziale", 1);
    file("altro.json", 1);
    EXPECT_THAT(elenco(), ElementsAre("crash-0000000000005-0000000001-000001", "lotto-0000000000005-0000000001-000001.json",
                                      "crash-0000000000006-0000000001-000001"));
}

// Batches go first even when a crash folder is older: crash 3 is older than batch 4 yet outlives
// it. Removal stops as soon as the total is at or under the cap: after batches 1 and 2 the total
// is 560 bytes, within 600.
TEST_F(Outbox, IlTettoTogliePrimaILottiPoiICrashPiuVecchi) {
    file("lotto-0000000000001-0000000001-000001.json", 60);
    file("lotto-0000000000002-0000000001-000001.json", 60);
    file("lotto-0000000000004-0000000001-000001.json", 60);
    crash_finito("crash-0000000000003-0000000001-000001", 500);
    // 680 bytes against 600: the two oldest batches are enough.
    EXPECT_EQ(outbox::pulisci(*o, 600), 2u);
    EXPECT_THAT(elenco(), ElementsAre("crash-0000000000003-0000000001-000001", "lotto-0000000000004-0000000001-000001.json"));
    // 560 against 100: the last batch, then the crash folder, since no batch is left.
    crash_finito("crash-0000000000009-0000000001-000001", 20);
    // Removing the last batch still leaves the two crash folders over 100 bytes, so the older
    // crash 3 goes and crash 9 with its 20 bytes stays.
    EXPECT_EQ(outbox::pulisci(*o, 100), 2u);
    EXPECT_THAT(elenco(), ElementsAre("crash-0000000000009-0000000001-000001"));
}

// A folder exactly at its cap is within it: nothing goes; one byte over, the oldest batch only.
TEST_F(Outbox, AlTettoEsattoNonSiTogliNiente) {
    file("lotto-0000000000001-0000000001-000001.json", 60);
    file("lotto-0000000000002-0000000001-000001.json", 60);
    file("lotto-0000000000003-0000000001-000001.json", 60);
    // 3 × 60 = 180 bytes, which is not over a cap of 180.
    EXPECT_EQ(outbox::pulisci(*o, 180), 0u);
    EXPECT_EQ(elenco().size(), 3u);
    // At 179, removing the oldest batch leaves 120 bytes, so one removal is enough.
    EXPECT_EQ(outbox::pulisci(*o, 179), 1u);
    EXPECT_THAT(elenco(), ElementsAre("lotto-0000000000002-0000000001-000001.json", "lotto-0000000000003-0000000001-000001.json"));
}

// A raw crash text must be a JSON object with "kind", and its "meta" must be an object or null.
// The stored meta.json gains "process" and a current "ts_ms" when the text has none, keeps unknown
// keys such as "extra", and the folder is finished with "pronto".
TEST_F(Outbox, CrashGrezziDiAltriProcessi) {
    const auto ok = outbox::deposita_crash_grezzo(*o, "tray", R"({"kind":"panic","meta":null,"extra":[1]})");
    ASSERT_TRUE(ok);
    const auto scheda = Json::parse(prova::leggi(*ok / "meta.json"));
    EXPECT_EQ(scheda["process"], "tray");
    EXPECT_GT(scheda["ts_ms"].get<std::uint64_t>(), 1'600'000'000'000u);
    EXPECT_EQ(scheda["extra"], Json::array({1}));
    EXPECT_TRUE(fs::exists(*ok / "pronto"));
    // A "ts_ms" the text already has is kept as given, even a string; shipping later sends such a
    // value as the epoch.
    const auto stringa = outbox::deposita_crash_grezzo(*o, "tray", R"({"kind":"panic","ts_ms":"ieri"})");
    EXPECT_EQ(Json::parse(prova::leggi(*stringa / "meta.json"))["ts_ms"], "ieri");

    struct Caso {
        const char* testo;
        const char* errore;
    };
    for (const auto& c : {Caso{R"({"kind":"panic","meta":"x"})", "il crash grezzo di tray ha un meta che non è un oggetto"},
                          Caso{R"({"meta":{}})", "il crash grezzo di tray non ha la chiave kind"},
                          Caso{"[1]", "il crash grezzo di tray non è un oggetto JSON"}}) {
        const auto r = outbox::deposita_crash_grezzo(*o, "tray", c.testo);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().testo(), c.errore);
    }
    // The error for text that does not parse starts with this prefix, followed by the parser's own
    // message.
    const auto rotto = outbox::deposita_crash_grezzo(*o, "tray", "{");
    EXPECT_THAT(rotto.error().testo(), ::testing::StartsWith("il crash grezzo non è JSON valido: "));
}

// A raw batch needs an "entries" array, and the sender's name is added as "process". The stored
// text is re-serialised with keys in byte order, "entries" < "process" < "zeta". An "entries" that
// is an object gets the same error as a missing key.
TEST_F(Outbox, LottiGrezziDiAltriProcessi) {
    const auto ok = outbox::deposita_lotto_grezzo(*o, "helper", R"({"zeta":true,"entries":[1,2]})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(prova::leggi(*ok), R"({"entries":[1,2],"process":"helper","zeta":true})");
    const auto r = outbox::deposita_lotto_grezzo(*o, "helper", R"({"entries":{}})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().testo(), "il lotto grezzo di helper non ha la chiave entries");
}

TEST_F(Outbox, GrezziAnnidatiAFondoSonoRifiutati) {
    // Deeper than any stack would take when the record is written back out.
    const std::string fondo = std::string(100'000, '[') + std::string(100'000, ']');
    // Over 100'000 nested arrays: the parser stops at 64 levels and reports it instead of building
    // the structure.
    const auto lotto = outbox::deposita_lotto_grezzo(*o, "helper", R"({"entries":[)" + fondo + "]}");
    ASSERT_FALSE(lotto);
    EXPECT_EQ(lotto.error().testo(), "il lotto grezzo non è JSON valido: JSON annidato oltre 64 livelli");
    const auto crash = outbox::deposita_crash_grezzo(*o, "tray", R"({"kind":"panic","meta":{"x":)" + fondo + "}}");
    ASSERT_FALSE(crash);
    EXPECT_EQ(crash.error().testo(), "il crash grezzo non è JSON valido: JSON annidato oltre 64 livelli");
    // Neither rejected raw record leaves anything that would be listed or shipped.
    EXPECT_TRUE(outbox::pendenti(*o).empty());
    // The sender's name is quoted cut to 64 characters, with the mark.
    const auto lungo = outbox::deposita_lotto_grezzo(*o, std::string(100, 'h'), "[]");
    ASSERT_FALSE(lungo);
    EXPECT_EQ(lungo.error().testo(), "il lotto grezzo di " + std::string(64, 'h') + "… non è un oggetto JSON");
}

// Removing a path that does not exist counts as success. An Outbox built directly on a missing
// folder, without `apri`, lists nothing and logs that it could not read the folder.
TEST_F(Outbox, TogliEElencoDiUnaCartellaCheNonCE) {
    EXPECT_TRUE(outbox::togli(o->cartella() / "non-c-e"));
    outbox::Outbox mancante(t / "manca");
    EXPECT_TRUE(outbox::pendenti(mancante).empty());
    EXPECT_TRUE(memoria->contiene("non riesco a leggere l'outbox"));
}

// The Outbox is built directly on a folder that was never created. The error names the ".parziale"
// file being opened, showing that a batch is first written under that name and only later becomes
// ".json".
TEST_F(Outbox, UnaScritturaFallitaLasciaSoloIlParziale) {
    // A batch that cannot be written (the folder is gone) reports where it failed.
    outbox::Outbox via(t / "via");
    const auto r = outbox::scrivi_lotto(via, "x");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().testo(), ::testing::StartsWith("apro "));
    EXPECT_THAT(r.error().testo(), ::testing::HasSubstr(".parziale: "));
}

}  // namespace
