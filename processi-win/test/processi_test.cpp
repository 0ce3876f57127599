/*
 * Tests of the process helpers. riga_di_comando's quoting is checked by parsing each line back
 * with argomenti_da_riga; avvia_nella_sessione must deliver arguments whole and append to its log;
 * termina and aspetta_uscita must report exit codes. The session console and its user come from
 * TOLVA_SESSIONE_CONSOLE, read as session, colon, then a user number or nothing. avvia_come_utente
 * must give the child the user's environment, and sono_system is compared with root.
 */
#include <processi_win/processi.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <cartella_prova.hpp>
#include <piattaforma/processo.hpp>

using namespace processi_win;
namespace fs = std::filesystem;

namespace {

std::string leggi(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets an environment variable for one test.
struct Variabile {
    std::string nome;
    // Overwrite is 1, so a value already set is replaced; the destructor removes the variable so
    // the next block starts without it.
    Variabile(std::string n, const std::string& v) : nome(std::move(n)) { ::setenv(nome.c_str(), v.c_str(), 1); }
    ~Variabile() { ::unsetenv(nome.c_str()); }
};

}  // namespace

TEST(RigaDiComando, CasiDellaRiga) {
    // Each case gives the arguments after the program and the exact line expected. The program
    // path is always quoted for its blank, an empty argument goes out as "", a tab forces quotes
    // as a blank does, and backslashes with no quote after them stay as they are, so a\\b goes out
    // bare.
    struct Caso {
        std::vector<std::string> argomenti;
        std::string attesa;
    } casi[] = {
        {{}, R"("C:\Program Files\t.exe")"},
        {{"--deposita"}, R"("C:\Program Files\t.exe" --deposita)"},
        {{"--telemetria-dir", R"(C:\Dati Tolva\telemetria)", ""},
         R"("C:\Program Files\t.exe" --telemetria-dir "C:\Dati Tolva\telemetria" "")"},
        {{"a\tb"}, "\"C:\\Program Files\\t.exe\" \"a\tb\""},
        // A folder ending in a backslash: bare, the backslash is literal.
        {{R"(C:\dati\)"}, R"("C:\Program Files\t.exe" C:\dati\)"},
        // Quoted because of the blank: the last backslash must not eat the closing quote.
        {{R"(C:\due parole\)"}, R"("C:\Program Files\t.exe" "C:\due parole\\")"},
        // A quote inside is escaped, with the backslashes before it doubled.
        {{R"(di"ce)"}, R"("C:\Program Files\t.exe" "di\"ce")"},
        {{R"(a\"b)"}, R"("C:\Program Files\t.exe" "a\\\"b")"},
        {{R"(a\\b)"}, R"("C:\Program Files\t.exe" a\\b)"},
    };
    for (const auto& c : casi) {
        const auto riga = riga_di_comando(R"(C:\Program Files\t.exe)", c.argomenti);
        EXPECT_EQ(riga, c.attesa);
        // And the child's parser gives each argument back whole.
        auto argv = piattaforma::processo::argomenti_da_riga(riga);
        ASSERT_FALSE(argv.empty());
        EXPECT_EQ(argv.front(), R"(C:\Program Files\t.exe)");
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), c.argomenti) << riga;
    }
}

TEST(Processi, GliArgomentiArrivanoInteriAlFiglioEIlRegistroSiAccoda) {
    CartellaProva cartella;
    // The log's folder does not exist yet, so starting the child must create it.
    const auto registro = cartella / "log" / "figlio.log";  // the folder does not exist yet
    // printf reuses "[%s]\n" for each remaining argument, so each one comes out bracketed on its
    // own line, and a lost backslash or split argument would show.
    const std::vector<std::string> argomenti{"[%s]\n", R"(fine\)", R"(due parole\)", R"(di"ce)", "", "a\tb"};
    // Two runs into the same log: the expected text is doubled, so the log is appended to, not
    // truncated.
    for (int volta = 0; volta < 2; ++volta) {
        auto p = avvia_nella_sessione("/usr/bin/printf", argomenti, 1, registro);
        ASSERT_TRUE(p) << p.error().testo();
        auto codice = aspetta_uscita(*p);
        ASSERT_TRUE(codice) << codice.error().testo();
        EXPECT_EQ(*codice, 0u);
    }
    const std::string una = "[fine\\]\n[due parole\\]\n[di\"ce]\n[]\n[a\tb]\n";
    EXPECT_EQ(leggi(registro), una + una);
}

TEST(Processi, TerminaUnFiglioVivoConIlCodiceDelCongedoEUnoFinitoNo) {
    auto vivo = avvia_nella_sessione("/bin/sleep", {"30"}, 1);
    ASSERT_TRUE(vivo);
    // Stopping a running child makes it exit with CODICE_CONGEDO.
    termina(*vivo);
    auto codice = aspetta_uscita(*vivo);
    ASSERT_TRUE(codice);
    EXPECT_EQ(*codice, CODICE_CONGEDO);

    auto finito = avvia_nella_sessione("/bin/sh", {"-c", "exit 3"}, 1);
    ASSERT_TRUE(finito);
    while (finito->maniglia->in_esecuzione()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above waits until the shell has exited, so termina finds it finished and its real
    // code 3 is kept.
    termina(*finito);
    EXPECT_EQ(*aspetta_uscita(*finito), 3u);
    // A second wait gives the same code.
    EXPECT_EQ(*aspetta_uscita(*finito), 3u);
}

TEST(Processi, ProgrammaMancanteDaLErroreDellaCreazione) {
    auto p = avvia_nella_sessione("/non/esiste/tolva-helper.exe", {}, 1);
    ASSERT_FALSE(p);
    // The first link of the error chain names the failed call and the program path.
    EXPECT_EQ(p.error().catena().front(), "CreateProcessAsUserW su /non/esiste/tolva-helper.exe");
}

TEST(Sessioni, ConsoleEUtenteDaTolvaSessioneConsole) {
    {
        // Session 3 with user 0 maps to S-1-5-18; any other session has no user token.
        Variabile v("TOLVA_SESSIONE_CONSOLE", "3:0");
        EXPECT_EQ(sessione_console(), 3u);
        EXPECT_EQ(*sid_utente_della_sessione(3), "S-1-5-18");
        auto altra = sid_utente_della_sessione(4);
        ASSERT_FALSE(altra);
        EXPECT_EQ(altra.error().catena().front(), "WTSQueryUserToken sulla sessione 4");
    }
    {
        Variabile v("TOLVA_SESSIONE_CONSOLE", "2:1000");
        // A non-zero user number maps to S-1-22-1 followed by that number.
        EXPECT_EQ(*sid_utente_della_sessione(2), "S-1-22-1-1000");
    }
    {
        // The sign-in screen: a console session without a user.
        Variabile v("TOLVA_SESSIONE_CONSOLE", "5:");
        EXPECT_EQ(sessione_console(), 5u);
        auto p = avvia_come_utente("/bin/true", {}, 5);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().catena().front(), "WTSQueryUserToken sulla sessione 5");
    }
    {
        // A value with no session number gives no console session.
        Variabile v("TOLVA_SESSIONE_CONSOLE", "nessuna");
        EXPECT_FALSE(sessione_console());
    }
}

TEST(Sessioni, IlFiglioComeUtenteHaLAmbienteDellUtenteNonQuelloDelServizio) {
    // Starting a child as another user needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "serve root per partire come un altro utente";
    CartellaProva cartella;
    // The folder is opened to all so the child, running as user 65534, can write its log there.
    fs::permissions(cartella.percorso(), fs::perms::all);
    Variabile console("TOLVA_SESSIONE_CONSOLE", "7:65534");
    Variabile segreto("SEGRETO_DEL_SERVIZIO", "x");
    Variabile impostazione("TOLVA_PROVA_VARIABILE", "y");
    // The session's desktop goes with it: a window started there needs it.
    Variabile schermo("DISPLAY", ":77");
    const auto registro = cartella / "tray.log";
    auto p = avvia_come_utente(
        "/bin/sh", {"-c", "id -u; echo s=$SEGRETO_DEL_SERVIZIO t=$TOLVA_PROVA_VARIABILE x=$XDG_SESSION_ID d=$DISPLAY"}, 7, registro);
    ASSERT_TRUE(p) << p.error().testo();
    EXPECT_EQ(*aspetta_uscita(*p), 0u);
    // The expected log shows the service's own variable dropped, TOLVA_PROVA_VARIABILE kept,
    // XDG_SESSION_ID set to session 7 and DISPLAY carried over.
    EXPECT_EQ(leggi(registro), "65534\ns= t=y x=7 d=:77\n");
}

TEST(Sessioni, SonoSystemDaRoot) {
    // sono_system must be true exactly when the effective user is root.
    EXPECT_EQ(sono_system(), ::geteuid() == 0);
}
