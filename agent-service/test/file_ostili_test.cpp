// The real tolva-agent with one of its own files in a state an admin's mistake, a full disk or a
// crash can leave: a FIFO, a folder, a huge sparse file, a link. It goes on or refuses with a
// clear line, ends within its --esci-dopo, and loses nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include <cartella_prova.hpp>
#include <comune/registro.hpp>
#include <programma_prova.hpp>

namespace {

using namespace std::chrono_literals;
using programma_prova::Agente;
using programma_prova::leggi;
using programma_prova::scrivi;
namespace fs = std::filesystem;

void fifo(const fs::path& p) {
    fs::create_directories(p.parent_path());
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

void sparso(const fs::path& p, std::uint64_t byte) {
    fs::create_directories(p.parent_path());
    scrivi(p, "mode = \"consent\"\n");
    fs::resize_file(p, byte);
}

fs::path registro_di_oggi(const Agente& a) {
    return a.dati() / "log" / comune::registro::FileGiornaliero::nome_file("tolva-agent.log", std::chrono::system_clock::now());
}

// The daily files that are regular files: a FIFO or a folder in the log folder is not read.
std::string registro_regolare(const Agente& a) {
    std::string tutto;
    std::error_code ec;
    for (const auto& v : fs::directory_iterator(a.dati() / "log", ec))
        if (fs::is_regular_file(fs::symlink_status(v.path()))) tutto += leggi(v.path());
    return tutto;
}

struct Caso {
    const char* nome;
    const char* programma;  // the test build carries a release key, so its update tick runs
    std::function<void(Agente&)> prepara;
    // In what the agent says, on standard error or in its daily file.
    std::vector<std::string> righe;
    // After the run.
    std::function<void(Agente&)> verifica = [](Agente&) {};
    // A line said exactly once on standard error.
    std::string una_volta = {};
};

TEST(FileOstili, LAgenteVaAvantiEFinisceInTempo) {
    const std::string agente = "tolva-agent", di_prova = "tolva-agent-prova-1.0.47";
    const std::string non_si_apre = "registro: il file ";
    const std::vector<Caso> casi = {
        {"FIFO al posto di policy.toml",
         agente.c_str(),
         [](Agente& a) { fifo(a.dati() / "policy.toml"); },
         {"policy.toml", "non è un file regolare"}},
        {"policy.toml sparso da 8 GB",
         agente.c_str(),
         [](Agente& a) { sparso(a.dati() / "policy.toml", 8ULL << 30); },
         {"policy.toml", "è più grande di"}},
        {"FIFO al posto di identita.json",
         agente.c_str(),
         [](Agente& a) {
             a.scrivi_policy();
             fifo(a.dati() / "identita.json");
         },
         {"identita.json", "non è un file regolare"}},
        {"FIFO al posto di telemetria.toml",
         agente.c_str(),
         [](Agente& a) {
             a.scrivi_policy();
             fifo(a.dati() / "telemetria.toml");
         },
         {"servizio: la diagnostica non spedisce", "telemetria.toml c'è ma non si legge"}},
        {"cartella al posto di aggiornamenti/riapri-app.json",
         di_prova.c_str(),
         [](Agente& a) {
             a.scrivi_policy();
             fs::create_directories(a.dati() / "aggiornamenti" / "riapri-app.json" / "dentro");
         },
         {"riapri-app.json"},
         [](Agente& a) { EXPECT_TRUE(fs::is_directory(a.dati() / "aggiornamenti" / "riapri-app.json" / "dentro")); }},
        {"cartella al posto del registro di oggi",
         agente.c_str(),
         [](Agente& a) {
             a.scrivi_policy();
             fs::create_directories(registro_di_oggi(a));
         },
         {"tolva-agent.log.", "non si apre", "su una cartella"},
         [](Agente&) {},
         non_si_apre},
        {"FIFO al posto del registro di oggi",
         agente.c_str(),
         [](Agente& a) {
             a.scrivi_policy();
             fifo(registro_di_oggi(a));
         },
         {"tolva-agent.log.", "non si apre", "non è un file regolare"},
         [](Agente&) {},
         non_si_apre},
        {"collegamento al posto del registro di oggi",
         agente.c_str(),
         [](Agente& a) {
             a.scrivi_policy();
             scrivi(a.cartella() / "fuori.txt", "di un altro\n");
             fs::create_directories(a.dati() / "log");
             fs::create_symlink(a.cartella() / "fuori.txt", registro_di_oggi(a));
         },
         {"tolva-agent.log.", "non si apre"},
         [](Agente& a) { EXPECT_EQ(leggi(a.cartella() / "fuori.txt"), "di un altro\n"); },
         non_si_apre},
        {"collegamento al posto della cartella del registro",
         agente.c_str(),
         [](Agente& a) {
             a.scrivi_policy();
             fs::create_directories(a.cartella() / "altrove");
             fs::create_symlink(a.cartella() / "altrove", a.dati() / "log");
         },
         {"cartella del registro", "è un collegamento"},
         [](Agente& a) { EXPECT_TRUE(fs::is_empty(a.cartella() / "altrove")); },
         "tolva-agent: il registro su file non parte"},
        {"collegamento al posto dell'outbox",
         agente.c_str(),
         [](Agente& a) {
             a.scrivi_policy();
             // Every line goes to the outbox, so the run deposits batches.
             scrivi(a.dati() / "telemetria-tutto", "");
             fs::create_directories(a.cartella() / "altrove");
             fs::create_directories(a.dati() / "telemetria");
             fs::create_symlink(a.cartella() / "altrove", a.dati() / "telemetria" / "outbox");
         },
         {"outbox della telemetria non aperto", "è un collegamento"},
         [](Agente& a) {
             EXPECT_TRUE(fs::is_empty(a.cartella() / "altrove"));
             EXPECT_NE(registro_regolare(a).find("servizio: fermato"), std::string::npos);
         },
         "outbox della telemetria non aperto"},
        {"collegamento circolare al posto del registro di oggi",
         agente.c_str(),
         [](Agente& a) {
             a.scrivi_policy();
             fs::create_directories(a.dati() / "log");
             fs::create_symlink(registro_di_oggi(a), registro_di_oggi(a));
         },
         {"tolva-agent.log.", "non si apre"},
         [](Agente&) {},
         non_si_apre},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        Agente a(c.programma);
        a.ambiente()["TOLVA_PROVA_SCALA_TEMPI"] = "0.05";
        c.prepara(a);
        const auto e = a.esegui({"--console", "--esci-dopo", "4"}, 60s);
        EXPECT_EQ(e.codice, 0) << e.err;
        const std::string detto = e.err + registro_regolare(a);
        for (const auto& r : c.righe) EXPECT_NE(detto.find(r), std::string::npos) << r << "\n" << detto;
        EXPECT_NE(e.err.find("servizio: fermato"), std::string::npos) << e.err;
        c.verifica(a);
        if (!c.una_volta.empty()) {
            const auto prima = e.err.find(c.una_volta);
            EXPECT_NE(prima, std::string::npos) << e.err;
            EXPECT_EQ(e.err.find(c.una_volta, prima + 1), std::string::npos) << e.err;
        }
    }
}

// The daily file fills up mid-run: no file of the agent may grow past 2 KiB (SIGXFSZ ignored, so a
// write past it fails with EFBIG, as on a full disk). Its standard error goes through a pipe, which
// the limit does not touch. The failure is said once, and the agent goes on to its end.
TEST(FileOstili, UnRegistroCheSiRiempieEDettoUnaVolta) {
    const fs::path vero = fs::absolute(Agente().programma());
    CartellaProva involucro;
    const fs::path programma = involucro / "tolva-agent-limitato";
    scrivi(programma, "#!/bin/bash\nset -o pipefail\ntrap '' XFSZ\n{ (ulimit -f 2; exec '" + vero.string() +
                          "' \"$@\") 2>&1 1>&3 3>&- | cat >&2; } 3>&1\n");
    fs::permissions(programma, fs::perms::owner_all);
    Agente a(programma.string());
    a.ambiente()["TOLVA_PROVA_SCALA_TEMPI"] = "0.05";
    a.scrivi_policy();

    const auto e = a.esegui({"--console", "--esci-dopo", "4"}, 60s);
    EXPECT_EQ(e.codice, 0) << e.err;
    EXPECT_NE(e.err.find("servizio: fermato"), std::string::npos) << e.err;
    const std::string detto = "registro: il file " + registro_di_oggi(a).string() + " non si scrive (";
    const auto prima = e.err.find(detto);
    ASSERT_NE(prima, std::string::npos) << e.err;
    EXPECT_EQ(e.err.find(detto, prima + 1), std::string::npos) << e.err;
    EXPECT_EQ(e.err.find("registro: il file ", e.err.find('\n', prima)), std::string::npos) << e.err;
    // The first lines reached the file before it filled up.
    const std::string registro = leggi(registro_di_oggi(a));
    EXPECT_NE(registro.find(" INFO "), std::string::npos) << registro;
    EXPECT_LE(registro.size(), 2048u);
}

}  // namespace
