// Cloud sessions through the real service loop: the link over TLS to the signal double (trusted
// through [cloud] ca_file), the API double serving the key set, the helper and tray doubles.
#include <algorithm>
#include <arruolato.hpp>

#include <cloud_api/server.hpp>
#include <cloud_signal/server_signal.hpp>

#include "banco_ciclo.hpp"
#include "programma_prova.hpp"

using namespace banco;
namespace cs = cloud_signal;

namespace {

constexpr const char* FP_AGENTE =
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";

// The helper double's script: on OpenSession an offer with FP_AGENTE, on the answer "active", on
// each viewer candidate a statistics message.
std::string copione_helper(const std::string& extra = "") {
    const std::string sdp = std::string("v=0\r\na=fingerprint:sha-256 ") + FP_AGENTE + "\r\n";
    const json offerta = {{"signalingOut", {{"payload", cs::base64(std::vector<unsigned char>(sdp.begin(), sdp.end()))},
                                            {"dtlsFingerprint", FP_AGENTE}}}};
    return "collega\nready\n" + extra + "reagisci OpenSession manda " + offerta.dump() +
           "\nreagisci SignalingIn manda {\"sessionState\":{\"state\":\"active\",\"path\":\"direct\"}}\n"
           "reagisci IceCandidate manda {\"helperStats\":{\"kbpsWire\":1200,\"lastInputMs\":\"0\"}}\n";
}

// The cloud around one loop: signal and API doubles, an enrolled PC, the policy naming them.
class Cloud {
public:
    Cloud(Banco& b, const std::string& modo, bool chiave_nota = true,
          std::string diritti = "control = true\nview = true\nclipboard = true\nfiles = false\n", bool legame_falso = false)
        : banco_(b) {
        const auto pc = prova::arruola_pc(b.dati().parent_path() / "piattaforma", b.dati(),
                                          chiave_nota ? emittente.jwks() : std::string(R"({"keys":[]})"));
        device = pc.device_id;
        cs::Opzioni o;
        o.chiavi[device] = pc.pem_pubblica;
        o.risponde_alle_offerte = true;
        o.legame_falso = legame_falso;
        signal = std::make_unique<cs::ServerSignal>(o);
        api.gestisci("GET", "/jwks", [this](const cloud_api::Richiesta&) { return cloud_api::Risposta::json(200, emittente.jwks()); });
        const auto ca = b.dati().parent_path() / "ca-di-prova.pem";
        scrivi(ca, signal->autorita().ca_pem);
        std::string indirizzo = signal->endpoint();
        indirizzo.resize(indirizzo.size() - std::string("/agent").size());
        scrivi(b.dati() / "policy.toml",
               "mode = \"" + modo + "\"\n[rights]\n" + diritti + "[signaling]\nporta = " + std::to_string(b.porta()) +
                   "\n[log]\ndiagnostica = false\n[aggiornamenti]\nabilitati = false\n[cloud]\napi = \"" + api.indirizzo() +
                   "\"\nsignal = \"" + indirizzo + "\"\nca_file = \"" + ca.string() + "\"\n");
    }

    bool collegato(int volte = 1) const {
        return Banco::aspetta([&] { return signal->osservato().autenticati >= volte; }, 30s);
    }
    std::string permesso(const std::string& sid, const std::string& modo, std::vector<std::string> diritti = {"control", "view"},
                         json extra = json::object()) {
        auto claim = cs::claim_permesso(device, sid, signal->chiave_viewer().spki_base64(), modo, std::move(diritti));
        claim.update(extra);
        return emittente.firma(claim);
    }
    void invita(const std::string& sid, const std::string& permesso) {
        signal->invita(sid, permesso, json::array({{{"urls", json::array({"stun:127.0.0.1:3478"})}}}));
    }
    // The messages of a kind for a session, as the signal double received them.
    std::vector<json> per(const std::string& tipo, const std::string& sid) const {
        std::vector<json> out;
        for (auto& m : signal->ricevuti(tipo))
            if (m.value("sid", "") == sid) out.push_back(m);
        return out;
    }
    bool arriva(const std::string& tipo, const std::string& sid, std::chrono::milliseconds entro = 20s) const {
        return Banco::aspetta([&] { return !per(tipo, sid).empty(); }, entro);
    }
    std::string rifiuto(const std::string& sid) const {
        if (!arriva("session_reject", sid)) return "nessun rifiuto";
        return per("session_reject", sid).front()["p"]["reason"];
    }
    // The kinds the signal received for a session, in order.
    std::vector<std::string> tipi(const std::string& sid) const {
        std::vector<std::string> out;
        for (const auto& t : signal->osservato().testi) {
            auto j = json::parse(t, nullptr, false);
            if (j.is_object() && j.value("sid", "") == sid) out.push_back(j["t"]);
        }
        return out;
    }

    // The loop stops while the doubles are still there, so that the link takes leave of a live server.
    ~Cloud() {
        if (!banco_.finito()) {
            tolva_agent::servizio::chiedi_fermata(banco_.comandi());
            banco_.aspetta_fine();
        }
    }

    cs::EmittentePermessi emittente;
    cloud_api::CloudApiFinta api;
    std::unique_ptr<cs::ServerSignal> signal;
    std::string device;

private:
    Banco& banco_;
};

}  // namespace

TEST(SessioniCloudNelCiclo, ConsensoDallInvitoAllaFineInOrdine) {
    Banco b({.modo = "consent", .copione_helper = copione_helper(), .copione_tray = "collega\nconsenso si\n"});
    Cloud cloud(b, "consent");
    b.avvia();
    ASSERT_TRUE(cloud.collegato()) << b.tutte();
    ASSERT_TRUE(b.aspetta_ricevuta("HELPER", "Ready", 0));
    const std::string sid = "sessione-consenso";
    cloud.invita(sid, cloud.permesso(sid, "approval", {"control", "view"}, {{"idle", 1}}));

    ASSERT_TRUE(b.aspetta_ricevuta("TRAY", "ConsentRequest")) << b.tutte();
    const auto richiesta = b.ricevute("TRAY", "ConsentRequest").front()["consentRequest"];
    EXPECT_EQ(richiesta["viewerName"], "Tecnico di Prova");
    EXPECT_EQ(richiesta["orgName"], "Studio di Prova");
    EXPECT_EQ(richiesta["timeoutS"], 30);
    // Accepted: OpenSession with the permit's rights as the policy limits them (no files).
    ASSERT_TRUE(b.aspetta_ricevuta("HELPER", "OpenSession")) << b.tutte();
    const auto apertura = b.ricevute("HELPER", "OpenSession").front()["openSession"];
    EXPECT_EQ(apertura["rights"], json({{"control", true}, {"view", true}, {"clipboard", false}, {"files", false}, {"terminale", false}}));
    EXPECT_EQ(apertura["tlsCaPem"], cloud.signal->autorita().ca_pem);
    EXPECT_EQ(apertura["iceServers"][0]["urls"][0], "stun:127.0.0.1:3478");
    // The signed offer went out and the double verified its binding; its answer reached the helper.
    ASSERT_TRUE(cloud.arriva("sdp", sid)) << b.tutte();
    EXPECT_TRUE(Banco::aspetta([&] { return cloud.signal->osservato().legami_agente_verificati == 1; }));
    ASSERT_TRUE(b.aspetta_ricevuta("HELPER", "SignalingIn")) << b.tutte();
    // The tray's second SessionStarted carries the code both sides derive.
    ASSERT_TRUE(b.aspetta_ricevuta("TRAY", "SessionStarted", 2)) << b.tutte();
    const auto avvii = b.ricevute("TRAY", "SessionStarted");
    EXPECT_EQ(avvii[0]["sessionStarted"]["securityCode"], "");
    EXPECT_EQ(avvii[1]["sessionStarted"]["securityCode"], cloud.signal->osservato().codici.at(sid));
    ASSERT_TRUE(b.aspetta_ricevuta("HELPER", "IceCandidate")) << b.tutte();
    ASSERT_TRUE(cloud.arriva("session_connected", sid)) << b.tutte();
    EXPECT_EQ(cloud.per("session_connected", sid).front()["p"]["path"], "direct");

    // The permit's idle minute passes (scaled); the next statistics close the session.
    std::this_thread::sleep_for(prova::allungata(3500ms));
    cloud.signal->invia(json{{"v", 1}, {"t", "ice"}, {"id", "fine"}, {"sid", sid}, {"p", {{"candidate", "candidate:9 1 udp 1 127.0.0.1 9 typ host"}}}}.dump());
    ASSERT_TRUE(b.aspetta_ricevuta("HELPER", "CloseSession")) << b.tutte();
    ASSERT_TRUE(b.aspetta_ricevuta("TRAY", "SessionEnded")) << b.tutte();
    EXPECT_EQ(b.ricevute("TRAY", "SessionEnded").front()["sessionEnded"]["reason"], "la sessione e' rimasta 1 minuti senza input dal viewer");
    ASSERT_TRUE(cloud.arriva("session_stats", sid)) << b.tutte();
    EXPECT_EQ(cloud.tipi(sid), (std::vector<std::string>{"session_accept", "sdp", "ice", "session_connected", "session_end", "session_stats"}));
    EXPECT_EQ(cloud.per("session_end", sid).front()["p"]["reason"], "idle_timeout");
    EXPECT_EQ(cloud.per("session_stats", sid).front()["p"]["stats"]["avgBitrateKbps"], 1200);
}

TEST(SessioniCloudNelCiclo, ModiRifiutiEPermessi) {
    Banco b({.modo = "approval", .copione_helper = copione_helper(), .copione_tray = "collega\nconsenso no non voglio\n"});
    Cloud cloud(b, "approval", false);  // the cloud's key comes from the API at the first permit
    b.avvia();
    ASSERT_TRUE(cloud.collegato()) << b.tutte();

    // approval on an approval PC opens without asking; the key set was fetched from the API.
    cloud.invita("a1", cloud.permesso("a1", "approval"));
    ASSERT_TRUE(cloud.arriva("session_accept", "a1")) << b.tutte();
    EXPECT_TRUE(b.ricevute("TRAY", "ConsentRequest").empty());
    const auto richieste = cloud.api.richieste();
    EXPECT_EQ(std::count_if(richieste.begin(), richieste.end(), [](const auto& r) { return r.percorso == "/jwks"; }), 1);
    // A second invitation while it runs: busy.
    cloud.invita("a2", cloud.permesso("a2", "approval"));
    EXPECT_EQ(cloud.rifiuto("a2"), "busy");
    cloud.signal->termina("a1", "closed_by_viewer");
    ASSERT_TRUE(b.aspetta_ricevuta("HELPER", "CloseSession")) << b.tutte();

    // consent asks the tray, which declines.
    cloud.invita("c1", cloud.permesso("c1", "consent"));
    EXPECT_EQ(cloud.rifiuto("c1"), "declined");

    // Refused permits: each an invalid_permit.
    const std::vector<std::pair<std::string, json>> cattivi = {
        {"scaduto", {{"exp", 1000}}}, {"destinatario_diverso", {{"aud", "un-altro-pc"}}}, {"iat_nel_futuro", {{"iat", 4102444800}}}};
    for (const auto& [codice, extra] : cattivi) {
        const std::string sid = "p-" + codice;
        cloud.invita(sid, cloud.permesso(sid, "approval", {"view"}, extra));
        EXPECT_EQ(cloud.rifiuto(sid), "invalid_permit") << codice;
        EXPECT_TRUE(b.aspetta_riga("servizio: permesso_non_valido:" + codice)) << codice;
    }
    cloud.invita("p-modo", cloud.permesso("p-modo", "unattended"));
    EXPECT_EQ(cloud.rifiuto("p-modo"), "invalid_permit");
    EXPECT_EQ(b.ricevute("HELPER", "OpenSession").size(), 1u);
}

TEST(SessioniCloudNelCiclo, UnattendedEIlTrayCheNonRispondeOMuore) {
    Banco b({.modo = "unattended",
             .copione_helper = copione_helper(),
             .copione_tray = "collega\n@1 reagisci ConsentCancel esci 3\n@2 reagisci ConsentRequest esci 3\n"});
    Cloud cloud(b, "unattended");
    b.avvia();
    ASSERT_TRUE(cloud.collegato()) << b.tutte();
    // unattended opens without asking and runs to the connected transport.
    cloud.invita("u1", cloud.permesso("u1", "unattended"));
    ASSERT_TRUE(cloud.arriva("session_connected", "u1")) << b.tutte();
    EXPECT_TRUE(b.ricevute("TRAY", "ConsentRequest").empty());
    cloud.signal->termina("u1", "closed_by_viewer");
    ASSERT_TRUE(b.aspetta_ricevuta("HELPER", "CloseSession")) << b.tutte();
    // consent, and the tray never answers: "timeout" after the (scaled) 35 s; the tray leaves.
    cloud.invita("t1", cloud.permesso("t1", "consent"));
    EXPECT_EQ(cloud.rifiuto("t1"), "timeout");
    ASSERT_TRUE(Banco::aspetta([&] { return b.pid_avviati("TRAY").size() >= 2; })) << b.tutte();
    ASSERT_TRUE(b.aspetta_riga("servizio: tray lanciato", 30s, 2)) << b.tutte();
    // The new tray is on its pipe before it is asked.
    ASSERT_TRUE(Banco::aspetta([&] { return diario_figli::collegamenti(b.diario("TRAY")) >= 2; })) << b.tutte();
    // The next tray dies while it asks: "error".
    cloud.invita("d1", cloud.permesso("d1", "consent"));
    EXPECT_EQ(cloud.rifiuto("d1"), "error") << b.tutte();
}

TEST(SessioniCloudNelCiclo, SchermataDiAccessoELegameFalsoDelViewer) {
    // Nobody logged on at the console, and the helper reports the sign-in desktop.
    Banco b({.modo = "approval",
             .copione_helper = [] {
                 // The helper starts on the sign-in desktop: its Ready says so.
                 std::string c = copione_helper();
                 c.replace(c.find("ready\n"), 6, "manda {\"ready\":{\"encoders\":[\"software\"],\"desktop\":\"Winlogon\"}}\n");
                 return c;
             }(),
             .console = "1:",
             .con_tray = false});
    Cloud cloud(b, "approval", true, "control = true\nview = true\nclipboard = true\nfiles = true\n", true);
    b.avvia();
    ASSERT_TRUE(cloud.collegato()) << b.tutte();
    ASSERT_TRUE(b.aspetta_riga("servizio: helper pronto")) << b.tutte();
    cloud.invita("w1", cloud.permesso("w1", "approval", {"view"}, {{"loginScreen", false}}));
    EXPECT_EQ(cloud.rifiuto("w1"), "login_screen_not_allowed") << b.tutte();
    // Allowed on the sign-in screen, but the viewer's binding is signed by another key.
    cloud.invita("f1", cloud.permesso("f1", "approval", {"view"}));
    ASSERT_TRUE(cloud.arriva("session_end", "f1")) << b.tutte();
    EXPECT_EQ(cloud.per("session_end", "f1").front()["p"]["reason"], "error");
    EXPECT_TRUE(b.aspetta_ricevuta("HELPER", "CloseSession"));
    EXPECT_TRUE(b.ricevute("HELPER", "SignalingIn").empty());
    EXPECT_TRUE(b.aspetta_riga("legame_dtls_non_valido:firma_non_valida"));
}

TEST(SessioniCloudNelCiclo, IlCollegamentoCadeELaSessioneConnessaAspettaLaRipresa) {
    Banco b({.modo = "unattended", .copione_helper = copione_helper(), .copione_tray = "collega\n", .scala = 0.2});
    Cloud cloud(b, "unattended");
    b.avvia();
    ASSERT_TRUE(cloud.collegato()) << b.tutte();
    cloud.invita("r1", cloud.permesso("r1", "unattended"));
    ASSERT_TRUE(cloud.arriva("session_connected", "r1")) << b.tutte();
    // Dropped and back: the signal confirms the session within the (scaled) 15 s.
    cloud.signal->cadi();
    ASSERT_TRUE(cloud.collegato(2)) << b.tutte();
    cloud.signal->riprendi("r1", "agent");
    ASSERT_TRUE(b.aspetta_riga("servizio: sessione ripresa dopo la riconnessione al signal: niente da rifare")) << b.tutte();
    std::this_thread::sleep_for(prova::allungata(4s));  // beyond the scaled 15 s: nothing closes
    EXPECT_TRUE(b.ricevute("HELPER", "CloseSession").empty());
    // Dropped again, and no session_resumed: closed here after the wait, the cloud not told.
    cloud.signal->cadi();
    ASSERT_TRUE(cloud.collegato(3)) << b.tutte();
    ASSERT_TRUE(b.aspetta_ricevuta("HELPER", "CloseSession")) << b.tutte();
    ASSERT_TRUE(b.aspetta_ricevuta("TRAY", "SessionEnded"));
    EXPECT_EQ(b.ricevute("TRAY", "SessionEnded").back()["sessionEnded"]["reason"],
              "ricollegati al cloud, ma per lui questa sessione non esiste piu'");
    EXPECT_TRUE(b.aspetta_riga("servizio: nessun session_resumed entro 15s dalla riconnessione"));
    EXPECT_TRUE(cloud.per("session_end", "r1").empty());
}

TEST(SessioniCloudNelCiclo, UnaConsoleBloccataNonENessunoAllaConsole) {
    // A user is logged on but the console is locked, and the helper is on the sign-in desktop.
    Banco b({.modo = "approval",
             .copione_helper = [] {
                 std::string c = copione_helper();
                 c.replace(c.find("ready\n"), 6, "manda {\"ready\":{\"encoders\":[\"software\"],\"desktop\":\"winlogon\"}}\n");
                 return c;
             }(),
             .console = "1:1000:bloccata",
             .con_tray = false});
    Cloud cloud(b, "approval");
    b.avvia();
    ASSERT_TRUE(cloud.collegato()) << b.tutte();
    ASSERT_TRUE(b.aspetta_riga("servizio: helper pronto")) << b.tutte();
    cloud.invita("b1", cloud.permesso("b1", "approval", {"view"}, {{"loginScreen", false}}));
    EXPECT_EQ(cloud.rifiuto("b1"), "login_screen_not_allowed") << b.tutte();
}

// A link that does not come back, and a PC the cloud revokes: the connected session ends here,
// the cloud told nothing (it cannot be).
TEST(SessioniCloudNelCiclo, UnCollegamentoCheNonTornaOUnaRevocaChiudonoLaSessione) {
    const struct {
        const char* nome;
        bool revoca;
        const char* motivo;
    } casi[] = {
        {"caduta", false, "il collegamento al cloud e' caduto e non e' tornato"},
        {"revoca", true, "il cloud ha revocato o tolto questo PC"},
    };
    for (const auto& caso : casi) {
        SCOPED_TRACE(caso.nome);
        Banco b({.modo = "unattended", .copione_helper = copione_helper(), .copione_tray = "collega\n", .scala = 0.2});
        Cloud cloud(b, "unattended");
        b.avvia();
        ASSERT_TRUE(cloud.collegato()) << b.tutte();
        cloud.invita("c1", cloud.permesso("c1", "unattended"));
        ASSERT_TRUE(cloud.arriva("session_connected", "c1")) << b.tutte();
        cloud.signal->rifiuta_connessioni(true);
        if (caso.revoca) cloud.signal->chiudi(4410, "revocato");
        else cloud.signal->cadi();
        ASSERT_TRUE(b.aspetta_ricevuta("HELPER", "CloseSession")) << b.tutte();
        ASSERT_TRUE(b.aspetta_ricevuta("TRAY", "SessionEnded"));
        EXPECT_EQ(b.ricevute("TRAY", "SessionEnded").back()["sessionEnded"]["reason"], caso.motivo);
        EXPECT_EQ(b.ricevute("HELPER", "CloseSession").back()["closeSession"]["reason"], caso.motivo);
        EXPECT_TRUE(cloud.per("session_end", "c1").empty());
    }
}

TEST(SessioniCloudNelCiclo, LoStopChiudeLaSessionePrimaDelCongedo) {
    Banco b({.modo = "unattended", .copione_helper = copione_helper(), .copione_tray = "collega\n"});
    Cloud cloud(b, "unattended");
    b.avvia();
    ASSERT_TRUE(cloud.collegato()) << b.tutte();
    cloud.invita("s1", cloud.permesso("s1", "unattended"));
    ASSERT_TRUE(cloud.arriva("session_connected", "s1")) << b.tutte();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(tolva_agent::servizio::chiedi_fermata(b.comandi()));
    ASSERT_TRUE(b.aspetta_fine(20s)) << b.tutte();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(cloud.tipi("s1"), (std::vector<std::string>{"session_accept", "sdp", "ice", "session_connected", "session_end", "session_stats"}));
    const auto fini = cloud.per("session_end", "s1");
    ASSERT_FALSE(fini.empty()) << b.tutte();
    EXPECT_EQ(fini.front()["p"]["reason"], "closed");
    ASSERT_TRUE(Banco::aspetta([&] { return !cloud.signal->osservato().chiusure.empty(); }));
    EXPECT_EQ(cloud.signal->osservato().chiusure.back(), 1000);
    const long congedo = b.indice("servizio: congedato dal signal");
    EXPECT_GE(congedo, 0) << b.tutte();
    EXPECT_LT(congedo, b.indice("servizio: fermato"));
}

// The real program, its console run with the child doubles: an unattended session to the connected
// transport, then SIGTERM: the session is closed with the cloud before the link takes leave.
TEST(SessioniCloudNelProgramma, UnattendedEFermataConLaSessioneAperta) {
    programma_prova::Agente agente;
    const fs::path c = agente.cartella_programma();
    const fs::path bin = std::getenv("TOLVA_BIN");
    fs::copy_file(bin / "prova-helper", c / "tolva-helper.exe", fs::copy_options::overwrite_existing);
    fs::copy_file(bin / "prova-tray", c / "tolva-tray.exe", fs::copy_options::overwrite_existing);
    agente.ambiente()["TOLVA_SESSIONE_CONSOLE"] = "1:0";
    agente.ambiente()["TOLVA_PROVA_SCALA_TEMPI"] = "0.05";
    for (const std::string ruolo : {"HELPER", "TRAY"}) {
        agente.ambiente()["TOLVA_PROVA_COPIONE_" + ruolo] = (agente.cartella() / ("copione-" + ruolo)).string();
        agente.ambiente()["TOLVA_PROVA_DIARIO_" + ruolo] = (agente.cartella() / ("diario-" + ruolo)).string();
    }
    scrivi(agente.cartella() / "copione-HELPER", copione_helper());
    scrivi(agente.cartella() / "copione-TRAY", "collega\n");

    cs::EmittentePermessi emittente;
    const auto pc = prova::arruola_pc(agente.cartella() / "piattaforma", agente.dati(), emittente.jwks());
    cs::Opzioni o;
    o.chiavi[pc.device_id] = pc.pem_pubblica;
    o.risponde_alle_offerte = true;
    cs::ServerSignal signal(o);
    scrivi(agente.cartella() / "ca.pem", signal.autorita().ca_pem);
    std::string indirizzo = signal.endpoint();
    indirizzo.resize(indirizzo.size() - std::string("/agent").size());
    scrivi(agente.dati() / "policy.toml",
           "mode = \"unattended\"\n[rights]\ncontrol = true\nview = true\n[signaling]\nporta = " +
               std::to_string(programma_prova::porta_libera()) + "\n[aggiornamenti]\nabilitati = false\n[cloud]\napi = \"http://127.0.0.1:9\"\nsignal = \"" +
               indirizzo + "\"\nca_file = \"" + (agente.cartella() / "ca.pem").string() + "\"\n");

    agente.avvia({"--console"});
    ASSERT_TRUE(Banco::aspetta([&] { return signal.osservato().autenticati >= 1; })) << agente.registro();
    const std::string sid = "nel-programma";
    auto claim = cs::claim_permesso(pc.device_id, sid, signal.chiave_viewer().spki_base64(), "unattended", {"control", "view"});
    signal.invita(sid, emittente.firma(claim), json::array());
    ASSERT_TRUE(Banco::aspetta([&] { return !signal.ricevuti("session_connected").empty(); })) << agente.registro();
    EXPECT_EQ(signal.osservato().legami_agente_verificati, 1);
    agente.segnale(SIGTERM);
    auto e = agente.aspetta(30s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->codice, 0) << e->err;
    std::vector<std::string> tipi;
    for (const auto& t : signal.osservato().testi) tipi.push_back(json::parse(t)["t"]);
    EXPECT_EQ(tipi, (std::vector<std::string>{"session_accept", "sdp", "ice", "session_connected", "session_end", "session_stats"}));
    const auto dopo_fermata = e->err.find("servizio: fermata chiesta");
    ASSERT_NE(dopo_fermata, std::string::npos) << e->err;
    EXPECT_NE(e->err.find("servizio: congedato dal signal", dopo_fermata), std::string::npos) << e->err;
}
