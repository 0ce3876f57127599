// The update client record: rollout key, manifest address, signer, Windows version, folders.
#include <gtest/gtest.h>

#include <aggiornamenti_core/percorsi.hpp>
#include <processi_win/dacl.hpp>
#include <tolva_agent/aggiornamenti/client.hpp>
#include <tolva_agent/costruzione/costruzione.hpp>

#include "aggiornamenti_prova.hpp"

namespace {

using namespace tolva_agent::aggiornamenti;
namespace ac = aggiornamenti_core;
namespace fs = std::filesystem;
namespace policy = tolva_agent::policy;

// Reuses Macchina's temporary folder, its data folder dati and its captured log.
class Client : public prova_agg::Macchina {};

// TOLVA_VERSIONE_WINDOWS supplies the Windows version. With a readable value it parses as
// 10.0.22631; with "dieci" it gives 0.0.0 and a logged status. A missing CA file leaves ca empty.
TEST_F(Client, CostruitoDallaPolicy) {
    ::setenv("TOLVA_VERSIONE_WINDOWS", "10.0.22631", 1);
    policy::Policy p;
    p.cloud_api = "https://api.x";
    p.url = "";
    p.intervallo_ore = 12;
    p.canale = policy::Canale::Beta;
    p.ca_file = cartella.percorso() / "ca.pem";
    prova_agg::scrivi(*p.ca_file, "CA");
    // No identity: the telemetry device id, created on the spot.
    const auto c = costruisci_client(dati, p);
    EXPECT_EQ(c.versione, tolva_agent::costruzione::versione());
    EXPECT_EQ(c.ca, "CA");
    EXPECT_EQ(c.windows, (VersioneWindows{10, 0, 22631}));
    // With no identity the rollout key is the device-id file created in dati, and its text is 36
    // characters.
    EXPECT_EQ(c.chiave_rollout, prova_agg::leggi(dati / "device-id"));
    EXPECT_EQ(c.chiave_rollout.size(), 36u);
    EXPECT_TRUE(c.chiavi.empty()) << "the default build has no key set";
    // With url empty, the manifest address comes from cloud_api and the beta channel.
    EXPECT_EQ(*url_manifest(c), "https://api.x/rilasci/beta");
    ::setenv("TOLVA_VERSIONE_WINDOWS", "dieci", 1);
    p.ca_file = cartella.percorso() / "manca.pem";
    const auto senza = costruisci_client(dati, p);
    EXPECT_EQ(senza.windows, (VersioneWindows{0, 0, 0}));
    EXPECT_FALSE(senza.ca);
    EXPECT_TRUE(log->contiene("aggiornamenti: RtlGetVersion ha risposto NTSTATUS(-1073741811): dico 0.0.0"));
    ::unsetenv("TOLVA_VERSIONE_WINDOWS");
}

// A set url is used unchanged. Otherwise the API's trailing slashes are dropped before
// /rilasci/<channel> is appended, and with neither value there is no address.
TEST(IndirizzoManifest, UrlApiECanale) {
    EXPECT_EQ(url_manifest("https://mio/x/", "https://api", policy::Canale::Beta), "https://mio/x/") << "used as it is";
    EXPECT_EQ(url_manifest("", "https://api//", policy::Canale::Beta), "https://api/rilasci/beta");
    EXPECT_EQ(url_manifest("", "https://api", policy::Canale::Stabile), "https://api/rilasci/stabile");
    EXPECT_FALSE(url_manifest("", "", policy::Canale::Stabile));
}

// A policy signer is trimmed and reported as coming from "policy". A blank one falls back to the
// build's signer, reported as "binario".
TEST(Firmatario, DallaPolicyODalBinario) {
    EXPECT_EQ(firmatario_atteso("  Mia Srl  "), (std::pair<std::string, std::string>{"Mia Srl", "policy"}));
    EXPECT_EQ(firmatario_atteso(" \t "), (std::pair<std::string, std::string>{std::string(tolva_agent::costruzione::firmatario()), "binario"}));
}

// From a JWKS holding one generated key plus an RSA entry, only the generated key is kept. Text
// that is not JSON, or a document with no keys array, yields no keys.
TEST(ChiaviDeiRilasci, SoloLeChiaviP256Buone) {
    rilasci::ChiaveRilasci k{"a"};
    auto j = nlohmann::json::parse(k.jwks());
    j["keys"].push_back({{"kty", "RSA"}, {"kid", "b"}});
    EXPECT_EQ(chiavi_da_testo(j.dump()).size(), 1u);
    EXPECT_TRUE(chiavi_da_testo("non json").empty());
    EXPECT_TRUE(chiavi_da_testo(R"({"altro":[]})").empty());
}

// Each of the four folders gets the same protected descriptor, and all four are reported in one
// line. When the data folder is a plain file, creating the updates folder fails, and the error
// starts with that path.
TEST_F(Client, CartelleChiuse) {
    const auto r = chiudi_cartelle(dati);
    ASSERT_TRUE(r) << r.error().testo();
    EXPECT_EQ(*r, "aggiornamenti D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA), cache D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA), "
                  "scaricati D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA), sorveglianza D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    for (const auto& c : {ac::cartella_cache(dati), ac::cartella_sorveglianza(dati)}) EXPECT_TRUE(processi_win::verifica_dacl_protetta(c));
    const fs::path file = cartella.percorso() / "un-file";
    prova_agg::scrivi(file, "x");
    const auto e = chiudi_cartelle(file);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().testo().starts_with("creo " + ac::cartella_aggiornamenti(file).string() + ": ")) << e.error().testo();
}

}  // namespace
