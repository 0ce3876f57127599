// Shipping against a real HTTP server on loopback.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <comune/registro.hpp>
#include <prove_telemetria/server_telemetria.hpp>

#include "agent_telemetria/giro.hpp"
#include "agent_telemetria/layer.hpp"
#include "agent_telemetria/multipart.hpp"
#include "agent_telemetria/outbox.hpp"
#include "agent_telemetria/spedizione.hpp"
#include "aiuto.hpp"

namespace {

namespace fs = std::filesystem;
namespace reg = comune::registro;
using namespace agent_telemetria;
using prove_telemetria::Richiesta;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Esito = spedizione::EsitoSpedizione;

// `n` lines stamped 1'700'000'000'000 + i, each carrying {"i": i}, so a test can tell from a body
// where its slice started. `byte_msg` sets the message length, which drives the body-size tests.
std::vector<Riga> righe(std::size_t n, std::string livello = "error", std::size_t byte_msg = 1) {
    std::vector<Riga> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i].ts_ms = 1'700'000'000'000 + i;
        v[i].level = livello;
        v[i].target = "tolva_agent::servizio";
        v[i].msg = std::string(byte_msg, 'm');
        v[i].fields = Json{{"i", i}};
    }
    return v;
}

// Number of lines in one request body.
std::size_t righe_nel_corpo(const Richiesta& r) { return Json::parse(r.corpo)["entries"].size(); }

// Each test gets a loopback HTTP server that records every request and answers as told by
// `rispondi`, an outbox in a temporary folder, and a config pointing at the server with
// `solo_problemi` off. The process-wide cloud id is cleared before each test.
class Spedizione : public ::testing::Test {
protected:
    void SetUp() override {
        o = *outbox::apri(t / "outbox");
        config.endpoint = server.indirizzo();
        config.token = "segreto-di-prova";
        config.device_id = "dev-1";
        config.agent_version = "1.0.47";
        config.outbox = o->cartella();
        config.hostname = "PC-PROVA";
        config.solo_problemi = false;
        imposta_cloud_device_id(std::nullopt);
    }
    spedizione::ContiGiro giro() { return spedizione::giro(config, *o, *agente); }
    fs::path lotto(std::span<const Riga> r, std::string processo = "servizio") {
        return *outbox::deposita_lotto(*o, processo, r);
    }
    // Makes a new crash folder, optionally writes its dump, and closes it with `scheda` as its
    // metadata; closing must succeed.
    fs::path cartella_crash(const Json& scheda, std::optional<std::string> dump = std::nullopt) {
        const auto c = *outbox::nuova_cartella_crash(*o);
        if (dump) prova::scrivi(c / "dump.dmp", *dump);
        EXPECT_TRUE(outbox::chiudi_crash(c, scheda));
        return c;
    }

    prova::CartellaTemporanea t;
    prove_telemetria::ServerTelemetria server;
    std::shared_ptr<outbox::Outbox> o;
    std::shared_ptr<spedizione::AgenteHttp> agente = spedizione::agente_http(std::chrono::seconds(30));
    ConfigTelemetria config;
};

// A 12'000-line batch goes out in slices of at most 5000 lines: 5000, 5000, 2000. It counts once
// as shipped and leaves the outbox only after all three slices are accepted. The third slice
// starts at i = 10'000.
TEST_F(Spedizione, DodicimilaRighePartonoInTreRichieste) {
    const auto r = righe(12'000);
    lotto(r);
    const auto conti = giro();
    EXPECT_EQ(conti.spediti, 1u);
    EXPECT_EQ(conti.falliti, 0u);
    const auto richieste = server.richieste();
    ASSERT_EQ(richieste.size(), 3u);
    std::vector<std::size_t> n;
    for (const auto& q : richieste) n.push_back(righe_nel_corpo(q));
    EXPECT_THAT(n, ElementsAre(5000, 5000, 2000));
    const auto& prima = richieste[0];
    EXPECT_EQ(prima.metodo, "POST");
    EXPECT_EQ(prima.percorso, "/v1/logs");
    EXPECT_EQ(prima.intestazioni.at("authorization"), "Bearer segreto-di-prova");
    EXPECT_EQ(prima.intestazioni.at("content-type"), "application/json");
    // Keys in byte order, lines in their order.
    EXPECT_TRUE(prima.corpo.starts_with(R"({"agentVersion":"1.0.47","deviceId":"dev-1","entries":[{"fields":{"i":0},"level":"error","msg":"m","target":"tolva_agent::servizio","ts":"2023-11-14T22:13:20.000Z"})"));
    EXPECT_TRUE(prima.corpo.ends_with(R"(],"hostname":"PC-PROVA","process":"servizio"})"));
    EXPECT_EQ(Json::parse(richieste[2].corpo)["entries"][0]["fields"]["i"], 10'000);
    EXPECT_TRUE(outbox::pendenti(*o).empty());
}

// The server answers 500 to everything. Each round tries only the oldest item and stops at its
// failure, so the second batch is never sent and both stay on disk.
TEST_F(Spedizione, Un500FermaIlGiroEIlRitardoCresce) {
    server.rispondi({}, 500);
    const auto primo = lotto(righe(3));
    lotto(righe(2));
    // The task's schedule, with the waits recorded instead of slept.
    std::uint32_t errori_di_fila = 0;
    std::vector<std::chrono::seconds> attese;
    for (int i = 0; i < 3; ++i) {
        const auto conti = giro();
        EXPECT_EQ(conti.falliti, 1u);
        EXPECT_EQ(conti.ultimo_errore, "il backend ha risposto 500");
        // Each call counts one more error and returns the wait for it: 1 s, then 2 s, then 4 s.
        attese.push_back(spedizione::attesa_dopo_errori(errori_di_fila));
    }
    using std::chrono::seconds;
    EXPECT_THAT(attese, ElementsAre(seconds(1), seconds(2), seconds(4)));
    // One request per round, always the oldest item; nothing removed.
    EXPECT_EQ(server.richieste().size(), 3u);
    EXPECT_EQ(outbox::pendenti(*o).size(), 2u);
    EXPECT_TRUE(fs::exists(primo));
}

// The wait doubles from 1 s and is held at 60 s. At UINT32_MAX the counter stays put instead of
// wrapping back to a short wait.
TEST(AttesaDopoErrori, UnoDueQuattroFinoASessanta) {
    std::uint32_t n = 0;
    std::vector<long> s;
    for (int i = 0; i < 9; ++i) s.push_back(spedizione::attesa_dopo_errori(n).count());
    EXPECT_THAT(s, ElementsAre(1, 2, 4, 8, 16, 32, 60, 60, 60));
    n = UINT32_MAX;
    EXPECT_EQ(spedizione::attesa_dopo_errori(n).count(), 60);
    EXPECT_EQ(n, UINT32_MAX);
}

// 2xx is success. 401, 429, 1xx, 3xx and 5xx are transient and retried later. Other 4xx such as
// 400 and 404 are permanent. A 429 has its own text.
TEST(ClassificaStato, ClassiDegliStati) {
    struct Caso {
        std::uint16_t stato;
        Esito esito;
    };
    for (const auto& c : {Caso{200, Esito::ok()}, Caso{204, Esito::ok()},
                          Caso{401, Esito::transitorio("il backend ha risposto 401")},
                          Caso{429, Esito::transitorio("il backend ha risposto 429: troppe richieste")},
                          Caso{400, Esito::permanente("il backend ha rifiutato con 400")},
                          Caso{404, Esito::permanente("il backend ha rifiutato con 404")},
                          Caso{101, Esito::transitorio("il backend ha risposto 101")},
                          Caso{302, Esito::transitorio("il backend ha risposto 302")},
                          Caso{503, Esito::transitorio("il backend ha risposto 503")}}) {
        EXPECT_EQ(spedizione::classifica_stato(c.stato), c.esito) << c.stato;
    }
}

// On a 413 the slice is halved, first half rounded down: 3 lines become 1 then 2. The 1-line slice
// gets the second 413 and, since it cannot be split, is dropped; the 2-line slice is accepted.
TEST_F(Spedizione, Un413DimezzaLaFettaEUnaRigaSolaVieneScartata) {
    // 3 lines refused: 1 then 2 are tried; the single line is refused again and dropped.
    server.rispondi({413, 413}, 200);
    lotto(righe(3));
    const auto conti = giro();
    std::vector<std::size_t> n;
    for (const auto& q : server.richieste()) n.push_back(righe_nel_corpo(q));
    EXPECT_THAT(n, ElementsAre(3, 1, 2));
    // A dropped line makes the batch count as discarded, though the rest went.
    EXPECT_EQ(conti.scartati, 1u);
    EXPECT_EQ(conti.spediti, 0u);

    // Two one-line batches: the first meets the single 413 and its line is dropped, the second
    // ships normally. The error gives the line's size in bytes and its target.
    server.rispondi({413}, 200);
    lotto(righe(1));
    lotto(righe(1));
    const auto secondo = giro();
    EXPECT_EQ(secondo.scartati, 1u);
    EXPECT_EQ(secondo.spediti, 1u);
    EXPECT_THAT(*secondo.ultimo_errore, ::testing::MatchesRegex("riga da [0-9]+ byte \\(tolva_agent::servizio\\) rifiutata con 413 e scartata"));
    EXPECT_TRUE(outbox::pendenti(*o).empty());
}

// Only the two-line slice gets the 413; its halves of one line each are accepted, so nothing is
// dropped and no error is kept.
TEST_F(Spedizione, Un413SuDueRigheLeMandaUnaAllaVolta) {
    // Two good lines too big together: each goes on its own, none is lost.
    server.rispondi({413}, 200);
    lotto(righe(2));
    const auto conti = giro();
    std::vector<std::size_t> n;
    for (const auto& q : server.richieste()) n.push_back(righe_nel_corpo(q));
    EXPECT_THAT(n, ElementsAre(2, 1, 1));
    EXPECT_EQ(conti.spediti, 1u);
    EXPECT_EQ(conti.scartati, 0u);
    EXPECT_FALSE(conti.ultimo_errore);
}

// 5000 lines of 800-byte messages make a body over TETTO_CORPO_LOGS. It is halved before any
// request is made, so no 413 is needed and each of the two requests is within the cap.
TEST_F(Spedizione, UnCorpoOltreTreMegaVieneDimezzatoPrimaDiPartire) {
    lotto(righe(5000, "error", 800));
    EXPECT_EQ(giro().spediti, 1u);
    std::vector<std::size_t> n;
    for (const auto& q : server.richieste()) {
        n.push_back(righe_nel_corpo(q));
        EXPECT_LE(q.corpo.size(), spedizione::TETTO_CORPO_LOGS);
    }
    EXPECT_THAT(n, ElementsAre(2500, 2500));
}

// The second of three slices gets a permanent 400 and is dropped alone: the third slice is still
// sent. The batch counts as discarded and leaves the outbox.
TEST_F(Spedizione, UnaFettaRifiutataPerSempreNonSiPortaDietroLeAltre) {
    server.rispondi({200, 400}, 200);
    lotto(righe(12'000));
    const auto conti = giro();
    EXPECT_EQ(server.richieste().size(), 3u);
    EXPECT_EQ(conti.scartati, 1u);
    EXPECT_EQ(conti.ultimo_errore, "il backend ha rifiutato con 400");
    EXPECT_TRUE(outbox::pendenti(*o).empty());
}

// With only problems wanted, a batch whose lines all fall to the filter is discarded without a
// request: plain info lines, or a "contesto" that is the string "true". So are a batch whose
// entries cannot be read and one with no entries, four discards in all.
TEST_F(Spedizione, LottiDaScartareSenzaSpedire) {
    config.solo_problemi = true;
    auto normali = righe(2, "info");
    lotto(normali);
    auto contesto_testo = righe(1, "info");
    contesto_testo[0].fields["contesto"] = "true";
    lotto(contesto_testo);
    prova::scrivi(o->cartella() / "lotto-0000000000009-0000000001-000001.json", R"({"process":"x","entries":[1,2]})");
    prova::scrivi(o->cartella() / "lotto-0000000000009-0000000001-000002.json", R"({"process":"x","entries":[]})");
    const auto conti = giro();
    EXPECT_EQ(conti.scartati, 4u);
    EXPECT_TRUE(server.richieste().empty());
    EXPECT_TRUE(outbox::pendenti(*o).empty());
}

// Filters in place and keeps the order: warn and error lines stay, and so do lines whose
// "contesto" is the boolean true. The string "true" does not count.
TEST(RigaDaSpedire, FiltroSoloProblemi) {
    auto v = righe(5, "info");
    v[1].level = "warn";
    v[2].fields["contesto"] = true;
    v[3].fields["contesto"] = "true";
    v[4].level = "error";
    spedizione::riga_da_spedire(v);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].level, "warn");
    EXPECT_EQ(v[1].fields["contesto"], true);
    EXPECT_EQ(v[2].level, "error");
}

// The dump is built with an explicit length of 19 so the NUL byte is kept. Its bytes, CR LF, "--",
// NUL and 0xff, must arrive unchanged in the "dump" part. The fields come in a fixed order, "ts"
// is derived from "ts_ms", and "meta" is re-serialised with sorted keys. The boundary is
// "----tolva" plus 32 hex digits, and the folder is removed once the crash is accepted.
TEST_F(Spedizione, IlCrashPartirebyteperByteComeMultipart) {
    imposta_cloud_device_id("cloud-7");
    std::string dump("MDMP\r\n--\0\xff binario", 19);
    const auto c = cartella_crash(Json{{"ts_ms", 1'700'000'000'123}, {"process", "servizio"}, {"kind", "minidump"},
                                       {"meta", Json{{"z", 1}, {"a", "con \"virgolette\""}}}},
                                  dump);
    EXPECT_EQ(giro().spediti, 1u);
    imposta_cloud_device_id(std::nullopt);
    const auto richieste = server.richieste();
    ASSERT_EQ(richieste.size(), 1u);
    const auto& r = richieste[0];
    EXPECT_EQ(r.percorso, "/v1/crash");
    EXPECT_EQ(r.intestazioni.at("authorization"), "Bearer segreto-di-prova");
    const auto tipo = r.intestazioni.at("content-type");
    EXPECT_THAT(tipo, ::testing::MatchesRegex("multipart/form-data; boundary=----tolva[0-9a-f]{32}"));
    const auto parti = prove_telemetria::leggi_multipart(tipo, r.corpo);
    std::vector<std::pair<std::string, std::string>> campi;
    for (const auto& p : parti) campi.emplace_back(p.nome, p.contenuto);
    using P = std::pair<std::string, std::string>;
    EXPECT_THAT(campi, ElementsAre(P{"deviceId", "dev-1"}, P{"agentVersion", "1.0.47"}, P{"process", "servizio"},
                                   P{"kind", "minidump"}, P{"ts", "2023-11-14T22:13:20.123Z"},
                                   P{"meta", R"({"a":"con \"virgolette\"","z":1})"}, P{"hostname", "PC-PROVA"},
                                   P{"cloudDeviceId", "cloud-7"}, P{"dump", dump}));
    EXPECT_EQ(parti.back().nome_file, "dump.dmp");
    EXPECT_EQ(parti.back().tipo, "application/octet-stream");
    EXPECT_FALSE(fs::exists(c));
}

TEST_F(Spedizione, DumpTroppoGrandeORifiutatoPartenzaSenza) {
    // 40,000,000 bytes: never attached.
    const auto grande = cartella_crash(Json{{"ts_ms", 1}, {"process", "servizio"}, {"kind", "minidump"}, {"meta", nullptr}});
    // Truncating a missing file fails, which shows that closing the folder without a dump created
    // no dump.dmp.
    ASSERT_EQ(::truncate((grande / "dump.dmp").c_str(), 0), -1);  // not there yet
    prova::scrivi(grande / "dump.dmp", "");
    // The 40'000'000-byte dump is made by extending an empty file.
    ASSERT_EQ(::truncate((grande / "dump.dmp").c_str(), 40'000'000), 0);
    EXPECT_EQ(giro().spediti, 1u);
    auto parti = prove_telemetria::leggi_multipart(server.richieste()[0].intestazioni.at("content-type"), server.richieste()[0].corpo);
    // Seven parts and no "dump": an oversized dump is left off and its size is written into
    // "meta", replacing the null meta.
    ASSERT_EQ(parti.size(), 7u);
    EXPECT_EQ(parti[5].contenuto, R"({"dump_troppo_grande_bytes":40000000})");

    // Refused with 413 with its dump: once more without it, and the size in meta.
    server.rispondi({413}, 200);
    // No "process" in the metadata becomes "sconosciuto", and the string "ts_ms" is sent as the
    // epoch. After the 413 with the dump, the retry without it merges "dump_troppo_grande_bytes"
    // with the folder's own meta keys, sorted. That retry is the third request overall.
    const auto rifiutato = cartella_crash(Json{{"ts_ms", "ieri"}, {"kind", "minidump"}, {"meta", {{"x", 1}}}}, std::string(1000, 'd'));
    EXPECT_EQ(giro().spediti, 1u);
    const auto richieste = server.richieste();
    ASSERT_EQ(richieste.size(), 3u);
    parti = prove_telemetria::leggi_multipart(richieste[2].intestazioni.at("content-type"), richieste[2].corpo);
    ASSERT_EQ(parti.size(), 7u);
    EXPECT_EQ(parti[2].contenuto, "sconosciuto");
    EXPECT_EQ(parti[4].contenuto, "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(parti[5].contenuto, R"({"dump_troppo_grande_bytes":1000,"x":1})");
    // meta.json on disk was never changed; the folder is gone once accepted.
    EXPECT_FALSE(fs::exists(rifiutato));

    // 413 twice: discarded.
    server.rispondi({413, 413}, 200);
    // Both the attempt with the dump and the one without it get a 413, so the crash is discarded.
    cartella_crash(Json{{"ts_ms", 1}, {"kind", "panic"}}, "dump");
    const auto conti = giro();
    EXPECT_EQ(conti.scartati, 1u);
    EXPECT_EQ(conti.ultimo_errore, "crash rifiutato con 413 anche senza il dump");
}

TEST_F(Spedizione, CrashNonSpedibileOMalformato) {
    // A newline in a field value would break the multipart body, so the crash is discarded locally
    // and no request is made.
    cartella_crash(Json{{"ts_ms", 1}, {"process", "servizio"}, {"kind", "pa\nnic"}});
    auto conti = giro();
    EXPECT_EQ(conti.scartati, 1u);
    EXPECT_EQ(conti.ultimo_errore,
              "crash non spedibile: nel valore di kind c'è una riga nuova, che spezzerebbe il multipart: '\\n'");

    // A folder marked finished but with no meta.json fails the round with that message; no request
    // is made anywhere in this test.
    const auto senza_meta = *outbox::nuova_cartella_crash(*o);
    prova::scrivi(senza_meta / "pronto", "");
    conti = giro();
    EXPECT_EQ(conti.ultimo_errore, "crash senza meta.json");
    EXPECT_TRUE(server.richieste().empty());
}

// dump.dmp is a directory, so reading it fails. The first four rounds fail as transient with the
// attempt number in the error. The fifth round sends the crash without the dump and puts the OS
// error text under "dump_illeggibile" in meta.
TEST_F(Spedizione, UnDumpIlleggibileFermaQuattroGiriPoiParteSenza) {
    const auto c = cartella_crash(Json{{"ts_ms", 5}, {"process", "servizio"}, {"kind", "minidump"}, {"meta", Json::object()}});
    fs::create_directory(c / "dump.dmp");  // reading it fails, and not for lack of rights
    for (int i = 1; i <= 4; ++i) {
        const auto conti = giro();
        EXPECT_EQ(conti.falliti, 1u);
        EXPECT_THAT(*conti.ultimo_errore, HasSubstr(fmt::format("dump.dmp illeggibile (tentativo {})", i)));
    }
    EXPECT_TRUE(server.richieste().empty());
    EXPECT_EQ(giro().spediti, 1u);
    const auto r = server.richieste().at(0);
    const auto parti = prove_telemetria::leggi_multipart(r.intestazioni.at("content-type"), r.corpo);
    EXPECT_THAT(Json::parse(parti.at(5).contenuto)["dump_illeggibile"].get<std::string>(), HasSubstr("os error"));
}

// A read refused with EACCES is permanent at once, with no retries counted.
TEST(Illeggibile, AccessoNegatoEDefinitivoSubito) {
    const auto esito = spedizione::illeggibile("/x/lotto-1.json", "lotto", EACCES);
    EXPECT_EQ(esito.tipo, Esito::Tipo::Permanente);
    EXPECT_THAT(esito.testo, ::testing::StartsWith("lotto illeggibile: "));
}

// A quote in a field name, a CR in a value, a newline in the file's field name and a quote in the
// file name are each rejected with the place and the offending character, escaped in the message.
TEST(ComponiMultipart, CaratteriCheSpezzerebberoIlModulo) {
    struct Caso {
        std::vector<std::pair<std::string, std::string>> campi;
        std::optional<FileMultipart> file;
        std::string errore;
    };
    const std::vector<Caso> casi{
        {{{"no\"me", "v"}}, {}, "in nome di campo c'è un carattere che spezzerebbe il multipart: '\"'"},
        {{{"kind", "a\rb"}}, {}, "nel valore di kind c'è una riga nuova, che spezzerebbe il multipart: '\\r'"},
        {{}, FileMultipart{"du\nmp", "d", ""}, "in nome del campo file c'è un carattere che spezzerebbe il multipart: '\\n'"},
        {{}, FileMultipart{"dump", "d\"", ""}, "in nome del file c'è un carattere che spezzerebbe il multipart: '\"'"},
    };
    for (const auto& c : casi) {
        const auto r = componi_multipart(c.campi, c.file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().testo(), c.errore);
    }
    // Two identical bodies get different content types, since each picks its own boundary.
    const auto a = componi_multipart({{"k", "v"}}), b = componi_multipart({{"k", "v"}});
    EXPECT_NE(a->tipo, b->tipo);  // a new boundary for every body
}

// Port 1 on loopback refuses the connection; this counts as transient and the batch stays for a
// later round.
TEST_F(Spedizione, TrasportoIrraggiungibileETransitorio) {
    config.endpoint = "http://127.0.0.1:1";
    lotto(righe(1));
    const auto conti = giro();
    EXPECT_EQ(conti.falliti, 1u);
    EXPECT_EQ(outbox::pendenti(*o).size(), 1u);
}

// The round as the service runs it: device id, flush of the layer, clean-up, shipping.
TEST_F(Spedizione, IlGiroPortaLErroreConLeRigheInfoDiPrimaComeContesto) {
    // A layer built with its last argument true holds info lines back. The order checked below
    // shows them released, marked `"contesto": true`, just before the error, while the warn line
    // is written at once.
    auto l = layer::nuovo_layer("servizio", o, true);
    reg::installa_per_prove(reg::Filtro::da_livello("info"), {l});
    reg::info("tolva_agent::servizio", "servizio: uno", {{"n", 1}});
    reg::info("tolva_agent::servizio", "servizio: due", {{"n", 2}});
    reg::warn("tolva_agent::servizio", "servizio: attenzione");
    reg::error("tolva_agent::cloud", "cloud-link: caduto", {{"motivo", "silenzio"}});
    // The layer is taken out of logging but keeps its lines until the round flushes it through the
    // pointer passed below.
    reg::installa_per_prove(reg::Filtro::da_livello("info"), {});

    int chiamate = 0;
    // The callback gets the data folder and runs once, before the body is built. Setting the cloud
    // id inside it is therefore enough for "cloudDeviceId" to reach the request.
    const auto esito = servizio::lavoro_giro_telemetria(t.percorso(), config, *o, *agente, l.get(), [&](const fs::path& d) {
        ++chiamate;
        EXPECT_EQ(d, t.percorso());
        imposta_cloud_device_id("cloud-9");
    });
    imposta_cloud_device_id(std::nullopt);
    EXPECT_EQ(chiamate, 1);
    EXPECT_EQ(esito.conti.spediti, 1u);
    ASSERT_EQ(server.richieste().size(), 1u);
    const auto corpo = Json::parse(server.richieste()[0].corpo);
    EXPECT_EQ(corpo["cloudDeviceId"], "cloud-9");
    const auto& e = corpo["entries"];
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0]["msg"], "servizio: attenzione");
    EXPECT_EQ(e[1]["msg"], "servizio: uno");
    EXPECT_EQ(e[1]["fields"], (Json{{"contesto", true}, {"n", 1}}));
    EXPECT_EQ(e[2]["msg"], "servizio: due");
    EXPECT_EQ(e[3]["level"], "error");
    EXPECT_EQ(e[3]["fields"], (Json{{"motivo", "silenzio"}}));
}

}  // namespace
