// The real tolva-agent from outside: command line, one-shot commands, start-up, console run.
#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <aggiornamenti_core/percorsi.hpp>
#include <comune/tempo.hpp>
#include <programma_prova.hpp>

namespace {

using namespace std::chrono_literals;
using programma_prova::Agente;
using programma_prova::leggi;
using programma_prova::scrivi;
namespace fs = std::filesystem;

// ---- Command line -----------------------------------------------------------------------------

TEST(RigaDiComando, AiutoBreveELungo) {
    Agente a;
    // The short help must exit 0, open with the service's description line and list option names
    // such as `--token <TOKEN>`, yet leave out the long explanatory paragraphs that only `--help`
    // prints.
    const auto breve = a.esegui({"-h"});
    EXPECT_EQ(breve.codice, 0);
    EXPECT_TRUE(breve.out.starts_with("Il servizio di Tolva Darevuv: gira come LocalSystem e comanda helper e tray\n"));
    EXPECT_NE(breve.out.find("--token <TOKEN>"), std::string::npos);
    EXPECT_EQ(breve.out.find("Resta però visibile"), std::string::npos);
    EXPECT_EQ(breve.out.find("Non sta insieme"), std::string::npos);

    const auto lungo = a.esegui({"--help"});
    EXPECT_EQ(lungo.codice, 0);
    // The long help keeps the paragraph break and the indentation of the wrapped option text, so
    // the expected text spans the blank line and the leading spaces.
    EXPECT_NE(lungo.out.find("`telemetria.toml`, che resta chiuso a SYSTEM e agli amministratori.\n\n          Resta però "
                             "visibile nella riga di comando di questo processo finché dura: preferire `--token-da-file`."),
              std::string::npos);
    EXPECT_NE(lungo.out.find("Non sta insieme a `--imposta-telemetria`"), std::string::npos);
    EXPECT_NE(lungo.out.find("meglio che il lettore della riga di comando si fermi subito."), std::string::npos);
    // The options in the order of the table.
    EXPECT_LT(lungo.out.find("--console"), lungo.out.find("--imposta-telemetria"));
    EXPECT_LT(lungo.out.find("--esci-dopo"), lungo.out.find("--stato-aggiornamenti"));
    // Printing either help must not create the data folder.
    EXPECT_FALSE(fs::exists(a.dati()));
}

TEST(RigaDiComando, RifiutiConCodiceDueSenzaToccareNiente) {
    // Each line is malformed in its own way: an unknown option, a short flag other than `-h`, a
    // positional argument, negative, fractional or 2^64 deadlines (one past the largest 64-bit
    // value), signaling addresses given as a host name, with a port or in brackets, `--token`
    // without a value or followed by another option, a value given to the flag `--console`, and
    // two one-shot commands that cannot go together.
    const std::vector<std::vector<std::string>> righe = {
        {"--sconosciuta"},
        {"-c"},
        {"posizionale"},
        {"--esci-dopo", "-1"},
        {"--esci-dopo=-1"},
        {"--esci-dopo", "1.5"},
        {"--esci-dopo", "18446744073709551616"},
        {"--signaling-su", "localhost"},
        {"--signaling-su", "127.0.0.1:8080"},
        {"--signaling-su", "[::1]"},
        {"--token"},
        {"--token", "--console"},
        {"--console=si"},
        {"--arruola", "--imposta-telemetria", "--token", "t"},
    };
    for (const auto& riga : righe) {
        // A fresh agent per line, so that the data-folder check sees only the effects of that
        // line.
        Agente a;
        const auto e = a.esegui(riga);
        SCOPED_TRACE(riga.front());
        EXPECT_EQ(e.codice, 2);
        // A rejection prints the "errore: " line, then the usage line and a pointer to `--help`,
        // all on standard error, with nothing on standard output.
        EXPECT_TRUE(e.err.starts_with("errore: ")) << e.err;
        EXPECT_NE(e.err.find("Uso: tolva-agent [OPZIONI]"), std::string::npos);
        EXPECT_NE(e.err.find("--help"), std::string::npos);
        EXPECT_EQ(e.out, "");
        EXPECT_FALSE(fs::exists(a.dati()));
    }
}

TEST(RigaDiComando, ValoriAccettati) {
    // All-interfaces addresses, 0 seconds, --nome without --arruola, "=" and spaced forms.
    const std::vector<std::vector<std::string>> righe = {
        {"--console", "--esci-dopo", "0", "--signaling-su", "0.0.0.0"},
        {"--console", "--esci-dopo=0", "--signaling-su=::", "--nome", "ignorato"},
        {"--console", "--esci-dopo", "0", "--signaling-su", "::1", "--endpoint", "x", "--token", "t"},
    };
    // Each accepted line is a console run with a zero deadline, so it must end with 0. The policy
    // is written first, as in the other console runs here.
    for (const auto& riga : righe) {
        Agente a;
        a.scrivi_policy();
        const auto e = a.esegui(riga);
        EXPECT_EQ(e.codice, 0) << e.err;
    }
}

// ---- One-shot commands --------------------------------------------------------------------------

TEST(ImpostaTelemetria, ScriveIlFileSenzaMostrareIlToken) {
    Agente a;
    const auto file_token = a.cartella() / "bearer";
    // Blanks and the line end around the token are trimmed: the file stores "segreto-123".
    scrivi(file_token, "  segreto-123\n");
    const auto e = a.esegui({"--imposta-telemetria", "--endpoint", " https://t.example/v1/// ", "--token-da-file",
                             file_token.string()});
    ASSERT_EQ(e.codice, 0) << e.err;
    // Once read, the token file is deleted.
    EXPECT_FALSE(fs::exists(file_token));
    const auto toml = leggi(a.dati() / "telemetria.toml");
    EXPECT_NE(toml.find("endpoint = \"https://t.example/v1\""), std::string::npos) << toml;
    EXPECT_NE(toml.find("token = \"segreto-123\""), std::string::npos) << toml;
    EXPECT_NE(e.err.find("servizio: telemetria impostata su https://t.example/v1/// (deviceId "), std::string::npos) << e.err;
    // The token must never reach standard error, only telemetria.toml.
    EXPECT_EQ(e.err.find("segreto-123"), std::string::npos);
    // Setting the telemetry also creates the machine's device-id file.
    EXPECT_TRUE(fs::exists(a.dati() / "device-id"));
    // The written file must not be readable by other users.
    EXPECT_EQ(fs::status(a.dati() / "telemetria.toml").permissions() & fs::perms::others_read, fs::perms::none);
}

TEST(ImpostaTelemetria, Rifiuti) {
    struct Caso {
        std::vector<std::string> riga;
        // In `riga`, "@" is replaced by the path of this token file and "@mancante" by a path in
        // the test folder that is never created.
        std::string contenuto_token;  // written to the token file when the line names it
        std::string atteso;
        // Whether the token file must still exist after the refusal.
        bool file_resta;
    };
    // Only the empty-token case loses the file: the token is read and deleted before it is found
    // empty. Every other refusal happens before the file is read, or the file named is missing.
    const std::vector<Caso> casi = {
        {{"--token", "t"}, "", "--imposta-telemetria vuole anche --endpoint <url>", true},
        {{"--endpoint", "   ", "--token-da-file", "@"}, "t", "--endpoint è vuoto: telemetria.toml non si scrive", true},
        {{"--endpoint", "https://x", "--token-da-file", "@"}, "\n", "il token è vuoto: con --imposta-telemetria", false},
        {{"--endpoint", "https://x", "--token", "t", "--token-da-file", "@"}, "t",
         "--token e --token-da-file insieme: non so quale dei due vuoi", true},
        {{"--endpoint", "https://x"}, "", "serve --token-da-file <file> (consigliato) oppure --token <token>", true},
        {{"--endpoint", "https://x", "--token-da-file", "@mancante"}, "", "leggo il token da ", true},
    };
    for (const auto& c : casi) {
        Agente a;
        const auto file_token = a.cartella() / "bearer";
        // The token file is written in every case, even when the line does not name it, so
        // `file_resta` can tell a consumed file from an untouched one.
        scrivi(file_token, c.contenuto_token);
        std::vector<std::string> riga{"--imposta-telemetria"};
        for (const auto& arg : c.riga)
            riga.push_back(arg == "@" ? file_token.string() : arg == "@mancante" ? (a.cartella() / "no").string() : arg);
        const auto e = a.esegui(riga);
        SCOPED_TRACE(c.atteso);
        // These failures exit with 1, not with the parser's 2, and telemetria.toml is never
        // written.
        EXPECT_EQ(e.codice, 1);
        EXPECT_NE(e.err.find("tolva-agent: --imposta-telemetria non è riuscito: " + c.atteso), std::string::npos) << e.err;
        EXPECT_EQ(fs::exists(file_token), c.file_resta);
        EXPECT_FALSE(fs::exists(a.dati() / "telemetria.toml"));
    }
}

TEST(Arruola, NomeTroppoLungoDopoAverCancellatoIlToken) {
    Agente a;
    a.scrivi_policy();
    const auto file_token = a.cartella() / "token";
    scrivi(file_token, "tok");
    std::string nome;
    // The name holds 129 characters outside the basic plane. That is 516 UTF-8 bytes but 129 × 2 =
    // 258 UTF-16 units, so it exceeds the limit of 256 only when counted in UTF-16 units, which is
    // what the message reports.
    for (int i = 0; i < 129; ++i) nome += "\xF0\x9F\x98\x80";  // outside the basic plane: two UTF-16 units each
    const auto e = a.esegui({"--arruola", "--token-da-file", file_token.string(), "--nome", nome});
    EXPECT_EQ(e.codice, 1);
    EXPECT_NE(e.err.find("tolva-agent: --arruola non è riuscito: --nome è lungo 258: il massimo che l'api accetta è 256"),
              std::string::npos)
        << e.err;
    // The token file is consumed before the name length is checked, so it is gone even though
    // enrolment fails.
    EXPECT_FALSE(fs::exists(file_token));
}

TEST(Arruola, SenzaToken) {
    Agente a;
    // With neither token option, `--arruola` exits 1 with the same advice that
    // `--imposta-telemetria` gives.
    const auto e = a.esegui({"--arruola"});
    EXPECT_EQ(e.codice, 1);
    EXPECT_NE(e.err.find("tolva-agent: --arruola non è riuscito: serve --token-da-file <file> (consigliato) oppure --token <token>"),
              std::string::npos);
}

TEST(StatoAggiornamenti, ConPolicyRottaStampaIDifetti) {
    Agente a;
    scrivi(a.dati() / "policy.toml", "mode = [rotto");
    // Two one-shot commands on one line: only `--stato-aggiornamenti` runs.
    const auto e = a.esegui({"--stato-aggiornamenti", "--aggiorna-adesso"});
    EXPECT_EQ(e.codice, 0);
    EXPECT_TRUE(e.out.starts_with("policy.toml non si legge (")) << e.out;
    // A broken policy does not stop the status report. It is announced first, then the report
    // continues with default values, starting from the installed version 1.0.47, and the run still
    // exits 0.
    EXPECT_NE(e.out.find("): quello che segue vale con i difetti\nversione installata: 1.0.47\n"), std::string::npos);
    EXPECT_TRUE(e.out.ends_with("\n"));
    // The first command wins: no marker.
    EXPECT_FALSE(fs::exists(a.dati() / "aggiornamenti" / "adesso"));
}

TEST(AggiornaAdesso, ScriveIlMarcatoreOSpiegaPercheNo) {
    Agente a;
    const auto e = a.esegui({"--aggiorna-adesso"});
    ASSERT_EQ(e.codice, 0) << e.err;
    const auto marcatore = a.dati() / "aggiornamenti" / "adesso";
    // The exact message names the marker path and points to `--stato-aggiornamenti`.
    EXPECT_EQ(e.out, "tolva-agent: chiesto un giro di aggiornamento (" + marcatore.string() +
                         "). Il servizio lo vede entro un minuto; `--stato-aggiornamenti` dice com'è andato\n");
    EXPECT_TRUE(leggi(marcatore).ends_with("Z"));

    Agente b;
    // A regular file where the updates folder should be makes creating the marker fail: exit 1,
    // with an error starting at "creo".
    scrivi(b.dati() / "aggiornamenti", "un file dove andrebbe la cartella");
    const auto f = b.esegui({"--aggiorna-adesso"});
    EXPECT_EQ(f.codice, 1);
    EXPECT_TRUE(f.err.starts_with("tolva-agent: --aggiorna-adesso non è riuscito: creo ")) << f.err;
}

// ---- Start-up ---------------------------------------------------------------------------------

TEST(Avvio, SenzaGestoreServiziEsceConUno) {
    Agente a;
    a.scrivi_policy();
    // Without `--console` the agent tries service mode, which fails with 1 outside a service
    // manager. The error goes only to the log file, together with the hint to use `--console`.
    const auto e = a.esegui({"--esci-dopo", "5"});
    EXPECT_EQ(e.codice, 1);
    EXPECT_EQ(e.err, "");  // service mode writes nothing on standard error
    EXPECT_NE(a.registro().find("ERROR tolva_agent: servizio: il gestore servizi non ci ha presi ("), std::string::npos);
    EXPECT_NE(a.registro().find("Se volevi il ciclo in primo piano, usa --console"), std::string::npos);
}

TEST(Avvio, VersioneDaFermareEsceConUnoPrimaDeiFigli) {
    // Children are launched only when running as root (LocalSystem here), so the test is skipped
    // otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "i figli partono solo da LocalSystem";
    {
        // Without the lab line the same start launches the helper stand-in.
        Agente a;
        const auto programma = a.cartella_programma();
        // Both runs set the same console-session variable, so that the lab line in the policy is
        // the only difference between them.
        a.ambiente()["TOLVA_SESSIONE_CONSOLE"] = "2:0";
        a.scrivi_policy();
        a.avvia({"--console"});
        bool partito = false;
        // Polls for up to 1500 × 20 ms = 30 s for the helper's `.partito` file to appear.
        for (int i = 0; i < 1500 && !partito; ++i) {
            partito = fs::exists(programma / "tolva-helper.exe.partito");
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(partito);
    }
    Agente a;
    const auto programma = a.cartella_programma();
    a.ambiente()["TOLVA_SESSIONE_CONSOLE"] = "2:0";
    // The lab key names this build's own version, 1.0.47. Start-up must then end with 1 before the
    // console loop's start line is logged and before either child is launched.
    a.scrivi_policy("[laboratorio]\nfallisci_avvio_versione = \"1.0.47\"\n");
    const auto e = a.esegui({"--console", "--esci-dopo", "3"});
    EXPECT_EQ(e.codice, 1);
    const auto registro = a.registro();
    EXPECT_NE(registro.find("ERROR tolva_agent: servizio: `[laboratorio] fallisci_avvio_versione = \"1.0.47\"` in "),
              std::string::npos)
        << registro;
    EXPECT_EQ(registro.find("avvio in --console"), std::string::npos);
    EXPECT_FALSE(fs::exists(programma / "tolva-helper.exe.partito"));
    EXPECT_FALSE(fs::exists(programma / "tolva-tray.exe.partito"));
}

TEST(Avvio, VersioneDiversaTiraDritto) {
    Agente a;
    // A lab key naming any other version only logs a warning, and the run goes on to exit 0.
    a.scrivi_policy("[laboratorio]\nfallisci_avvio_versione = \"1.0.46\"\n");
    const auto e = a.esegui({"--console", "--esci-dopo", "0"});
    EXPECT_EQ(e.codice, 0);
    EXPECT_NE(e.err.find("WARN tolva_agent: servizio: la policy chiede di non far partire la versione 1.0.46, ma questa è la "
                         "1.0.47: tiro dritto"),
              std::string::npos)
        << e.err;
}

TEST(Avvio, RegistroCheNonParte) {
    Agente a;
    a.scrivi_policy();
    // A regular file where the log folder goes: the error can reach only standard error, and the
    // run exits 1.
    scrivi(a.dati() / "log", "un file al posto della cartella");
    const auto e = a.esegui({"--console", "--esci-dopo", "0"});
    EXPECT_EQ(e.codice, 1);
    EXPECT_TRUE(e.err.starts_with("tolva-agent: il registro non parte: creo la cartella del registro ")) << e.err;
}

TEST(Avvio, ColoriSoloSuStderrESoloSenzaNoColor) {
    for (const bool senza_colori : {true, false}) {
        Agente a;
        a.scrivi_policy();
        // An empty NO_COLOR counts as unset, as the NO_COLOR convention has it, so colours stay on
        // in that pass.
        a.ambiente()["NO_COLOR"] = senza_colori ? "1" : "";
        const auto e = a.esegui({"--console", "--esci-dopo", "0"});
        EXPECT_EQ(e.codice, 0);
        EXPECT_EQ(e.err.find("\x1b["), senza_colori ? std::string::npos : e.err.find("\x1b["));
        // With colours on, standard error must carry at least one ANSI escape sequence.
        if (!senza_colori) EXPECT_NE(e.err.find("\x1b["), std::string::npos);
        EXPECT_NE(a.registro().find(" INFO tolva_agent: servizio: avvio in --console (nessun gestore servizi)"),
                  std::string::npos);
        // The log file never gets escape sequences, with or without NO_COLOR.
        EXPECT_EQ(a.registro().find("\x1b["), std::string::npos);
    }
}

TEST(Avvio, LivelloDallaVariabileODallaPolicy) {
    struct Caso {
        const char* variabile;  // "\x01": not set
        const char* livello_policy;
        bool info_nel_file;
    };
    // TOLVA_LOG overrides the policy level when it parses, either globally or per target. An
    // unparsable value such as "=?=" falls back to the policy level.
    const std::vector<Caso> casi = {
        {"\x01", "info", true},
        {"warn", "info", false},              // the variable wins
        {"tolva_agent=warn", "info", false},  // per target
        {"=?=", "info", true},                // does not parse: the policy's level
        {"\x01", "warn", false},
        {"info", "warn", true},
    };
    for (const auto& c : casi) {
        Agente a;
        a.scrivi_policy(std::string("[log]\nlivello = \"") + c.livello_policy + "\"\n");
        a.ambiente()["TOLVA_LOG"] = c.variabile;
        const auto e = a.esegui({"--console", "--esci-dopo", "0"});
        SCOPED_TRACE(std::string(c.variabile) + " / " + c.livello_policy);
        EXPECT_EQ(e.codice, 0);
        // The INFO start-up line in the log file shows whether the effective level lets INFO
        // through.
        EXPECT_EQ(a.registro().find("servizio: avvio in --console") != std::string::npos, c.info_nel_file) << a.registro();
    }
}

TEST(Avvio, CrashDiProvaNonAvviaIlCiclo) {
    Agente a;
    a.scrivi_policy();
    // A test crash must end the process with a non-zero code before the console loop's start line
    // is logged.
    const auto e = a.esegui({"--console", "--crash-di-prova", "panic", "--esci-dopo", "0"});
    EXPECT_NE(e.codice, 0);
    EXPECT_NE(e.err.find("servizio: crash di prova chiesto (panic): è il criterio 10"), std::string::npos) << e.err;
    EXPECT_EQ(e.err.find("avvio in --console"), std::string::npos);
}

// A download cut off by the end of the process leaves its temporary: the next start removes it,
// and a link planted under such a name goes without its target being touched.
TEST(Avvio, GliScarichiInterrottiSiTolgonoSenzaSeguireICollegamenti) {
    Agente a;
    a.scrivi_policy("[aggiornamenti]\nabilitati = false\n");
    const fs::path scaricati = aggiornamenti_core::cartella_scaricati(a.dati());
    const fs::path fuori = a.cartella() / "fuori";
    scrivi(fuori / "file.txt", "di un altro");
    // A real partial download, then a link to a file outside the folder, then a link to a folder
    // outside it; all three carry the `.parte` suffix.
    scrivi(scaricati / "1.0.48.msi.parte", "a meta'");
    fs::create_symlink(fuori / "file.txt", scaricati / "1.0.49.msi.parte");
    fs::create_symlink(fuori, scaricati / "1.0.50.msi.parte");
    // A complete installer, which the start-up clean-up must keep.
    scrivi(scaricati / "1.0.47.msi", "intero");
    const auto e = a.esegui({"--console", "--esci-dopo", "1"});
    EXPECT_EQ(e.codice, 0) << e.err;
    std::vector<std::string> restano;
    for (const auto& v : fs::directory_iterator(scaricati)) restano.push_back(v.path().filename().string());
    // Only the complete file remains: the partial file and both links are removed.
    EXPECT_EQ(restano, std::vector<std::string>{"1.0.47.msi"});
    // The link target outside the folder keeps its content.
    EXPECT_EQ(leggi(fuori / "file.txt"), "di un altro");
}

// ---- Console run ------------------------------------------------------------------------------

TEST(Console, EsciDopoFermaConZero) {
    Agente a;
    a.scrivi_policy();
    // A 2-second deadline ends the console run by itself with code 0.
    const auto e = a.esegui({"--console", "--esci-dopo", "2"});
    EXPECT_EQ(e.codice, 0) << e.err;
    EXPECT_NE(e.err.find("servizio: avvio in --console (nessun gestore servizi)"), std::string::npos);
}

TEST(Console, InterruzioniFermanoUnaSolaVolta) {
    for (const int s : {SIGINT, SIGTERM}) {
        Agente a;
        a.scrivi_policy();
        // The longest deadline there is: it must neither overflow nor stop the run.
        a.avvia({"--console", "--esci-dopo", "18446744073709551615"});
        // Waits for the start line so that the signals reach a running loop.
        ASSERT_TRUE(a.attendi_nel_registro("servizio: avvio in --console"));
        std::this_thread::sleep_for(300ms);
        // 300 ms later the process must still be alive: the huge deadline did not end the run at
        // once.
        ASSERT_TRUE(a.vivo());
        a.segnale(s);
        a.segnale(s);  // a second interrupt must not cut the stop short
        const auto e = a.aspetta(60s);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->codice, 0) << e->err;
        const auto err = e->err;
        // For both SIGINT and SIGTERM, exactly one "interruzione da tastiera" line is logged, and
        // the exit code is 0.
        const auto prima = err.find("servizio: interruzione da tastiera");
        EXPECT_NE(prima, std::string::npos) << err;
        EXPECT_EQ(err.find("servizio: interruzione da tastiera", prima + 1), std::string::npos);
    }
}

// The address scripts/avvia prints is the one the agent serves: it comes from the agent's own line
// of this run, whatever way the policy spells the port and whatever earlier runs logged.
TEST(Console, LaPaginaDelLaboratorioSiAnnunciaSullaPortaServita) {
    Agente a;
    const auto porta = porta_libera();
    // The policy spells the port as "porta=" with no spaces and a trailing comment.
    scrivi(a.dati() / "policy.toml", fmt::format("mode = \"consent\"\n\n[signaling]\nporta={}  # di prova\n\n[cloud]\napi = "
                                                 "\"http://127.0.0.1:9\"\nsignal = \"wss://127.0.0.1:9\"\n",
                                                 porta));
    // An older log file that announces port 8080, which the script must ignore.
    scrivi(a.dati() / "log" / "tolva-agent.2026-01-01",
           "2026-01-01T00:00:00.000000Z INFO tolva_agent: servizio: signaling di laboratorio su http://127.0.0.1:8080/\n");
    // The time taken before the start and the process id are passed to the script, so that it
    // picks only this run's line.
    const std::string da = comune::ts_micro(std::chrono::system_clock::now());
    a.avvia({"--console", "--esci-dopo", "60"});
    std::string uscita;
    // Runs scripts/pagina-laboratorio through popen and collects everything it prints on standard
    // output.
    if (FILE* f = ::popen(fmt::format("'{}/pagina-laboratorio' '{}' {} {}", TOLVA_SCRIPTS, (a.dati() / "log").string(), a.pid(), da).c_str(), "r")) {
        char buf[512];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) uscita.append(buf, n);
        ::pclose(f);
    }
    EXPECT_EQ(uscita, fmt::format("avvia: pagina del laboratorio: http://127.0.0.1:{}/  (Ctrl-C per fermare)\n", porta)) << a.registro();
    // SIGTERM ends the 60-second run early.
    a.segnale(SIGTERM);
    EXPECT_TRUE(a.aspetta(60s));
}

}  // namespace
