/*
 * Runs the built tool through esegui_policy on refused and help command lines and compares the
 * exit code, stdout and stderr exactly. It then checks the layout of TESTO_USO line by line. The
 * registry store points at an empty test folder, so that folder's absence afterwards shows no
 * refused line reached the registry.
 */
#include <gtest/gtest.h>

#include <tolva_policy/comandi.hpp>

#include "cartella_prova.hpp"
#include "esegui.hpp"

TEST(RigaDiComando, RifiutiEAiuto) {
    CartellaProva dir;
    // The forked tool inherits this variable, and the tests find its registry store under this
    // folder.
    setenv("TOLVA_REGISTRO", (dir / "registro").c_str(), 1);
    // The usage text as the tool must print it, written out here rather than taken from the code.
    const std::string uso =
        "tolva-policy: la policy di Ctrl+Alt+Canc (SoftwareSASGeneration), salvata e rimessa,\n"
        "e la pulizia della cartella dati alla disinstallazione.\n"
        "\n"
        "    tolva-policy save-and-set          mette da parte il valore di adesso e lo porta a 1\n"
        "    tolva-policy restore               rimette quello di prima e toglie HKLM\\SOFTWARE\\Tolva Darevuv\n"
        "    tolva-policy pulisci-dati \"<dir>\"   toglie <dir>\\aggiornamenti e i file che ha scritto\n"
        "                                    il servizio; log\\ e telemetria\\ restano\n"
        "\n"
        "Lo chiama l'MSI di Tolva Darevuv come azione differita. Vuole i diritti di\n"
        "amministratore: senza, la scrittura in HKLM fallisce con \"accesso negato\".\n";
    struct Caso {
        std::vector<std::string> argomenti;
        int codice;
        std::string out, err;
    };
    // Covers the order of the checks. Three arguments are refused before anything else, and two
    // are refused before the command name is looked at. An empty or wrongly cased name is unknown.
    // pulisci-dati with no argument or a blank one reaches the command and fails with 1.
    const Caso casi[] = {
        {{}, 2, "", "tolva-policy: manca il comando.\n\n" + uso},
        {{"Save-and-set"}, 2, "", "tolva-policy: non conosco il comando \"Save-and-set\".\n\n" + uso},
        {{""}, 2, "", "tolva-policy: non conosco il comando \"\".\n\n" + uso},
        {{"save-and-set", "x"}, 2, "", "tolva-policy: solo pulisci-dati vuole un argomento.\n\n" + uso},
        {{"-h", "x"}, 2, "", "tolva-policy: solo pulisci-dati vuole un argomento.\n\n" + uso},
        {{"pulisci-dati", "a", "b"}, 2, "", "tolva-policy: un comando alla volta.\n\n" + uso},
        {{"restore", "a", "b"}, 2, "", "tolva-policy: un comando alla volta.\n\n" + uso},
        {{"-h"}, 0, uso, ""},
        {{"help"}, 0, uso, ""},
        {{"--help"}, 0, uso, ""},
        {{"pulisci-dati"}, 1, "",
         "tolva-policy: manca la cartella: si scrive `tolva-policy pulisci-dati \"<cartella dei dati>\"`\n"},
        {{"pulisci-dati", "  \t"}, 1, "",
         "tolva-policy: manca la cartella: si scrive `tolva-policy pulisci-dati \"<cartella dei dati>\"`\n"},
    };
    for (const auto& c : casi) {
        const auto u = esegui_policy(c.argomenti, dir.percorso());
        // Names the failing case in each assertion message.
        const std::string nome = c.argomenti.empty() ? "(niente)" : c.argomenti[0];
        EXPECT_EQ(u.codice, c.codice) << nome;
        EXPECT_EQ(u.out, c.out) << nome;
        EXPECT_EQ(u.err, c.err) << nome;
    }
    // A refused command line runs nothing.
    EXPECT_FALSE(std::filesystem::exists(dir / "registro"));
}

TEST(RigaDiComando, TestoDUsoRigaPerRiga) {
    // Reads the constant directly, so this test starts no process.
    const std::string uso = tolva_policy::TESTO_USO;
    std::vector<std::string> righe;
    std::stringstream ss(uso);
    for (std::string r; std::getline(ss, r);) righe.push_back(r);
    // Ten lines and no final newline; the finds below pin the exact spacing between each command
    // and its description.
    ASSERT_EQ(righe.size(), 10u);
    EXPECT_FALSE(uso.ends_with("\n"));
    EXPECT_EQ(righe[3].find("    tolva-policy save-and-set" + std::string(10, ' ') + "mette"), 0u);
    EXPECT_EQ(righe[4].find("    tolva-policy restore" + std::string(15, ' ') + "rimette"), 0u);
    EXPECT_EQ(righe[5].find("    tolva-policy pulisci-dati \"<dir>\"" + std::string(3, ' ') + "toglie"), 0u);
    EXPECT_EQ(righe[6].find(std::string(36, ' ') + "il servizio"), 0u);
}
