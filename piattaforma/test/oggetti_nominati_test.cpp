#include <piattaforma/oggetti_nominati.hpp>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <comune/errore_os.hpp>

namespace {

namespace fs = std::filesystem;
namespace on = piattaforma::oggetti_nominati;
using namespace std::chrono_literals;

class OggettiNominati : public ::testing::Test {
protected:
    void SetUp() override {
        std::string modello = (fs::temp_directory_path() / "oggetti-XXXXXX").string();
        // mkdtemp fills in the XXXXXX of modello in place and returns that same buffer.
        radice_ = ::mkdtemp(modello.data());
        fs::create_directories(radice_ / "pipe");
        fs::create_directories(radice_ / "runtime");
        ::setenv("TOLVA_PIPE_DIR", (radice_ / "pipe").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (radice_ / "runtime").c_str(), 1);
        ::setenv("XDG_SESSION_ID", "7", 1);
    }
    void TearDown() override { fs::remove_all(radice_); }
    fs::path radice_;
};

constexpr std::string_view EVENTO = "Global\\TolvaDarevuv-ChiudiApp";

// Permissions owned by the effective user with reading open to others, as each crea in these tests
// uses.
piattaforma::sicurezza::Permessi per_utenti() {
    return {.proprietario = ::geteuid(), .altri_leggono = true};
}

TEST_F(OggettiNominati, UnEventoCheNonCeNonSiApre) {
    auto aperto = on::Evento::apri(EVENTO);
    ASSERT_FALSE(aperto);
    // apri never creates: with no prior crea it fails with file-not-found.
    EXPECT_EQ(aperto.error().codice(), comune::ERRORE_FILE_NON_TROVATO);
}

TEST_F(OggettiNominati, NomiFuoriDaiDueSpaziSonoRifiutati) {
    // Rejected in turn: a missing prefix, an empty name after it, a slash, "..", and an unknown
    // space; each fails with ERRORE_PARAMETRO.
    for (std::string_view nome : {"TolvaDarevuv", "Global\\", "Global\\a/b", "Local\\..", "Altro\\x"}) {
        auto creato = on::Evento::crea(nome, per_utenti());
        ASSERT_FALSE(creato) << nome;
        EXPECT_EQ(creato.error().codice(), comune::ERRORE_PARAMETRO) << nome;
    }
}

TEST_F(OggettiNominati, LAttesaFinisceQuandoLEventoVieneImpostato) {
    auto creato = on::Evento::crea(EVENTO, per_utenti());
    ASSERT_TRUE(creato) << creato.error().testo();
    // The event's folder must carry others' execute bit, so other users can pass through it.
    EXPECT_EQ(fs::status(creato->cartella()).permissions() & fs::perms::others_exec, fs::perms::others_exec);
    auto aperto = on::Evento::apri(EVENTO);
    ASSERT_TRUE(aperto);
    EXPECT_FALSE(aperto->impostato());
    EXPECT_EQ(aperto->attendi(20ms).value(), on::Evento::Fine::Scaduto);

    std::atomic<bool> svegliato{false};
    std::thread attesa([&] {
        auto fine = aperto->attendi();
        svegliato = fine && *fine == on::Evento::Fine::Segnalato;
    });
    // The 50 ms sleep lets the thread block first; svegliato still false shows the wait does not
    // end on its own.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(svegliato);
    ASSERT_TRUE(creato->imposta());
    attesa.join();
    EXPECT_TRUE(svegliato);

    // Manual reset: it stays set for a later waiter until reset.
    EXPECT_EQ(aperto->attendi(0ms).value(), on::Evento::Fine::Segnalato);
    ASSERT_TRUE(creato->reimposta());
    EXPECT_FALSE(aperto->impostato());
    // A second creation opens the same event.
    EXPECT_TRUE(on::Evento::crea(EVENTO, per_utenti()));
}

TEST_F(OggettiNominati, UnEventoCancellatoSvegliaChiAspetta) {
    auto creato = on::Evento::crea(EVENTO, per_utenti());
    ASSERT_TRUE(creato);
    auto aperto = on::Evento::apri(EVENTO);
    std::thread cancella([&] {
        std::this_thread::sleep_for(30ms);
        // Deleting the event's folder while the main thread waits must end the wait with Sparito
        // instead of leaving it blocked.
        fs::remove_all(creato->cartella());
    });
    EXPECT_EQ(aperto->attendi().value(), on::Evento::Fine::Sparito);
    cancella.join();
}

TEST_F(OggettiNominati, UnEventoDiUnAltroUtenteNonSiApre) {
    if (::geteuid() != 0) GTEST_SKIP() << "serve root per dare la cartella a un altro utente";
    fs::create_directories(on::cartella_globale() / "TolvaDarevuv-ChiudiApp");
    // Handing the folder to uid and gid 65534 needs root, hence the skip; apri must then refuse a
    // folder whose owner is not the caller.
    ASSERT_EQ(::chown((on::cartella_globale() / "TolvaDarevuv-ChiudiApp").c_str(), 65534, 65534), 0);
    auto aperto = on::Evento::apri(EVENTO);
    ASSERT_FALSE(aperto);
    EXPECT_EQ(aperto.error().codice(), comune::ERRORE_ACCESSO_NEGATO);
}

TEST_F(OggettiNominati, IlMutexLocaleLoTieneUnProcessoAllaVolta) {
    // prendi yields either a held Mutex or GiaPreso when another process holds the name.
    auto primo = on::Mutex::prendi("Local\\TolvaDarevuv-applicazione");
    ASSERT_TRUE(primo) << primo.error().testo();
    ASSERT_TRUE(std::holds_alternative<on::Mutex>(*primo));

    auto nel_figlio = [] {
        // The child tries the same name; its exit code is 3 on error, 1 when already held and 0
        // when taken, and _exit skips atexit handlers and static destructors in the forked copy.
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto preso = on::Mutex::prendi("Local\\TolvaDarevuv-applicazione");
            ::_exit(!preso ? 3 : std::holds_alternative<on::Mutex::GiaPreso>(*preso) ? 1 : 0);
        }
        int stato = 0;
        ::waitpid(pid, &stato, 0);
        return WEXITSTATUS(stato);
    };
    EXPECT_EQ(nel_figlio(), 1);
    // Another session has its own namespace.
    ::setenv("XDG_SESSION_ID", "8", 1);
    EXPECT_EQ(nel_figlio(), 0);
    ::setenv("XDG_SESSION_ID", "7", 1);
    // Replacing the variant's content destroys the Mutex, which releases the name, so the next
    // child takes it.
    primo->emplace<on::Mutex::GiaPreso>();  // released with the value
    EXPECT_EQ(nel_figlio(), 0);
}

TEST_F(OggettiNominati, LaFinestraRegistrataVienePortataAvanti) {
    EXPECT_FALSE(on::porta_avanti("TolvaDarevuvApp"));
    std::atomic<int> chiamate{0};
    {
        // While classe lives, porta_avanti on its name succeeds and runs the callback once;
        // leaving the block destroys it.
        auto classe = on::ClasseFinestra::registra("TolvaDarevuvApp", [&] { ++chiamate; });
        ASSERT_TRUE(classe) << classe.error().testo();
        EXPECT_TRUE(on::porta_avanti("TolvaDarevuvApp"));
        EXPECT_EQ(chiamate, 1);
    }
    // Gone with its value: the socket is no more.
    EXPECT_FALSE(on::porta_avanti("TolvaDarevuvApp"));
}

TEST_F(OggettiNominati, LaCartellaDiSessioneDiUnAltroERifiutata) {
    if (::geteuid() != 0) GTEST_SKIP() << "serve root";
    // A session folder owned by uid 65534 under the runtime dir must make cartella_sessione fail
    // with access denied.
    fs::create_directories(radice_ / "runtime" / "tolva-darevuv");
    ASSERT_EQ(::chown((radice_ / "runtime" / "tolva-darevuv").c_str(), 65534, 65534), 0);
    auto cartella = on::cartella_sessione();
    ASSERT_FALSE(cartella);
    EXPECT_EQ(cartella.error().codice(), comune::ERRORE_ACCESSO_NEGATO);
}

}  // namespace
