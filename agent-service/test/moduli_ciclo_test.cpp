// The loop's pieces on their own: queues and drops, the session snapshot, the relaunch back-off,
// the exit texts, the relay buffer, consent ids, notices, Ctrl+Alt+Canc, telemetry intake and the
// installation check.
#include <stdlib.h>

#include <fstream>
#include <iostream>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <agent_telemetria/outbox.hpp>
#include <cartella_prova.hpp>
#include <comune/registro.hpp>
#include <piattaforma/registro_win.hpp>
#include <tolva_agent/figli/figli.hpp>
#include <tolva_agent/laboratorio/laboratorio.hpp>
#include <tolva_agent/servizio/compiti.hpp>
#include <tolva_agent/condiviso/tempi.hpp>

using namespace tolva_agent::servizio;
namespace asio = boost::asio;
namespace registro = comune::registro;
using ipc_win::Busta;
using namespace std::chrono_literals;

namespace {

// Test fixture that, for each test, installs an in-memory log layer at level info. On teardown it
// reinstalls the same filter with no layer, so lines logged after a test ends are not collected
// into a layer that test still holds.
class ConRegistro : public ::testing::Test {
protected:
    void SetUp() override { registro::installa_per_prove(registro::Filtro::da_livello("info"), {log_}); }
    void TearDown() override { registro::installa_per_prove(registro::Filtro::da_livello("info"), {}); }
    // Keeps only the message text of each event, in logging order, so tests can compare whole
    // lines with EXPECT_EQ.
    std::vector<std::string> righe() const {
        std::vector<std::string> out;
        for (const auto& e : log_->eventi()) out.push_back(e.messaggio);
        return out;
    }
    // Shared because the registry receives it in SetUp while the fixture keeps its own reference
    // to read the events back.
    std::shared_ptr<registro::StratoMemoria> log_ = std::make_shared<registro::StratoMemoria>();
};

// SessionStarted for a given viewer name with a fixed security code; the snapshot test relies on
// the name to tell a repeated start of the same viewer from a new one.
Busta con_sessione_iniziata(const std::string& chi) {
    Busta b;
    b.mutable_session_started()->set_viewer_name(chi);
    b.mutable_session_started()->set_security_code("123456");
    return b;
}

}  // namespace

using Code = ConRegistro;

// The 64 heartbeats fill the bounded queue (the in_coda check pins its capacity at 64), so the
// 65th envelope is refused; after the receiver is closed, a second send fails too. Both failures
// are counted, but they fall in one 5 s window and so produce a single line naming the last
// refused kind and the channel's reason.
TEST_F(Code, CodaPienaButtaEContaIChiusiAncheLoro) {
    asio::io_context io;
    auto [tx, rx] = comune::canale::limitato<Busta>(io.get_executor(), CAPIENZA_CODA_FIGLIO);
    comune::Contatore c;
    for (int i = 0; i < 64; ++i) {
        Busta b;
        b.mutable_heartbeat();
        accoda_busta(tx, c, L_HELPER, std::move(b));
    }
    Busta in_piu;
    in_piu.mutable_sas_request();
    accoda_busta(tx, c, L_HELPER, in_piu);
    EXPECT_EQ(rx.in_coda(), 64u);
    // accoda_busta stamps a timestamp on what it queues, so a heartbeat built without one comes
    // out with a non-zero ts_ms.
    EXPECT_NE(std::get<Busta>(rx.prova_a_ricevere()).ts_ms(), 0u);
    rx.chiudi();
    accoda_busta(tx, c, L_HELPER, in_piu);
    const auto r = righe();
    ASSERT_EQ(r.size(), 1u);  // the second drop falls in the same 5 s
    EXPECT_EQ(r[0], "servizio: buste non accodate verso l'helper: 1 negli ultimi 5 s (1 dall'avvio), l'ultima era SasRequest e non è passata "
                    "perché no available capacity");
    EXPECT_EQ(c.totale, 2u);
}

// Statistics are ignored until SessionStarted. Rights from OpenSession wait in diritti_in_attesa
// until a session starts, and then they set its flags. A repeated start for the same viewer name
// keeps the start time and statistics, a different name resets them, and SessionEnded removes the
// session.
TEST_F(Code, IstantaneaDellaSessione) {
    InstantaneaSessione ist;
    Busta stats;
    stats.mutable_helper_stats()->set_fps_captured(25);
    aggiorna_statistiche_condivise(ist, stats);
    EXPECT_FALSE(ist.sessione);  // nothing before SessionStarted

    Busta apertura;
    apertura.mutable_open_session()->mutable_rights()->set_control(true);
    // Only control is set, so the session started next gets controllo true and appunti false from
    // these waiting rights.
    aggiorna_apertura_condivisa(ist, apertura);
    aggiorna_sessione_condivisa(ist, con_sessione_iniziata("Anna"), 1000);
    ASSERT_TRUE(ist.sessione);
    EXPECT_EQ(ist.sessione->dal_ms, 1000u);
    EXPECT_TRUE(ist.sessione->controllo);
    EXPECT_FALSE(ist.sessione->appunti);

    stats.mutable_helper_stats()->set_kbps_wire(800);
    stats.mutable_helper_stats()->set_codec("h264");
    aggiorna_statistiche_condivise(ist, stats);
    Busta stato;
    stato.mutable_session_state()->set_state("connessa");
    // A SessionState envelope goes through the same function as statistics and lands in the stato
    // field.
    aggiorna_statistiche_condivise(ist, stato);
    // The same viewer again keeps the start and the statistics; another one starts afresh.
    aggiorna_sessione_condivisa(ist, con_sessione_iniziata("Anna"), 2000);
    EXPECT_EQ(ist.sessione->dal_ms, 1000u);
    EXPECT_EQ(ist.sessione->codec, "h264");
    EXPECT_EQ(ist.sessione->kbps, 800u);
    EXPECT_EQ(ist.sessione->stato, "connessa");
    // A different name: dal_ms takes the new time 3000, and the codec recorded for the previous
    // viewer is cleared.
    aggiorna_sessione_condivisa(ist, con_sessione_iniziata("Bruno"), 3000);
    EXPECT_EQ(ist.sessione->dal_ms, 3000u);
    EXPECT_EQ(ist.sessione->codec, "");

    // OpenSession without rights clears those waiting; SessionEnded clears all.
    Busta senza;
    senza.mutable_open_session();
    aggiorna_apertura_condivisa(ist, senza);
    EXPECT_FALSE(ist.diritti_in_attesa);
    Busta fine;
    fine.mutable_session_ended();
    aggiorna_sessione_condivisa(ist, fine, 4000);
    EXPECT_FALSE(ist.sessione);
}

using Rilanci = ConRegistro;

// At time scale 1.0, deaths in quick succession give delays of 1, 2 and 4 s for the first three,
// then a fixed 30 s with an explanatory line at the fifth. Each call records the death in morti
// and sets quando to the relaunch instant.
TEST_F(Rilanci, UnoDueQuattroPoiTrentaConLaFinestraDelMinuto) {
    tempi::imposta_scala_per_prove(1.0);
    MortiRecenti morti;
    std::optional<Istante> quando;
    for (int i = 0; i < 5; ++i) ritardo_rilancio(morti, quando, "tray");
    const auto r = righe();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], "servizio: tray morto 1 volte nell'ultimo minuto, lo rilancio fra 1 s");
    EXPECT_EQ(r[1], "servizio: tray morto 2 volte nell'ultimo minuto, lo rilancio fra 2 s");
    EXPECT_EQ(r[2], "servizio: tray morto 3 volte nell'ultimo minuto, lo rilancio fra 4 s");
    EXPECT_EQ(r[4], "servizio: tray morto 5 volte nell'ultimo minuto: riprovo con calma, fra 30 s (il desktop puo' essere bloccato o lo schermo spento)");
    ASSERT_TRUE(quando);
    // The 30 s step moves quando too, not just the text.
    EXPECT_GT(*quando, std::chrono::steady_clock::now() + 29s);
    // Deaths older than a minute fall out; one exactly 60 s old stays.
    MortiRecenti vecchie{std::chrono::steady_clock::now() - 61s, std::chrono::steady_clock::now() - 59s};
    // Trace: of the two seeded deaths, the 61 s one is pruned and the new one is appended, so
    // morti holds 2 entries and the delay is the one for two deaths, 2 s.
    ritardo_rilancio(vecchie, quando, "helper");
    EXPECT_EQ(vecchie.size(), 2u);
    EXPECT_EQ(righe().back(), "servizio: helper morto 2 volte nell'ultimo minuto, lo rilancio fra 2 s");
}

// Exit 0 gets a bare line; known codes get decimal, eight-digit hex and a name; an unknown code
// such as 1 prints as 0x00000001 with no name. When the code could not be read, the wait error is
// logged instead, and when the task waiting for the exit failed, its failure text is logged.
TEST_F(Rilanci, TestiDeiCodiciDiUscita) {
    spiega_codice_uscita("helper", 7, 0);
    spiega_codice_uscita("tray", 8, 0x544F4C56);
    spiega_codice_uscita("helper", 9, 0xC0000005);
    spiega_codice_uscita("helper", 10, 1);
    registra_uscita_figlio("helper", 11, EsitoAttesa{comune::Errore("WaitForSingleObject sul pid 11 ha detto WAIT_EVENT(5)")});
    registra_uscita_figlio("tray", 12, EsitoAttesa{LavoroFallito{"annullato"}});
    const auto r = righe();
    EXPECT_EQ(r[0], "servizio: helper uscito (pid 7) con codice 0");
    EXPECT_EQ(r[1], "servizio: tray uscito (pid 8) con codice 1414483030 (0x544F4C56): terminato dal servizio dopo che il congedo gentile non è bastato");
    EXPECT_EQ(r[2], "servizio: helper uscito (pid 9) con codice 3221225477 (0xC0000005): STATUS_ACCESS_VIOLATION: crollo nativo, il minidump è nell'outbox");
    EXPECT_EQ(r[3], "servizio: helper uscito (pid 10) con codice 1 (0x00000001), che non sappiamo nominare");
    EXPECT_EQ(r[4], "servizio: helper uscito (pid 11) ma non so con che codice: WaitForSingleObject sul pid 11 ha detto WAIT_EVENT(5)");
    EXPECT_EQ(r[5], "servizio: tray: il compito che ne aspettava l'uscita (pid 12) è finito male: annullato");
}

// calcola compares the previous and current console session ids, either of which may be absent.
// Absent to present is Apparsa, present to absent is Sparita, and equal or both absent is
// Invariata. Two different ids give Cambiata, which carries both in da and a.
TEST(Console, CambiDellaSessioneConsole) {
    using T = CambioConsole::Tipo;
    EXPECT_EQ(CambioConsole::calcola(std::nullopt, std::nullopt).tipo, T::Invariata);
    EXPECT_EQ(CambioConsole::calcola(std::nullopt, 3u).tipo, T::Apparsa);
    EXPECT_EQ(CambioConsole::calcola(3u, std::nullopt).tipo, T::Sparita);
    EXPECT_EQ(CambioConsole::calcola(3u, 3u).tipo, T::Invariata);
    const auto c = CambioConsole::calcola(3u, 4u);
    EXPECT_EQ(c.tipo, T::Cambiata);
    EXPECT_EQ(c.da, 3u);
    EXPECT_EQ(c.a, 4u);
}

using Ponte = ConRegistro;

// Trace: one arrival plus 70 answers is 71 events for 64 slots, so 7 must go. Answers 0 to 6 are
// dropped, oldest first, while the arrival stays in front, which leaves answer 7 second. All seven
// drops share one 5 s window and give one line, written at the first drop.
TEST_F(Ponte, LeRisposteSiSacrificanoPrima) {
    std::deque<EventoViewer> coda;
    comune::Contatore buttati;
    accoda_evento_signaling(coda, EventoViewer::collegato(), buttati);
    for (int i = 0; i < 70; ++i) accoda_evento_signaling(coda, EventoViewer::risposta(std::to_string(i)), buttati);
    ASSERT_EQ(coda.size(), 64u);
    EXPECT_EQ(coda.front(), EventoViewer::collegato());
    EXPECT_EQ(coda[1], EventoViewer::risposta("7"));
    ASSERT_EQ(righe().size(), 1u);
    EXPECT_EQ(righe()[0], "servizio: eventi di signaling buttati per fare posto: 1 negli ultimi 5 s (1 dall'avvio); si sacrificano le risposte "
                          "SDP, non gli arrivi e le partenze del viewer");
    // With no answer waiting, the oldest event goes.
    std::deque<EventoViewer> senza;
    // The events alternate arrival and departure, with no answer among them. The new answer pushes
    // out the oldest event, the arrival at index 0, and is itself kept at the back.
    for (int i = 0; i < 64; ++i) accoda_evento_signaling(senza, i % 2 ? EventoViewer::scollegato() : EventoViewer::collegato(), buttati);
    accoda_evento_signaling(senza, EventoViewer::risposta("x"), buttati);
    EXPECT_EQ(senza.front(), EventoViewer::scollegato());
    EXPECT_EQ(senza.back(), EventoViewer::risposta("x"));
}

// The loop side is a channel of capacity 1 that nobody reads for the first 200 ms, so the bridge
// has to buffer. The expected 65 events are the arrival and then answers 6 to 69, that is 64
// buffered plus the one the channel holds; answers 0 to 5 are the ones sacrificed.
TEST_F(Ponte, ConIlCicloOccupatoLArrivoPassaPrimaELaFineConsegnaTutto) {
    asio::io_context io;
    auto [verso_ponte, dal_server] = comune::canale::illimitato<EventoViewer>(io.get_executor());
    auto [verso_ciclo, dal_ponte] = comune::canale::limitato<EventoViewer>(io.get_executor(), 1);
    asio::co_spawn(io, ponte_signaling(std::move(dal_server), std::move(verso_ciclo)), asio::detached);
    verso_ponte.prova_invio(EventoViewer::collegato());
    for (int i = 0; i < 70; ++i) verso_ponte.prova_invio(EventoViewer::risposta(std::to_string(i)));
    // Releasing the sender ends the input. The bridge still has to hand over its whole backlog
    // before its output ends, and that end is what lets the reader's loop finish.
    verso_ponte.lascia();
    io.run_for(200ms);
    std::vector<EventoViewer> visti;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto e = co_await dal_ponte.ricevi()) visti.push_back(*e);
        },
        asio::detached);
    // restart is needed before running an io_context again after a run has stopped; the reader
    // coroutine only runs in this second run.
    io.restart();
    io.run_for(2s);
    ASSERT_EQ(visti.size(), 65u);
    EXPECT_EQ(visti.front(), EventoViewer::collegato());
    EXPECT_EQ(visti[1], EventoViewer::risposta("6"));
    EXPECT_EQ(visti.back(), EventoViewer::risposta("69"));
}

// nuova hands out consecutive ids from 1 and arms the timeout. At the largest 64-bit value it
// returns that value and then wraps to 1, skipping 0.
TEST(Consenso, IdentificativiMaiZero) {
    RichiestaConsenso c;
    EXPECT_EQ(c.nuova(), 1u);
    EXPECT_EQ(c.nuova(), 2u);
    EXPECT_TRUE(c.scadenza);
    c.prossimo_id = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(c.nuova(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(c.nuova(), 1u);
}

// Compact JSON with keys in alphabetical order (codice, testo, type) and inner quotes escaped: the
// exact text the viewer receives.
TEST(Avvisi, JsonCompattoConLeChiaviInOrdine) {
    EXPECT_EQ(avviso_al_viewer("occupato", "una \"sessione\" è già in corso"),
              R"({"codice":"occupato","testo":"una \"sessione\" è già in corso","type":"avviso"})");
}

// Ctrl+Alt+Canc by the machine policy value, with a viewer that reads the refusals.
class Sas : public ConRegistro {
protected:
    // Points TOLVA_REGISTRO at a folder inside the test directory before any key is created. It
    // also gives PostoViewer the sender of a channel whose receiving end the test keeps, so
    // notices meant for the viewer can be read back.
    void SetUp() override {
        ConRegistro::SetUp();
        ::setenv("TOLVA_REGISTRO", (cartella_ / "registro").c_str(), 1);
        auto [tx, rx] = comune::canale::illimitato<std::string>(io_.get_executor());
        posto_.mittente = std::move(tx);
        dal_servizio_.emplace(std::move(rx));
    }
    // Sets or deletes SoftwareSASGeneration under the machine policy key; the deletion result is
    // ignored because the value may already be absent.
    void imposta(std::optional<piattaforma::registro::Valore> v) {
        namespace reg = piattaforma::registro;
        auto k = reg::Chiave::crea(reg::Radice::HKLM, R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System)", reg::KEY_ALL_ACCESS);
        ASSERT_TRUE(k);
        if (v) ASSERT_TRUE(k->scrivi("SoftwareSASGeneration", *v));
        else (void)k->cancella_valore("SoftwareSASGeneration");
    }
    // Non-blocking: the io_context is never run, so this only returns a notice already queued.
    std::optional<std::string> avviso() {
        auto r = dal_servizio_->prova_a_ricevere();
        if (auto* testo = std::get_if<std::string>(&r)) return std::move(*testo);
        return std::nullopt;
    }

    CartellaProva cartella_;
    asio::io_context io_;
    PostoViewer posto_;
    // An optional, because the receiver exists only once SetUp has built the channel.
    std::optional<comune::canale::Ricevitore<std::string>> dal_servizio_;
    ContatoriCiclo contatori_;
};

// Values 1 and 3 let the request through with no notice, while 2 or an absent value refuse it with
// a sas-negato notice that quotes the value. A string-typed value makes the read itself fail, and
// that error becomes the notice text. Refusals and the read failure add no log line.
TEST_F(Sas, UnoETreMandanoGliAltriRifiutano) {
    Busta sas;
    sas.mutable_sas_request();
    struct Caso {
        std::optional<piattaforma::registro::Valore> valore;
        std::optional<std::string> testo;  // the refusal, nothing when sent
    } casi[] = {
        {piattaforma::registro::Valore::dword(1), std::nullopt},
        {piattaforma::registro::Valore::dword(3), std::nullopt},
        {piattaforma::registro::Valore::dword(2),
         "Ctrl+Alt+Canc non si può mandare: la policy HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System\\SoftwareSASGeneration "
         "vale 2, e a un servizio serve 1 (servizi) oppure 3 (servizi e accessibilità). La sessione resta aperta"},
        {std::nullopt,
         "Ctrl+Alt+Canc non si può mandare: la policy HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System\\SoftwareSASGeneration "
         "non c'è, e a un servizio serve 1 (servizi) oppure 3 (servizi e accessibilità). La sessione resta aperta"},
        {piattaforma::registro::Valore::sz("1"),
         "lettura di HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System\\SoftwareSASGeneration: errore 1630 di Windows"},
    };
    for (const auto& c : casi) {
        imposta(c.valore);
        busta_dall_helper(sas, posto_, nullptr, contatori_);
        auto a = avviso();
        if (!c.testo) {
            EXPECT_FALSE(a);
            continue;
        }
        ASSERT_TRUE(a);
        EXPECT_EQ(nlohmann::json::parse(*a), nlohmann::json({{"codice", "sas-negato"}, {"testo", *c.testo}, {"type", "avviso"}}));
    }
    // Five requests, one counted line (the first); two sends, each a line of the layer.
    EXPECT_EQ(contatori_.richieste_sas.totale, 5u);
    const std::vector<std::string> attese{
        "SendSAS(FALSE): qui non c'è una sequenza di attenzione sicura, la richiesta finisce in questa riga",
        "servizio: sas mandato (1 negli ultimi 5 s, 1 dall'avvio)",
        "SendSAS(FALSE): qui non c'è una sequenza di attenzione sicura, la richiesta finisce in questa riga",
    };
    EXPECT_EQ(righe(), attese);
}

// An ICE candidate from the helper counts as unexpected: it yields one line naming the kind and
// the counts.
TEST_F(Sas, BusteInatteseDallHelperSiContano) {
    Busta ice;
    ice.mutable_ice_candidate()->set_candidate("c");
    busta_dall_helper(ice, posto_, nullptr, contatori_);
    ASSERT_EQ(righe().size(), 1u);
    EXPECT_EQ(righe()[0], "servizio: buste inattese dall'helper, l'ultima era IceCandidate (1 negli ultimi 5 s, 1 dall'avvio)");
}

using Telemetria = ConRegistro;

// Kind names are case-sensitive: logs is deposited in the outbox, while Logs is refused, counted
// in non_depositate and logged with its source process and reason.
TEST_F(Telemetria, LogsEPanicNellOutboxIlRestoContato) {
    CartellaProva c;
    auto outbox = agent_telemetria::outbox::apri(c / "outbox");
    ASSERT_TRUE(outbox) << outbox.error().testo();
    comune::Contatore non_depositate;
    tolva::internal::Telemetria t;
    t.set_process("helper");
    t.set_kind("logs");
    t.set_json(R"({"entries":[]})");
    deposita_telemetria(t, outbox->get(), non_depositate);
    t.set_kind("Logs");
    deposita_telemetria(t, outbox->get(), non_depositate);
    EXPECT_EQ(agent_telemetria::outbox::pendenti(**outbox).size(), 1u);
    ASSERT_EQ(righe().size(), 1u);
    EXPECT_EQ(righe()[0], "servizio: telemetrie non depositate: 1 negli ultimi 5 s (1 dall'avvio), l'ultima da helper perché tipo di telemetria "
                          "sconosciuto: Logs");
    // Without an outbox a body vanishes without a line.
    deposita_telemetria(t, nullptr, non_depositate);
    // The call without an outbox left the counter at 1, so it was not counted either.
    EXPECT_EQ(non_depositate.totale, 1u);
}

using Verifica = ConRegistro;

// verifica_installazione starts the program with the arguments verifica --deposita and logs its
// exit code. It writes the marker with fatto even on a non-zero exit. A program that cannot start
// gets a line saying it does not start, and no marker.
TEST_F(Verifica, EseguitaUnaVoltaPoiIlMarcatore) {
    CartellaProva c;
    const auto programma = c / "tolva-prova.exe";
    {
        std::ofstream f(programma);
        // The script writes its arguments into argomenti in its own folder and exits with 3, so
        // both the arguments and a non-zero exit can be checked.
        f << "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/argomenti\"\nexit 3\n";
    }
    // Owner read, write and execute, so the script starts despite its .exe name.
    std::filesystem::permissions(programma, std::filesystem::perms::owner_all);
    verifica_installazione(programma, c / "verifica-fatta");
    std::ifstream argomenti(c / "argomenti");
    std::string a;
    std::getline(argomenti, a);
    EXPECT_EQ(a, "verifica --deposita");
    std::ifstream marcatore(c / "verifica-fatta");
    std::string m;
    marcatore >> m;
    EXPECT_EQ(m, "fatto");
    EXPECT_EQ(righe().at(0), "servizio: verifica dell'installazione (" + programma.string() + "): uscita 3");
    // A program that does not start leaves no marker.
    verifica_installazione(c / "manca.exe", c / "altro-marcatore");
    EXPECT_FALSE(std::filesystem::exists(c / "altro-marcatore"));
    // rfind from position 0 can only match at the start, which makes it a prefix check, since the
    // reason in parentheses varies.
    EXPECT_EQ(righe().at(1).rfind("servizio: " + (c / "manca.exe").string() + " non si avvia (", 0), 0u);
}

// The shipping task against an endpoint nobody answers: each failed cycle logs its summary and
// the next one comes after the back-off.
TEST_F(Telemetria, GiriFallitiConLAttesaCheCresce) {
    CartellaProva c;
    const auto dati = c.percorso();
    // scrivi_file produces the telemetria.toml text for this endpoint and secret; leggi_config
    // then reads it back from the data folder together with the version.
    auto testo = agent_telemetria::scrivi_file({"http://127.0.0.1:9", "segreto"});
    ASSERT_TRUE(testo);
    {
        std::filesystem::create_directories(dati / "telemetria");
        std::ofstream(dati / "telemetria.toml") << *testo;
    }
    auto config = agent_telemetria::leggi_config(dati, "1.0.47");
    ASSERT_TRUE(config) << config.error().testo();
    auto outbox = agent_telemetria::outbox::apri(config->outbox);
    ASSERT_TRUE(outbox);
    // One pending batch, so every cycle has something to ship and fails on it.
    ASSERT_TRUE(agent_telemetria::outbox::deposita_lotto_grezzo(**outbox, "helper", R"({"entries":[{"ts_ms":1,"level":"error","target":"helper","msg":"x","fields":{}}]})"));
    // Scale 0.01 shortens the back-off so that three failed cycles fit well within the 20 s
    // deadline.
    tempi::imposta_scala_per_prove(0.01);
    asio::io_context io;
    asio::co_spawn(io, giro_telemetria(dati, *config, *outbox, nullptr), asio::detached);
    const auto fine = std::chrono::steady_clock::now() + 20s;
    std::size_t giri = 0;
    // Runs the io_context in 50 ms slices and recounts the summary lines after each slice,
    // stopping at three failed cycles or at the deadline.
    while (std::chrono::steady_clock::now() < fine && giri < 3) {
        io.run_for(50ms);
        giri = 0;
        for (const auto& r : righe()) giri += r.starts_with("servizio: telemetria: spediti 0, falliti 1, scartati 0, tagliati dal tetto 0, l'ultimo errore è ");
    }
    EXPECT_GE(giri, 3u);
    // The secret from the config must not appear in any logged line, error texts included.
    for (const auto& r : righe()) EXPECT_EQ(r.find("segreto"), std::string::npos) << r;
}
