// The desktop application's pipe server against real clients over the real pipe: status, the
// silence limit, one connection at a time, the mode, enrolment, and tolva-connect --stato.
#include "app_prova.hpp"

#include <set>

#include <piattaforma/pipe_nominata.hpp>
#include <piattaforma/sicurezza.hpp>

#include <openssl/evp.h>

#include <tolva_agent/arruolamento/richiesta.hpp>

using namespace app_prova;
namespace iw = identita_win;
using cloud_api::Risposta;

namespace {

// Adds nothing to BancoApp; these tests start the server with the default enrolment operation.
class Server : public BancoApp {};

TEST_F(Server, StatoDaiFileEDallaSessione) {
    avvia_server();
    // With no identity file yet, the status says not enrolled and takes its mode from the
    // policy.toml written in SetUp.
    auto s = stato();
    EXPECT_FALSE(s.arruolato());
    EXPECT_EQ(s.modo(), "approval");
    EXPECT_EQ(s.versione(), "1.0.47");
    EXPECT_TRUE(s.device_id().empty() && s.di_chi().empty() && s.nome().empty());
    EXPECT_FALSE(s.has_sessione());

    // The identity is written to disk while the server runs, and the session is placed straight
    // into the shared context, as the loop would, so the next status must pick up both.
    metti_identita(iw::DiChi::Cliente, "Studio Rossi");
    {
        // The server reads this session from its own threads, so it is filled under the session's
        // mutex.
        std::lock_guard l(contesto_->sessione->m);
        contesto_->sessione->sessione.emplace().chi = "Mario";
    }
    s = stato();
    EXPECT_TRUE(s.arruolato());
    EXPECT_EQ(s.di_chi(), "cliente");
    EXPECT_EQ(s.studio(), "Studio Rossi");
    ASSERT_TRUE(s.has_sessione());
    EXPECT_EQ(s.sessione().chi(), "Mario");

    // Unreadable files fall back, each with its line.
    scrivi(dati_ / "identita.json", "{");
    // "mode = 3" is readable TOML but not a usable mode, so the server falls back to "consent" and
    // logs it; the broken identity file still counts as enrolled but yields no device id.
    scrivi(dati_ / "policy.toml", "mode = 3");
    s = stato();
    EXPECT_TRUE(s.arruolato());
    EXPECT_TRUE(s.device_id().empty());
    EXPECT_EQ(s.modo(), "consent");
    EXPECT_TRUE(log_->contiene("identita.json c'è ma non si legge"));
    EXPECT_TRUE(log_->contiene("la policy non si legge: all'applicazione dico il pavimento prudente"));
}

// A stray envelope is dropped without an answer; the connection goes on. Then silence ends it.
TEST_F(Server, BustaInattesaESilenzio) {
    avvia_server();
    asio::io_context io;
    std::optional<ti::Busta> risposta;
    std::string errore, dopo;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto pipe = co_await ipc_win::pipe::connetti(nome_pipe);
        if (!pipe) { errore = pipe.error().testo(); co_return; }
        ti::Busta strana;
        // A StatoComputer is an answer kind, not a request; it and the empty envelope below are
        // the two drops counted later.
        strana.mutable_stato_computer();
        (void)co_await ipc_win::pipe::scrivi_busta(*pipe, strana);
        ti::Busta vuota;
        (void)co_await ipc_win::pipe::scrivi_busta(*pipe, vuota);
        ti::Busta b;
        b.mutable_chiedi_stato();
        // Getting an answer after the two stray envelopes proves the connection survived them.
        co_await BancoApp::scambia(*pipe, b, ti::Busta::kStatoComputer, risposta, errore);
        // Nothing more: the server lets go after its silence limit.
        ipc_win::LettorePipe lettore;
        // This read returns only when the server closes the pipe; the message names 120 s but the
        // fixture's timings are scaled, so the close comes well inside the 60 s run.
        auto fine = co_await ipc_win::pipe::leggi_busta(*pipe, lettore);
        dopo = fine ? "una busta" : fine.error().testo();
    }, asio::detached);
    io.run_for(60s);  // a server that never answers nor lets go leaves `dopo` empty
    ASSERT_TRUE(risposta) << errore;
    EXPECT_EQ(risposta->stato_computer().modo(), "approval");
    EXPECT_EQ(dopo, "pipe chiusa dall'altro lato");
    int inattese = 0;
    for (const auto& e : log_->eventi()) inattese += e.messaggio == "servizio: busta inattesa dall'applicazione, la butto";
    EXPECT_EQ(inattese, 2);
    // The departure line may be logged after the client already sees the pipe closed, so it is
    // waited for; it must carry the silence text in its "errore" field.
    auto andato = [&] {
        for (const auto& e : log_->eventi())
            if (e.messaggio == "servizio: il client dell'applicazione se n'è andato")
                for (const auto& c : e.campi)
                    if (c.nome == "errore" && std::get<comune::registro::Testo>(c.valore).v ==
                                                  "nessuna richiesta in 120 s: lascio la pipe a chi ne ha bisogno")
                        return true;
        return false;
    };
    EXPECT_TRUE(aspetta(andato));
}

// While one client holds the connection a second cannot open the pipe; it gets in once the first
// is dropped for its silence.
TEST_F(Server, UnClienteAllaVolta) {
    // A 600 ms silence limit drops the first client well inside the second's 3 s wait, yet not
    // within the 200 ms one.
    contesto_->tempi.inattivita = 600ms;
    avvia_server();
    asio::io_context io;
    std::optional<ipc_win::ClientPipe> primo;
    std::string secondo_subito, secondo_poi;
    const ipc_win::pipe::AttesaApertura breve{200ms, 20ms}, lunga{3s, 20ms};
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto p = co_await ipc_win::pipe::connetti(nome_pipe);
        if (p) primo.emplace(std::move(*p));
        // The first client is kept alive in `primo`, so the server is busy and this short attempt
        // must fail to open.
        auto subito = co_await ipc_win::pipe::connetti(nome_pipe, breve);
        secondo_subito = subito ? "aperta" : subito.error().testo();
        auto poi = co_await ipc_win::pipe::connetti(nome_pipe, lunga);
        secondo_poi = poi ? "aperta" : poi.error().testo();
    }, asio::detached);
    // Nothing else is queued on this context, so run returns when the coroutine ends.
    io.run();
    ASSERT_TRUE(primo);
    EXPECT_NE(secondo_subito, "aperta");
    EXPECT_EQ(secondo_poi, "aperta");
}

// A client that asks and never reads its answers: once the answers fill the pipe the silence limit
// runs on the answer's write too, and the next client is served.
TEST_F(Server, ClienteCheNonLeggeLeRisposteLasciaIlPosto) {
    avvia_server();
    asio::io_context io;
    std::optional<ipc_win::ClientPipe> sordo;
    int mandate = 0;
    std::string secondo;
    const ipc_win::pipe::AttesaApertura lunga{10s, 20ms};
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto p = co_await ipc_win::pipe::connetti(nome_pipe);
        if (!p) co_return;
        sordo.emplace(std::move(*p));
        ti::Busta b;
        b.mutable_chiedi_stato();
        // Requests until the server, stuck on an answer nobody takes, stops reading them too.
        while (mandate < 200000) {
            // Each write gives up after 500 ms, so once the pipe is full because the server
            // stopped reading, the loop ends.
            auto s = co_await ipc_win::pipe::scrivi_busta(*sordo, b, ipc_win::LimiteScrittura{std::nullopt, 500ms});
            if (!s) break;
            ++mandate;
        }
        // The server must drop the deaf client on its answer's write limit and let this one in
        // within 10 s.
        auto poi = co_await ipc_win::pipe::connetti(nome_pipe, lunga);
        secondo = poi ? "aperta" : poi.error().testo();
    }, asio::detached);
    io.run();
    ASSERT_TRUE(sordo);
    ASSERT_LT(mandate, 200000) << "il server non ha mai smesso di leggere";
    ASSERT_EQ(secondo, "aperta");
    // A fresh connection proves the server still serves after dropping the deaf client.
    EXPECT_EQ(stato().modo(), "approval");
    EXPECT_TRUE(log_->contiene("servizio: il client dell'applicazione se n'è andato"));
    bool limite = false;
    for (const auto& e : log_->eventi())
        for (const auto& c : e.campi)
            limite = limite || (c.nome == "errore" && std::get<comune::registro::Testo>(c.valore).v ==
                                                          "la risposta non è stata letta in 120 s: lascio la pipe a chi ne ha bisogno");
    EXPECT_TRUE(limite);
}

// Another holder of the name: the server warns with the squatting text, retries, and opens once
// the name is free.
TEST_F(Server, NomeOccupatoSiRiprova) {
    // The SDDL gives a protected DACL allowing only Local System, so the server's own first
    // instance on this name is refused with ACCESS_DENIED.
    auto permessi = piattaforma::sicurezza::permessi_da_sddl("D:P(A;;GA;;;SY)");
    ASSERT_TRUE(permessi);
    asio::io_context altro;
    // This instance lives on a context that is never run; it only holds the name.
    auto abusiva = piattaforma::pipe_nominata::Istanza::crea(altro.get_executor(), nome_pipe, *permessi, true);
    ASSERT_TRUE(abusiva) << abusiva.error().testo();
    avvia_server();
    auto squatting = [&] {
        for (const auto& e : log_->eventi())
            if (e.messaggio == "servizio: la pipe dell'applicazione non si apre, riprovo fra 5 s")
                for (const auto& c : e.campi)
                    if (c.nome == "errore" &&
                        std::get<comune::registro::Testo>(c.valore).v.find("probabile pipe squatting") != std::string::npos)
                        return true;
        return false;
    };
    ASSERT_TRUE(aspetta(squatting));
    EXPECT_TRUE(log_->contiene("prima istanza negata da ACCESS_DENIED"));
    // Replacing the instance with an error destroys it and frees the name for the server's next
    // retry.
    abusiva = std::unexpected(comune::Errore("via"));
    // The server's next try opens it; only then is there a pipe to ask. (Its line "è aperta"
    // comes once, at its start, before any instance.)
    ASSERT_TRUE(pipe_in_ascolto());
    const auto aperture = [&] {
        int n = 0;
        for (const auto& e : log_->eventi()) n += e.messaggio == "servizio: la pipe dell'applicazione desktop è aperta";
        return n;
    };
    EXPECT_EQ(stato().modo(), "approval");
    // Retries do not log the opening line again: it appears once, at start.
    EXPECT_EQ(aperture(), 1);
}

// The real desktop application's command line against the running server.
TEST_F(Server, TolvaConnectStato) {
    // The identity is written before the server starts, so the status includes its device id and
    // owner kind.
    metti_identita(iw::DiChi::Proprio);
    avvia_server();
    const char* bin = std::getenv("TOLVA_BIN");
    ASSERT_NE(bin, nullptr);
    const auto uscita = cartella_ / "connect.txt";
    // The extra variables point tolva-connect at this test's pipe folder and at private user and
    // ProgramData folders; its output is captured in connect.txt.
    piattaforma::processo::Comando comando{.programma = fs::path(bin) / "tolva-connect",
                                          .argomenti = {"--stato"},
                                          .uscita = uscita,
                                          .ambiente_in_piu = {{"TOLVA_PIPE_DIR", (cartella_ / "pipe").string()},
                                                              {"XDG_DATA_HOME", (cartella_ / "utente").string()},
                                                              {"ProgramData", (cartella_ / "pd").string()}},
                                          .utente = std::nullopt,
                                          .nuovo_gruppo = false};
    // Waits up to 30 s, polling every 10 ms; the outer result and the inner exit code must both be
    // present before the code is compared with 0.
    auto fine = piattaforma::processo::esegui_e_aspetta(comando, std::chrono::seconds(30), std::chrono::milliseconds(10));
    ASSERT_TRUE(fine && *fine);
    EXPECT_EQ(**fine, 0u) << leggi(uscita);
    // Anything before the first '{' is skipped before parsing the JSON.
    const auto j = nlohmann::json::parse(leggi(uscita).substr(leggi(uscita).find('{')));
    EXPECT_EQ(j["servizio"], "attivo");
    EXPECT_EQ(j["arruolato"], true);
    EXPECT_EQ(j["deviceId"], "0123456789abcdef01234567");
    EXPECT_EQ(j["modo"], "approval");
    EXPECT_EQ(j["diChi"], "proprio");
}

// ---- The mode ----------------------------------------------------------------------------------

TEST_F(Server, ModoNellaPolicyNelCicloEDichiaratoFirmato) {
    metti_identita(iw::DiChi::Proprio);
    avvia_server();
    // true asks for no confirmation, which the server maps to "unattended".
    auto e = imposta_modo(true);
    EXPECT_TRUE(e.ok());
    EXPECT_EQ(e.modo(), "unattended");
    // Only the mode's value changed, byte for byte.
    std::string atteso = POLICY;
    // 8 is the length of "approval"; swapping just that word means the comments and other lines of
    // POLICY must survive the write.
    atteso.replace(atteso.find("approval"), 8, "unattended");
    EXPECT_EQ(leggi(dati_ / "policy.toml"), atteso);
    // Kind 1 is ModoCambiato; exactly one must reach the loop.
    ASSERT_EQ(conta_comandi(1), 1);
    EXPECT_EQ(std::get<app::ModoCambiato>(comandi()[0]).modo, tolva_agent::policy::Modo::Unattended);
    // The cloud declaration runs apart from the reply, so the test waits for it; the signature
    // must check out against the key metti_identita registered.
    ASSERT_TRUE(aspetta([&] { return cloud_.ricevute("/dispositivi/modo").size() == 1; }));
    const auto corpo = cloud_.ricevute("/dispositivi/modo")[0].corpo;
    EXPECT_EQ(corpo["mode"], "unattended");
    EXPECT_EQ(corpo["deviceId"], "0123456789abcdef01234567");
    EXPECT_EQ(cloud_.firme_sbagliate(), 0);
    ASSERT_TRUE(aspetta([&] { return log_->contiene("servizio: modalità dichiarata al cloud"); }));
    // Who asked is in the log.
    for (const auto& ev : log_->eventi())
        if (ev.messaggio == "servizio: l'applicazione imposta la modalità di questo computer") {
            std::set<std::string> nomi;
            for (const auto& c : ev.campi) nomi.insert(c.nome);
            EXPECT_TRUE(nomi.count("utente") && nomi.count("processo"));
        }
}

TEST_F(Server, ModoSenzaIdentitaOConPolicyCheNonSiScrive) {
    avvia_server();
    // Without an identity, false yields "consent" and nothing is sent to the cloud.
    EXPECT_EQ(imposta_modo(false).modo(), "consent");
    EXPECT_TRUE(aspetta([&] { return log_->contiene("questo PC non è arruolato, la modalità la porterà l'arruolamento"); }));
    EXPECT_TRUE(cloud_.ricevute("/dispositivi/modo").empty());

    // A folder in the place of the file: the write fails, nothing reaches the loop or the cloud.
    fs::remove(dati_ / "policy.toml");
    // A folder where the file should be makes the policy write fail.
    fs::create_directories(dati_ / "policy.toml");
    // Commands from the first call are counted first, so only this call's effect is checked.
    const int prima = conta_comandi(1);
    auto e = imposta_modo(true);
    EXPECT_FALSE(e.ok());
    // On failure the answer carries an error text and no mode.
    EXPECT_TRUE(e.modo().empty());
    EXPECT_FALSE(e.errore().empty());
    EXPECT_EQ(conta_comandi(1), prima);
    EXPECT_TRUE(log_->contiene("servizio: la modalità non si è scritta"));
}

// ---- Enrolment -----------------------------------------------------------------------------------

std::string attestazione() {
    // Builds a three-part token: a fixed first segment, the base64url payload carrying tenantId
    // "t-42", and a dummy signature.
    const std::string carico = R"({"tenantId":"t-42"})";
    // Sized for padded base64: the payload is 19 bytes, so 4 * ((19 + 2) / 3) = 28.
    std::string b(4 * ((carico.size() + 2) / 3), '\0');
    b.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b.data()),
                                                      reinterpret_cast<const unsigned char*>(carico.data()),
                                                      static_cast<int>(carico.size()))));
    // Turns standard base64 into the URL alphabet and strips the padding: 19 bytes leave two '='
    // to drop, giving 26 characters.
    for (auto& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (b.ends_with('=')) b.pop_back();
    return "eyJhbGciOiJFUzI1NiJ9." + b + ".firma";
}

class ArruolaDallApp : public BancoApp {
protected:
    void SetUp() override {
        BancoApp::SetUp();
        // The /enroll route records each request's mode; only token "buono" gets a 200 with device
        // id, attestation and empty key set, any other gets `stato_` with an error body.
        api_.gestisci("POST", "/enroll", [this](const cloud_api::Richiesta& r) {
            const auto j = nlohmann::json::parse(r.corpo);
            modi_inviati_.push_back(j.value("mode", ""));
            if (j["token"] == "buono")
                return Risposta::json(200, nlohmann::json{{"deviceId", "fedcba9876543210fedcba98"},
                                                          {"attestation", attestazione()},
                                                          {"jwks", {{"keys", nlohmann::json::array()}}}}
                                               .dump());
            return Risposta::json(stato_, R"({"error":"no"})");
        });
        avvia_server();
    }
    unsigned stato_ = 400;
    std::vector<std::string> modi_inviati_;
};

TEST_F(ArruolaDallApp, RifiutiLascianoLaModalitaComEra) {
    metti_identita(iw::DiChi::Proprio);
    // Each case is a token, the cloud status, whether an identity already exists, and the error
    // code expected.
    struct Caso {
        std::string token;
        unsigned stato;
        bool identita;
        std::string codice;
    };
    // A blank token gives token_rifiutato, 400 and 409 give "altro", and a good token on an
    // already enrolled PC gives gia_arruolato.
    for (const auto& c : {Caso{"   ", 400, false, "token_rifiutato"}, Caso{"rifiutato", 400, false, "altro"},
                          Caso{"doppio", 409, false, "altro"}, Caso{"buono", 200, true, "gia_arruolato"}}) {
        SCOPED_TRACE(c.token);
        // The identity is removed for the first three cases so the refusal comes from the token or
        // the cloud alone.
        if (!c.identita) fs::remove(dati_ / "identita.json");
        else metti_identita(iw::DiChi::Proprio);
        stato_ = c.stato;
        auto e = arruola(c.token);
        EXPECT_FALSE(e.ok());
        EXPECT_EQ(e.codice(), c.codice) << e.errore();
        // After any refusal the policy is byte for byte as written and no identity or mode command
        // reached the loop.
        EXPECT_EQ(leggi(dati_ / "policy.toml"), POLICY);
        EXPECT_EQ(conta_comandi(0) + conta_comandi(1), 0);
    }
    EXPECT_TRUE(log_->contiene("servizio: il computer non si è collegato"));
}

TEST_F(ArruolaDallApp, RiuscitoScriveIdentitaEModalita) {
    // The name comes back with its surrounding spaces trimmed.
    auto e = arruola("buono", "  Ufficio  ");
    ASSERT_TRUE(e.ok()) << e.errore();
    EXPECT_EQ(e.device_id(), "fedcba9876543210fedcba98");
    EXPECT_EQ(e.nome(), "Ufficio");
    EXPECT_TRUE(fs::exists(dati_ / "identita.json"));
    ASSERT_EQ(modi_inviati_.size(), 1u);
    EXPECT_EQ(modi_inviati_[0], "unattended");  // the request carried the chosen mode
    EXPECT_NE(leggi(dati_ / "policy.toml").find("mode = \"unattended\""), std::string::npos);
    // One mode command and one identity command, with the identity change last.
    EXPECT_EQ(conta_comandi(1), 1);
    EXPECT_EQ(conta_comandi(0), 1);
    EXPECT_TRUE(std::holds_alternative<app::IdentitaCambiata>(comandi().back()));
}

TEST(ValidaArruola, TokenENome) {
    // A blank token is reported ahead of an over-long name.
    EXPECT_EQ(app::valida_arruola(" \t", std::string(300, 'x'))->codice(), "token_rifiutato");
    // 256 characters is the largest name accepted; 257 is refused with the length message.
    EXPECT_FALSE(app::valida_arruola("t", std::string(256, 'x')));
    auto lungo = app::valida_arruola("t", std::string(257, 'x'));
    EXPECT_EQ(lungo->errore(), "il nome è lungo 257 caratteri e il massimo è 256");
    std::string fuori;
    // 200 four-byte UTF-8 characters (800 bytes) are refused with code "altro".
    for (int i = 0; i < 200; ++i) fuori += "\xF0\x9F\x98\x80";
    EXPECT_EQ(app::valida_arruola("t", fuori)->codice(), "altro");
}

// ---- The start-up declaration --------------------------------------------------------------------

TEST_F(Server, DichiarazioneAllAvvioTreTentativi) {
    metti_identita(iw::DiChi::Proprio);
    // The cloud answers 500 to every mode declaration, so the start-up routine exhausts its three
    // tries.
    cloud_.modo_risponde(500);
    const std::string indirizzo = api_.indirizzo();
    // A short pause between tries keeps the three attempts quick.
    const std::chrono::steady_clock::duration pausa = 30ms;
    // Set on the fixture's runtime threads and read on the test thread, hence atomic.
    std::atomic<bool> finita{false};
    asio::co_spawn(*io_, [&]() -> asio::awaitable<void> {
        co_await tolva_agent::servizio::dichiara_modo_all_avvio(dati_, indirizzo, pausa);
        finita = true;
    }, asio::detached);
    ASSERT_TRUE(aspetta([&] { return finita.load(); }));
    EXPECT_EQ(cloud_.ricevute("/dispositivi/modo").size(), 3u);
    EXPECT_TRUE(log_->contiene("servizio: all'avvio la modalita' non si e' dichiarata al cloud"));

    cloud_.modo_risponde(200);
    finita = false;
    asio::co_spawn(*io_, [&]() -> asio::awaitable<void> {
        co_await tolva_agent::servizio::dichiara_modo_all_avvio(dati_, indirizzo, pausa);
        finita = true;
    }, asio::detached);
    ASSERT_TRUE(aspetta([&] { return finita.load(); }));
    // With the cloud answering 200, the first try succeeds: one more request, four in all.
    EXPECT_EQ(cloud_.ricevute("/dispositivi/modo").size(), 4u);
    EXPECT_TRUE(log_->contiene("servizio: all'avvio la modalita' di questo PC e' dichiarata al cloud"));
}

}  // namespace
