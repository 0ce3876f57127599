// An outbox folder that cannot be written: the layer keeps its lines, says so once when the
// failures start (not at every batch), and delivers the kept lines once the folder is back.
#include <gtest/gtest.h>

#include <comune/registro.hpp>

#include "agent_telemetria/layer.hpp"
#include "agent_telemetria/outbox.hpp"
#include "aiuto.hpp"

namespace {

namespace reg = comune::registro;
namespace fs = std::filesystem;
using namespace agent_telemetria;

constexpr std::string_view DETTO = "telemetria: l'outbox non si scrive (";

std::size_t volte(const reg::StratoMemoria& memoria) {
    std::size_t n = 0;
    for (const auto& e : memoria.eventi()) n += e.messaggio.starts_with(DETTO);
    return n;
}

std::size_t lotti(const fs::path& cartella) {
    std::size_t n = 0;
    for (const auto& v : fs::directory_iterator(cartella)) n += v.path().extension() == ".json";
    return n;
}

TEST(OutboxNonScrivibile, DettoUnaVoltaQuandoComincia) {
    prova::CartellaTemporanea t;
    const fs::path cartella = t / "outbox";
    auto o = outbox::apri(cartella);
    ASSERT_TRUE(o);
    auto memoria = std::make_shared<reg::StratoMemoria>();
    auto l = layer::nuovo_layer("prova-outbox", *o, false);
    reg::installa_per_prove(reg::Filtro::da_livello("info"), {l, memoria});

    // A file where the folder was: every batch fails.
    fs::remove_all(cartella);
    prova::scrivi(cartella, "non una cartella");
    for (int i = 0; i < 5; ++i) {
        reg::info("t", "riga " + std::to_string(i));
        layer::svuota(*l);
    }
    EXPECT_EQ(volte(*memoria), 1u);

    // Back: the kept lines go out in the next batch, and a later failure is said again.
    fs::remove(cartella);
    fs::create_directory(cartella);
    layer::svuota(*l);
    ASSERT_EQ(lotti(cartella), 1u);
    const auto lotto = prova::leggi(*fs::directory_iterator(cartella));
    for (int i = 0; i < 5; ++i) EXPECT_NE(lotto.find("riga " + std::to_string(i)), std::string::npos) << lotto;

    fs::remove_all(cartella);
    prova::scrivi(cartella, "di nuovo");
    reg::info("t", "dopo");
    layer::svuota(*l);
    layer::svuota(*l);
    EXPECT_EQ(volte(*memoria), 2u);
    reg::installa_per_prove(reg::Filtro::da_livello("info"), {});
}

}  // namespace
