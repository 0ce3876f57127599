// What the suite leaves running: prova-superstiti, run after the whole suite, names and ends every
// program of the build tree still alive, the detached ones that no test waits for included.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <piattaforma/sistema.hpp>

#include "cartella_prova.hpp"

namespace {

namespace fs = std::filesystem;

std::string esegui_shell(const std::string& comando) {
    std::string out;
    if (FILE* f = ::popen(comando.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        EXPECT_NE(::pclose(f), -1);
    }
    return out;
}

// Starts `programma` detached from this test, as a service or an installer would leave it, and
// returns its pid once the process list shows it running that program (not env or setsid any
// more) with `ambiente` in its environment: right after the exec the program's file shows a
// moment before its environment does.
pid_t staccato(const std::string& ambiente, const fs::path& programma, const std::string& argomento) {
    const auto pid = static_cast<pid_t>(
        std::stol(esegui_shell("env " + ambiente + " setsid " + programma.string() + " " + argomento + " >/dev/null 2>&1 </dev/null & echo $!")));
    const auto pronto = [&] {
        const auto tutti = piattaforma::sistema::processi_visti();
        if (!tutti) return false;
        for (const auto& p : *tutti)
            if (p.pid == static_cast<std::uint32_t>(pid))
                return p.programma == fs::canonical(programma) && std::find(p.ambiente.begin(), p.ambiente.end(), ambiente) != p.ambiente.end();
        return false;
    };
    const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pronto() && std::chrono::steady_clock::now() < fine) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(pronto()) << "pid " << pid << " non mostra " << programma << " con " << ambiente;
    return pid;
}

bool vivo(pid_t pid) {
    const std::string stat = esegui_shell("cat /proc/" + std::to_string(pid) + "/stat 2>/dev/null");
    const auto chiusa = stat.rfind(')');
    return chiusa != std::string::npos && stat.size() > chiusa + 2 && stat[chiusa + 2] != 'Z';
}

TEST(Superstiti, NominaETerminaIProgrammiDellAlberoEBastaQuelli) {
    CartellaProva albero, altro;
    fs::create_directories(albero.percorso() / "bin");
    fs::copy_file("/bin/sleep", albero.percorso() / "bin" / "tolva-finto");
    const std::string programma = std::string(std::getenv("TOLVA_BIN") ? std::getenv("TOLVA_BIN") : "bin") + "/prova-superstiti";
    const std::string lancia = programma + " " + albero.percorso().string() + " 0 2>&1; echo esito=$?";

    // Started by a test of the tree, left by itself; a program lying in the tree; and another tree's.
    const pid_t di_una_prova = staccato("TOLVA_BIN=" + (albero.percorso() / "bin").string(), "/usr/bin/sleep", "300");
    const pid_t dell_albero = staccato("TOLVA_BIN=" + (altro.percorso() / "bin").string(), albero.percorso() / "bin" / "tolva-finto", "301");
    const pid_t d_altri = staccato("TOLVA_BIN=" + (altro.percorso() / "bin").string(), "/usr/bin/sleep", "302");
    ASSERT_TRUE(vivo(di_una_prova) && vivo(dell_albero) && vivo(d_altri));

    const std::string uscita = esegui_shell(lancia);
    EXPECT_NE(uscita.find("esito=1"), std::string::npos) << uscita;
    EXPECT_NE(uscita.find("ancora in esecuzione dopo le prove"), std::string::npos) << uscita;
    EXPECT_NE(uscita.find(std::to_string(di_una_prova) + " /usr/bin/sleep: /usr/bin/sleep 300"), std::string::npos) << uscita;
    EXPECT_NE(uscita.find("tolva-finto 301"), std::string::npos) << uscita;
    EXPECT_EQ(uscita.find("sleep 302"), std::string::npos) << uscita;
    EXPECT_FALSE(vivo(di_una_prova));
    EXPECT_FALSE(vivo(dell_albero));
    EXPECT_TRUE(vivo(d_altri));
    ::kill(d_altri, SIGKILL);

    // Nothing left: a quiet success.
    EXPECT_EQ(esegui_shell(lancia), "esito=0\n");
}

}  // namespace
