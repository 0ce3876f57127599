// The enrolment request: signed bytes, body, the reading of every answer and of the Date header.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <cloud_api/server.hpp>
#include <identita_win/chiave.hpp>
#include <tolva_agent/arruolamento/richiesta.hpp>

using namespace tolva_agent::identita;
namespace fs = std::filesystem;

namespace {

// Records what it was asked and answers as told.
class TrasportoFinto : public cloud_link::http::TrasportoHttp {
public:
    // Each post_json call appends its URL and body here, so an empty list proves that a request
    // was refused before any sending.
    std::vector<std::pair<std::string, std::string>> inviati;
    // Returned unchanged on every call: by default a 500 with body "{}" and no Date header; a test
    // may replace it with an error to act as a failed connection.
    comune::Risultato<cloud_link::http::RispostaHttp> risposta = cloud_link::http::RispostaHttp{"{}", std::nullopt, 500};
    comune::Risultato<cloud_link::http::RispostaHttp> post_json(std::string_view url, std::string_view corpo) override {
        inviati.emplace_back(url, corpo);
        return risposta;
    }
};

// Each test gets a new temporary folder, set as TOLVA_PIATTAFORMA, and a key named "Prova" opened
// or created after that variable is set.
class Richiesta : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char modello[] = "/tmp/richiesta-XXXXXX";
        radice_ = ::mkdtemp(modello);
        ::setenv("TOLVA_PIATTAFORMA", radice_.c_str(), 1);
        auto k = identita_win::chiave::apri_o_crea("Prova", {identita_win::PROVIDER_SOFTWARE, true});
        ASSERT_TRUE(k);
        chiave_.emplace(std::move(*k));
        r_.token = "abc";
        // The public key is taken from the key that signs, so a signature made by firma_richiesta
        // checks against r_.publicKey.
        r_.publicKey = identita_win::chiave_pubblica::pem_pubblica(*chiave_).value();
        r_.keyBacking = "software";
        r_.hostname = "PC-1";
        r_.osVersion = "Windows 11 Pro";
    }
    void TearDown() override {
        // The key is released before its folder is removed.
        chiave_.reset();
        fs::remove_all(radice_);
    }
    fs::path radice_;
    std::optional<identita_win::ChiaveMacchina> chiave_;
    RichiestaArruolamento r_;
};

TEST_F(Richiesta, IlMessaggioFirmatoEIlCorpo) {
    // The fields are joined with no separator: 15 characters of prefix, 3 of token and 10 of
    // timestamp leave 178 for the PEM, 206 in all.
    const std::string m = messaggio_arruolamento("abc", r_.publicKey, 1700000000);
    EXPECT_EQ(m.size(), 206u);
    EXPECT_EQ(m, "tolva-enroll-v1abc" + r_.publicKey + "1700000000");

    ASSERT_TRUE(firma_richiesta(*chiave_, r_));
    EXPECT_EQ(r_.signature.size(), 88u);
    // The message is rebuilt with r_.timestamp, so firma_richiesta must set the timestamp it
    // signed.
    EXPECT_TRUE(cloud_api::verifica_firma_p256(r_.publicKey, messaggio_arruolamento("abc", r_.publicKey, r_.timestamp), r_.signature));

    const std::string corto = corpo_json(r_);
    const auto j = nlohmann::ordered_json::parse(corto);
    std::vector<std::string> chiavi;
    for (const auto& [k, v] : j.items()) chiavi.push_back(k);
    EXPECT_EQ(chiavi, (std::vector<std::string>{"token", "publicKey", "keyBacking", "hostname", "osVersion", "arch", "timestamp",
                                                "signature"}));
    // The PEM's line breaks appear in the JSON text as an escaped \n.
    EXPECT_NE(corto.find("KEY-----\\nMFkw"), std::string::npos);
    EXPECT_EQ(corto.find("\": "), std::string::npos);  // compact: no blank after a key or between members
    EXPECT_EQ(corto.find(", \""), std::string::npos);
    // The optional fields go in fixed places: token, publicKey, keyBacking, hostname, then name at
    // 4, osVersion, arch, then mode at 7, making 10 members.
    r_.name = "Ufficio/2";
    r_.mode = "approval";
    const auto completo = nlohmann::ordered_json::parse(corpo_json(r_));
    EXPECT_EQ(completo.size(), 10u);
    EXPECT_EQ(std::next(completo.begin(), 4).key(), "name");
    EXPECT_EQ(std::next(completo.begin(), 7).key(), "mode");
    // The slash in the name is written as it is, not escaped.
    EXPECT_NE(corpo_json(r_).find("\"Ufficio/2\""), std::string::npos);
}

TEST_F(Richiesta, SenzaFirmaNonPartENullaEUnaNuovaFirmaSostituisceLaVecchia) {
    TrasportoFinto t;
    // An empty signature with a timestamp, or a signature with timestamp 0, counts as unsigned:
    // both fields must be set.
    for (auto [firma, tempo] : {std::pair{std::string(), std::uint64_t{5}}, {std::string("x"), std::uint64_t{0}}}) {
        r_.signature = firma;
        r_.timestamp = tempo;
        auto e = invia_arruolamento("https://api", r_, t);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().testo(), "la richiesta di arruolamento non e' firmata: serve firma_richiesta");
    }
    EXPECT_TRUE(t.inviati.empty());

    r_.timestamp = 5;
    r_.signature = "vecchia";
    // Signing again replaces both fields, and a timestamp above 1.6e9 shows that the old value 5
    // was not kept.
    ASSERT_TRUE(firma_richiesta(*chiave_, r_));
    EXPECT_GT(r_.timestamp, 1'600'000'000u);
    EXPECT_TRUE(cloud_api::verifica_firma_p256(r_.publicKey, messaggio_arruolamento("abc", r_.publicKey, r_.timestamp), r_.signature));

    // However many slashes the base URL ends with, exactly one separates it from "enroll".
    for (const char* api : {"https://api.example", "https://api.example/", "https://api.example///"}) {
        // This passes even though the transport answers 500: the status becomes an outcome value
        // and not an error.
        ASSERT_TRUE(invia_arruolamento(api, r_, t));
        EXPECT_EQ(t.inviati.back().first, "https://api.example/enroll");
    }
    t.risposta = std::unexpected(comune::Errore("Could not connect").contesto("rete"));
    auto e = invia_arruolamento("https://api.example", r_, t);
    // A failed transport also becomes a value, the temporary outcome, whose reason keeps the
    // error's context in front, "rete: ".
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<esito::Temporaneo>(*e).motivo, "rete: Could not connect");
}

TEST(Risposte, OgniStatoHaIlSuoEsito) {
    using cloud_link::http::RispostaHttp;
    // Outcomes that have a reason return it; the success outcome is flattened into deviceId,
    // attestation and the jwks dump joined by "|".
    const auto motivo = [](const EsitoInvio& e) {
        return std::visit([](const auto& v) -> std::string {
            if constexpr (requires { v.motivo; }) return v.motivo;
            else return v.deviceId + "|" + v.attestation + "|" + v.jwks.dump();
        }, e);
    };
    // Only 200 is success, and only with all three keys, jwks possibly null; a repeated key,
    // trailing text, an empty deviceId or a 201 all fall into index 3.
    const struct {
        std::uint16_t stato;
        std::string corpo;
        // Going by the rows: 0 for success, 1 for 401, 2 for 400 and 409, 3 for anything else.
        std::size_t variante;  // index in EsitoInvio
        std::string atteso;
    } casi[] = {
        {200, R"({"deviceId":"d","attestation":"a","jwks":null})", 0, "d|a|null"},
        {200, R"({"deviceId":"d","attestation":"a","jwks":{"keys":[]},"extra":1})", 0, R"(d|a|{"keys":[]})"},
        {200, R"({"deviceId":"d","attestation":"a"})", 3, "risposta illeggibile: manca `jwks`"},
        {200, R"({"deviceId":"","attestation":"a","jwks":1})", 3, "risposta senza deviceId o attestazione"},
        {200, R"({"deviceId":null,"attestation":"a","jwks":1})", 3, "risposta illeggibile: `deviceId` non e' un testo"},
        {200, R"({"deviceId":"d","deviceId":"e","attestation":"a","jwks":1})", 3, "risposta illeggibile: la chiave \"deviceId\" compare due volte"},
        {200, R"({"deviceId":"d","attestation":"a","jwks":1} x)", 3, "risposta illeggibile: JSON non valido"},
        {400, R"({"error":"ValidationError"})", 2, "richiesta rifiutata dallo schema dell'api (ValidationError)"},
        {400, R"({"error":"campo mancante"})", 2, "richiesta rifiutata dallo schema dell'api (campo mancante)"},
        {400, "<html>no</html>", 2, "richiesta rifiutata dallo schema dell'api (senza motivo)"},
        {401, R"({"error":"token scaduto"})", 1, "token scaduto"},
        {401, R"({"error":null})", 1, "senza motivo"},
        {409, R"({"error":""})", 2, ""},
        {409, R"({"error":"token gia' usato"})", 2, "token gia' usato"},
        {409, "", 2, "senza motivo"},
        {201, R"({"error":7})", 3, "stato 201: senza motivo"},
        {500, R"({"error":"giu'"})", 3, "stato 500: giu'"},
    };
    for (const auto& c : casi) {
        const EsitoInvio e = leggi_risposta(RispostaHttp{c.corpo, std::nullopt, c.stato});
        EXPECT_EQ(e.index(), c.variante) << c.stato << " " << c.corpo;
        // An empty expected reason is compared exactly, because starts_with("") would pass for any
        // text; so 409 with error "" keeps "", while 409 with no body says "senza motivo".
        if (c.atteso.empty()) EXPECT_EQ(motivo(e), "") << c.stato << " " << c.corpo;  // an empty text stays empty
        else EXPECT_TRUE(motivo(e).starts_with(c.atteso)) << c.stato << " " << c.corpo << ": " << motivo(e);
    }
}

TEST(Risposte, Lo401MisuraLoSfasamentoDallaData) {
    using cloud_link::http::RispostaHttp;
    const auto sfasamento = [](std::optional<std::string> data) {
        // std::get throws if a 401 ever stopped giving the unauthorised outcome, which fails the
        // test.
        return std::get<esito::NonAutorizzato>(leggi_risposta(RispostaHttp{"{}", std::move(data), 401})).sfasamento;
    };
    const auto adesso = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto s = sfasamento("Sun, 06 Nov 1994 08:49:37 GMT");
    ASSERT_TRUE(s);
    // 784111777 is the epoch second of that date, so the skew is now minus the server's clock,
    // allowed 2 s for the time between the two readings.
    EXPECT_NEAR(static_cast<double>(*s), static_cast<double>(adesso - 784111777), 2.0);
    EXPECT_FALSE(sfasamento(std::nullopt));
    // Only the fixed form gives a skew; the other two HTTP date forms give none.
    EXPECT_FALSE(sfasamento("Sunday, 06-Nov-94 08:49:37 GMT"));
    EXPECT_FALSE(sfasamento("Sun Nov  6 08:49:37 1994"));
}

TEST(DataHttp, SoloLaFormaFissaEGiorniCheEsistono) {
    const struct {
        const char* testo;
        std::optional<std::int64_t> atteso;
    } casi[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"  Sun, 06 Nov 1994 08:49:37 GMT \t", 784111777},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        {"Sun, +6 Nov 1994 08:49:37 GMT", 784111777},
        {"Sun, 06 Nov 1994 23:59:60 GMT", 784166400},
        {"Wed, 29 Feb 2023 00:00:00 GMT", std::nullopt},
        {"Sun, 31 Apr 1994 00:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06  Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
        {"Sun 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 99999999999999999999 08:49:37 GMT", std::nullopt},
    };
    // Going by the rows: the weekday name is not checked, outer blanks are dropped, a leading + on
    // the day is taken, and second 60 moves into the next minute (23:59:60 on 6 Nov gives
    // 784166400, midnight of the 7th). A day that does not exist, a lower-case month, a doubled
    // blank, a zone other than GMT and a year too big to hold are all refused.
    for (const auto& c : casi) EXPECT_EQ(leggi_data_http(c.testo), c.atteso) << c.testo;
}

}  // namespace
