// The real tolva-connect program against the agent's double.
#include <tolva_darevuv/comandi.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "banco.hpp"

namespace {

using tolva_darevuv::comandi::TESTO_AIUTO;

class TolvaConnect : public ::testing::Test {
protected:
    banco::Cartelle cartelle;
    std::filesystem::path ricevute() const { return cartelle.uscite() / "ricevute.jsonl"; }
    // A double whose enrolment answer is `esito` (protobuf JSON of EsitoArruolamento).
    std::unique_ptr<banco::Doppio> doppio_che_risponde(const std::string& esito) {
        const auto risposte = cartelle.uscite() / "risposte.json";
        banco::scrivi(risposte, R"({"arruola": {"esito_arruolamento": )" + esito + "}}");
        return std::make_unique<banco::Doppio>(
            cartelle, std::vector<std::string>{"--risposte", risposte.string(), "--ricevute", ricevute().string()});
    }
};

TEST_F(TolvaConnect, StatoDalServizio) {
    banco::Doppio doppio(cartelle, {});
    // With the double serving, --stato exits 0 and prints the report as indented JSON with
    // camelCase keys in alphabetical order.
    const auto fine = banco::tolva_connect(cartelle, {"--stato"});
    EXPECT_EQ(fine.codice, 0u);
    EXPECT_EQ(fine.uscita,
              "{\n"
              "  \"arruolato\": true,\n"
              "  \"deviceId\": \"d-0001\",\n"
              "  \"hostname\": \"BANCO-01\",\n"
              "  \"modo\": \"consent\",\n"
              "  \"nome\": \"Banco di prova\",\n"
              "  \"servizio\": \"attivo\",\n"
              "  \"versione\": \"1.0.47\"\n"
              "}\n");
}

// tolva-connect --stato with its standard output closed, or on a device that takes nothing.
banco::Esecuzione stato_con_uscita_rotta(const banco::Cartelle& c, bool chiusa) {
    // Starts tolva-connect --stato with standard output either closed or pointed at /dev/full, and
    // standard error saved to a file. Returns the exit code, or 255 if the process did not exit
    // normally, together with the error text.
    const auto errori = c.uscite() / (chiusa ? "errori-chiusa.txt" : "errori-piena.txt");
    posix_spawn_file_actions_t azioni;
    posix_spawn_file_actions_init(&azioni);
    if (chiusa) posix_spawn_file_actions_addclose(&azioni, 1);
    else posix_spawn_file_actions_addopen(&azioni, 1, "/dev/full", O_WRONLY, 0);
    // Standard error is opened separately, so the program's fallback message can be read back
    // after the process ends.
    posix_spawn_file_actions_addopen(&azioni, 2, errori.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = banco::avvia_stato_con(c, azioni);
    posix_spawn_file_actions_destroy(&azioni);
    int fine = 0;
    ::waitpid(pid, &fine, 0);
    return {static_cast<std::uint32_t>(WIFEXITED(fine) ? WEXITSTATUS(fine) : 255), banco::leggi(errori)};
}

TEST_F(TolvaConnect, StatoSenzaUscitaNormaleLoDiceSuStandardError) {
    banco::Doppio doppio(cartelle, {});
    for (const bool chiusa : {true, false}) {
        SCOPED_TRACE(chiusa ? "uscita chiusa" : "uscita piena");
        const auto fine = stato_con_uscita_rotta(cartelle, chiusa);
        // Either broken stdout gives exit code 1, and the full JSON report appears on standard
        // error after the explanation.
        EXPECT_EQ(fine.codice, 1u);
        EXPECT_TRUE(fine.uscita.starts_with("Tolva Darevuv: il risultato non si scrive sull'uscita normale (")) << fine.uscita;
        EXPECT_NE(fine.uscita.find("eccolo qui:\n{\n  \"arruolato\": true,"), std::string::npos) << fine.uscita;
        EXPECT_TRUE(fine.uscita.ends_with("\"versione\": \"1.0.47\"\n}\n")) << fine.uscita;
    }
}

TEST_F(TolvaConnect, StatoSenzaServizio) {
    // With no double and no policy.toml, the service counts as absent. The fallback report prints,
    // and the command exits with code 3.
    const auto assente = banco::tolva_connect(cartelle, {"--stato"});
    EXPECT_EQ(assente.codice, 3u);
    EXPECT_EQ(assente.uscita,
              "{\n  \"arruolato\": false,\n  \"hostname\": \"BANCO-01\",\n  \"modo\": \"consent\",\n"
              "  \"servizio\": \"assente\"\n}\n");

    // Once policy.toml exists, the same missing pipe reads as a stopped service rather than an
    // absent one.
    banco::scrivi(cartelle.cartella_dati() / "policy.toml", "mode = \"consent\"\n");
    const auto fermo = banco::tolva_connect(cartelle, {"--stato"});
    EXPECT_EQ(fermo.codice, 3u);
    EXPECT_NE(fermo.uscita.find("\"servizio\": \"fermo\""), std::string::npos) << fermo.uscita;
}

TEST_F(TolvaConnect, ArruolaDaIlCodiceDellEsito) {
    struct Caso {
        const char* esito;
        std::uint32_t codice;
        const char* uscita;
    };
    // The exit code follows the outcome: 0 when enrolled, 4 when the service rejects the request,
    // and 3 for servizio_fermo. An unknown code is reduced to "altro" with the stock reason. A
    // null uscita skips the output check.
    const Caso casi[] = {
        {R"({"ok": true, "device_id": "d-7", "nome": "Ufficio"})", 0,
         "{\n  \"deviceId\": \"d-7\",\n  \"nome\": \"Ufficio\",\n  \"ok\": true\n}\n"},
        {R"({"codice": "token_rifiutato", "errore": "token scaduto"})", 4,
         "{\n  \"codice\": \"token_rifiutato\",\n  \"errore\": \"token scaduto\",\n  \"ok\": false\n}\n"},
        {R"({"codice": "gia_arruolato", "errore": "gia' collegato"})", 4, nullptr},
        {R"({"codice": "inventato"})", 4,
         "{\n  \"codice\": \"altro\",\n  \"errore\": \"il servizio non ha detto perche'\",\n  \"ok\": false\n}\n"},
        {R"({"codice": "servizio_fermo", "errore": "x"})", 3, nullptr},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.esito);
        auto doppio = doppio_che_risponde(c.esito);
        const auto fine = banco::tolva_connect(cartelle, {"--arruola", " tok ", "--nome", "  Ufficio  "});
        EXPECT_EQ(fine.codice, c.codice) << fine.uscita;
        if (c.uscita) {
            EXPECT_EQ(fine.uscita, c.uscita);
        }
    }
    // The token goes out as typed, the name trimmed, and the command line never skips the consent.
    EXPECT_NE(banco::leggi(ricevute()).find(R"("arruola":{"token":" tok ","nome":"Ufficio","senza_conferma":false})"),
              std::string::npos)
        << banco::leggi(ricevute());
}

TEST_F(TolvaConnect, ArruolaSenzaServizio) {
    const auto fine = banco::tolva_connect(cartelle, {"--arruola", "t"});
    EXPECT_EQ(fine.codice, 3u);
    // Each backslash in the pipe name is doubled once by the JSON output and again by C++ string
    // escaping, which is why the expected text has eight backslashes per original two.
    EXPECT_EQ(fine.uscita,
              "{\n  \"codice\": \"servizio_fermo\",\n  \"errore\": \"il servizio di Tolva Darevuv non risponde, quindi "
              "non c'e' nessuno che possa collegare questo computer (apertura della pipe \\\\\\\\.\\\\pipe\\\\tolva-app)\",\n"
              "  \"ok\": false\n}\n");
}

TEST_F(TolvaConnect, UnImpostoreSullaPipeNonRiceveIlToken) {
    // The double runs under a foreign uid. Both enrolment and status must see it as a stopped
    // service, and the token must never reach its receipts.
    banco::Doppio impostore(cartelle, {"--ricevute", ricevute().string()}, uid_t{65534});
    const auto fine = banco::tolva_connect(cartelle, {"--arruola", "segreto"});
    EXPECT_EQ(fine.codice, 3u);
    EXPECT_NE(fine.uscita.find("\"servizio_fermo\""), std::string::npos) << fine.uscita;
    EXPECT_EQ(banco::leggi(ricevute()), "");
    EXPECT_EQ(banco::tolva_connect(cartelle, {"--stato"}).codice, 3u);
}

TEST_F(TolvaConnect, AiutoERigheRifiutate) {
    // All four help spellings exit 0 and print exactly TESTO_AIUTO.
    for (const char* aiuto : {"--aiuto", "-h", "--help", "/?"}) {
        const auto fine = banco::tolva_connect(cartelle, {aiuto});
        EXPECT_EQ(fine.codice, 0u) << aiuto;
        EXPECT_EQ(fine.uscita, TESTO_AIUTO) << aiuto;
    }
    // Giving two commands at once is a usage error. It exits 2, prints the reason, and then prints
    // the help text.
    const auto storta = banco::tolva_connect(cartelle, {"--stato", "--arruola", "t"});
    EXPECT_EQ(storta.codice, 2u);
    EXPECT_EQ(storta.uscita,
              "Tolva Darevuv: un comando alla volta: `--stato` oppure `--arruola`\n\n" + std::string(TESTO_AIUTO));
}

// Without a display the window cannot open: the process says so with a non-zero code.
TEST_F(TolvaConnect, SenzaSchermoLaFinestraNonSiApreEEsceConErrore) {
    auto ambiente = cartelle.ambiente();
    const auto utente = cartelle.radice() / "utente";
    // Empty DISPLAY and WAYLAND_DISPLAY with GDK_BACKEND=x11 leave the window with no display to
    // use. LOCALAPPDATA points the log into the test's own folder.
    piattaforma::processo::Comando comando{.programma = banco::cartella_bin() / "tolva-connect",
                                          .argomenti = {},
                                          .uscita = std::nullopt,
                                          .ambiente_in_piu = {{"LOCALAPPDATA", utente.string()},
                                                              {"XDG_RUNTIME_DIR", cartelle.runtime().string()},
                                                              {"DISPLAY", ""},
                                                              {"WAYLAND_DISPLAY", ""},
                                                              {"GDK_BACKEND", "x11"}},
                                          .utente = std::nullopt,
                                          .nuovo_gruppo = false};
    auto fine = piattaforma::processo::esegui_e_aspetta(comando, std::chrono::seconds(30), std::chrono::milliseconds(10));
    // The outer check confirms the run completed, the inner one that an exit code was obtained,
    // before that code is compared.
    ASSERT_TRUE(fine && *fine);
    EXPECT_EQ(**fine, 1u);
    // The log must show both the startup line and the window error, so the failure happens after
    // startup rather than before logging begins.
    const auto registro = banco::leggi(utente / "Tolva Darevuv" / "log" / "tolva-darevuv.log");
    EXPECT_NE(registro.find(" INFO tolva-connect: avvio versione="), std::string::npos) << registro;
    EXPECT_NE(registro.find("ERROR la finestra non si apre"), std::string::npos) << registro;
}

}  // namespace
