#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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
        {"kill -KILL $$", 0x544F4C56},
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
    for (int i = 0; i < 500 && !std::filesystem::exists(segno); ++i) std::this_thread::sleep_for(10ms);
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
    for (int i = 0; i < 500 && pid.empty(); ++i) {
        std::ifstream(pid_file) >> pid;
        if (pid.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(pid.empty());
    // Once it ends it must be gone from the process table, not left as a zombie.
    const auto processo = std::filesystem::path("/proc") / pid;
    for (int i = 0; i < 1000 && std::filesystem::exists(processo); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(std::filesystem::exists(processo)) << "process " << pid << " was never reaped";
}

TEST(Processo, ProgrammaMancante) {
    const auto r = p::avvia({.programma = "/non/esiste.exe"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().codice(), 2);
}
