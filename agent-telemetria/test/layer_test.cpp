// The capture layer through the real logging core, with a sink that records the batches.
#include <condition_variable>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <comune/registro.hpp>

#include "agent_telemetria/layer.hpp"
#include "aiuto.hpp"

namespace {

namespace reg = comune::registro;
using namespace agent_telemetria;
using ::testing::ElementsAre;

class Raccoglitore final : public layer::Destinazione {
public:
    // entrati is counted before the wait, so a deposit held by trattieni is already visible to
    // aspetta_entrati. A failing deposit keeps nothing, and each successful one stores a copy of
    // its lines with the process name.
    comune::Risultato<void> deposita_lotto(std::string_view processo, std::span<const Riga> righe) override {
        std::unique_lock lock(m);
        ++entrati;
        cv.wait(lock, [&] { return !trattieni; });
        if (fallisci) return comune::fallisce("disco pieno");
        lotti.push_back({std::string(processo), {righe.begin(), righe.end()}});
        cv.notify_all();
        return {};
    }
    // Returns a copy taken under the lock, so callers never read the vector while a deposit is
    // appending to it.
    std::vector<LottoSuDisco> presi() {
        std::lock_guard lock(m);
        return lotti;
    }
    bool aspetta_lotti(std::size_t n) {
        return prova::aspetta([&] { return presi().size() >= n; });
    }
    // Waits until `n` deposits have come in, those held included.
    bool aspetta_entrati(std::size_t n, std::chrono::milliseconds limite = std::chrono::seconds(60)) {
        return prova::aspetta(
            [&] {
                std::lock_guard lock(m);
                return entrati >= n;
            },
            limite);
    }
    // Lets go of every deposit waiting in deposita_lotto. From then on new deposits do not wait
    // either.
    void rilascia() {
        std::lock_guard lock(m);
        trattieni = false;
        cv.notify_all();
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<LottoSuDisco> lotti;
    std::size_t entrati = 0;
    bool trattieni = false;
    bool fallisci = false;
};

std::vector<std::string> messaggi(const std::vector<Riga>& r) {
    std::vector<std::string> v;
    for (const auto& x : r) v.push_back(x.msg);
    return v;
}

class Layer : public ::testing::Test {
protected:
    // Unless the caller supplies a clock, the layer reads the fixture's `ora`, so tests move time
    // by hand. The name is made unique with this fixture's address. The layer becomes the only
    // installed one, behind the fixture's filter level.
    std::shared_ptr<layer::LayerTelemetria> crea(bool solo_problemi, layer::Opzioni opz = {}) {
        if (!opz.orologio) opz.orologio = [this] { return ora.load(); };
        auto l = layer::nuovo_layer("prova-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)), sink, solo_problemi,
                                    std::move(opz));
        reg::installa_per_prove(reg::Filtro::da_livello(filtro), {l});
        return l;
    }
    void TearDown() override { reg::installa_per_prove(reg::Filtro::da_livello("info"), {}); }

    std::shared_ptr<Raccoglitore> sink = std::make_shared<Raccoglitore>();
    std::atomic<std::uint64_t> ora{1'000'000};
    // trace lets every level reach the layer, so what is dropped is dropped by the layer itself.
    std::string filtro = "trace";
};

TEST_F(Layer, SoloProblemiLeInfoViaggianoComeContestoDellErrore) {
    auto l = crea(true);
    reg::debug("t", "debug mai preso");
    reg::trace("t", "trace mai preso");
    reg::warn("t", "attenzione");
    // "vecchia" is logged at 1,000,000 ms. The error comes at 1,122,000 ms, 122 s later, so it
    // falls outside the 120 s window, while "uno" (1 s old) and "due" stay in.
    reg::info("t", "vecchia");  // older than 120 s when the error comes
    ora += 121'000;
    reg::info("t", "uno", {{"n", 1}});
    ora += 1000;
    reg::info("t", "due");
    reg::error("t", "errore");
    ASSERT_TRUE(sink->aspetta_lotti(1));
    const auto lotto = sink->presi()[0];
    EXPECT_EQ(lotto.process, l->processo());
    // In this mode debug and trace are never kept, a warning is sent as it is, and infos go only
    // as context for the error.
    EXPECT_THAT(messaggi(lotto.entries), ElementsAre("attenzione", "uno", "due", "errore"));
    EXPECT_EQ(lotto.entries[1].fields, (Json{{"contesto", true}, {"n", 1}}));
    EXPECT_EQ(lotto.entries[1].level, "info");
    EXPECT_EQ(lotto.entries[3].fields, Json::object());
    EXPECT_EQ(lotto.entries[3].level, "error");
    EXPECT_EQ(lotto.entries[3].target, "t");
    EXPECT_EQ(lotto.entries[3].ts_ms, ora.load());
}

TEST_F(Layer, IlContestoTieneLeUltimeTrecento) {
    auto l = crea(true);
    for (int i = 0; i < 350; ++i) reg::info("t", std::to_string(i));
    reg::error("t", "errore");
    ASSERT_TRUE(sink->aspetta_lotti(1));
    const auto righe = sink->presi()[0].entries;
    // 350 infos leave the last 300 (from "50" to "349"), plus the error: 301 lines.
    ASSERT_EQ(righe.size(), 301u);
    EXPECT_EQ(righe.front().msg, "50");
}

TEST_F(Layer, ConIlFiltroAWarnLErroreNonHaContesto) {
    filtro = "warn";
    auto l = crea(true);
    reg::info("t", "non passa il filtro");
    reg::error("t", "errore");
    ASSERT_TRUE(sink->aspetta_lotti(1));
    EXPECT_THAT(messaggi(sink->presi()[0].entries), ElementsAre("errore"));
}

// Without solo_problemi every kept line is batched. A batch goes out 5000 ms after it started, or
// at 500 lines, whichever comes first.
TEST_F(Layer, TuttoLErroreAspettaCinqueSecondiOCinquecentoRighe) {
    auto l = crea(false);
    reg::error("t", "errore");
    reg::info("t", "info");
    layer::svuota(*l);  // deposits the two; the 5 s clock starts again
    ASSERT_EQ(sink->presi().size(), 1u);
    EXPECT_THAT(messaggi(sink->presi()[0].entries), ElementsAre("errore", "info"));

    // 4999 ms is still short of the limit. The next 1 ms reaches exactly 5000, and the line logged
    // then sends the batch with both lines.
    ora += 4999;
    reg::error("t", "ancora");
    ora += 1;
    reg::info("t", "cinque secondi dopo");
    ASSERT_TRUE(sink->aspetta_lotti(2));
    EXPECT_THAT(messaggi(sink->presi()[1].entries), ElementsAre("ancora", "cinque secondi dopo"));

    for (int i = 0; i < 500; ++i) reg::info("t", "riga");
    ASSERT_TRUE(sink->aspetta_lotti(3));
    EXPECT_EQ(sink->presi()[2].entries.size(), 500u);
}

TEST_F(Layer, IlTettoPerdeLePiuVecchieELoDiceAllaRigaDopo) {
    // Inline, with a sink that fails: every line stays waiting and the cap decides.
    sink->fallisci = true;
    layer::Opzioni opz;
    opz.errore_avvio_filo = "prova";
    auto l = crea(true, std::move(opz));
    for (int i = 0; i < 2000; ++i) reg::warn("t", std::to_string(i));  // with the thread's WARN line: one too many
    reg::info("t", "info senza contatori");
    reg::warn("t", "porta i contatori", {{"telemetria_perse", "sostituito"}});
    sink->fallisci = false;
    layer::svuota(*l);
    ASSERT_EQ(sink->presi().size(), 1u);
    const auto tutte = sink->presi()[0].entries;
    ASSERT_EQ(tutte.size(), 2000u);
    EXPECT_EQ(tutte.back().msg, "porta i contatori");
    // The caller's own telemetria_perse field is replaced by the layer's count of lines lost.
    EXPECT_EQ(tutte.back().fields["telemetria_perse"], 1);
    // Dropped: the thread's WARN line, then "0" when the last line came.
    EXPECT_EQ(tutte.front().msg, "1");
    reg::warn("t", "dopo");
    layer::svuota(*l);
    // The second loss, of "0", is reported on the next line, "dopo".
    EXPECT_EQ(sink->presi().back().entries.back().fields["telemetria_perse"], 1);
}

TEST_F(Layer, CampiLunghiEMessaggiNonTestuali) {
    auto l = crea(false);
    std::string lungo(4095, 'a');
    lungo += "\xC3\xA8";  // 4097 bytes, the last character across the cut
    reg::warn("t", "campi", {{"lungo", lungo}, {"esatto", std::string(4096, 'b')}, {"b", 1.5}, {"a", -2},
                             {"nan", std::nan("")}, {"u", std::uint64_t{7}}, {"vero", true},
                             {"debug", reg::Testo{"Some(3)"}}});
    reg::warn("t", "sostituito", {{"message", 42}});
    layer::svuota(*l);
    const auto righe = sink->presi().at(0).entries;
    const auto& f = righe[0].fields;
    // 4097 bytes go over the 4096 limit. The cut lands at 4095 so the two-byte character is not
    // split, and the original length is appended. Exactly 4096 bytes are kept as they are.
    EXPECT_EQ(f["lungo"], std::string(4095, 'a') + "...[troncato: 4097 byte originali]");
    EXPECT_EQ(f["esatto"], std::string(4096, 'b'));
    EXPECT_EQ(f["nan"], nullptr);
    EXPECT_EQ(f["debug"], "Some(3)");
    const auto atteso = R"x({"a":-2,"b":1.5,"debug":"Some(3)","esatto":")x" + std::string(4096, 'b') + R"(","lungo":")" +
                        std::string(4095, 'a') + R"(...[troncato: 4097 byte originali]","nan":null,"u":7,"vero":true})";
    // NaN becomes null, and the keys come out sorted in the serialised text.
    EXPECT_EQ(f.dump(), atteso);
    // A field named "message" replaces the line's message text, here with the number as text.
    EXPECT_EQ(righe[1].msg, "42");
}

TEST_F(Layer, UnDepositoFallitoRimetteLeRigheDavanti) {
    sink->fallisci = true;
    auto l = crea(false);
    reg::warn("t", "prima");
    layer::svuota(*l);
    sink->fallisci = false;
    reg::warn("t", "dopo");
    layer::svuota(*l);
    ASSERT_EQ(sink->presi().size(), 1u);
    // The failed batch is put back in front of the pending lines, so the one successful batch
    // keeps the original order.
    EXPECT_THAT(messaggi(sink->presi()[0].entries), ElementsAre("prima", "dopo"));
}

TEST_F(Layer, SenzaFiloSiDepositaInLinea) {
    layer::Opzioni opz;
    opz.errore_avvio_filo = "Resource temporarily unavailable";
    auto l = crea(true, std::move(opz));
    EXPECT_TRUE(l->in_linea());
    reg::error("t", "errore");
    // Inline: the batch is there as soon as the logging call returns.
    ASSERT_EQ(sink->presi().size(), 1u);
    const auto prima = sink->presi()[0].entries.at(0);
    // The first line of the batch is the layer's own warning about starting inline, which quotes
    // the start error.
    EXPECT_EQ(prima.level, "warn");
    EXPECT_EQ(prima.target, "telemetria");
    EXPECT_EQ(prima.msg,
              "telemetria: il filo di deposito non è partito (Resource temporarily unavailable): si deposita in linea, sul "
              "filo che registra");
}

TEST_F(Layer, LoSvuotamentoNonAspettaPerSempreUnDepositoBloccato) {
    layer::Opzioni opz;
    opz.attesa_svuota = std::chrono::milliseconds(200);
    sink->trattieni = true;
    auto l = crea(true, std::move(opz));
    reg::error("t", "bloccato");  // the thread takes it and hangs in the sink
    // If the thread never enters the sink, it is released anyway, so TearDown is not stuck behind
    // a held deposit.
    if (!sink->aspetta_entrati(1)) {
        sink->rilascia();
        FAIL() << "the deposit thread never took the error";
    }
    reg::warn("t", "in attesa");
    // The sink lets go once the flush has given up and deposits on this thread, which waits for
    // the sink too: never before, however slow the machine.
    std::thread rilascio([s = sink] {
        EXPECT_TRUE(s->aspetta_entrati(2));
        s->rilascia();
    });
    const auto inizio = std::chrono::steady_clock::now();
    layer::svuota(*l);  // gives up after 200 ms and deposits on this thread (which waits for the sink too)
    EXPECT_GE(std::chrono::steady_clock::now() - inizio, std::chrono::milliseconds(200));
    rilascio.join();
    ASSERT_TRUE(sink->aspetta_lotti(2));
    // The next line reports the flush that gave up.
    reg::warn("t", "dopo");
    layer::svuota(*l);
    // The number of flushes that gave up is reported as a field on a later line.
    EXPECT_EQ(sink->presi().back().entries.back().fields["telemetria_attese_scadute"], 1);
}

TEST_F(Layer, SvuotaPerNomeSvuotaTuttiILayerDiQuelNome) {
    auto a = layer::nuovo_layer("doppio", sink, true);
    auto b = layer::nuovo_layer("doppio", sink, true);
    reg::installa_per_prove(reg::Filtro::da_livello("info"), {a, b});
    reg::info("t", "contesto");
    // A name with no layers does nothing.
    layer::svuota_per_nome("nessuno");
    EXPECT_TRUE(sink->presi().empty());
    layer::svuota_per_nome("doppio");
    // One batch per layer with that name, each holding the context info.
    ASSERT_EQ(sink->presi().size(), 2u);
    EXPECT_EQ(sink->presi()[0].entries.at(0).fields["contesto"], true);
}

}  // namespace
