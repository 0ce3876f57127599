// tolva-agent under the service manager: the real program's status reports over a notification
// socket of the test, the control handler's commands, and the entry when the loop fails.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/io_context.hpp>

#include <comune/registro.hpp>
#include <tolva_agent/avvio/servizio_windows.hpp>

#include <programma_prova.hpp>

namespace {

using namespace std::chrono_literals;
using programma_prova::Agente;
namespace gs = piattaforma::gestore_servizi;
namespace fs = std::filesystem;
using tolva_agent::servizio::ComandoServizio;

// The service manager's end of NOTIFY_SOCKET.
class SocketNotifica {
public:
    explicit SocketNotifica(fs::path percorso) : percorso_(std::move(percorso)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, percorso_.c_str(), sizeof a.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~SocketNotifica() { ::close(fd_); }
    const fs::path& percorso() const { return percorso_; }

    std::optional<std::string> ricevi(std::chrono::milliseconds limite = 30s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limite.count())) <= 0) return std::nullopt;
        char buf[4096];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

private:
    fs::path percorso_;
    int fd_ = -1;
};

TEST(ServizioProgramma, RiportaInEsecuzioneInArrestoEFermato) {
#if defined(__SANITIZE_THREAD__)
    // A control's signal lands on the main thread, the dispatcher, waiting in read() on the pipe
    // the handler writes to. The thread checker runs a handler only when that thread next leaves a
    // call the checker wraps, unless the call is one it counts as blocking, and read() is not one:
    // every control would wait for ever. The product is right; the checker cannot see it here.
    GTEST_SKIP() << "the thread checker holds the controls' signals while the dispatcher reads its pipe";
#endif
    for (const int s : {SIGTERM, SIGINT}) {
        Agente a;
        a.scrivi_policy();
        SocketNotifica notifica(a.cartella() / "notify");
        a.ambiente()["INVOCATION_ID"] = "prova";
        a.ambiente()["NOTIFY_SOCKET"] = notifica.percorso().string();
        a.avvia({"--esci-dopo", "1"});  // ignored under the service manager

        const auto pronto = notifica.ricevi();
        ASSERT_TRUE(pronto);
        EXPECT_TRUE(pronto->starts_with("READY=1\n")) << *pronto;
        // No deadline as a service: still running after --esci-dopo's second.
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(a.vivo());
        // The lab codes 128 and 129 reach the loop as commands.
        a.segnale(SIGRTMIN);
        EXPECT_TRUE(a.attendi_nel_registro("il prossimo helper partirà con --crash-di-prova panic"));
        a.segnale(SIGRTMIN + 1);
        EXPECT_TRUE(a.attendi_nel_registro("il prossimo helper partirà con --crash-di-prova nativo"));

        a.segnale(s);
        const auto in_arresto = notifica.ricevi();
        ASSERT_TRUE(in_arresto);
        EXPECT_TRUE(in_arresto->starts_with("STOPPING=1\n")) << *in_arresto;
        EXPECT_NE(in_arresto->find("EXTEND_TIMEOUT_USEC=30000000"), std::string::npos);
        const auto fermato = notifica.ricevi();
        ASSERT_TRUE(fermato);
        EXPECT_NE(fermato->find("EXIT_STATUS=0"), std::string::npos) << *fermato;

        const auto e = a.aspetta(30s);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->codice, 0);
        EXPECT_NE(a.registro().find("INFO tolva_agent: servizio: avvio come servizio Windows"), std::string::npos);
    }
}

// ---- The control handler -------------------------------------------------------------------------

struct Gestore : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<comune::registro::StratoMemoria> memoria = std::make_shared<comune::registro::StratoMemoria>();
    tolva_agent::servizio::MittenteComandi mittente;
    tolva_agent::servizio::RicevitoreComandi ricevitore;
    tolva_agent::main::StatoGestore stato;

    Gestore() {
        comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {memoria});
        auto [m, r] = tolva_agent::servizio::canale_comandi(io.get_executor());
        mittente = m;
        ricevitore = std::move(r);
        stato.maniglia = std::make_shared<tolva_agent::main::SlotManiglia>();
        stato.mittente = mittente;
    }
    ~Gestore() override { comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {}); }

    std::uint32_t controllo(std::uint32_t c, std::uint32_t tipo = 0, void* dati = nullptr) {
        return tolva_agent::main::gestore_controlli(c, tipo, dati, stato);
    }
    std::optional<ComandoServizio> prendi() {
        auto r = ricevitore.prova_a_ricevere();
        if (auto* c = std::get_if<ComandoServizio>(&r)) return std::move(*c);
        return std::nullopt;
    }
};

TEST_F(Gestore, ControlliEComandi) {
    EXPECT_EQ(controllo(gs::SERVICE_CONTROL_INTERROGATE), 0u);
    EXPECT_EQ(controllo(gs::SERVICE_CONTROL_PAUSE), 120u);
    EXPECT_EQ(controllo(gs::SERVICE_CONTROL_POWEREVENT), 120u);
    EXPECT_EQ(controllo(gs::SERVICE_CONTROL_SESSIONCHANGE, 12), 120u);
    EXPECT_EQ(controllo(gs::SERVICE_CONTROL_SESSIONCHANGE, 0), 120u);
    EXPECT_FALSE(prendi());

    EXPECT_EQ(controllo(131), 120u);
    EXPECT_TRUE(memoria->contiene("servizio: codice di controllo 131 sconosciuto, non faccio niente"));
    EXPECT_FALSE(prendi());

    gs::NotificaSessione notifica{.sessione = 7};
    EXPECT_EQ(controllo(gs::SERVICE_CONTROL_SESSIONCHANGE, 6, &notifica), 0u);
    auto c = prendi();
    ASSERT_TRUE(c);
    const auto* cambio = std::get_if<ComandoServizio::CambioSessione>(&c->comando);
    ASSERT_TRUE(cambio);
    EXPECT_EQ(cambio->motivo, "SessionLogoff");
    EXPECT_EQ(cambio->sessione, 7u);

    EXPECT_EQ(controllo(128), 0u);
    EXPECT_EQ(controllo(129), 0u);
    EXPECT_EQ(controllo(130), 0u);
    c = prendi();
    EXPECT_EQ(std::get<ComandoServizio::CrashHelper>(c->comando).crash_di_prova, "panic");
    c = prendi();
    EXPECT_EQ(std::get<ComandoServizio::CrashHelper>(c->comando).crash_di_prova, "nativo");
    c = prendi();
    EXPECT_TRUE(std::holds_alternative<ComandoServizio::CrashServizio>(c->comando));
}

TEST_F(Gestore, CanalePienoPerdeIComandiMaNonLaFermata) {
    gs::NotificaSessione notifica{.sessione = 1};
    for (int i = 0; i < 16; ++i) controllo(gs::SERVICE_CONTROL_SESSIONCHANGE, 5, &notifica);
    // The seventeenth is lost and reported at once; the next losses within 5 s are only counted.
    EXPECT_EQ(controllo(gs::SERVICE_CONTROL_SESSIONCHANGE, 5, &notifica), 0u);
    EXPECT_EQ(controllo(128), 0u);
    EXPECT_EQ(memoria->eventi().size(), 1u);
    EXPECT_TRUE(memoria->contiene(
        "servizio: comandi di controllo persi perché il ciclo non li prende: 1 negli ultimi 5 s (1 dall'avvio)"));

    // A stop still goes in: a full channel never costs the service its stop.
    EXPECT_EQ(controllo(gs::SERVICE_CONTROL_STOP), 0u);
    std::optional<ComandoServizio> ultimo;
    int quanti = 0;
    while (auto c = prendi()) {
        ultimo = std::move(c);
        ++quanti;
    }
    EXPECT_EQ(quanti, 17);
    ASSERT_TRUE(ultimo);
    EXPECT_TRUE(std::holds_alternative<ComandoServizio::Ferma>(ultimo->comando));
}

// ---- The entry when the loop fails -----------------------------------------------------------------

// Runs the service entry under the real dispatcher in this process, with the given loop.
struct IngressoInProcesso : ::testing::Test {
    CartellaProva cartella;
    std::shared_ptr<comune::registro::StratoMemoria> memoria = std::make_shared<comune::registro::StratoMemoria>();

    IngressoInProcesso() {
        comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {memoria});
        ::setenv("INVOCATION_ID", "prova", 1);
        ::setenv("NOTIFY_SOCKET", (cartella / "notify").c_str(), 1);
    }
    ~IngressoInProcesso() override {
        ::unsetenv("INVOCATION_ID");
        ::unsetenv("NOTIFY_SOCKET");
        comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {});
    }

    bool esegui(const tolva_agent::main::EseguiCiclo& ciclo) {
        tolva_agent::main::StatoPreparato preparato;
        preparato.cartella_dati = cartella / "dati";
        preparato.registro_avviato = std::make_shared<tolva_agent::RegistroAvviato>();
        tolva_agent::main::deposita_da_servizio(std::move(preparato));
        bool riuscito = true;
        auto r = gs::avvia_dispatcher(tolva_agent::main::NOME_SERVIZIO, [&](std::vector<std::string> argomenti) {
            riuscito = tolva_agent::main::ingresso_servizio(std::move(argomenti), ciclo);
        });
        EXPECT_TRUE(r) << r.error().testo();
        return riuscito;
    }
};

boost::asio::awaitable<void> ciclo_che_si_rompe(tolva_agent::servizio::IngressiCiclo) {
    throw std::runtime_error("guasto di prova");
    co_return;
}

boost::asio::awaitable<void> ciclo_che_finisce(tolva_agent::servizio::IngressiCiclo) { co_return; }

TEST_F(IngressoInProcesso, UnCicloCheSiRompeRiportaFermatoConErrore) {
    SocketNotifica notifica(cartella / "notify");
    EXPECT_FALSE(esegui(ciclo_che_si_rompe));
    EXPECT_TRUE(notifica.ricevi(1s)->starts_with("READY=1"));
    const auto fermato = notifica.ricevi(1s);
    ASSERT_TRUE(fermato);
    EXPECT_NE(fermato->find("EXIT_STATUS=1"), std::string::npos) << *fermato;
    EXPECT_TRUE(memoria->contiene("servizio: il ciclo del servizio si è interrotto: guasto di prova"));

    // The same entry with a loop that ends well reports 0.
    EXPECT_TRUE(esegui(ciclo_che_finisce));
    EXPECT_TRUE(notifica.ricevi(1s)->starts_with("READY=1"));
    EXPECT_NE(notifica.ricevi(1s)->find("EXIT_STATUS=0"), std::string::npos);
}

TEST_F(IngressoInProcesso, SenzaStatoPreparatoNessunRapporto) {
    SocketNotifica notifica(cartella / "notify");
    bool riuscito = true;
    auto r = gs::avvia_dispatcher(tolva_agent::main::NOME_SERVIZIO, [&](std::vector<std::string> argomenti) {
        riuscito = tolva_agent::main::ingresso_servizio(std::move(argomenti), ciclo_che_finisce);
    });
    ASSERT_TRUE(r);
    EXPECT_FALSE(riuscito);
    EXPECT_TRUE(memoria->contiene("servizio: il punto d'ingresso non ha trovato lo stato preparato da main"));
    EXPECT_FALSE(notifica.ricevi(200ms));
}

}  // namespace
