// The real tolva-agent serving the real tolva-connect: status, enrolment and its refusals, the
// mode, on-call assistance and leaving a studio, one client at a time; the API double on loopback.
#include "programma_prova.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cloud_api/assistenza.hpp>
#include <cloud_api/server.hpp>
#include <identita_win/chiave.hpp>
#include <identita_win/identita.hpp>
#include <ipc_win/pipe.hpp>
#include <tolva_agent/app/app.hpp>
#include <tolva_agent/arruolamento/contesto.hpp>

namespace {

using namespace programma_prova;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ti = ipc_win::interno;
namespace iw = identita_win;
using cloud_api::Risposta;
using nlohmann::json;

// Tail appended to every policy this fixture writes; because tests compare policy.toml byte for
// byte with policy_, any rewrite by the agent that loses or reorders these lines shows up as a
// mismatch.
const std::string POLICY_FINE = "\n# scritto dal test\n[log]\ndiagnostica = false\n[aggiornamenti]\nabilitati = false\n";

// Builds the attestation the enrol double returns: three dot-joined parts, a fixed first part, the
// base64url of a JSON payload carrying the tenant, and a literal last part.
std::string attestazione() {
    const std::string carico = R"({"tenantId":"t-42"})";
    // Room for standard base64: 4 characters per started group of 3 bytes; the 19-byte payload
    // gives 4 * ((19 + 2) / 3) = 28.
    std::string b(4 * ((carico.size() + 2) / 3), '\0');
    // EVP_EncodeBlock returns how many characters it wrote, so the string is cut to exactly that
    // length (28 here).
    b.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b.data()),
                                                      reinterpret_cast<const unsigned char*>(carico.data()),
                                                      static_cast<int>(carico.size()))));
    // Turns standard base64 into the URL-safe alphabet and drops padding; 19 bytes leave one byte
    // over, so two '=' go and 26 characters remain.
    for (auto& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (b.ends_with('=')) b.pop_back();
    return "eyJhbGciOiJFUzI1NiJ9." + b + ".firma";
}

// The HTTP date `scarto` seconds away from now.
std::string data_http(int scarto) {
    // A negative offset dates the header in the past; the enrol double uses -3600 to answer with a
    // clock an hour behind.
    const std::time_t t = std::time(nullptr) + scarto;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char testo[64];
    // Formats the UTC time as an HTTP date, e.g. "Mon, 05 Jan 2026 10:00:00 GMT"; 64 bytes hold
    // the fixed-width result.
    std::strftime(testo, sizeof testo, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return testo;
}

// Each test gets a fresh agent with its own folders, a loopback API double and a policy in
// approval mode; clients are tolva-connect runs, raw pipe requests from this process, or the pari
// helper under another user.
class AgenteApp : public ::testing::Test {
protected:
    void SetUp() override {
        a_.cartella_programma();
        // Factor 0.01 shrinks the agent's delays: 120 s of silence becomes 1.2 s, 180 s becomes
        // 1.8 s, 30 s between retries becomes 0.3 s.
        a_.ambiente()["TOLVA_PROVA_SCALA_TEMPI"] = "0.01";
        // The silent client's 1.2 s must stay below tolva-connect's own 2 s of retries; the
        // children here are scripts that never connect, and no slowed child needs more time.
        a_.scala_esatta();
        a_.ambiente()["TOLVA_SESSIONE_CONSOLE"] = "1:0";
        a_.ambiente()["COMPUTERNAME"] = "PC-AGENTE";
        // The policy points the agent at the double's address and a free signaling port; the exact
        // text is kept in policy_ so refusals can be checked to leave it untouched.
        policy_ = "mode = \"approval\"\n\n[signaling]\nporta = " + std::to_string(porta_libera()) + "\n\n[cloud]\napi = \"" +
                  api_.indirizzo() + "\"\nsignal = \"wss://127.0.0.1:9\"\n" + POLICY_FINE;
        scrivi(a_.dati() / "policy.toml", policy_);
        // The double maps the token to an outcome: "buono" enrols with a fixed device id,
        // "rifiutato" gets 400, "usato" 409, any other token 401, and "orologio" adds a Date
        // header an hour old to that 401.
        api_.gestisci("POST", "/enroll", [this](const cloud_api::Richiesta& r) {
            const auto j = json::parse(r.corpo);
            const std::string token = j["token"];
            if (token == "buono")
                return Risposta::json(200, json{{"deviceId", "fedcba9876543210fedcba98"},
                                                {"attestation", attestazione()},
                                                {"jwks", {{"keys", json::array()}}}}
                                               .dump());
            if (token == "rifiutato") return Risposta::json(400, R"({"error":"token non valido"})");
            if (token == "usato") return Risposta::json(409, R"({"error":"token gia' usato"})");
            Risposta r401 = Risposta::json(401, R"({"error":"non autorizzato"})");
            if (token == "orologio") r401.intestazioni.emplace_back("Date", data_http(-3600));
            return r401;
        });
    }
    void TearDown() override {
        // Only a running agent is stopped; SIGTERM lets it shut down on its own, with 30 s
        // allowed.
        if (a_.vivo()) {
            a_.segnale(SIGTERM);
            a_.aspetta(30s);
        }
    }

    // Starts the agent; returns once its pipe for the application listens: its socket is laid down
    // a moment after the line "la pipe dell'applicazione desktop è aperta".
    void avvia() {
        a_.avvia({"--console"});
        ASSERT_TRUE(a_.attendi_nel_registro("servizio: la pipe dell'applicazione desktop è aperta")) << a_.registro();
        const std::string_view nome = tolva_agent::app::NOME_PIPE_APP;
        // The socket file is named after the pipe name's last backslash-separated part, inside
        // TOLVA_PIPE_DIR; e.g. a name ending in \tolva-app gives <dir>/tolva-app.
        const fs::path socket = fs::path(a_.ambiente()["TOLVA_PIPE_DIR"]) / std::string(nome.substr(nome.rfind('\\') + 1));
        bool c_e = false;
        // Polls every 20 ms for up to 60 s, because the log line comes before the socket exists.
        for (const auto fine = std::chrono::steady_clock::now() + 60s; !c_e && std::chrono::steady_clock::now() < fine;) {
            std::error_code ec;
            c_e = fs::exists(socket, ec);
            if (!c_e) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(c_e) << socket << "\n" << a_.registro();
    }

    Esito connect(std::vector<std::string> argomenti) {
        // Each run writes to its own numbered file, so later calls never read an earlier run's
        // output.
        const fs::path uscita = a_.cartella() / ("connect-" + std::to_string(++conta_) + ".txt");
        std::vector<std::string> argv_testo{(fs::path(std::getenv("TOLVA_BIN")) / "tolva-connect").string()};
        argv_testo.insert(argv_testo.end(), argomenti.begin(), argomenti.end());
        // The client sees the agent's pipe directory and a per-test XDG_DATA_HOME; an empty
        // TOLVA_LOG is passed to it, and stdout and stderr are merged into one file.
        std::string comando = "env TOLVA_PIPE_DIR='" + a_.ambiente()["TOLVA_PIPE_DIR"] + "' XDG_DATA_HOME='" +
                              (a_.cartella() / "utente").string() + "' TOLVA_LOG= ";
        for (const auto& x : argv_testo) comando += "'" + x + "' ";
        comando += "> '" + uscita.string() + "' 2>&1";
        const int r = std::system(comando.c_str());
        // WEXITSTATUS extracts the exit code from system()'s wait status; the output is read back
        // whole.
        return Esito{WEXITSTATUS(r), leggi(uscita), ""};
    }
    json stato() {
        auto e = connect({"--stato"});
        // Output may carry text before the JSON, so parsing starts at the first brace; with no
        // brace, substr(npos) throws out_of_range and fails the test.
        return json::parse(e.out.substr(e.out.find('{')));
    }

    // One request over the real pipe, as the desktop application's window sends it.
    ti::Busta chiedi(ti::Busta richiesta, ipc_win::Corpo atteso) {
        ::setenv("TOLVA_PIPE_DIR", a_.ambiente()["TOLVA_PIPE_DIR"].c_str(), 1);
        // A private io_context per request, run here until the coroutine ends or 60 s pass.
        asio::io_context io;
        std::optional<ti::Busta> risposta;
        std::string errore;
        const std::string nome = "\\\\.\\pipe\\tolva-app";
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto pipe = co_await ipc_win::pipe::connetti(nome);
            if (!pipe) { errore = pipe.error().testo(); co_return; }
            // The timestamp is set just before sending; its value 1 is only a fixed number.
            richiesta.set_ts_ms(1);
            if (auto s = co_await ipc_win::pipe::scrivi_busta(*pipe, richiesta); !s) { errore = s.error().testo(); co_return; }
            ipc_win::LettorePipe lettore;
            // Envelopes of other kinds are skipped; only the first whose body kind equals atteso
            // is kept, so a status pushed before the answer does not end the read.
            for (;;) {
                auto b = co_await ipc_win::pipe::leggi_busta(*pipe, lettore);
                if (!b) { errore = b.error().testo(); co_return; }
                if (b->corpo_case() == atteso) { risposta = std::move(*b); co_return; }
            }
        }, asio::detached);
        // A service that never answers fails the request, never holds the test.
        io.run_for(std::chrono::seconds(60));
        // On failure a default envelope is returned, so callers read default fields instead of
        // crashing.
        if (!risposta) ADD_FAILURE() << (errore.empty() ? "nessuna risposta in 60 s" : errore);
        return risposta.value_or(ti::Busta{});
    }
    // tipo 0 asks for assistance, 1 cancels it, any other value answers the stay question with
    // resta; every case returns the agent's assistance state.
    ti::StatoAssistenza assistenza(int tipo, bool resta = false) {
        ti::Busta b;
        if (tipo == 0) b.mutable_chiedi_assistenza();
        else if (tipo == 1) b.mutable_annulla_assistenza();
        else b.mutable_risposta_resta()->set_resta(resta);
        return chiedi(std::move(b), ti::Busta::kStatoAssistenza).stato_assistenza();
    }

    // An identity with its machine key, in the agent's own key store.
    void metti_identita(iw::DiChi di_chi, std::string studio) {
        ::setenv("TOLVA_PIATTAFORMA", a_.ambiente()["TOLVA_PIATTAFORMA"].c_str(), 1);
        // The machine key is created or opened in the store chosen by TOLVA_PIATTAFORMA, set just
        // above to the agent's, so both processes see the same key.
        auto chiave = iw::chiave::custodisci(iw::NOME_CHIAVE_DISPOSITIVO, iw::CUSTODI);
        ASSERT_TRUE(chiave);
        iw::Identita id;
        id.deviceId = "0123456789abcdef01234567";
        id.tenantId = "t";
        id.attestation = "a";
        id.chiave = {chiave->chiave.provider(), std::string(iw::NOME_CHIAVE_DISPOSITIVO)};
        id.jwksCloud = json{{"keys", json::array()}};
        id.arruolatoIl = "2026-01-01T00:00:00Z";
        id.di_chi = di_chi;
        id.studio = std::move(studio);
        tolva_agent::arruolamento::ScrittoreIdentita scrittore;
        // The identity goes to disk through the agent's own writer, as enrolment would leave it.
        ASSERT_TRUE(iw::identita::scrivi_identita(a_.dati(), id, scrittore));
        auto pem = iw::chiave_pubblica::pem_pubblica(chiave->chiave);
        ASSERT_TRUE(pem);
        // The double learns this device id's public key, so it can check what the agent signs;
        // firme_sbagliate counts signatures that fail.
        cloud_.arruolata(id.deviceId, *pem);
    }

    int conta_nel_registro(std::string_view testo) {
        const std::string r = a_.registro();
        int n = 0;
        // Searching again from p + 1 counts overlapping matches too: "aa" in "aaa" counts 2.
        for (auto p = r.find(testo); p != std::string::npos; p = r.find(testo, p + 1)) ++n;
        return n;
    }

    cloud_api::CloudApiFinta api_;
    // Built on api_, which is declared first and so constructed before it; reordering these
    // members would hand cloud_ an unconstructed server.
    cloud_api::AssistenzaFinta cloud_{api_};
    Agente a_;
    std::string policy_;
    int conta_ = 0;
};

TEST_F(AgenteApp, StatoEArruolamento) {
    avvia();
    auto s = stato();
    EXPECT_EQ(s["servizio"], "attivo");
    EXPECT_EQ(s["arruolato"], false);
    EXPECT_EQ(s["modo"], "approval");
    EXPECT_EQ(s["versione"], "1.0.47");

    // Refusals leave the policy's mode as it was. A blank token comes from the window (the
    // command line refuses it itself).
    ti::Busta vuoto;
    // Only spaces: the agent must treat it as empty, not as a token to send.
    vuoto.mutable_arruola()->set_token("   ");
    vuoto.mutable_arruola()->set_senza_conferma(true);
    const auto rifiuto = chiedi(std::move(vuoto), ti::Busta::kEsitoArruolamento).esito_arruolamento();
    EXPECT_EQ(rifiuto.codice(), "token_rifiutato");
    EXPECT_EQ(rifiuto.errore(), "il token di collegamento è vuoto");
    EXPECT_EQ(leggi(a_.dati() / "policy.toml"), policy_);
    struct Caso {
        std::string token, codice;
    };
    // Expected codes: 400 and 409 are "altro", a plain 401 is "token_rifiutato", while a 401 whose
    // Date is an hour off is "altro".
    for (const auto& c : {Caso{"rifiutato", "altro"}, Caso{"usato", "altro"},
                          Caso{"scaduto", "token_rifiutato"}, Caso{"orologio", "altro"}}) {
        SCOPED_TRACE(c.token);
        auto e = connect({"--arruola", c.token});
        ASSERT_NE(e.out.find('{'), std::string::npos) << e.out;
        const auto j = json::parse(e.out.substr(e.out.find('{')));
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["codice"], c.codice) << e.out;
        // After each refusal neither the policy nor an identity file may change.
        EXPECT_EQ(leggi(a_.dati() / "policy.toml"), policy_);
        EXPECT_FALSE(fs::exists(a_.dati() / "identita.json"));
    }

    auto e = connect({"--arruola", "buono", "--nome", "Ufficio"});
    const auto j = json::parse(e.out.substr(e.out.find('{')));
    EXPECT_EQ(j["ok"], true) << e.out;
    EXPECT_EQ(j["deviceId"], "fedcba9876543210fedcba98");
    EXPECT_TRUE(fs::exists(a_.dati() / "identita.json"));
    // Enrolling makes the agent reconnect to the cloud with the new identity.
    EXPECT_TRUE(a_.attendi_nel_registro("servizio: l'identità di questo computer è cambiata, rifaccio il collegamento al cloud"));
    s = stato();
    EXPECT_EQ(s["arruolato"], true);
    EXPECT_EQ(s["deviceId"], "fedcba9876543210fedcba98");
    EXPECT_EQ(s["diChi"], "proprio");
    EXPECT_EQ(s["modo"], "consent");  // the command line enrols asking for confirmation
    // An enrolled PC changes nothing.
    const std::string prima = leggi(a_.dati() / "policy.toml");
    // A second enrolment on an enrolled PC is answered gia_arruolato and the policy stays as it
    // was.
    auto di_nuovo = connect({"--arruola", "buono"});
    EXPECT_NE(di_nuovo.out.find("gia_arruolato"), std::string::npos) << di_nuovo.out;
    EXPECT_EQ(leggi(a_.dati() / "policy.toml"), prima);
    // Each request names its caller in the log.
    EXPECT_NE(a_.registro().find("servizio: l'applicazione chiede di collegare questo PC"), std::string::npos);
    // tolva-connect runs as this test's user, which the agent logs as S-1-5-18.
    EXPECT_NE(a_.registro().find("utente=S-1-5-18"), std::string::npos);
}

TEST_F(AgenteApp, ModoDallApplicazioneEAllAvvio) {
    metti_identita(iw::DiChi::Proprio, "");
    // The mode endpoint answers 500, so the start-up declaration fails each time.
    cloud_.modo_risponde(500);
    avvia();
    // Declared at start: three attempts 30 s apart (scaled), then the warning.
    ASSERT_TRUE(a_.attendi_nel_registro("servizio: all'avvio la modalita' non si e' dichiarata al cloud"));
    EXPECT_EQ(cloud_.ricevute("/dispositivi/modo").size(), 3u);
    // The first attempt carries the policy's mode, approval.
    EXPECT_EQ(cloud_.ricevute("/dispositivi/modo")[0].corpo["mode"], "approval");

    cloud_.modo_risponde(200);
    ti::Busta b;
    // Asking without confirmation sets unattended.
    b.mutable_imposta_modo()->set_senza_conferma(true);
    auto esito = chiedi(std::move(b), ti::Busta::kEsitoModo).esito_modo();
    EXPECT_TRUE(esito.ok());
    EXPECT_EQ(esito.modo(), "unattended");
    std::string atteso = policy_;
    // "approval" has 8 characters and appears once in policy_, only on the mode line; the rest of
    // the file must stay identical.
    atteso.replace(atteso.find("approval"), 8, "unattended");
    EXPECT_EQ(leggi(a_.dati() / "policy.toml"), atteso);
    ASSERT_TRUE(a_.attendi_nel_registro("servizio: modalità dichiarata al cloud"));
    EXPECT_EQ(cloud_.ricevute("/dispositivi/modo").back().corpo["mode"], "unattended");
    // Every signed request verified against the key metti_identita registered.
    EXPECT_EQ(cloud_.firme_sbagliate(), 0);
    EXPECT_TRUE(a_.attendi_nel_registro("servizio: la modalità di questo computer è cambiata dall'applicazione"));
    EXPECT_EQ(stato()["modo"], "unattended");
}

// The application's pipe admits interactive users: those holding a login session on this machine.
// A service account (no session) is refused at the open and the mode stays; a user with a session
// is served.
TEST_F(AgenteApp, ImpostaModoSoloDaChiHaUnaSessione) {
    // setpriv needs root to run the client under other uids.
    if (::geteuid() != 0) GTEST_SKIP() << "serve root per avviare il client come un altro utente";
    a_.ambiente()["TOLVA_UTENTI_CON_SESSIONE"] = "4242";
    avvia();
    // 0755 on the folder and 0644 on the script let the other uids reach and read it.
    fs::permissions(a_.cartella(), fs::perms(0755));
    const std::string pari = (fs::path(std::getenv("TOLVA_BIN")) / "ipc-win-pari").string();
    const fs::path comandi = a_.cartella() / "comandi-pari.txt";
    // Script for the pari helper: open the app pipe, send mode 1, read one reply, exit.
    scrivi(comandi, "connetti \\\\.\\pipe\\tolva-app\nmodo 1\nleggi\nesci\n");
    fs::permissions(comandi, fs::perms(0644));
    const auto come = [&](uid_t uid) {
        const fs::path uscita = a_.cartella() / ("pari-" + std::to_string(uid) + ".txt");
        const std::string comando = "env TOLVA_PIPE_DIR='" + a_.ambiente()["TOLVA_PIPE_DIR"] +
                                    "' TOLVA_UTENTI_CON_SESSIONE=4242 TOLVA_LOG= setpriv --reuid=" + std::to_string(uid) +
                                    " --regid=" + std::to_string(uid) + " --clear-groups '" + pari + "' < '" +
                                    comandi.string() + "' > '" + uscita.string() + "' 2>&1";
        EXPECT_EQ(std::system(comando.c_str()), 0) << comando;
        return leggi(uscita);
    };
    const std::string prima = leggi(a_.dati() / "policy.toml");
    // 65534 is not listed as having a session, so its open fails with an error line and the policy
    // stays as it was.
    const auto nessuno = come(65534);
    EXPECT_TRUE(nessuno.starts_with("errore 5 ")) << nessuno;
    EXPECT_EQ(leggi(a_.dati() / "policy.toml"), prima);

    const auto utente = come(4242);
    // 4242 is listed: connect, send and read each print ok, the last with the mode result.
    EXPECT_TRUE(utente.starts_with("ok\nok\nok EsitoModo ")) << utente;
    EXPECT_NE(leggi(a_.dati() / "policy.toml").find("mode = \"unattended\""), std::string::npos);
    // The caller is logged with an identity built from uid 4242.
    EXPECT_NE(a_.registro().find("utente=S-1-22-1-4242"), std::string::npos);
}

TEST_F(AgenteApp, AssistenzaAChiamata) {
    avvia();
    cloud_.prossimo_codice("482913", 600);
    auto s = assistenza(0);
    EXPECT_EQ(s.stato(), "in_attesa");
    EXPECT_EQ(s.codice(), "482913");
    // 599 allows for a second passing between the double issuing the code and the answer.
    EXPECT_GE(s.secondi_rimasti(), 599u);
    // Cancel while waiting.
    EXPECT_EQ(assistenza(1).stato(), "inattiva");
    EXPECT_EQ(cloud_.ricevute("/assistenza/annulla").size(), 1u);

    // The code's lifetime runs out.
    cloud_.prossimo_codice("111111", 1);
    EXPECT_EQ(assistenza(0).stato(), "in_attesa");
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(assistenza(0).stato(), "finita");
    // After it ends, cancelling returns to idle.
    EXPECT_EQ(assistenza(1).stato(), "inattiva");

    // A caller arrives: the loop moves its link to the assistance; no session begins in time.
    cloud_.prossimo_codice("222222", 600);
    EXPECT_EQ(assistenza(0).stato(), "in_attesa");
    // The double simulates a caller with a device id and a studio name.
    cloud_.chiama("a1b2c3a1b2c3a1b2c3a1b2c3", "Studio Bianchi");
    ASSERT_TRUE(a_.attendi_nel_registro("servizio: assistenza raccolta, cambio il collegamento al cloud"));
    EXPECT_EQ(assistenza(0).stato(), "chiamato");
    // 180 s scaled by 0.01 is 1.8 s; with no session by then, the assistance ends and the agent
    // goes back to its own identity.
    ASSERT_TRUE(a_.attendi_nel_registro("nessuna sessione e' cominciata entro 180 s"));
    EXPECT_EQ(assistenza(0).stato(), "finita");
    ASSERT_TRUE(a_.attendi_nel_registro("servizio: l'identità di questo computer è cambiata"));
    EXPECT_EQ(cloud_.firme_sbagliate(), 0);
}

TEST_F(AgenteApp, LasciareUnoStudio) {
    // An identity held for a client studio, so the agent reports the studio's name.
    metti_identita(iw::DiChi::Cliente, "Studio Verdi");
    avvia();
    EXPECT_EQ(stato()["studio"], "Studio Verdi");
    ti::Busta b;
    b.mutable_scollega();
    auto e = chiedi(std::move(b), ti::Busta::kEsitoScollega).esito_scollega();
    // The double only knows keys that joined through it: it refuses, the identity stays.
    EXPECT_FALSE(e.ok());
    EXPECT_TRUE(fs::exists(a_.dati() / "identita.json"));
    // Once the double answers 404 to the removal, the agent counts it as done and drops the
    // identity.
    cloud_.dismetti_risponde(404);
    ti::Busta c;
    c.mutable_scollega();
    e = chiedi(std::move(c), ti::Busta::kEsitoScollega).esito_scollega();
    EXPECT_TRUE(e.ok()) << e.errore();
    EXPECT_FALSE(fs::exists(a_.dati() / "identita.json"));
    EXPECT_EQ(stato()["arruolato"], false);
    EXPECT_TRUE(a_.attendi_nel_registro("servizio: questo computer non è più collegato a quello studio"));
}

// A second client waits while one is served; a silent one is dropped after its limit.
TEST_F(AgenteApp, UnClienteAllaVoltaEIlSilenzio) {
    avvia();
    ::setenv("TOLVA_PIPE_DIR", a_.ambiente()["TOLVA_PIPE_DIR"].c_str(), 1);
    asio::io_context io;
    std::optional<ipc_win::ClientPipe> primo;
    std::string subito;
    const std::string nome = "\\\\.\\pipe\\tolva-app";
    // A short wait for the second open, so it fails instead of queuing behind the first.
    const ipc_win::pipe::AttesaApertura breve{300ms, 20ms};
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto p = co_await ipc_win::pipe::connetti(nome);
        if (p) primo.emplace(std::move(*p));
        auto s = co_await ipc_win::pipe::connetti(nome, breve);
        subito = s ? "aperta" : s.error().testo();
    }, asio::detached);
    // run() returns once both opens are done; primo keeps the first client's pipe open afterwards.
    io.run();
    ASSERT_TRUE(primo);
    // The first client still holds the pipe, so the second is not let in.
    EXPECT_NE(subito, "aperta");
    // tolva-connect's own 2 s of retries cover the 1.2 s (scaled 120 s) after which the first goes.
    auto s = stato();
    EXPECT_EQ(s["servizio"], "attivo");
    ASSERT_TRUE(a_.attendi_nel_registro("nessuna richiesta in 120 s: lascio la pipe a chi ne ha bisogno"));
}

}  // namespace
