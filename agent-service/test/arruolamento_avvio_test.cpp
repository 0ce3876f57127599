// The real tolva-agent enrols itself at start-up with the installer's token, against the cloud
// API double on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cloud_api/server.hpp>

#include <programma_prova.hpp>

namespace {

using namespace std::chrono_literals;
using cloud_api::CloudApiFinta;
using cloud_api::Risposta;
using programma_prova::Agente;
namespace fs = std::filesystem;

// Device identifier that the double's /enroll answer carries in accettato(); the tests look for it
// in the agent's log and on its standard output.
constexpr const char* DEVICE = "0123456789abcdef01234567";

// File that holds the agent's emulated HKLM enrolment values under its folder; posa_token writes
// it, and the tests read it back to see whether the token survived.
fs::path valori_arruolamento(Agente& a) {
    return a.cartella() / "registro" / "HKLM" / "SOFTWARE" / "Tolva Darevuv" / "Arruolamento" / "valori.json";
}

// Plants the token "tok-1" and the name "Ufficio" as REG_SZ values, the way the installer would;
// the name is expected back as "name" in the /enroll body.
void posa_token(Agente& a) {
    programma_prova::scrivi(valori_arruolamento(a),
                            R"({"Token": {"tipo": "REG_SZ", "valore": "tok-1"}, "Name": {"tipo": "REG_SZ", "valore": "Ufficio"}})");
}

// Body of an accepted /enroll: a device id, an attestation and a JWKS with one key; it is served
// with status 200.
std::string accettato() {
    return nlohmann::json{{"deviceId", DEVICE},
                          {"attestation", "eyJhbGciOiJFUzI1NiJ9.eyJ0ZW5hbnRJZCI6InQtNDIifQ.firma"},
                          {"jwks", {{"keys", nlohmann::json::array({{{"kid", "k1"}, {"kty", "EC"}}})}}}}
        .dump();
}

// A policy whose cloud is the double.
void policy_col_cloud(Agente& a, const CloudApiFinta& api) {
    a.scrivi_policy();
    auto testo = programma_prova::leggi(a.dati() / "policy.toml");
    // The policy from scrivi_policy must contain the placeholder cloud address, because replace
    // uses the position that find returns; the double's own address goes in its place.
    testo.replace(testo.find("http://127.0.0.1:9"), std::string_view("http://127.0.0.1:9").size(), api.indirizzo());
    programma_prova::scrivi(a.dati() / "policy.toml", testo);
}

// Runs the agent in the foreground until `riga` is in its log, then stops it.
void fino_a(Agente& a, const CloudApiFinta& api, std::string_view riga) {
    policy_col_cloud(a, api);
    a.avvia({"--console"});
    // EXPECT rather than ASSERT, so the agent is still signalled and reaped when the line never
    // appears; the whole log is printed on failure.
    EXPECT_TRUE(a.attendi_nel_registro(riga)) << a.registro();
    a.segnale(SIGTERM);
    // The process must have exited before a second fino_a in the same test starts the agent again
    // on the same folder.
    ASSERT_TRUE(a.aspetta(60s));
}

TEST(ArruolamentoAllAvvio, SenzaTokenLavoraInLocale) {
    CloudApiFinta api;
    Agente a;
    fino_a(a, api, "servizio: questo PC non è arruolato e non ha un token: lavora in locale");
    // With no token, the agent must not contact the cloud at all.
    EXPECT_TRUE(api.richieste().empty());
}

TEST(ArruolamentoAllAvvio, ArruolatoPoiGiaArruolato) {
    CloudApiFinta api;
    api.gestisci("POST", "/enroll", [](const auto&) { return Risposta::json(200, accettato()); });
    Agente a;
    posa_token(a);
    fino_a(a, api, "servizio: PC arruolato adesso");
    const auto registro = a.registro();
    EXPECT_NE(registro.find(std::string("deviceId=\"") + DEVICE + "\""), std::string::npos) << registro;
    EXPECT_NE(registro.find("keyBacking=\"software\""), std::string::npos);
    EXPECT_TRUE(fs::exists(a.dati() / "identita.json"));
    // After an accepted enrolment, the token value is gone from the registry file.
    EXPECT_EQ(programma_prova::leggi(valori_arruolamento(a)).find("tok-1"), std::string::npos);
    ASSERT_EQ(api.richieste().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(api.richieste()[0].corpo).value("name", ""), "Ufficio");

    // The next start finds the identity and asks nothing.
    fino_a(a, api, "servizio: PC già arruolato");
    // Still one request: the identity written by the first run is enough.
    EXPECT_EQ(api.richieste().size(), 1u);
}

TEST(ArruolamentoAllAvvio, TokenRifiutatoVieneTolto) {
    CloudApiFinta api;
    api.gestisci("POST", "/enroll", [](const auto&) { return Risposta::json(401, R"({"error":"token sconosciuto"})"); });
    Agente a;
    posa_token(a);
    fino_a(a, api, "servizio: arruolamento non riuscito");
    // A 401 is logged with cause TokenRifiutato. The token is removed, and no identity file is
    // left behind.
    EXPECT_NE(a.registro().find("causa=\"TokenRifiutato\""), std::string::npos) << a.registro();
    EXPECT_EQ(programma_prova::leggi(valori_arruolamento(a)).find("tok-1"), std::string::npos);
    EXPECT_FALSE(fs::exists(a.dati() / "identita.json"));
}

TEST(ArruolaDaRigaDiComando, ArruolaPoiDiceCheLoEraGia) {
    CloudApiFinta api;
    api.gestisci("POST", "/enroll", [](const auto&) { return Risposta::json(200, accettato()); });
    Agente a;
    policy_col_cloud(a, api);
    // The token comes with surrounding spaces and the name is all blanks; the request is expected
    // to carry the trimmed token and no usable name.
    const auto e = a.esegui({"--arruola", "--token", " tok-2 ", "--nome", "  "});
    ASSERT_EQ(e.codice, 0) << e.err;
    EXPECT_EQ(e.out, std::string("tolva-agent: PC arruolato (") + DEVICE + ", chiave software)\n");
    ASSERT_EQ(api.richieste().size(), 1u);
    const auto inviata = nlohmann::json::parse(api.richieste()[0].corpo);
    EXPECT_EQ(inviata.value("token", ""), "tok-2");
    EXPECT_FALSE(inviata.contains("name") && !inviata["name"].is_null() && inviata["name"] != "")
        << "a blank --nome counts as absent";
    // The token must not be echoed on stderr.
    EXPECT_EQ(e.err.find("tok-2"), std::string::npos);

    // A second --arruola finds the identity, exits 0 with a different message and sends nothing.
    const auto di_nuovo = a.esegui({"--arruola", "--token", "tok-2"});
    EXPECT_EQ(di_nuovo.codice, 0);
    EXPECT_EQ(di_nuovo.out, std::string("tolva-agent: questo PC era già arruolato (") + DEVICE + ")\n");
    EXPECT_EQ(api.richieste().size(), 1u);
}

TEST(ArruolaDaRigaDiComando, RifiutoDelCloud) {
    CloudApiFinta api;
    api.gestisci("POST", "/enroll", [](const auto&) { return Risposta::json(409, R"({"error":"doppio"})"); });
    Agente a;
    policy_col_cloud(a, api);
    const auto e = a.esegui({"--arruola", "--token", "tok-3"});
    // A 409 makes --arruola exit with code 1, and stderr points the user to the log lines printed
    // above it.
    EXPECT_EQ(e.codice, 1);
    EXPECT_NE(e.err.find("tolva-agent: --arruola non è riuscito: arruolamento non riuscito: "), std::string::npos) << e.err;
    EXPECT_NE(e.err.find(". Le righe qui sopra dicono perché"), std::string::npos);
}

}  // namespace
