/*
 * Tests the file-protection functions: writing the telemetry TOML, replacing a protected file,
 * securing the telemetry folder and file, and opening the policy to readers. Each test works in
 * its own temporary folder. It checks the result two ways: the POSIX mode and owner read through
 * `stat`, and the access list read back by `processi_win`. Failures come back as error values
 * whose `catena().front()` is the outermost message, and the tests compare it word for word.
 */
#include <tolva_agent/policy/protezione.hpp>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <processi_win/dacl.hpp>

#include "policy_prova.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolva_agent;
using policy_prova::CartellaTemporanea;
using policy_prova::leggi;
using policy_prova::scrivi;

// Masking with 07777 drops the file-type bits, so a regular file with st_mode 0100600 compares as
// 0600. A failed `stat` is recorded but does not stop the test; it then returns 0 from the zeroed
// struct.
mode_t modo(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Uses the same `stat` pattern as `modo`; the tests expect owner 0.
uid_t proprietario(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_uid;
}

TEST(ScriviTelemetriaToml, FileProtettoConEndpointEToken) {
    CartellaTemporanea radice;
    const fs::path dati = radice / "Tolva Darevuv";
    auto esito = protezione::scrivi_telemetria_toml(dati, "https://telemetria.esempio.it//", "segreto \"quotato\"\n");
    ASSERT_TRUE(esito) << esito.error().testo();

    const fs::path file = dati / "telemetria.toml";
    const std::string testo = leggi(file);
    // The endpoint key must come before the token key in the text.
    EXPECT_LT(testo.find("endpoint"), testo.find("token"));
    const auto t = toml::parse(testo);
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t["endpoint"].value<std::string>(), "https://telemetria.esempio.it");
    EXPECT_EQ(t["token"].value<std::string>(), "segreto \"quotato\"\n");
    // A single quote nowhere in the text means neither value is written as a TOML literal string.
    EXPECT_EQ(testo.find("'"), std::string::npos) << testo;

    // SYSTEM and Administrators, nobody else.
    EXPECT_EQ(modo(file), 0600);
    EXPECT_EQ(proprietario(file), 0u);
    EXPECT_EQ(processi_win::rileggi_dacl(file), "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

// The hard link shares the old file's data, so any write into that file would show through the
// second name.
TEST(ScriviFileProtetto, NonRiusaMaiIlFileCheEraLi) {
    CartellaTemporanea dati;
    const fs::path file = dati / "identita.json";
    scrivi(file, "piantato da altri");
    ::chmod(file.c_str(), 0666);
    // Whoever placed the file keeps a second name for it: what we write must not reach them.
    fs::create_hard_link(file, dati / "copia-di-chi-lo-ha-piantato");

    ASSERT_TRUE(protezione::scrivi_file_protetto(file, "{\"deviceId\":\"nuovo\"}"));
    EXPECT_EQ(leggi(file), "{\"deviceId\":\"nuovo\"}");
    EXPECT_EQ(modo(file), 0600);
    // The second name still holds the old bytes, so the new content went to a fresh file, not into
    // the planted one.
    EXPECT_EQ(leggi(dati / "copia-di-chi-lo-ha-piantato"), "piantato da altri");
}

TEST(ScriviFileProtetto, SeIlVecchioNonSiToglieNonScriveNulla) {
    CartellaTemporanea dati;
    const fs::path file = dati / "telemetria.toml";
    // A directory with content sits where the file goes, so removing the old entry fails and the
    // write must stop.
    fs::create_directories(file / "dentro");
    const auto esito = protezione::scrivi_file_protetto(file, "token = \"x\"");
    ASSERT_FALSE(esito);
    EXPECT_EQ(esito.error().catena().front(),
              fmt::format("tolgo il {} che c'era già: finché resta, scriverci dentro vorrebbe dire consegnare il bearer a "
                          "chi lo ha piantato lì",
                          file.string()));
    // The directory is still there, so nothing was written over it.
    EXPECT_TRUE(fs::is_directory(file));
}

TEST(ProteggiTelemetria, CartellaEPoiIlFileSePresente) {
    CartellaTemporanea radice;
    const fs::path dati = radice / "Tolva Darevuv";
    auto rapporto = protezione::proteggi_telemetria(dati);
    ASSERT_TRUE(rapporto) << rapporto.error().testo();
    // The report has "cartella" and the folder's list; the folder entries carry the OICI
    // inheritance flags.
    EXPECT_EQ(*rapporto, "cartella D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(modo(dati / "telemetria"), 0700);

    // A file whose mode was widened is protected again.
    scrivi(dati / "telemetria.toml", "endpoint = \"https://x\"\n");
    ::chmod((dati / "telemetria.toml").c_str(), 0666);
    // Mode 0666 alone is enough for the check to call the file unprotected.
    EXPECT_FALSE(processi_win::verifica_dacl_protetta(dati / "telemetria.toml"));
    rapporto = protezione::proteggi_telemetria(dati);
    ASSERT_TRUE(rapporto) << rapporto.error().testo();
    // When the file exists, its own list (without inheritance flags) is added after a comma.
    EXPECT_EQ(*rapporto,
              "cartella D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA), telemetria.toml D:P(A;;FA;;;SY)(A;;FA;;;BA)");
    EXPECT_EQ(modo(dati / "telemetria.toml"), 0600);
}

// A folder that someone prepared before the service ran is taken back: SYSTEM owns it, nobody else enters.
TEST(ProteggiTelemetria, RiprendeUnaCartellaPreparataDaAltri) {
    CartellaTemporanea dati;
    const fs::path cartella = dati / "telemetria";
    fs::create_directory(cartella);
    // Giving the folder to uid 4321 needs the right to change owners, so this assertion fails when
    // the test lacks it.
    ASSERT_EQ(::chown(cartella.c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chmod(cartella.c_str(), 0777), 0);
    const auto rapporto = protezione::proteggi_telemetria(dati.percorso);
    ASSERT_TRUE(rapporto) << rapporto.error().testo();
    EXPECT_EQ(proprietario(cartella), 0u);
    EXPECT_EQ(modo(cartella), 0700);
}

// Links planted at the telemetry folder or at telemetria.toml are refused, never followed nor
// reported as protected, even when what they point to looks protected.
TEST(ProteggiTelemetria, CollegamentiPiantatiNonVengonoSeguiti) {
    for (const char* nome : {"telemetria", "telemetria.toml"}) {
        CartellaTemporanea radice;
        const fs::path dati = radice / "Tolva Darevuv";
        const fs::path altrove = radice / "altrove";
        fs::create_directories(dati / "telemetria");
        if (std::string_view(nome) == "telemetria") {
            fs::create_directory(altrove);
            fs::remove(dati / "telemetria");
            fs::create_directory_symlink(altrove, dati / nome);
        } else {
            scrivi(altrove, "di altri");
            fs::create_symlink(altrove, dati / nome);
        }
        // The target already has the protected mode, so success could only come from following the
        // link; the refusal has to come from the link itself.
        const mode_t protetto = std::string_view(nome) == "telemetria" ? 0700 : 0600;
        ASSERT_EQ(::chmod(altrove.c_str(), protetto), 0);
        EXPECT_FALSE(protezione::proteggi_telemetria(dati)) << nome;
        // The target's mode is unchanged, so the call never acted through the link.
        EXPECT_EQ(modo(altrove), protetto) << nome;
    }
}

TEST(ProteggiTelemetria, CartellaImpossibileDaCreare) {
    CartellaTemporanea radice;
    // An ordinary file at the data path makes creating the subfolder inside it fail.
    scrivi(radice / "occupato", "");
    const auto rapporto = protezione::proteggi_telemetria(radice / "occupato");
    ASSERT_FALSE(rapporto);
    EXPECT_EQ(rapporto.error().catena().front(), fmt::format("creo {}", (radice / "occupato" / "telemetria").string()));
}

TEST(PolicyLeggibile, LetturaAgliUtentiSoloSeIlFileEsiste) {
    CartellaTemporanea dati;
    // A missing policy is a success with a message, not an error.
    auto esito = protezione::policy_leggibile(dati.percorso);
    ASSERT_TRUE(esito);
    EXPECT_EQ(*esito, fmt::format("{} non c'è", (dati / "policy.toml").string()));

    scrivi(dati / "policy.toml", "mode = \"consent\"\n");
    ::chmod((dati / "policy.toml").c_str(), 0600);
    esito = protezione::policy_leggibile(dati.percorso);
    ASSERT_TRUE(esito) << esito.error().testo();
    EXPECT_EQ(*esito, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)");
    // Mode 0600 becomes 0644, which matches the added read entry for users (BU, FR).
    EXPECT_EQ(modo(dati / "policy.toml"), 0644);
}

}  // namespace
