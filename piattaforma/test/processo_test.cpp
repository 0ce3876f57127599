#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <piattaforma/processo.hpp>

#include "cartella_prova.hpp"

namespace p = piattaforma::processo;
using namespace std::chrono_literals;

TEST(Processo, CodiciDiUscitaComeSuWindows) {
    struct Caso {
        const char* script;
        std::uint32_t atteso;
    };
    const Caso casi[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 251", 1603},
        {"exit 252", 1618},
        {"kill -SEGV $$", 0xC0000005},
        {"kill -ABRT $$", 0xC0000409},
        // Signals from anyone but the service's own termination: a code of their own.
        {"kill -KILL $$", 0x544F5309},
        {"kill -TERM $$", 0x544F530F},
        {"kill -INT $$", 0x544F5302},
    };
    for (const auto& c : casi) {
        const auto r = p::esegui_e_aspetta({.programma = "/bin/sh", .argomenti = {"-c", c.script}}, 20s, 10ms);
        ASSERT_TRUE(r) << r.error().testo();
        EXPECT_EQ(r->value_or(12345), c.atteso) << c.script;
    }
    EXPECT_EQ(p::codice_di_uscita(1603), 251);
    EXPECT_EQ(p::codice_di_uscita(7), 7);
}

TEST(Processo, ArgomentiSenzaShellEUscitaSuFile) {
    CartellaProva dir;
    const auto log = dir / "uscita.log";
    // A shell would expand the variable and run the second command; argv passes them as they are.
    const auto r = p::esegui_e_aspetta(
        {.programma = "/bin/echo", .argomenti = {"$HOME; touch", (dir / "x").string()}, .uscita = log}, 20s, 10ms);
    ASSERT_TRUE(r && r->has_value());
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), "$HOME; touch " + (dir / "x").string() + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST(Processo, OltreIlLimiteNonUccide) {
    CartellaProva dir;
    const auto segno = dir / "finito";
    const auto r = p::esegui_e_aspetta(
        {.programma = "/bin/sh", .argomenti = {"-c", "sleep 0.3; touch " + segno.string()}}, 20ms, 5ms);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    // The program goes on after the limit and finishes its work.
    for (int i = 0; i < 3000 && !std::filesystem::exists(segno); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(segno));
}

TEST(Processo, OltreIlLimiteIlFiglioVieneRaccoltoQuandoFinisce) {
    CartellaProva dir;
    const auto pid_file = dir / "pid";
    const auto r = p::esegui_e_aspetta(
        {.programma = "/bin/sh", .argomenti = {"-c", "echo $$ > " + pid_file.string() + "; sleep 0.2"}}, 50ms, 5ms);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    std::string pid;
    for (int i = 0; i < 3000 && pid.empty(); ++i) {
        std::ifstream(pid_file) >> pid;
        if (pid.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(pid.empty());
    // Once it ends it must be gone from the process table, not left as a zombie.
    const auto processo = std::filesystem::path("/proc") / pid;
    for (int i = 0; i < 3000 && std::filesystem::exists(processo); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(std::filesystem::exists(processo)) << "process " << pid << " was never reaped";
}

TEST(Processo, ProgrammaMancante) {
    const auto r = p::avvia({.programma = "/non/esiste.exe"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().codice(), 2);
}

namespace {

// The descriptor numbers a process holds, read from outside.
std::set<int> descrittori_di(pid_t pid) {
    std::set<int> out;
    for (const auto& voce : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        out.insert(std::stoi(voce.path().filename().string()));
    return out;
}

// Waits until the child has become the program (after exec its name is the program's), with a
// deadline that a busy machine does not reach.
bool diventato(pid_t pid, const std::string& nome) {
    for (const auto fine = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < fine;) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
        std::string comm;
        std::getline(f, comm);
        if (comm == nome) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

// Whatever this process holds open without close-on-exec (as libraries leave their sockets and
// pipes), a child gets only its three standard handles, on both ways of starting it.
TEST(Processo, IlFiglioEreditaSoloIPropriHandle) {
    int tubo[2];
    ASSERT_EQ(::pipe(tubo), 0);
    const int ascolto = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(ascolto, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(ascolto, 1), 0);
    CartellaProva dir;
    const int file = ::open((dir / "aperto").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file, 0);

    // The child outlives the wait below by far (it is ended at the end), so what is read is
    // always a live child's descriptors, never an ended one's empty list.
    std::vector<p::Comando> modi{{.programma = "/bin/sleep", .argomenti = {"600"}, .uscita = dir / "uscita.log"}};
    if (::geteuid() == 0) modi.push_back({.programma = "/bin/sleep", .argomenti = {"600"}, .utente = ::geteuid()});
    for (const auto& c : modi) {
        auto maniglia = p::avvia_con_maniglia(c);
        ASSERT_TRUE(maniglia) << maniglia.error().testo();
        EXPECT_TRUE(diventato((*maniglia)->pid(), "sleep"));  // no ASSERT: the child is ended below either way
        // Right after the exec the program's loader may hold its libraries open for a moment; an
        // inherited handle stays for good.
        std::set<int> visti;
        const auto fine = std::chrono::steady_clock::now() + 30s;
        while ((visti = descrittori_di((*maniglia)->pid())) != std::set<int>{0, 1, 2} && std::chrono::steady_clock::now() < fine)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(visti, (std::set<int>{0, 1, 2})) << "utente: " << c.utente.has_value();
        ASSERT_TRUE((*maniglia)->termina());
        ASSERT_TRUE((*maniglia)->aspetta());
    }
    ::close(tubo[0]), ::close(tubo[1]), ::close(ascolto), ::close(file);
}

// A child started as a user gets that user's groups, never the service's: with an account its
// account's groups, without one only its own number.
TEST(Processo, IlFiglioComeUtenteHaIGruppiDellUtente) {
    if (::geteuid() != 0) GTEST_SKIP() << "serve root per cambiare utente";
    for (const uid_t utente : {65534u, 54321u}) {
        CartellaProva dir;
        const auto log = dir / "gruppi";
        const auto r = p::esegui_e_aspetta(
            {.programma = "/bin/sh", .argomenti = {"-c", "id -G"}, .uscita = log, .utente = utente}, 20s, 10ms);
        ASSERT_TRUE(r && r->has_value());
        EXPECT_EQ(**r, 0u);
        std::ifstream f(log);
        std::string gruppi;
        std::getline(f, gruppi);
        EXPECT_EQ(gruppi, std::to_string(utente));
    }
}

// Only the handle's own termination carries the code of a dismissal by force; the same signal
// sent by someone else does not.
TEST(Processo, SoloLaTerminazioneDelServizioHaIlCodiceDellaForza) {
    auto nostro = p::avvia_con_maniglia({.programma = "/bin/sleep", .argomenti = {"30"}});
    ASSERT_TRUE(nostro);
    ASSERT_TRUE((*nostro)->termina());
    EXPECT_EQ((*nostro)->aspetta().value_or(0), p::CODICE_FINE_FORZATA);

    for (const auto& [segnale, atteso] : {std::pair{SIGKILL, 0x544F5309u}, {SIGTERM, 0x544F530Fu}}) {
        auto altrui = p::avvia_con_maniglia({.programma = "/bin/sleep", .argomenti = {"30"}});
        ASSERT_TRUE(altrui);
        ASSERT_TRUE(diventato((*altrui)->pid(), "sleep"));
        ::kill((*altrui)->pid(), segnale);
        EXPECT_EQ((*altrui)->aspetta().value_or(0), atteso) << segnale;
    }
}
