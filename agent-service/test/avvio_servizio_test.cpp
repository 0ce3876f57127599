// The update start-up line and the identity forgotten when the cloud removes this PC.
#include <gtest/gtest.h>

#include <comune/registro.hpp>
#include <tolva_agent/servizio/avvio_servizio.hpp>

#include <programma_prova.hpp>

namespace {

namespace registro = comune::registro;
using namespace tolva_agent::servizio;

// Each test's log events at info and above go into an in-memory layer. The destructor installs no
// layers at all, so later tests never write into this fixture's memory.
struct ConRegistro : ::testing::Test {
    std::shared_ptr<registro::StratoMemoria> memoria = std::make_shared<registro::StratoMemoria>();
    ConRegistro() { registro::installa_per_prove(registro::Filtro::da_livello("info"), {memoria}); }
    ~ConRegistro() override { registro::installa_per_prove(registro::Filtro::da_livello("info"), {}); }
};

using AvviaAggiornamenti = ConRegistro;
using PcRimosso = ConRegistro;

TEST_F(AvviaAggiornamenti, LaPrimaRegolaCheValeDaLaRiga) {
    tolva_agent::policy::Policy p;
    p.cloud_api = "https://api.esempio.it//";
    p.intervallo_ore = 12;
    struct Caso {
        bool abilitati;
        std::size_t chiavi;
        bool con_api;
        registro::Livello livello;
        std::string riga;
    };
    const std::vector<Caso> casi = {
        {false, 0, true, registro::Livello::Info, "servizio: aggiornamenti spenti dalla policy (`[aggiornamenti] abilitati = false`)"},
        {true, 0, true, registro::Livello::Warn, "servizio: chiave dei rilasci non incorporata: aggiornamenti spenti."},
        {true, 2, false, registro::Livello::Info, "servizio: aggiornamenti accesi ma senza `[cloud] api` né `[aggiornamenti] url`"},
        {true, 2, true, registro::Livello::Info,
         "servizio: aggiornamenti dal canale stabile (https://api.esempio.it/rilasci/stabile), ogni 12 ore, Authenticode non "
         "obbligatoria, versione 1.0.47 su Windows 10.0.19045"},
    };
    for (const auto& c : casi) {
        // Installing a new layer per case replaces the previous one, so `eventi()` holds only this
        // case's line.
        memoria = std::make_shared<registro::StratoMemoria>();
        registro::installa_per_prove(registro::Filtro::da_livello("info"), {memoria});
        p.abilitati = c.abilitati;
        p.cloud_api = c.con_api ? "https://api.esempio.it//" : "";
        avvia_aggiornamenti(riassunto_da_policy(p, "10.0.19045", c.chiavi));
        const auto eventi = memoria->eventi();
        ASSERT_EQ(eventi.size(), 1u);
        EXPECT_EQ(eventi[0].target, "tolva_agent::servizio");
        EXPECT_EQ(eventi[0].livello, c.livello);
        EXPECT_TRUE(eventi[0].messaggio.starts_with(c.riga)) << eventi[0].messaggio;
    }
}

// The first call removes the file and returns true. The second finds nothing, returns false and
// logs nothing more, so exactly one warning remains, and its only field "codice" carries the
// reason passed in.
TEST_F(PcRimosso, ButtaLIdentitaUnaVolta) {
    CartellaProva dati;
    programma_prova::scrivi(dati / "identita.json", "{}");
    EXPECT_TRUE(pc_rimosso_dal_cloud(dati.percorso(), "rimosso"));
    EXPECT_FALSE(std::filesystem::exists(dati / "identita.json"));
    EXPECT_FALSE(pc_rimosso_dal_cloud(dati.percorso(), "rimosso"));
    const auto eventi = memoria->eventi();
    ASSERT_EQ(eventi.size(), 1u);
    EXPECT_EQ(eventi[0].livello, registro::Livello::Warn);
    EXPECT_TRUE(eventi[0].messaggio.starts_with("servizio: il cloud ha detto che questo PC non è più nel suo spazio"));
    ASSERT_EQ(eventi[0].campi.size(), 1u);
    EXPECT_EQ(eventi[0].campi[0].nome, "codice");
    EXPECT_EQ(std::get<std::string>(eventi[0].campi[0].valore), "rimosso");
}

TEST_F(PcRimosso, QuandoNonSiTogliePerdeLErrore) {
    CartellaProva dati;
    // A folder with something in it stands where the file is: it cannot be removed as a file.
    programma_prova::scrivi(dati / "identita.json" / "dentro", "x");
    // The removal fails, so the call returns false and logs at Error level rather than Warn.
    EXPECT_FALSE(pc_rimosso_dal_cloud(dati.percorso(), "revocato"));
    EXPECT_TRUE(memoria->contiene("servizio: il cloud ha tolto questo PC ma "));
    EXPECT_EQ(memoria->eventi().at(0).livello, registro::Livello::Error);
}

}  // namespace
