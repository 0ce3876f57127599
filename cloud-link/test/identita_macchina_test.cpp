// The permanent link with the machine identity: the identity file and the persisted key of the
// platform's key storage in a temporary folder, against the TLS signal double.
#include <cloud_link/identita_macchina.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <fstream>

#include <identita_win/chiave.hpp>
#include <identita_win/identita.hpp>

#include "banco_link.hpp"

namespace cloud_link::collegamento {
namespace {

namespace fs = std::filesystem;

class IdentitaMacchina : public ::testing::Test {
protected:
    void SetUp() override {
        char modello[] = "/tmp/cloud-link-XXXXXX";
        radice_ = ::mkdtemp(modello);
        ::setenv("TOLVA_PIATTAFORMA", (radice_ / "piattaforma").c_str(), 1);
        dati_ = radice_ / "dati";
        fs::create_directories(dati_);
    }
    void TearDown() override { fs::remove_all(radice_); }

    // Creates the key, makes it known to the signal and then writes identita.json naming it.
    void arruola(cloud_signal::ServerSignal& server) {
        namespace iw = identita_win;
        auto k = iw::chiave::custodisci(iw::NOME_CHIAVE_DISPOSITIVO, iw::CUSTODI);
        EXPECT_TRUE(k);
        auto punto = iw::chiave::esporta_punto(k->chiave);
        EXPECT_TRUE(punto);
        iw::Identita id;
        id.deviceId = DEVICE;
        id.tenantId = "t-1";
        id.attestation = "a.b.c";
        id.keyBacking = iw::Custodia::Software;
        id.chiave = {std::string(k->chiave.provider()), std::string(iw::NOME_CHIAVE_DISPOSITIVO)};
        id.jwksCloud = nlohmann::json::object();
        id.arruolatoIl = "2026-12-13T08:00:00Z";
        server.aggiungi_chiave(DEVICE, cripto::pem_spki(cripto::spki_p256(punto->x, punto->y)));
        const fs::path parziale = dati_ / "identita.scritta";
        std::ofstream(parziale, std::ios::binary) << iw::identita::testo_identita(id);
        fs::rename(parziale, iw::identita::percorso_identita(dati_));
    }

    fs::path radice_, dati_;
};

TEST_F(IdentitaMacchina, SenzaFileAspettaPoiSiCollegaConLaChiaveDiMacchina) {
    Banco b;
    cloud_signal::ServerSignal server{cloud_signal::Opzioni{}};
    auto c = avvia(b.ex(), {dati_, server.endpoint(), "1.0.47", 100ms, Banco::tls(server), 1.0, true, ""});
    auto attesa = b.evento(c);
    come<ev::AttesaIdentita>(attesa);

    // Enrolment happens meanwhile: the key is made, the identity written, the cloud learns the key.
    arruola(server);
    auto connesso = b.evento(c);
    come<ev::Connesso>(connesso);
    EXPECT_EQ(server.osservato().autenticati, 1);
    EXPECT_TRUE(b.registro().contiene("cloud-link: identita' pronta, mi collego"));
    b.comanda(c, motore::ingresso::Ferma{});
    EXPECT_TRUE(b.chiuso_entro(c, 10s));
}

// The wait for the file is on the file itself: with a re-check an hour away the link still
// connects as soon as enrolment writes the identity, and a folder that changes otherwise wakes
// nothing. An identity that is there but unusable is tried again at every re-check.
TEST_F(IdentitaMacchina, LAttesaDelFileSiSvegliaColFileEUnaChiaveRottaRiprovaAlRicontrollo) {
    Banco b;
    cloud_signal::ServerSignal server{cloud_signal::Opzioni{}};
    std::atomic<int> caricate = 0;
    CaricaIdentita conta = [&](const fs::path& cartella, bool di_macchina) {
        ++caricate;
        return carica_identita_di_macchina(cartella, di_macchina);
    };
    auto c = avvia(b.ex(), {dati_, server.endpoint(), "1.0.47", 1h, Banco::tls(server), 1.0, true, ""}, conta);
    auto attesa = b.evento(c);
    come<ev::AttesaIdentita>(attesa);
    std::ofstream(dati_ / "policy.toml") << "mode = \"consent\"\n";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(caricate.load(), 2);  // the probe and the first attempt
    arruola(server);
    auto connesso = b.evento(c);
    come<ev::Connesso>(connesso);
    b.comanda(c, motore::ingresso::Ferma{});
    EXPECT_TRUE(b.chiuso_entro(c, 10s));

    std::atomic<int> rotte = 0;
    CaricaIdentita rotta = [&](const fs::path&, bool) -> EsitoIdentita {
        ++rotte;
        return ErroreIdentita{ErroreIdentita::Tipo::ChiaveNonApribile, comune::Errore("chiave sparita")};
    };
    auto r = avvia(b.ex(), {dati_, server.endpoint(), "1.0.47", 50ms, Banco::tls(server), 1.0, true, ""}, rotta);
    EXPECT_TRUE(entro(5s, [&] { return rotte >= 4; }));
    b.comanda(r, motore::ingresso::Ferma{});
    EXPECT_TRUE(b.chiuso_entro(r, 5s));
}

TEST_F(IdentitaMacchina, UnFileRottoNonMandaAttesaIdentita) {
    std::ofstream(dati_ / "identita.json") << "{rotto";
    auto esito = carica_identita_di_macchina(dati_, true);
    ASSERT_TRUE(std::holds_alternative<ErroreIdentita>(esito));
    EXPECT_EQ(std::get<ErroreIdentita>(esito).tipo, ErroreIdentita::Tipo::Manomessa);
    EXPECT_TRUE(std::holds_alternative<SenzaIdentita>(carica_identita_di_macchina(radice_ / "altrove", true)));
}

}  // namespace
}  // namespace cloud_link::collegamento
