#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <comune/registro.hpp>
#include <piattaforma/pipe_nominata.hpp>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace piattaforma::pipe_nominata;
using piattaforma::sicurezza::Permessi;
using namespace std::chrono_literals;

const std::string NOME = R"(\\.\pipe\nominata)";

// A temporary pipe folder and an io_context on its own thread.
class PipeNominata : public ::testing::Test {
protected:
    PipeNominata() : guardia_(io_.get_executor()), filo_([this] { io_.run(); }) {
        std::string modello = (fs::temp_directory_path() / "pipe-nominata-XXXXXX").string();
        cartella_ = ::mkdtemp(modello.data());
        fs::permissions(cartella_, fs::perms(0755));
        ::setenv("TOLVA_PIPE_DIR", cartella_.c_str(), 1);
    }
    ~PipeNominata() override {
        guardia_.reset();
        io_.stop();
        filo_.join();
        std::error_code ec;
        fs::remove_all(cartella_, ec);
    }

    asio::any_io_executor ex() { return io_.get_executor(); }
    fs::path socket() const { return cartella_ / "nominata"; }

    Risultato<Istanza> crea(bool prima, Permessi p = tutti()) { return Istanza::crea(ex(), NOME, p, prima); }
    std::future<Risultato<Pipe>> attendi(Istanza& i) {
        auto p = std::make_shared<std::promise<Risultato<Pipe>>>();
        auto f = p->get_future();
        asio::co_spawn(io_, consegna(i.attendi_client(), p), asio::detached);
        return f;
    }
    // The client the wait took; a wait that never ends fails the test instead of holding the suite
    // (it still uses the instance, so the test cannot go on without it).
    static Risultato<Pipe> preso(std::future<Risultato<Pipe>> f) {
        if (f.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "nessun client preso in 60 s";
            std::abort();
        }
        return f.get();
    }
    static asio::awaitable<void> consegna(asio::awaitable<Risultato<Pipe>> a, std::shared_ptr<std::promise<Risultato<Pipe>>> p) {
        p->set_value(co_await std::move(a));
    }
    static Permessi tutti() {
        Permessi p;
        p.altri_leggono = p.altri_scrivono = true;
        return p;
    }
    std::optional<int> codice_apri() {
        auto r = apri(ex(), NOME);
        if (r) return std::nullopt;
        return r.error().codice().value_or(-1);
    }

    // A raw socket bound at the pipe's path, as some other program could leave it.
    int lega_a_mano(bool ascolta) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, socket().c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (ascolta) {
            EXPECT_EQ(::listen(fd, 4), 0);
        }
        return fd;
    }

    fs::path cartella_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guardia_;
    std::thread filo_;
};

TEST_F(PipeNominata, NomiDiPipeESocket) {
    EXPECT_EQ(*percorso_di(R"(\\.\pipe\tolva-helper-1)"), cartella_ / "tolva-helper-1");
    EXPECT_EQ(*percorso_di(R"(\\.\PIPE\tolva-app)"), cartella_ / "tolva-app");
    for (const char* cattivo : {"tolva-app", R"(\\.\pipe\)", R"(\\.\pipe\..)", R"(\\.\pipe\a/b)", R"(\\.\pipe\a\b)",
                                R"(\\server\pipe\x)"}) {
        auto r = percorso_di(cattivo);
        ASSERT_FALSE(r.has_value()) << cattivo;
        EXPECT_EQ(r.error().codice(), 123) << cattivo;
    }
}

TEST_F(PipeNominata, IlClienteVedeNonTrovatoOccupatoOLibero) {
    EXPECT_EQ(codice_apri(), 2);

    std::optional<Istanza> istanza;
    {
        auto r = crea(true);
        ASSERT_TRUE(r.has_value()) << r.error().testo();
        istanza.emplace(std::move(*r));
    }
    auto primo = apri(ex(), NOME);
    ASSERT_TRUE(primo.has_value()) << primo.error().testo();
    // The listening instance has its client queued: nobody else fits.
    EXPECT_EQ(codice_apri(), 231);

    std::optional<Pipe> servito;
    {
        auto r = preso(attendi(*istanza));
        ASSERT_TRUE(r.has_value()) << r.error().testo();
        servito.emplace(std::move(*r));
    }
    EXPECT_EQ(servito->altro_lato().uid, ::getuid());
    // Neither end leaks into programs started meanwhile.
    EXPECT_TRUE(::fcntl(servito->flusso().native_handle(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(primo->flusso().native_handle(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(servito->altro_lato().pid, ::getpid());
    // Connected, with no instance listening: the name is there but busy.
    EXPECT_EQ(codice_apri(), 231);
    ASSERT_TRUE(fs::exists(socket()));

    // A new instance of the name this process holds: no first-instance claim needed.
    std::optional<Istanza> seconda;
    {
        auto r = crea(false);
        ASSERT_TRUE(r.has_value()) << r.error().testo();
        seconda.emplace(std::move(*r));
    }
    EXPECT_EQ(codice_apri(), std::nullopt);

    // The name lasts as long as any of its ends; then the socket file goes.
    primo->flusso().close();
    seconda.reset();
    istanza.reset();
    EXPECT_TRUE(fs::exists(socket()));
    servito.reset();
    EXPECT_FALSE(fs::exists(socket()));
    EXPECT_EQ(codice_apri(), 2);
}

// A client knocking while the only instance takes its queued client finds the pipe busy: it is
// never let in by a socket about to close under it.
TEST_F(PipeNominata, NessunoEntraMentreLIstanzaPrendeIlSuoCliente) {
    for (int giro = 0; giro < 200; ++giro) {
        auto istanza = crea(giro == 0);
        ASSERT_TRUE(istanza.has_value()) << istanza.error().testo();
        auto primo = apri(ex(), NOME);
        ASSERT_TRUE(primo.has_value()) << primo.error().testo();
        std::atomic<bool> basta{false};
        std::atomic<int> entrati{0};
        std::thread bussa([&] {
            asio::io_context proprio;
            while (!basta) entrati += apri(proprio.get_executor(), NOME).has_value();
        });
        auto servito = preso(attendi(*istanza));
        std::this_thread::sleep_for(1ms);
        basta = true;
        bussa.join();
        ASSERT_TRUE(servito.has_value()) << servito.error().testo();
        ASSERT_EQ(entrati, 0) << "al giro " << giro;
    }
}

TEST_F(PipeNominata, PrimaIstanzaNegataMentreIlNomeETenuto) {
    auto istanza = crea(true);
    ASSERT_TRUE(istanza.has_value());
    auto di_nuovo = crea(true);
    ASSERT_FALSE(di_nuovo.has_value());
    EXPECT_EQ(di_nuovo.error().codice(), 5);
}

TEST_F(PipeNominata, AscoltatoreAbusivoNegatoFileVecchioSostituito) {
    const int abusivo = lega_a_mano(true);
    for (bool prima : {true, false}) {
        auto r = crea(prima);
        ASSERT_FALSE(r.has_value()) << prima;
        EXPECT_EQ(r.error().codice(), 5) << prima;
    }
    ::close(abusivo);

    // The same file, with nobody listening on it any more, is stale.
    ASSERT_TRUE(fs::exists(socket()));
    auto r = crea(true);
    ASSERT_TRUE(r.has_value()) << r.error().testo();
    EXPECT_EQ(codice_apri(), std::nullopt);
}

// The pipe folder and its lock files keep their modes whatever the umask: under umask 0 another
// user could otherwise create or open a name's lock file and hold the name.
TEST_F(PipeNominata, CartellaENomiConIlLoroModoConQualunqueUmask) {
    const fs::path dentro = cartella_ / "nuova";
    ::setenv("TOLVA_PIPE_DIR", dentro.c_str(), 1);
    const mode_t prima = ::umask(0);
    auto i = crea(true);
    ::umask(prima);
    ASSERT_TRUE(i) << i.error().testo();
    const auto modo = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    EXPECT_EQ(modo(dentro), 0755u);
    EXPECT_EQ(modo(dentro / ".nomi"), 0755u);
    EXPECT_EQ(modo(dentro / ".nomi" / "nominata"), 0600u);
}

TEST_F(PipeNominata, ProprietarioEModoDallaListaDiAccesso) {
    struct Caso {
        Permessi p;
        uid_t proprietario;
        mode_t modo;
    };
    Permessi solo_root;
    Permessi utente;
    utente.proprietario = 1000;
    const Caso casi[] = {{solo_root, 0, 0600}, {utente, 1000, 0600}, {tutti(), 0, 0666}};
    for (const auto& c : casi) {
        auto r = crea(true, c.p);
        ASSERT_TRUE(r.has_value()) << r.error().testo();
        struct stat st{};
        ASSERT_EQ(::lstat(socket().c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.modo);
        if (::geteuid() == 0) {
            EXPECT_EQ(st.st_uid, c.proprietario);
        }
    }
}

TEST_F(PipeNominata, PariFuoriDallaListaTagliatoAncheSeIlModoLoLasciaPassare) {
    if (::geteuid() != 0) GTEST_SKIP() << "serve root per cambiare utente";
    auto memoria = std::make_shared<comune::registro::StratoMemoria>();
    comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {memoria});

    auto istanza = crea(true, Permessi{});
    ASSERT_TRUE(istanza.has_value());
    // Widened by hand: only the peer check stands between nobody and the pipe.
    ASSERT_EQ(::chmod(socket().c_str(), 0666), 0);
    auto servito = attendi(*istanza);

    // Only async-signal-safe calls after the fork: the address is made before it.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket().c_str());
    const pid_t figlio = ::fork();
    if (figlio == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
        char c;
        // Cut off: the server closes without a byte. A server that lets it in keeps it waiting:
        // the alarm ends that wait, so a missing check fails here instead of hanging the test.
        ::alarm(10);
        ::_exit(::read(fd, &c, 1) == 0 ? 0 : 4);
    }
    int stato = 0;
    ASSERT_EQ(::waitpid(figlio, &stato, 0), figlio);
    EXPECT_FALSE(WIFSIGNALED(stato) && WTERMSIG(stato) == SIGALRM) << "the server never cut the peer off";
    EXPECT_TRUE(WIFEXITED(stato) && WEXITSTATUS(stato) == 0) << stato;
    EXPECT_NE(servito.wait_for(50ms), std::future_status::ready);
    EXPECT_TRUE(memoria->contiene("client rifiutato dalla lista di accesso"));

    // The instance still listens for an admitted client.
    auto mio = apri(ex(), NOME);
    ASSERT_TRUE(mio.has_value());
    auto p = preso(std::move(servito));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->altro_lato().uid, 0u);
    comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {});
}

}  // namespace
