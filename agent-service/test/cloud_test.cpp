// The link's start from the policy, its event lines, the farewell at stop, the key-set fetch and
// the running program's hello.
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arruolato.hpp>
#include <cartella_prova.hpp>
#include <cloud_signal/server_signal.hpp>
#include <cloud_api/certificati.hpp>
#include <cloud_api/server.hpp>
#include <comune/registro.hpp>
#include <programma_prova.hpp>
#include <tolva_agent/cloud/collegamento.hpp>

namespace {

namespace cloud = tolva_agent::cloud;
namespace mot = cloud_link::motore;
namespace reg = comune::registro;
using namespace std::chrono_literals;

// Routes every log event at debug level and above into memory for one test; the destructor puts
// back an info filter with no layers.
class Registro {
public:
    Registro() {
        memoria_ = std::make_shared<reg::StratoMemoria>();
        reg::installa_per_prove(reg::Filtro::da_livello("debug"), {memoria_});
    }
    ~Registro() { reg::installa_per_prove(reg::Filtro::da_livello("info"), {}); }
    // Only events from the tolva_agent::cloud target at or above the given level are returned, in
    // the order they were logged.
    std::vector<std::string> righe(reg::Livello almeno = reg::Livello::Info) const {
        std::vector<std::string> r;
        for (const auto& e : memoria_->eventi())
            if (e.livello >= almeno && e.target == "tolva_agent::cloud") r.push_back(e.messaggio);
        return r;
    }
    // Unlike righe, this searches every stored event regardless of target or level.
    bool contiene(std::string_view t) const { return memoria_->contiene(t); }

private:
    std::shared_ptr<reg::StratoMemoria> memoria_;
};

std::string scrivi(const CartellaProva& c, const std::string& nome, const std::string& testo) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned; binary mode leaves the text unchanged.
    std::ofstream(c / nome, std::ios::binary) << testo;
    return (c / nome).string();
}

TEST(CollegamentoDalServizio, LaCaPropriaSiLeggeAOgniAvvioENonRipiegaSulleRadiciPubbliche) {
    Registro registro;
    CartellaProva cartella;
    const auto certificati = cloud_api::CertificatiDiProva::nuovi();
    tolva_agent::policy::Policy p;
    // Port 1 is never contacted: only the configuration is built from this address.
    p.cloud_signal = "wss://127.0.0.1:1";
    struct Caso {
        std::string nome;
        std::optional<std::string> testo;  // none: the file does not exist
        std::string errore;                // empty: the configuration is made
    };
    const std::vector<Caso> casi = {
        {"valida.pem", certificati.ca_pem, ""},
        {"mancante.pem", std::nullopt, "leggo la CA "},
        {"vuota.pem", "solo testo, nessun certificato\n", "la CA propria"},
        {"chiave.pem", certificati.chiave_server_pem, "la CA propria non contiene nessun certificato"},
        {"rotta.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         "la CA propria non e' un certificato valido: "},
    };
    for (const auto& caso : casi) {
        SCOPED_TRACE(caso.nome);
        // For the missing case the path points into the folder, but no file is written there.
        p.ca_file = caso.testo ? scrivi(cartella, caso.nome, *caso.testo) : (cartella / caso.nome).string();
        // The CA file is read each time a configuration is built, so every case sees its own file.
        auto config = cloud::configurazione_collegamento(cartella.percorso(), p);
        if (caso.errore.empty()) {
            ASSERT_TRUE(config.has_value()) << config.error().testo();
            // ca_propria keeps the file's exact text, and the endpoint is the signal address with
            // "/agent" appended.
            EXPECT_EQ(config->ca_propria, *caso.testo);
            EXPECT_EQ(config->endpoint, "wss://127.0.0.1:1/agent");
            EXPECT_EQ(config->cartella, cartella.percorso());
        } else {
            ASSERT_FALSE(config.has_value());
            // Each error is matched on a prefix, since the rest of the text carries details such
            // as the path or the parser's reason.
            EXPECT_NE(config.error().testo().find(caso.errore), std::string::npos) << config.error().testo();
        }
    }
    // A start that fails leaves the PC local, with one error line.
    boost::asio::io_context ioc;
    p.ca_file = (cartella / "mancante.pem").string();
    // A start that fails returns nothing, and its log line wraps the configuration error between
    // the two fixed parts checked below.
    EXPECT_FALSE(cloud::avvia_collegamento(ioc.get_executor(), cartella.percorso(), p).has_value());
    EXPECT_TRUE(registro.contiene("servizio: il collegamento al cloud non parte (leggo la CA "));
    EXPECT_TRUE(registro.contiene("): questo PC resta in locale"));
    // An assistance link with a signal address that is not valid does not start either.
    p.ca_file.reset();
    p.cloud_signal = "https://signal.example";
    auto effimera = std::make_shared<cloud_link::chiave::FirmatarioEffimero>(*cloud_link::chiave::identita_effimera());
    EXPECT_FALSE(cloud::avvia_assistenza(ioc.get_executor(), p, "dev", effimera).has_value());
    EXPECT_TRUE(registro.contiene("servizio: il collegamento per l'assistenza non parte (l'indirizzo del signal deve iniziare con wss://)"));
}

TEST(CollegamentoDalServizio, IMessaggiDiSessioneSiScrivonoUnaVoltaOgniCinqueSecondiPerTipo) {
    Registro registro;
    cloud::ContatoriCollegamento contatori;
    const auto t0 = std::chrono::steady_clock::now();
    const mot::EventoCollegamento sessione = mot::evento::Sessione{"s1", "ice", mot::Ice{"c", std::nullopt}};
    // Ten session events are sent 100 ms apart, 0 to 900 ms: only the first is written, and the
    // other nine are only counted.
    for (int i = 0; i < 10; ++i) cloud::scrivi_evento(contatori, sessione, t0 + i * 100ms);
    // A dropped session message is its own kind, so it is written at once despite the suppressed
    // session lines.
    cloud::scrivi_evento(contatori, mot::evento::SessioneScartata{"ice", "sid mancante"}, t0);
    // At 5 s the session kind is written again, reporting 10 in the window (the 9 suppressed plus
    // this one) and 11 since start.
    cloud::scrivi_evento(contatori, sessione, t0 + 5s);
    // Connesso is not limited: both calls write the same line, giving 5 lines in all.
    cloud::scrivi_evento(contatori, mot::evento::Connesso{}, t0);
    cloud::scrivi_evento(contatori, mot::evento::Connesso{}, t0);
    const auto righe = registro.righe();
    ASSERT_EQ(righe.size(), 5u);
    EXPECT_EQ(righe[0], "servizio: dal signal: ice per la sessione s1 (1 negli ultimi 5 s, 1 dall'avvio)");
    EXPECT_EQ(righe[1], "servizio: messaggio di sessione ice lasciato cadere: sid mancante (1 negli ultimi 5 s, 1 dall'avvio)");
    EXPECT_EQ(righe[2], "servizio: dal signal: ice per la sessione s1 (10 negli ultimi 5 s, 11 dall'avvio)");
    EXPECT_EQ(righe[3], righe[4]);
}

// A link as the loop holds it, made of bare channels: nobody on the other side unless the test is.
struct FintoCollegamento {
    // The loop's side: it receives events from this link and sends it commands.
    cloud::Collegamento collegamento;
    // The test's ends of the same channels: it reads the commands sent to the link and writes the
    // link's events.
    cloud_link::Ricevitore<mot::IngressoCollegamento> comandi;
    cloud_link::Mittente<mot::EventoCollegamento> eventi;
};
FintoCollegamento finto(boost::asio::any_io_executor ex) {
    auto [eventi, dagli_eventi] = comune::canale::limitato<mot::EventoCollegamento>(ex, 32);
    // The command channel holds only 4, so a test can fill it and make any further send fail.
    auto [comandi, dai_comandi] = comune::canale::limitato<mot::IngressoCollegamento>(ex, 4);
    // The empty Compito means no task runs behind the link, so nothing reads the commands unless
    // the test does.
    return {cloud::Collegamento{std::move(dagli_eventi), std::move(comandi), cloud_link::Compito()}, std::move(dai_comandi),
            std::move(eventi)};
}

class Runtime {
public:
    // The work guard keeps run() from returning while no handler is queued; the destructor
    // releases it, stops the context and joins the thread.
    Runtime() : lavoro_(boost::asio::make_work_guard(ioc_)), filo_([this] { ioc_.run(); }) {}
    ~Runtime() {
        lavoro_.reset();
        ioc_.stop();
        filo_.join();
    }
    boost::asio::any_io_executor ex() { return ioc_.get_executor(); }
    std::chrono::milliseconds congedo(std::optional<cloud::Collegamento> c, cloud::ContatoriCollegamento& k,
                                      std::chrono::milliseconds limite) {
        const auto t0 = std::chrono::steady_clock::now();
        // Runs the farewell on the runtime's thread and blocks on its future, returning how long
        // it took in milliseconds.
        boost::asio::co_spawn(ex(), cloud::attendi_congedo(std::move(c), k, limite), boost::asio::use_future).get();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    }

private:
    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> lavoro_;
    std::thread filo_;
};

TEST(CongedoDalSignal, EDelimitatoAncheQuandoIlCollegamentoNonSvuotaIComandi) {
    Registro registro;
    Runtime rt;
    cloud::ContatoriCollegamento contatori;
    // No link: at once, no line.
    EXPECT_LT(rt.congedo(std::nullopt, contatori, 3s), 100ms);
    // With no link the farewell returns at once and writes nothing.
    EXPECT_TRUE(registro.righe().empty());

    // A link that never reads its full command channel and never ends.
    auto f = finto(rt.ex());
    // Four stops fill the 4-slot command channel, so the farewell's own stop cannot be sent and
    // only its time limit can end the wait.
    for (int i = 0; i < 4; ++i) {
        mot::IngressoCollegamento x = mot::ingresso::Ferma{};
        ASSERT_EQ(f.collegamento.comandi.prova_invio(std::move(x)), comune::canale::EsitoInvio::Inviato);
    }
    const auto durata = rt.congedo(std::move(f.collegamento), contatori, 300ms);
    // The wait must last about the full 300 ms limit, yet end well before 1.5 s.
    EXPECT_GE(durata, 290ms);
    EXPECT_LT(durata, 1500ms);
    EXPECT_EQ(registro.righe().back(), "servizio: il congedo dal signal non e' arrivato entro 3 s");
}

TEST(CongedoDalSignal, UnCollegamentoCheFinisceScriveISuoiUltimiEventiEPoiIlCongedo) {
    Registro registro;
    Runtime rt;
    cloud::ContatoriCollegamento contatori;
    auto f = finto(rt.ex());
    // The link's side: takes the stop, says one last thing and ends.
    auto lato_link = std::async(std::launch::async, [&] {
        // The link side blocks until the farewell's stop arrives, then sends one last event.
        auto c = boost::asio::co_spawn(rt.ex(), f.comandi.ricevi(), boost::asio::use_future).get();
        EXPECT_TRUE(c && std::holds_alternative<mot::ingresso::Ferma>(*c));
        mot::EventoCollegamento ultimo = mot::evento::NonGestito{"ultimo"};
        EXPECT_EQ(f.eventi.prova_invio(std::move(ultimo)), comune::canale::EsitoInvio::Inviato);
        // Dropping the event sender ends the channel, which is how the farewell learns the link
        // has finished.
        f.eventi.lascia();
    });
    rt.congedo(std::move(f.collegamento), contatori, 3s);
    lato_link.get();
    const auto righe = registro.righe();
    // The last event is logged before the farewell line, and nothing else is logged.
    ASSERT_EQ(righe.size(), 2u);
    EXPECT_EQ(righe[0], "servizio: messaggio del signal non gestito: ultimo");
    EXPECT_EQ(righe[1], "servizio: congedato dal signal");
}

TEST(CollegamentoDalServizio, IlCollegamentoPermanenteSiFidaDellaCaPropriaEPrendeCongedo) {
    Registro registro;
    Runtime rt;
    CartellaProva cartella;
    // The signal server accepts this PC because its public key is registered under its device id.
    const auto pc = prova::arruola_pc(cartella / "piattaforma", cartella / "dati", R"({"keys":[]})");
    cloud_signal::Opzioni opzioni;
    opzioni.chiavi[pc.device_id] = pc.pem_pubblica;
    cloud_signal::ServerSignal signal(opzioni);
    tolva_agent::policy::Policy p;
    // "/agent" is stripped because the configuration appends it again.
    p.cloud_signal = signal.endpoint().substr(0, signal.endpoint().size() - std::string("/agent").size());
    p.ca_file = scrivi(cartella, "ca.pem", signal.autorita().ca_pem);
    auto avviato = cloud::avvia_collegamento(rt.ex(), cartella / "dati", p);
    ASSERT_TRUE(avviato.has_value());
    EXPECT_EQ(avviato->ca_propria, signal.autorita().ca_pem);
    auto e = boost::asio::co_spawn(rt.ex(), avviato->collegamento.eventi.ricevi_entro(std::chrono::steady_clock::now() + 20s),
                                   boost::asio::use_future)
                 .get();
    // The first event must arrive within 20 s and must be Connesso.
    ASSERT_TRUE(std::holds_alternative<mot::EventoCollegamento>(e));
    EXPECT_TRUE(std::holds_alternative<mot::evento::Connesso>(std::get<mot::EventoCollegamento>(e)));
    cloud::ContatoriCollegamento contatori;
    rt.congedo(std::move(avviato->collegamento), contatori, 3s);
    EXPECT_EQ(registro.righe().back(), "servizio: congedato dal signal");
    // The server notes the close once its own read has seen it, a moment after our side is done.
    for (int i = 0; i < 3000 && signal.osservato().chiusure.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Close code 1000 is the WebSocket normal closure, sent by a farewell that completed.
    EXPECT_EQ(signal.osservato().chiusure, (std::vector<int>{1000}));
}

TEST(ScaricaJwks, DaJsonSoloPerUnaRispostaRiuscitaEInTempo) {
    cloud_api::CloudApiFinta api;
    int stato = 200;
    std::string corpo = R"({"keys":[]})";
    std::chrono::milliseconds pausa{0};
    // The handler reads stato, corpo and pausa by reference, so each call to scarica sees whatever
    // values the test set last.
    api.gestisci("GET", "/jwks", [&](const cloud_api::Richiesta&) {
        auto r = cloud_api::Risposta::json(static_cast<unsigned>(stato), corpo);
        r.pausa_prima = pausa;
        return r;
    });
    // Surrounding whitespace and trailing slashes are trimmed; an address made only of slashes
    // becomes empty.
    EXPECT_EQ(cloud::indirizzo_api("  " + api.indirizzo() + "///\t"), api.indirizzo());
    EXPECT_EQ(cloud::indirizzo_api("////"), "");
    // The answers that must arrive get a limit no busy machine reaches; the slow one, a short one.
    auto scarica = cloud::scarica_jwks(api.indirizzo() + "/jwks", 60s);
    // The fetcher can be called again and again, each call making a new request.
    auto r = scarica();
    ASSERT_TRUE(r.has_value()) << r.error().testo();
    EXPECT_TRUE((*r)["keys"].is_array());
    stato = 500;
    EXPECT_NE(scarica().error().testo().find("il cloud risponde 500"), std::string::npos);
    stato = 200;
    corpo = "non json";
    EXPECT_NE(scarica().error().testo().find("non e' JSON"), std::string::npos);
    corpo = "{}";
    pausa = 1500ms;
    // A 1500 ms pause against a 500 ms limit must fail even though the body is valid JSON.
    EXPECT_FALSE(cloud::scarica_jwks(api.indirizzo() + "/jwks", 500ms)().has_value());
}

// The running program announces its own build to the cloud: the 1.0.48 test build says 1.0.48.
TEST(CollegamentoNelProgramma, IlHelloPortaLaVersioneDellaCostruzione) {
    // The program under test is the build named 1.0.48, which is what its hello must report.
    programma_prova::Agente agente("tolva-agent-prova-1.0.48");
    const auto pc = prova::arruola_pc(agente.cartella() / "piattaforma", agente.dati(), R"({"keys":[]})");
    cloud_signal::Opzioni opzioni;
    opzioni.chiavi[pc.device_id] = pc.pem_pubblica;
    cloud_signal::ServerSignal signal(opzioni);
    programma_prova::scrivi(agente.cartella() / "ca.pem", signal.autorita().ca_pem);
    std::string indirizzo = signal.endpoint();
    // The policy's signal address omits "/agent", which the program appends again.
    indirizzo.resize(indirizzo.size() - std::string("/agent").size());
    // Updates are disabled and the cloud section points at the test signal server and its CA file.
    programma_prova::scrivi(agente.dati() / "policy.toml",
                            "mode = \"consent\"\n[signaling]\nporta = " + std::to_string(programma_prova::porta_libera()) +
                                "\n[aggiornamenti]\nabilitati = false\n[cloud]\napi = \"http://127.0.0.1:9\"\nsignal = \"" + indirizzo +
                                "\"\nca_file = \"" + (agente.cartella() / "ca.pem").string() + "\"\n");
    agente.avvia({"--console"});
    // Polls every 10 ms for up to 30 s until the server has authenticated the agent.
    for (int i = 0; i < 3000 && signal.osservato().autenticati == 0; ++i) std::this_thread::sleep_for(10ms);
    const auto visto = signal.osservato();
    ASSERT_GE(visto.autenticati, 1) << agente.registro();
    ASSERT_FALSE(visto.hello.empty());
    const auto hello = nlohmann::json::parse(visto.hello.front());
    EXPECT_EQ(hello["p"].value("agentVersion", ""), "1.0.48") << visto.hello.front();
    agente.segnale(SIGTERM);
    const auto fine = agente.aspetta(30s);
    ASSERT_TRUE(fine);
    // SIGTERM must end the program with exit code 0.
    EXPECT_EQ(fine->codice, 0) << fine->err;
}

}  // namespace
