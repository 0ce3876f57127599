// The service loop in this process with real child processes (the doubles of prove/).
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <piattaforma/pipe_nominata.hpp>

#include "banco_ciclo.hpp"

using namespace banco;
using tolva_agent::servizio::ComandoServizio;

namespace {

// Signal 0 only checks that the pid exists and may be signalled, delivering nothing; a child that
// has exited but has not been reaped still counts as alive, so callers poll with a generous limit.
bool vivo(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

}  // namespace

TEST(Ciclo, AvvioConIFigliEFermataInOrdine) {
    Banco b;
    b.avvia();
    // Waiting for the last start-up line first means every earlier line is already in the log when
    // the indices are compared; on failure the whole log is printed.
    ASSERT_TRUE(b.aspetta_riga("servizio: ciclo avviato (console=false)")) << b.tutte();
    const char* ordine[] = {
        "servizio: policy letta da",
        "servizio: signaling di laboratorio su http://127.0.0.1:",
        "servizio: sessione console 1",
        "servizio: helper lanciato nella sessione 1, pid",
        "servizio: helper pronto nella sessione 1: encoder [\"software\", \"mf\"], desktop Default",
        "servizio: tray lanciato nella sessione 1 per l'utente S-1-5-18, pid",
        "servizio: ciclo avviato (console=false)",
    };
    // Starting from -1 lets the first line sit at index 0; each later line must appear strictly
    // after the one before it, so any pair out of order fails.
    long prima = -1;
    for (const char* riga : ordine) {
        const long i = b.indice(riga);
        EXPECT_GT(i, prima) << riga << "\n" << b.tutte();
        prima = i;
    }
    // The tray's first Status must show the service connected and an empty sessionViewer, since no
    // viewer has connected yet.
    ASSERT_TRUE(b.aspetta_ricevuta("TRAY", "Status"));
    const auto stato = b.ricevute("TRAY", "Status").front();
    EXPECT_EQ(stato["status"]["serviceConnected"], true);
    EXPECT_EQ(stato["status"]["sessionViewer"], "");
    // The helper's command line.
    const auto avvio = b.diario("HELPER").front();
    // A normal launch passes only the telemetry folder under the data folder; the crash test below
    // expects the same argv with the crash flag appended.
    EXPECT_EQ(avvio["argv"], json::array({"--telemetria-dir", (b.dati() / "telemetria").string()}));

    // The stop goes through the same command channel the tests use for session changes, and the
    // loop must return on its own.
    ASSERT_TRUE(tolva_agent::servizio::chiedi_fermata(b.comandi()));
    ASSERT_TRUE(b.aspetta_fine()) << b.tutte();
    EXPECT_FALSE(b.errore());
    // Stopping is ordered: the helper is dismissed and its exit seen before the tray is dismissed,
    // and "fermato" comes last.
    const char* fermata[] = {
        "servizio: fermata chiesta, congedo i figli",
        "servizio: congedo helper della sessione 1",
        "servizio: helper uscito (pid",
        "servizio: congedo tray della sessione 1",
        "servizio: tray uscito (pid",
        "servizio: fermato",
    };
    prima = -1;
    for (const char* riga : fermata) {
        const long i = b.indice(riga);
        EXPECT_GT(i, prima) << riga << "\n" << b.tutte();
        prima = i;
    }
}

// A stop is never lost: not behind 16 commands that fill the channel, not during set-up.
TEST(Ciclo, LaFermataPassaAncheColCanalePieno) {
    Banco b;
    // The channel holds exactly 16 commands: these 16 sends succeed and the 17th reports Pieno.
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(b.comandi().prova_invio(ComandoServizio{ComandoServizio::CambioSessione{"SessionLock", 1}}),
                  comune::canale::EsitoInvio::Inviato);
    EXPECT_EQ(b.comandi().prova_invio(ComandoServizio{ComandoServizio::CambioSessione{"SessionLock", 1}}), comune::canale::EsitoInvio::Pieno);
    // chiedi_fermata must still report success on a channel that is already full.
    ASSERT_TRUE(tolva_agent::servizio::chiedi_fermata(b.comandi()));
    // The loop starts only after the commands and the stop are queued, so it finds them all
    // waiting during set-up.
    b.avvia();
    ASSERT_TRUE(b.aspetta_fine()) << b.tutte();
    // Each of the 16 queued session changes is still handled before the stop, and the stop yields
    // exactly one "fermato".
    EXPECT_EQ(b.conta("servizio: cambio di sessione: SessionLock sulla sessione 1"), 16u);
    EXPECT_EQ(b.conta("servizio: fermato"), 1u);
}

TEST(Ciclo, EsciDopoFermaIlCiclo) {
    // A zero deadline expires at once, yet the loop still logs its start before logging "fermato".
    Banco b({.esci_dopo = std::chrono::seconds(0)});
    b.avvia();
    ASSERT_TRUE(b.aspetta_fine()) << b.tutte();
    EXPECT_GE(b.indice("servizio: scadenza --esci-dopo, congedo i figli ed esco"), 0);
    EXPECT_GT(b.indice("servizio: fermato"), b.indice("servizio: ciclo avviato"));
}

TEST(Ciclo, HelperCheMuoreQuattroVolteAspettaUnoDueQuattroTrenta) {
    // The helper connects, says Ready, waits, then exits with 3, so it dies over and over; the
    // delays double from 1 s to 2 s to 4 s, and the fourth death in a minute jumps to 30 s instead
    // of 8 s.
    Banco b({.copione_helper = "collega\nready\nattendi 50\nesci 3\n"});
    b.avvia();
    // A 30 s limit covers the 1 + 2 + 4 = 7 s of delays plus the time for four launches.
    ASSERT_TRUE(b.aspetta_riga("servizio: helper morto 4 volte nell'ultimo minuto", 30s)) << b.tutte();
    EXPECT_GE(b.indice("servizio: helper morto 1 volte nell'ultimo minuto, lo rilancio fra 1 s"), 0) << b.tutte();
    EXPECT_GE(b.indice("servizio: helper morto 2 volte nell'ultimo minuto, lo rilancio fra 2 s"), 0);
    EXPECT_GE(b.indice("servizio: helper morto 3 volte nell'ultimo minuto, lo rilancio fra 4 s"), 0);
    EXPECT_GE(b.indice("servizio: helper morto 4 volte nell'ultimo minuto: riprovo con calma, fra 30 s (il desktop puo' essere bloccato o lo "
                       "schermo spento)"),
              0);
    // Each death is seen both as the pipe closing and as the process exiting.
    EXPECT_GE(b.indice("servizio: la pipe dell'helper si è chiusa"), 0);
    EXPECT_GE(b.indice("servizio: helper uscito (pid"), 0);
    // Deaths are counted per kind of child, so the tray that keeps running never shows a death
    // line.
    EXPECT_EQ(b.conta("servizio: tray morto"), 0u);
}

TEST(Ciclo, LeMortiDelTrayParlanoDelTray) {
    // A tray that exits with 4 must be reported as a tray death with the same first 1 s delay, not
    // counted as a helper death.
    Banco b({.copione_tray = "collega\nattendi 100\nesci 4\n"});
    b.avvia();
    ASSERT_TRUE(b.aspetta_riga("servizio: tray morto 1 volte nell'ultimo minuto, lo rilancio fra 1 s")) << b.tutte();
    EXPECT_GE(b.indice("servizio: la pipe del tray si è chiusa"), 0);
    EXPECT_EQ(b.conta("servizio: helper morto"), 0u);
    // And it comes back.
    EXPECT_TRUE(b.aspetta([&] { return b.pid_avviati("TRAY").size() >= 2; })) << b.tutte();
}

TEST(Ciclo, TrayCheNonSiCollegaECongedatoAlSuoLimite) {
    // This tray never connects to its pipe, so only the service's 30 s connection limit can end
    // it.
    Banco b({.copione_tray = "attendi 600000\n"});
    b.avvia();
    ASSERT_TRUE(b.aspetta_riga("servizio: il tray della sessione 1 è vivo ma non si è collegato alla pipe in 30 s: lo termino")) << b.tutte();
    // The loop still reaches its start line after giving up on the tray.
    ASSERT_TRUE(b.aspetta_riga("servizio: ciclo avviato"));
    const auto pid = b.pid_avviati("TRAY").front();
    // The killed tray may linger until it is reaped, hence up to 60 s of polling.
    EXPECT_TRUE(b.aspetta([&] { return !vivo(pid); }, 60s));
}

TEST(Ciclo, FiglioCheIgnoraLaChiusuraETerminatoDopoDieciSecondi) {
    // The helper keeps running after its pipe closes, so only the 10 s limit after the stop can
    // end it.
    Banco b({.copione_helper = "collega\nready\nignora_chiusura\n"});
    b.avvia();
    ASSERT_TRUE(b.aspetta_riga("servizio: ciclo avviato"));
    // The pid is taken before the stop so it can be matched against the termination line and then
    // polled until it is gone.
    const auto pid = b.pid_avviati("HELPER").front();
    tolva_agent::servizio::chiedi_fermata(b.comandi());
    ASSERT_TRUE(b.aspetta_fine()) << b.tutte();
    EXPECT_GE(b.indice("servizio: helper non è uscito in 10s dopo la chiusura della pipe: lo termino (pid " + std::to_string(pid) + ")"), 0)
        << b.tutte();
    EXPECT_TRUE(b.aspetta([&] { return !vivo(pid); }, 60s));
}

TEST(Ciclo, HelperSenzaReadyECongedato) {
    struct Caso {
        std::string copione;
        std::string riga;
    } casi[] = {
        {"collega\n", "servizio: nessun Ready dall'helper in 30 s: lo congedo"},
        {"collega\nmanda {\"heartbeat\":{}}\n", "servizio: il primo messaggio dell'helper doveva essere Ready, è Heartbeat: lo congedo"},
        {"collega\nmanda {}\n", "servizio: il primo messaggio dell'helper doveva essere Ready, è una busta senza corpo: lo congedo"},
        {"esci 2\n", "servizio: helper uscito (pid"},
    };
    for (const auto& c : casi) {
        // A fresh Banco per case makes each death the first one, and with no tray the only deaths
        // logged are the helper's.
        Banco b({.copione_helper = c.copione, .con_tray = false});
        b.avvia();
        EXPECT_TRUE(b.aspetta_riga(c.riga)) << c.copione << b.tutte();
        // Every case, including a helper that exits with 2 before connecting, must count as one
        // helper death.
        EXPECT_TRUE(b.aspetta_riga("servizio: helper morto 1 volte")) << b.tutte();
    }
}

TEST(Ciclo, SenzaHelperNeTrayIlCicloVaAvanti) {
    // With neither executable present the loop still starts, logs that each is missing, and
    // records no death.
    Banco b({.con_helper = false, .con_tray = false});
    b.avvia();
    ASSERT_TRUE(b.aspetta_riga("servizio: ciclo avviato")) << b.tutte();
    EXPECT_GE(b.indice("tolva-helper.exe non c'è: nessun helper da lanciare nella sessione 1"), 0);
    EXPECT_GE(b.indice("tolva-tray.exe non c'è: nessun tray nella sessione 1"), 0);
    EXPECT_EQ(b.conta("helper morto"), 0u);
}

// The console's change is seen when logind writes it, with no timer behind it.
TEST(Ciclo, SenzaSessioneConsoleNessunFiglioPoiArrivaColCambio) {
    // With the console read from logind and no console session yet, no helper is launched at
    // start.
    Banco b({.console = "logind"});
    b.avvia();
    ASSERT_TRUE(b.aspetta_riga("servizio: ciclo avviato")) << b.tutte();
    EXPECT_EQ(b.conta("helper lanciato"), 0u);
    // Making session 2 the console must, by itself, launch a helper there that reaches Ready.
    b.metti_console_logind(2, 0);
    ASSERT_TRUE(b.aspetta_riga("servizio: helper pronto nella sessione 2")) << b.tutte();
    // The console's change never launches a tray.
    EXPECT_EQ(b.conta("tray lanciato"), 0u);
    // The test ends through the normal stop so the loop returns before the test finishes.
    tolva_agent::servizio::chiedi_fermata(b.comandi());
    ASSERT_TRUE(b.aspetta_fine());
}

// Only the process the service started may hold its pipe: another process of the same user that
// connects first is cut off, and the helper still gets in.
TEST(Ciclo, LaPipeDellHelperAccettaSoloIlFiglioLanciato) {
    // The helper waits before connecting, which leaves time for this test process to take the pipe
    // first.
    Banco b({.copione_helper = "attendi 400\ncollega\nready\n", .con_tray = false});
    b.avvia();
    ASSERT_TRUE(b.aspetta_riga("servizio: helper lanciato nella sessione 1")) << b.tutte();
    // The Windows-style pipe name is mapped to the filesystem path of the Unix socket that stands
    // behind it here.
    auto percorso = piattaforma::pipe_nominata::percorso_di(R"(\\.\pipe\tolva-helper-1)");
    ASSERT_TRUE(percorso);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copying at most size - 1 bytes keeps the zeroed last byte of a{}, so the path stays
    // terminated.
    std::strncpy(a.sun_path, percorso->c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The intruder's pid in the log is this test's own pid, because the test made the connection.
    ASSERT_TRUE(b.aspetta_riga("servizio: sulla pipe \\\\.\\pipe\\tolva-helper-1 si è collegato il pid " + std::to_string(::getpid()) +
                               ", non il figlio lanciato")) << b.tutte();
    EXPECT_TRUE(b.aspetta_riga("servizio: helper pronto nella sessione 1")) << b.tutte();
    // The intruder's connection was closed (a read that waits half a minute instead fails with -1).
    const timeval attesa{30, 0};
    // The 30 s receive timeout turns a connection left open into a read returning -1 instead of
    // blocking forever.
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &attesa, sizeof attesa), 0);
    char c;
    EXPECT_EQ(::read(fd, &c, 1), 0);
    ::close(fd);
}

// A tray that drops its pipe at once and stays alive: whether its first Status failed (the usual
// case) or its pipe was then seen closed, it is ended, and never stays beside the next one.
TEST(Ciclo, TraySenzaStatoInizialeNonRestaAccantoAlNuovo) {
    // The first tray connects, closes its pipe and ignores the closing while staying alive; the
    // second one only connects.
    Banco b({.copione_tray = "@1 collega\n@1 chiudi\n@1 ignora_chiusura\n@2 collega\n"});
    b.avvia();
    ASSERT_TRUE(b.aspetta_riga("servizio: ciclo avviato")) << b.tutte();
    const auto primo = b.pid_avviati("TRAY").front();
    // A log-on for session 1 leads to a new tray, because the first one is no longer on its pipe.
    b.comandi().prova_invio(ComandoServizio{ComandoServizio::CambioSessione{"SessionLogon", 1}});
    ASSERT_TRUE(b.aspetta([&] { return b.pid_avviati("TRAY").size() >= 2; })) << b.tutte();
    // The first tray must be ended within 10 s and not linger beside its replacement.
    EXPECT_TRUE(b.aspetta([&] { return !vivo(primo); }, 10s)) << b.tutte();
}

TEST(Ciclo, ComandiDiSessioneCrashEModo) {
    Banco b({.modo = "consent"});
    b.avvia();
    ASSERT_TRUE(b.aspetta_riga("servizio: ciclo avviato")) << b.tutte();
    // A log-on where the tray already runs leaves it; a log-off of another session too.
    b.comandi().prova_invio(ComandoServizio{ComandoServizio::CambioSessione{"SessionLogon", 1}});
    b.comandi().prova_invio(ComandoServizio{ComandoServizio::CambioSessione{"SessionLogoff", 2}});
    // Waiting for the line of the later command means the log-on sent before it has been handled
    // too.
    ASSERT_TRUE(b.aspetta_riga("servizio: cambio di sessione: SessionLogoff sulla sessione 2")) << b.tutte();
    // Still one launch: the log-on kept the running tray, and the log-off of session 2 did not
    // touch it.
    EXPECT_EQ(b.pid_avviati("TRAY").size(), 1u);
    // A log-off of the tray's session dismisses it.
    b.comandi().prova_invio(ComandoServizio{ComandoServizio::CambioSessione{"SessionLogoff", 1}});
    ASSERT_TRUE(b.aspetta_riga("servizio: l'utente della sessione 1 è uscito, congedo il tray")) << b.tutte();
    ASSERT_TRUE(b.aspetta_riga("servizio: tray uscito (pid"));

    // The next helper starts with the test crash, and the current one is ended at once.
    b.comandi().prova_invio(ComandoServizio{ComandoServizio::CrashHelper{"panic"}});
    // A second helper pid shows that the current helper was ended and a new one launched.
    ASSERT_TRUE(b.aspetta([&] { return b.pid_avviati("HELPER").size() >= 2; })) << b.tutte();
    const auto secondo = b.diario("HELPER");
    json argv;
    for (auto& v : secondo)
        if (v["evento"] == "avvio") argv = v["argv"];
    // The crash kind "panic" follows the --crash-di-prova flag after the telemetry arguments.
    EXPECT_EQ(argv, json::array({"--telemetria-dir", (b.dati() / "telemetria").string(), "--crash-di-prova", "panic"}));
    // The exit code of the ended helper must appear in the log in both decimal and hex.
    EXPECT_GE(b.indice("con codice 1414483030 (0x544F4C56)"), 0) << b.tutte();

    // The mode changed by the application: a lab viewer now opens at once.
    b.comandi().prova_invio(ComandoServizio{ComandoServizio::ModoCambiato{tolva_agent::policy::Modo::Unattended}});
    ASSERT_TRUE(b.aspetta_riga("servizio: la modalità di questo computer è cambiata dall'applicazione")) << b.tutte();
    ASSERT_TRUE(b.aspetta_riga("servizio: helper pronto nella sessione 1", 30s, 2)) << b.tutte();
    // A viewer connecting on the lab signaling port must now reach the helper as OpenSession.
    Viewer v(b.porta());
    EXPECT_TRUE(b.aspetta_ricevuta("HELPER", "OpenSession")) << b.tutte();
}
