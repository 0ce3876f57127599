// The answers the "servizio" thread gives the page, against the agent's double or no agent.
#include <tolva_darevuv/finestra.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "banco.hpp"

namespace {

using namespace tolva_darevuv;
using nlohmann::json;
using S = finestra::RichiestaServizio;

// Fixture that exports the bench's variables into this process before each test, so
// finestra::servi finds the pipe and data folders of this test alone. Each call names the pipe,
// passes the data folder and the host name "PC-1", and parses the JSON string it gets back.
class FiloServizio : public ::testing::Test {
protected:
    void SetUp() override { c_.applica(); }
    json servi(S r) {
        return json::parse(finestra::servi(r, R"(\\.\pipe\tolva-app)", c_.cartella_dati(), "PC-1",
                                           {.apertura = {}, .scala_limiti = 0.05}));
    }
    banco::Cartelle c_;
};

// With nobody on the pipe, the service is "assente". Once policy.toml exists, even empty, it
// becomes "fermo". The other requests still answer with ok false or a code, and never fail
// outright.
TEST_F(FiloServizio, SenzaServizioLoStatoDiceFermoOAssente) {
    EXPECT_EQ(servi({S::Stato{4}}).dump(),
              R"({"id":4,"risposta":{"arruolato":false,"hostname":"PC-1","modo":"consent","servizio":"assente"}})");
    banco::scrivi(c_.cartella_dati() / "policy.toml", "");
    EXPECT_EQ(servi({S::Stato{5}})["risposta"]["servizio"], "fermo");
    // Every other request folds the failure into its answer, never a refusal.
    const auto modo = servi({S::ImpostaModo{6, true}});
    EXPECT_EQ(modo["risposta"]["ok"], false);
    EXPECT_TRUE(modo["risposta"]["errore"].get<std::string>().starts_with("il servizio di Tolva Darevuv non risponde"));
    EXPECT_EQ(servi({S::Arruola{7, "t", std::nullopt, false}})["risposta"]["codice"], "servizio_fermo");
}

TEST_F(FiloServizio, ConIlServizioOgniRichiestaHaLaSuaRisposta) {
    // The double must be running before the first request. Its fixed answers ("d-0001",
    // "collegato") are what the exact strings below pin.
    banco::Doppio agente(c_, {});
    EXPECT_EQ(servi({S::Stato{1}})["risposta"]["servizio"], "attivo");
    EXPECT_EQ(servi({S::Assistenza{2, {servizio::TipoAssistenza::Resta{true}}}}).dump(),
              R"({"id":2,"risposta":{"stato":"collegato"}})");
    EXPECT_EQ(servi({S::AggiornaAdesso{3, true}})["risposta"]["avanzamento"]["fase"], "fermo");
    EXPECT_EQ(servi({S::Scollega{4}}).dump(), R"({"id":4,"risposta":{"ok":true}})");
    EXPECT_EQ(servi({S::Arruola{5, "t", "Ufficio", false}}).dump(),
              R"({"id":5,"risposta":{"deviceId":"d-0001","nome":"Ufficio","ok":true}})");
}

}  // namespace
