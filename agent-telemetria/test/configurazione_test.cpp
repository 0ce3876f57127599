// telemetria.toml, the device identifier, the capture mode and the cloud device id.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_telemetria/configurazione.hpp"
#include "aiuto.hpp"
#include "incorporata.hpp"

namespace {

namespace fs = std::filesystem;
using namespace agent_telemetria;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The pattern is a lower-case version-4 UUID: a 4 starts the third group, and one of 8, 9, a or b
// starts the fourth.
constexpr const char* UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

TEST(Config, EndpointSenzaBarreFinaliEDalFile) {
    prova::CartellaTemporanea t;
    ::setenv("COMPUTERNAME", "PC-UFFICIO", 1);
    struct Caso {
        std::string endpoint, atteso;
    };
    for (const auto& c : {Caso{"https://t.example/", "https://t.example"}, Caso{"https://t.example///", "https://t.example"},
                          Caso{"https://t.example/v/ ", "https://t.example/v/ "}, Caso{"http://127.0.0.1:9/", "http://127.0.0.1:9"}}) {
        prova::scrivi(t / "telemetria.toml", *scrivi_file(File{c.endpoint, " tok "}));
        const auto config = leggi_config(t.percorso(), "1.0.47");
        ASSERT_TRUE(config) << config.error().testo();
        EXPECT_EQ(config->endpoint, c.atteso);
        EXPECT_EQ(config->token, " tok ");
        EXPECT_TRUE(config->configurata);
        EXPECT_EQ(config->agent_version, "1.0.47");
        EXPECT_EQ(config->outbox, t / "telemetria" / "outbox");
        EXPECT_EQ(config->hostname, "PC-UFFICIO");
        // The default outbox limit is 200 MiB, that is 200 × 1024 × 1024 bytes.
        EXPECT_EQ(config->tetto_outbox, 209'715'200u);
        EXPECT_TRUE(config->solo_problemi);
        EXPECT_THAT(config->device_id, MatchesRegex(UUID));
    }
}

TEST(Config, FileMalformatoOIlleggibile) {
    prova::CartellaTemporanea t;
    // These cases are a missing token, an empty file, an endpoint that is not a string, and text
    // that is not TOML. Each one is reported as malformed.
    for (const auto* testo : {"endpoint = \"https://t.example\"\n", "", "endpoint = 1\ntoken = \"x\"\n", "non è toml"}) {
        prova::scrivi(t / "telemetria.toml", testo);
        const auto r = leggi_config(t.percorso(), "1");
        ASSERT_FALSE(r) << testo;
        EXPECT_THAT(r.error().testo(), ::testing::StartsWith("telemetria.toml malformato: "));
    }
    // Other keys are ignored.
    prova::scrivi(t / "telemetria.toml", "endpoint = \"https://t.example\"\ntoken = \"x\"\naltro = 3\n[tabella]\nk = 1\n");
    EXPECT_TRUE(leggi_config(t.percorso(), "1"));

    fs::remove(t / "telemetria.toml");
    fs::remove(t / "device-id");
    // A folder in place of the file makes the read fail with a different message and without
    // creating device-id.
    fs::create_directory(t / "telemetria.toml");
    const auto r = leggi_config(t.percorso(), "1");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().testo(), ::testing::StartsWith((t / "telemetria.toml").string() + " c'è ma non si legge: "));
    EXPECT_FALSE(fs::exists(t / "device-id")) << "the identifier is not made when the file cannot be read";
}

TEST(Config, LettereAccentateFuoriDaUnaStringaSonoUnErroreDiLettura) {
    prova::CartellaTemporanea t;
    // Non-ASCII bytes outside a quoted string are rejected both as a value and inside a key.
    for (const char* testo : {"\xC3\xA8", "endpoint = \xC3\xA8\n", "endpoint\xC3\xA8 = \"https://t.example\"\ntoken = \"x\"\n"}) {
        prova::scrivi(t / "telemetria.toml", testo);
        const auto r = leggi_config(t.percorso(), "1");
        ASSERT_FALSE(r) << testo;
        EXPECT_THAT(r.error().testo(), ::testing::StartsWith("telemetria.toml malformato: ")) << testo;
    }
}

TEST(Config, IlTokenNonParteInChiaro) {
    prova::CartellaTemporanea t;
    // Plain http is refused for names that only look like loopback, for userinfo in front of
    // localhost, and for other schemes. It is accepted for localhost and [::1].
    for (const auto* e : {"http://telemetria.example", "http://127.0.0.1.example", "ftp://127.0.0.1", "http://x@localhost"}) {
        prova::scrivi(t / "telemetria.toml", *scrivi_file(File{e, "tok"}));
        const auto r = leggi_config(t.percorso(), "1");
        ASSERT_FALSE(r) << e;
        EXPECT_THAT(r.error().testo(), HasSubstr("non è https"));
    }
    for (const auto* e : {"http://localhost:8080", "http://[::1]:1/x", "https://t.example"}) EXPECT_TRUE(endpoint_ammesso(e)) << e;
}

TEST(Config, SenzaFileLaCoppiaIncorporata) {
    prova::CartellaTemporanea t;
    const auto r = leggi_config(t.percorso(), "1");
    // The result depends on whether this build has an endpoint built in.
    if (std::string_view(incorporata::ENDPOINT).empty()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().testo(), "manca telemetria.toml e questa build non ha un endpoint incorporato");
    } else {
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->configurata);
        EXPECT_EQ(r->token, incorporata::TOKEN);
    }
}

TEST(Config, IlTokenNonSiVedeNelleDescrizioni) {
    ConfigTelemetria c;
    c.endpoint = "https://t.example";
    c.token = "segretissimo";
    EXPECT_THAT(descrivi(c), HasSubstr("token: <nascosto>"));
    EXPECT_THAT(descrivi(c), ::testing::Not(HasSubstr("segretissimo")));
    EXPECT_THAT(descrivi(File{"https://t.example", "segretissimo"}), ::testing::Not(HasSubstr("segretissimo")));
}

TEST(Config, IlFileScrittoSiRilegge) {
    // The quote and the backslash have to be escaped when written and come back unchanged, in
    // exactly two lines.
    const File f{"https://t.example/a\"b", "tolva-tele-v1-\\x"};
    const auto testo = *scrivi_file(f);
    EXPECT_TRUE(testo.starts_with("endpoint = ")) << testo;
    EXPECT_EQ(std::count(testo.begin(), testo.end(), '\n'), 2);
    const auto letto = leggi_file(testo);
    ASSERT_TRUE(letto);
    EXPECT_EQ(letto->endpoint, f.endpoint);
    EXPECT_EQ(letto->token, f.token);
}

TEST(DeviceId, LettoRipulitoOppureCreato) {
    prova::CartellaTemporanea t;
    // Spaces and line endings are trimmed when the identifier is read, and the file itself is left
    // as it was.
    prova::scrivi(t / "device-id", "  abc-123 \r\n");
    EXPECT_EQ(*device_id(t.percorso()), "abc-123");
    EXPECT_EQ(prova::leggi(t / "device-id"), "  abc-123 \r\n");

    // A file holding only whitespace is replaced by a new UUID, written without a newline. Missing
    // parent folders are created.
    prova::scrivi(t / "device-id", " \n\r\n ");
    const auto nuovo = *device_id(t.percorso());
    EXPECT_THAT(nuovo, MatchesRegex(UUID));
    EXPECT_EQ(prova::leggi(t / "device-id"), nuovo);

    const auto dentro = t / "a" / "b";
    const auto creato = *device_id(dentro);
    EXPECT_EQ(prova::leggi(dentro / "device-id"), creato);
    EXPECT_EQ(*device_id(dentro), creato);
}

TEST(SoloProblemi, IlSegnaposto) {
    prova::CartellaTemporanea t;
    EXPECT_TRUE(solo_problemi(t.percorso()));
    // Only a regular file named telemetria-tutto switches off the problems-only mode, and a folder
    // with that name does not.
    fs::create_directory(t / "telemetria-tutto");
    EXPECT_TRUE(solo_problemi(t.percorso()));
    fs::remove(t / "telemetria-tutto");
    prova::scrivi(t / "telemetria-tutto", "");
    EXPECT_FALSE(solo_problemi(t.percorso()));
    EXPECT_EQ(nome_modo(ModoTelemetria::SoloProblemi), "SoloProblemi");
}

TEST(CloudDeviceId, ImpostatoEPoiTolto) {
    // The cloud identifier is process-wide state that can be cleared by passing nullopt.
    imposta_cloud_device_id("c-1");
    EXPECT_EQ(cloud_device_id(), "c-1");
    imposta_cloud_device_id(std::nullopt);
    EXPECT_EQ(cloud_device_id(), std::nullopt);
}

}  // namespace
