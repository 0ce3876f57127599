// The lab viewer's path through the loop, with a WebSocket viewer and the child doubles.
#include <signal.h>

#include "banco_ciclo.hpp"

using namespace banco;

namespace {

// The notice a viewer receives, skipping anything else (an SDP offer).
std::optional<json> avviso(Viewer& v) {
    for (int i = 0; i < 5; ++i) {
        auto m = v.ricevi();
        if (!m) return std::nullopt;
        if ((*m)["type"] == "avviso") return m;
    }
    return std::nullopt;
}

}  // namespace

TEST(Laboratorio, SessioneUnattendedDallArrivoAllaChiusura) {
    Banco b({.copione_helper = "collega\nready\n"
                               "offerta \"v=0 offerta-di-prova\"\n"});
    b.avvia();
    ASSERT_TRUE(b.aspetta_riga("servizio: ciclo avviato")) << b.tutte();
    Viewer v(b.porta());
    ASSERT_TRUE(b.aspetta_ricevuta("HELPER", "OpenSession")) << b.tutte();
    const auto apertura = b.ricevute("HELPER", "OpenSession").front()["openSession"];
    EXPECT_EQ(apertura["sid"], "1");
    EXPECT_EQ(apertura["viewerName"], "viewer di laboratorio");
    EXPECT_EQ(apertura["rights"], json({{"control", true}, {"view", true}, {"clipboard", true}, {"files", true}, {"terminale", false}}));
    ASSERT_TRUE(b.aspetta_ricevuta("TRAY", "SessionStarted"));
    EXPECT_EQ(b.ricevute("TRAY", "SessionStarted").front()["sessionStarted"]["viewerName"], "viewer di laboratorio");
    // The helper's offer reaches the viewer, the viewer's answer the helper.
    auto offerta = v.ricevi();
    ASSERT_TRUE(offerta);
    EXPECT_EQ(*offerta, json({{"sdp", "v=0 offerta-di-prova"}, {"type", "offer"}}));
    v.manda(R"({"type":"answer","sdp":"v=0 risposta"})");
    ASSERT_TRUE(b.aspetta_ricevuta("HELPER", "SignalingIn")) << b.tutte();
    EXPECT_EQ(b.ricevute("HELPER", "SignalingIn").front()["signalingIn"]["payload"], "dj0wIHJpc3Bvc3Rh");  // base64
    v.chiudi();
    ASSERT_TRUE(b.aspetta_ricevuta("HELPER", "CloseSession")) << b.tutte();
    EXPECT_EQ(b.ricevute("HELPER", "CloseSession").front()["closeSession"]["reason"], "il viewer se n'è andato");
    ASSERT_TRUE(b.aspetta_ricevuta("TRAY", "SessionEnded"));
    EXPECT_TRUE(b.aspetta_riga("servizio: il viewer se n'è andato, chiudo la sessione"));
}

TEST(Laboratorio, ConsensoSiNoEMai) {
    struct Caso {
        std::string copione_tray;
        std::optional<std::pair<std::string, std::string>> avviso;  // code, text
        bool aperta;
    } casi[] = {
        {"collega\nconsenso si\n", std::nullopt, true},
        {"collega\nconsenso no non voglio\n", std::pair{"consenso-rifiutato", "non voglio"}, false},
        {"collega\nconsenso no scadenza\n", std::pair{"consenso-scaduto", "scadenza"}, false},
        {"collega\nconsenso mai\n",
         std::pair{"consenso-scaduto", "nessuno ha risposto alla richiesta di consenso sulla macchina controllata: la sessione non si apre"}, false},
    };
    for (const auto& c : casi) {
        Banco b({.modo = "consent", .copione_tray = c.copione_tray});
        b.avvia();
        ASSERT_TRUE(b.aspetta_riga("servizio: ciclo avviato")) << b.tutte();
        Viewer v(b.porta());
        ASSERT_TRUE(b.aspetta_ricevuta("TRAY", "ConsentRequest")) << b.tutte();
        const auto richiesta = b.ricevute("TRAY", "ConsentRequest").front()["consentRequest"];
        EXPECT_EQ(richiesta["id"], "1");
        EXPECT_EQ(richiesta["timeoutS"], 30);
        EXPECT_EQ(richiesta["viewerName"], "viewer di laboratorio");
        if (c.aperta) {
            EXPECT_TRUE(b.aspetta_ricevuta("HELPER", "OpenSession")) << b.tutte();
            EXPECT_TRUE(b.aspetta_riga("servizio: consenso accettato dall'utente, apro la sessione"));
            continue;
        }
        auto a = avviso(v);
        ASSERT_TRUE(a) << c.copione_tray << b.tutte();
        EXPECT_EQ((*a)["codice"], c.avviso->first);
        EXPECT_EQ((*a)["testo"], c.avviso->second);
        EXPECT_TRUE(b.ricevute("HELPER", "OpenSession").empty());
        if (c.copione_tray.find("mai") != std::string::npos) {
            ASSERT_TRUE(b.aspetta_ricevuta("TRAY", "ConsentCancel"));
            EXPECT_EQ(b.ricevute("TRAY", "ConsentCancel").front()["consentCancel"]["reason"], "scaduto");
        }
    }
}

// A reply carrying another request's id changes nothing: a "yes" under a wrong id opens no session,
// and the pending request is still there for the tray's real answer (here a "no").
TEST(Laboratorio, UnaRispostaConUnAltroIdNonCambiaNulla) {
    Banco b({.modo = "consent",
             .copione_tray = "collega\n"
                             "reagisci ConsentRequest manda {\"consentReply\":{\"id\":\"7\",\"accepted\":true}}\n"
                             "reagisci ConsentRequest manda {\"consentReply\":{\"id\":\"1\",\"accepted\":false,\"reason\":\"no\"}}\n"});
    b.avvia();
    ASSERT_TRUE(b.aspetta_riga("servizio: ciclo avviato")) << b.tutte();
    Viewer v(b.porta());
    auto a = avviso(v);
    ASSERT_TRUE(a) << b.tutte();
    EXPECT_EQ((*a)["codice"], "consenso-rifiutato");
    ASSERT_TRUE(b.aspetta_riga("servizio: risposte al consenso che non appartengono alla richiesta in corso: buttate. "
                               "L'ultima diceva accettato=true ("))
        << b.tutte();
    EXPECT_FALSE(b.aspetta_riga("servizio: consenso accettato dall'utente", 200ms)) << b.tutte();
    EXPECT_TRUE(b.ricevute("HELPER", "OpenSession").empty());
}

TEST(Laboratorio, ArriviRifiutati) {
    {
        Banco b({.modo = "consent", .con_tray = false});
        b.avvia();
        ASSERT_TRUE(b.aspetta_riga("servizio: ciclo avviato"));
        Viewer v(b.porta());
        auto a = avviso(v);
        ASSERT_TRUE(a);
        EXPECT_EQ((*a)["codice"], "niente-tray");
    }
    {
        Banco b({.con_helper = false});
        b.avvia();
        ASSERT_TRUE(b.aspetta_riga("servizio: ciclo avviato"));
        Viewer v(b.porta());
        auto a = avviso(v);
        ASSERT_TRUE(a);
        EXPECT_EQ((*a)["codice"], "niente-helper");
    }
}

// A helper that dies during a lab session ends it: the viewer and the tray are told, and the next
// helper serves the next viewer.
TEST(Laboratorio, HelperCheMuoreChiudeLaSessione) {
    Banco b({.copione_helper = "@1 collega\n@1 ready\n@1 reagisci OpenSession esci 5\n@2 collega\n@2 ready\n"});
    b.avvia();
    ASSERT_TRUE(b.aspetta_riga("servizio: ciclo avviato")) << b.tutte();
    {
        Viewer v(b.porta());
        auto a = avviso(v);
        ASSERT_TRUE(a) << b.tutte();
        EXPECT_EQ((*a)["codice"], "niente-helper");
        EXPECT_EQ((*a)["testo"], "l'helper della macchina controllata si è chiuso: la sessione finisce");
        ASSERT_TRUE(b.aspetta_ricevuta("TRAY", "SessionEnded"));
        EXPECT_EQ(b.ricevute("TRAY", "SessionEnded").front()["sessionEnded"]["reason"], "l'helper si è chiuso");
    }
    ASSERT_TRUE(b.aspetta_riga("servizio: helper pronto nella sessione 1", 30s, 2)) << b.tutte();
    Viewer secondo(b.porta());
    EXPECT_TRUE(b.aspetta_ricevuta("HELPER", "OpenSession", 2)) << b.tutte();
}

// A tray that stopped reading loses the next envelope: it is dismissed and launched again.
TEST(Laboratorio, TrayPersoPerUnaScritturaFallitaVieneRilanciato) {
    Banco b({.copione_tray = "@1 collega\n@1 attendi 300\n@1 sordo\n@1 attendi 600000\n@2 collega\n"});
    b.avvia();
    ASSERT_TRUE(b.aspetta_riga("servizio: ciclo avviato")) << b.tutte();
    ASSERT_TRUE(b.aspetta([&] {
        for (auto& v : b.diario("TRAY"))
            if (v["evento"] == "sordo") return true;
        return false;
    }));
    Viewer v(b.porta());  // unattended: SessionStarted goes to the tray
    ASSERT_TRUE(b.aspetta_riga("servizio: busta non mandata al tray")) << b.tutte();
    ASSERT_TRUE(b.aspetta_riga("servizio: tray morto 1 volte nell'ultimo minuto, lo rilancio fra 1 s")) << b.tutte();
    EXPECT_TRUE(b.aspetta([&] { return b.pid_avviati("TRAY").size() >= 2; })) << b.tutte();
}

// A helper that stops reading after Ready, flooded with large answers: the write gives up at its
// limit, the helper is dismissed, and a stop asked afterwards completes.
TEST(Laboratorio, HelperCheNonLeggeNonBloccaIlCiclo) {
    Banco b({.copione_helper = "collega\nready\nattendi 600000\n"});
    b.avvia();
    ASSERT_TRUE(b.aspetta_riga("servizio: ciclo avviato")) << b.tutte();
    const auto helper = b.pid_avviati("HELPER").front();
    Viewer v(b.porta());
    ASSERT_TRUE(b.aspetta_riga("servizio: viewer arrivato, mode=unattended")) << b.tutte();
    const std::string sdp = "v=0\n" + std::string(250 * 1024, 'a');
    for (int i = 0; i < 3; ++i) v.manda(json{{"type", "answer"}, {"sdp", sdp}}.dump());
    ASSERT_TRUE(b.aspetta_riga("servizio: busta non mandata all'helper (il figlio non legge la sua pipe: la busta non è uscita in 5 s), lo congedo"))
        << b.tutte();
    ASSERT_TRUE(tolva_agent::servizio::chiedi_fermata(b.comandi()));
    ASSERT_TRUE(b.aspetta_fine(20s)) << b.tutte();
    // Ended by the dismissal; its reaping may come a moment after the loop's end.
    const auto fine = std::chrono::steady_clock::now() + 10s;
    while (::kill(static_cast<pid_t>(helper), 0) == 0 && std::chrono::steady_clock::now() < fine)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(static_cast<pid_t>(helper), 0), 0);
}

// A tray stopped by its user while lab viewers come and go: the consent envelopes fill its pipe,
// the write gives up, the tray is dismissed, and the loop still serves the stop.
TEST(Laboratorio, TrayFermatoEViewerCheVannoEVengono) {
    Banco b({.modo = "consent", .copione_tray = "collega\n"});
    b.avvia();
    ASSERT_TRUE(b.aspetta_ricevuta("TRAY", "Status")) << b.tutte();
    const auto tray = static_cast<pid_t>(b.pid_avviati("TRAY").front());
    ASSERT_EQ(::kill(tray, SIGSTOP), 0);
    const std::string_view congedo = "servizio: busta non mandata al tray (il figlio non legge la sua pipe";
    const auto fine = std::chrono::steady_clock::now() + 60s;
    while (b.conta(congedo) == 0 && std::chrono::steady_clock::now() < fine) {
        Viewer v(b.porta());
        v.chiudi();
    }
    const bool congedato = b.aspetta_riga(congedo, 5s);
    ::kill(tray, SIGKILL);
    ASSERT_TRUE(congedato) << b.tutte();
    ASSERT_TRUE(tolva_agent::servizio::chiedi_fermata(b.comandi()));
    EXPECT_TRUE(b.aspetta_fine(20s)) << b.tutte();
}
