// The real tolva-agent with the helper and tray doubles beside it: the console run from set-up to
// the stop path, the relaunch back-off, the limits on children, the lab start-failure check.
#include <signal.h>

#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <aggiornamenti_core/file.hpp>
#include <tolva_agent/aggiornamenti/manutenzione.hpp>

#include "diario_figli.hpp"
#include "programma_prova.hpp"

using namespace programma_prova;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The agent copied into a program folder of the test with the doubles beside it as
// tolva-helper.exe and tolva-tray.exe, the console session 1 of root, durations at 1/20.
struct ConDoppi {
    explicit ConDoppi(std::string copione_helper = "collega\nready\n", std::string copione_tray = "collega\n",
                      std::string_view policy_in_piu = {}) {
        const fs::path c = agente.cartella_programma();
        const fs::path bin = std::getenv("TOLVA_BIN");
        fs::copy_file(bin / "prova-helper", c / "tolva-helper.exe", fs::copy_options::overwrite_existing);
        fs::copy_file(bin / "prova-tray", c / "tolva-tray.exe", fs::copy_options::overwrite_existing);
        agente.ambiente()["TOLVA_SESSIONE_CONSOLE"] = "1:0";
        agente.ambiente()["TOLVA_PROVA_SCALA_TEMPI"] = "0.05";
        for (const std::string ruolo : {"HELPER", "TRAY"}) {
            agente.ambiente()["TOLVA_PROVA_COPIONE_" + ruolo] = (agente.cartella() / ("copione-" + ruolo)).string();
            agente.ambiente()["TOLVA_PROVA_DIARIO_" + ruolo] = diario(ruolo).string();
        }
        scrivi(agente.cartella() / "copione-HELPER", copione_helper);
        scrivi(agente.cartella() / "copione-TRAY", copione_tray);
        agente.scrivi_policy(policy_in_piu);
    }

    fs::path diario(const std::string& ruolo) const { return agente.cartella() / ("diario-" + ruolo + ".jsonl"); }
    std::vector<json> voci(const std::string& ruolo) const { return diario_figli::voci(diario(ruolo)); }
    std::vector<json> ricevute(const std::string& ruolo, const std::string& tipo) const {
        return diario_figli::ricevute(diario(ruolo), tipo);
    }
    // Whether the double of `ruolo` got onto its pipe within `limite`.
    bool collegato(const std::string& ruolo, std::chrono::milliseconds limite = 30s) const {
        const auto scadenza = std::chrono::steady_clock::now() + limite;
        do {
            if (diario_figli::collegamenti(voci(ruolo)) > 0) return true;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < scadenza);
        return false;
    }
    // The lines in the order the log holds them.
    static void in_ordine(const std::string& testo, std::initializer_list<std::string_view> righe) {
        std::size_t da = 0;
        for (auto r : righe) {
            const auto i = testo.find(r, da);
            ASSERT_NE(i, std::string::npos) << "manca, o non in ordine: " << r << "\n" << testo;
            da = i + r.size();
        }
    }

    Agente agente;
};

}  // namespace

TEST(ProgrammaConFigli, ConsoleDallAvvioAllaFermata) {
    ConDoppi d;
    auto e = d.agente.esegui({"--console", "--esci-dopo", "2"});
    ASSERT_EQ(e.codice, 0) << e.err;
    ConDoppi::in_ordine(e.err, {
                                   "servizio: avvio in --console (nessun gestore servizi)",
                                   "servizio: policy letta da",
                                   "servizio: signaling di laboratorio su http://127.0.0.1:",
                                   "servizio: sessione console 1",
                                   "servizio: helper lanciato nella sessione 1, pid",
                                   "servizio: helper pronto nella sessione 1: encoder [\"software\", \"mf\"], desktop Default",
                                   "servizio: tray lanciato nella sessione 1 per l'utente S-1-5-18, pid",
                                   "servizio: ciclo avviato (console=true)",
                                   "servizio: scadenza --esci-dopo, congedo i figli ed esco",
                                   "servizio: congedo helper della sessione 1",
                                   "servizio: helper uscito (pid",
                                   "servizio: congedo tray della sessione 1",
                                   "servizio: tray uscito (pid",
                                   "servizio: fermato",
                               });
    ASSERT_EQ(d.ricevute("TRAY", "Status").size(), 1u);
    EXPECT_EQ(d.ricevute("TRAY", "Status")[0]["status"]["serviceConnected"], true);
    // The same lines reach the daily file.
    EXPECT_NE(d.agente.registro().find("servizio: fermato"), std::string::npos);
}

TEST(ProgrammaConFigli, SigtermESigintFermanoAllaStessaManiera) {
    for (int segnale : {SIGTERM, SIGINT}) {
        ConDoppi d;
        d.agente.avvia({"--console"});
        ASSERT_TRUE(d.agente.attendi_nel_registro("servizio: ciclo avviato (console=true)")) << d.agente.registro();
        d.agente.segnale(segnale);
        auto e = d.agente.aspetta(30s);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->codice, 0) << e->err;
        ConDoppi::in_ordine(e->err, {"servizio: interruzione da tastiera", "servizio: fermata chiesta, congedo i figli",
                                     "servizio: congedo helper della sessione 1", "servizio: congedo tray della sessione 1",
                                     "servizio: fermato"});
    }
}

// A terminal's Ctrl-C reaches the whole foreground group: only the agent takes it, and it dismisses
// its children in order, with no error and no complaint about the desktop-app pipe it closes.
TEST(ProgrammaConFigli, CtrlCDelTerminaleToccaSoloAllAgente) {
    ConDoppi d;
    d.agente.avvia({"--console"});
    ASSERT_TRUE(d.agente.attendi_nel_registro("servizio: ciclo avviato (console=true)")) << d.agente.registro();
    // A tray still on its way to the pipe would find it closed and leave with an error of its own.
    ASSERT_TRUE(d.collegato("TRAY")) << d.agente.registro();
    ASSERT_EQ(::kill(-d.agente.pid(), SIGINT), 0);
    auto e = d.agente.aspetta(30s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->codice, 0) << e->err;
    ConDoppi::in_ordine(e->err, {"servizio: interruzione da tastiera", "servizio: congedo helper della sessione 1",
                                 "servizio: helper uscito (pid", "servizio: congedo tray della sessione 1",
                                 "servizio: tray uscito (pid", "servizio: fermato"});
    // No child died of the terminal's signal before its dismissal.
    std::istringstream righe(e->err);
    for (std::string riga; std::getline(righe, riga);)
        EXPECT_FALSE(riga.find("ERROR") != std::string::npos && riga.find("uscito") != std::string::npos) << riga;
    EXPECT_EQ(e->err.find("congedo gentile"), std::string::npos) << e->err;
    EXPECT_EQ(e->err.find("la pipe dell'applicazione non si apre"), std::string::npos) << e->err;
}

// Closing a child's pipe ends it on the child's side at once, however soon after the launch the
// stop comes: each child leaves by itself, never after the 10 s and a kill. A stop right behind the
// launch, on a busy machine, is where a dismissal once left the pipe open in the service: several
// agents at a time, many times over, with durations at 1/2 so that the machine's load never makes a
// child miss its 30 s to connect.
TEST(ProgrammaConFigli, LaPipeChiusaAlCongedoFinisceSubitoPerIlFiglio) {
    for (int giro = 0; giro < 8 && !HasFailure(); ++giro) {
        std::vector<std::unique_ptr<ConDoppi>> agenti;
        for (int i = 0; i < 6; ++i) {
            agenti.push_back(std::make_unique<ConDoppi>());
            agenti.back()->agente.ambiente()["TOLVA_PROVA_SCALA_TEMPI"] = "0.5";
            agenti.back()->agente.avvia({"--console"});
        }
        for (auto& d : agenti) {
            ASSERT_TRUE(d->agente.attendi_nel_registro("servizio: ciclo avviato (console=true)", 60s)) << d->agente.registro();
            ASSERT_TRUE(d->collegato("TRAY")) << d->agente.registro();
            d->agente.segnale(SIGINT);
        }
        for (auto& d : agenti) {
            SCOPED_TRACE(giro);
            auto e = d->agente.aspetta(30s);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->err.find("dopo la chiusura della pipe: lo termino"), std::string::npos) << e->err;
            ConDoppi::in_ordine(e->err, {"servizio: congedo helper della sessione 1", "servizio: helper uscito (pid",
                                         "servizio: congedo tray della sessione 1", "servizio: tray uscito (pid", "servizio: fermato"});
            for (const std::string ruolo : {"HELPER", "TRAY"}) {
                bool chiusa = false;
                for (const auto& v : d->voci(ruolo)) chiusa = chiusa || v.value("evento", "") == "pipe_chiusa";
                EXPECT_TRUE(chiusa) << ruolo << " non ha visto la fine della sua pipe";
            }
        }
    }
}

TEST(ProgrammaConFigli, HelperCheMuoreQuattroVolte) {
    ConDoppi d("collega\nready\nattendi 50\nesci 3\n");
    d.agente.avvia({"--console"});
    ASSERT_TRUE(d.agente.attendi_nel_registro("servizio: helper morto 4 volte nell'ultimo minuto", 30s)) << d.agente.registro();
    d.agente.segnale(SIGTERM);
    auto e = d.agente.aspetta(30s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->codice, 0);
    ConDoppi::in_ordine(e->err, {
                                    "servizio: helper uscito (pid",
                                    "servizio: helper morto 1 volte nell'ultimo minuto, lo rilancio fra 1 s",
                                    "servizio: helper morto 2 volte nell'ultimo minuto, lo rilancio fra 2 s",
                                    "servizio: helper morto 3 volte nell'ultimo minuto, lo rilancio fra 4 s",
                                    "servizio: helper morto 4 volte nell'ultimo minuto: riprovo con calma, fra 30 s",
                                });
    EXPECT_NE(e->err.find("con codice 3 (0x00000003), che non sappiamo nominare"), std::string::npos);
}

TEST(ProgrammaConFigli, LimitiDeiFigli) {
    {
        // A tray that never connects is given up at its limit.
        ConDoppi d("collega\nready\n", "attendi 600000\n");
        auto e = d.agente.esegui({"--console", "--esci-dopo", "1"});
        EXPECT_EQ(e.codice, 0);
        EXPECT_NE(e.err.find("servizio: il tray della sessione 1 è vivo ma non si è collegato alla pipe in 30 s: lo termino"), std::string::npos)
            << e.err;
    }
    {
        // A helper that ignores its closed pipe is ended 10 s later.
        ConDoppi d("collega\nready\nignora_chiusura\n");
        auto e = d.agente.esegui({"--console", "--esci-dopo", "1"});
        EXPECT_EQ(e.codice, 0);
        EXPECT_NE(e.err.find("servizio: helper non è uscito in 10s dopo la chiusura della pipe: lo termino (pid"), std::string::npos) << e.err;
        const auto pid = d.voci("HELPER").front()["pid"].get<int>();
        EXPECT_FALSE(ancora_vivo(pid));
    }
}

TEST(ProgrammaConFigli, VersioneDaFermareNonAvviaNessunFiglio) {
    ConDoppi d("collega\nready\n", "collega\n", "[laboratorio]\nfallisci_avvio_versione = \"1.0.47\"\n");
    auto e = d.agente.esegui({"--console", "--esci-dopo", "1"});
    EXPECT_EQ(e.codice, 1) << e.err;
    EXPECT_TRUE(d.voci("HELPER").empty());
    EXPECT_TRUE(d.voci("TRAY").empty());
}

TEST(ProgrammaConFigli, GliArgomentiDellHelperArrivanoInteri) {
    // A data folder whose path has a blank and a quote reaches the helper as one argument.
    ConDoppi d;
    const auto pd = d.agente.cartella() / "dati \"di\" prova";
    d.agente.ambiente()["ProgramData"] = pd.string();
    scrivi(pd / "Tolva Darevuv" / "policy.toml", leggi(d.agente.dati() / "policy.toml"));
    // Stopped once the helper has written down how it was started, not after a fixed second.
    d.agente.avvia({"--console"});
    ASSERT_TRUE(d.collegato("HELPER", 60s)) << d.agente.registro();
    d.agente.segnale(SIGTERM);
    const auto e = d.agente.aspetta(60s);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->codice, 0) << e->err;
    const auto avvio = d.voci("HELPER").front();
    EXPECT_EQ(avvio["argv"], json::array({"--telemetria-dir", (pd / "Tolva Darevuv" / "telemetria").string()}));
}

TEST(ProgrammaConFigli, VerificaDellInstallazioneUnaVolta) {
    ConDoppi d;
    const auto prova = d.agente.programma().parent_path() / "tolva-prova.exe";
    scrivi(prova, "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/verifiche\"\necho verifica sullo stderr del servizio >&2\nexit 0\n");
    fs::permissions(prova, fs::perms::owner_all);
    // The check runs beside the loop: the first run is stopped once it is done, not after a fixed second.
    d.agente.avvia({"--console"});
    for (const auto fine = std::chrono::steady_clock::now() + 60s;
         leggi(d.agente.dati() / "verifica-fatta") != "fatto" && std::chrono::steady_clock::now() < fine;)
        std::this_thread::sleep_for(20ms);
    d.agente.segnale(SIGTERM);
    const auto primo = d.agente.aspetta(60s);
    ASSERT_TRUE(primo);
    auto e = *primo;
    ASSERT_EQ(e.codice, 0) << e.err;
    EXPECT_NE(e.err.find("servizio: verifica dell'installazione (" + prova.string() + "): uscita 0"), std::string::npos) << e.err;
    EXPECT_EQ(leggi(d.agente.dati() / "verifica-fatta"), "fatto");
    // The check's program writes where the service writes.
    EXPECT_NE(e.err.find("verifica sullo stderr del servizio"), std::string::npos) << e.err;
    e = d.agente.esegui({"--console", "--esci-dopo", "1"});
    ASSERT_EQ(e.codice, 0);
    EXPECT_EQ(leggi(prova.parent_path() / "verifiche"), "verifica --deposita\n");
}

namespace {

// The descriptors of a process above the standard three that a child would inherit: those
// without close-on-exec, with what they point to.
std::vector<std::string> ereditabili(int pid) {
    std::vector<std::string> out;
    const fs::path proc = "/proc/" + std::to_string(pid);
    for (const auto& voce : fs::directory_iterator(proc / "fdinfo")) {
        const auto n = voce.path().filename().string();
        if (std::stoi(n) <= 2) continue;
        std::ifstream in(voce.path());
        std::string chiave, flag;
        while (in >> chiave >> flag && chiave != "flags:") {
        }
        std::error_code ec;
        if ((std::stoul(flag, nullptr, 8) & O_CLOEXEC) == 0) out.push_back(n + " -> " + fs::read_symlink(proc / "fd" / n, ec).string());
    }
    return out;
}

}  // namespace

// Nothing of the agent leaks into its children: every descriptor it holds is close-on-exec, and
// the helper and the tray start with their standard handles alone. A child killed by someone
// else is not reported as ended by the service.
TEST(ProgrammaConFigli, DescrittoriPrivatiEFineDaFuori) {
    ConDoppi d;
    d.agente.avvia({"--console"});
    ASSERT_TRUE(d.agente.attendi_nel_registro("servizio: ciclo avviato (console=true)")) << d.agente.registro();
    EXPECT_EQ(ereditabili(d.agente.pid()), std::vector<std::string>{});
    for (const std::string ruolo : {"HELPER", "TRAY"}) {
        // Started before the loop's line, but its journal is its own doing: awaited.
        ASSERT_TRUE(d.collegato(ruolo, 60s)) << ruolo << "\n" << d.agente.registro();
        const auto voci = d.voci(ruolo);
        ASSERT_FALSE(voci.empty()) << ruolo;
        const json fd = voci.front().value("fd", json::object());
        std::vector<std::string> numeri;
        for (const auto& [n, dove] : fd.items()) numeri.push_back(n);
        EXPECT_EQ(numeri, (std::vector<std::string>{"0", "1", "2"})) << ruolo << ": " << fd.dump();
    }

    const int helper = d.voci("HELPER").front()["pid"].get<int>();
    ::kill(helper, SIGTERM);
    const auto riga = "servizio: helper uscito (pid " + std::to_string(helper) +
                      ") con codice 1414484751 (0x544F530F), che non sappiamo nominare";
    EXPECT_TRUE(d.agente.attendi_nel_registro(riga)) << d.agente.registro();
    d.agente.segnale(SIGTERM);
    auto e = d.agente.aspetta(30s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->err.find("terminato dal servizio"), std::string::npos) << e->err;
}

// What other programs leave in the update folder reaches the running service when it is left
// there, not at a tick a minute later: the watchdog's outcome and the command line's update-now
// marker, with durations at their real length.
TEST(ProgrammaConFigli, IMarcatoriDegliAltriProgrammiArrivanoQuandoSonoScritti) {
    Agente agente;
    agente.ambiente()["TOLVA_SESSIONE_CONSOLE"] = "nessuna";
    agente.scrivi_policy();
    agente.avvia({"--console"});
    ASSERT_TRUE(agente.attendi_nel_registro("servizio: ciclo avviato (console=true)")) << agente.registro();
    // The first housekeeping tick, due at once, passes meanwhile; the next one would be a minute away.
    std::this_thread::sleep_for(1s);

    ASSERT_TRUE(aggiornamenti_core::scrivi_ultimo(agente.dati(), {"riuscito", "1.0.46", "1.0.47", "2026-01-01T00:00:00.000Z", std::nullopt}));
    EXPECT_TRUE(agente.attendi_nel_registro("servizio: aggiornamento riuscito dalla 1.0.46 alla 1.0.47", 20s)) << agente.registro();
    ASSERT_TRUE(tolva_agent::aggiornamenti::chiedi_giro_adesso(agente.dati()));
    EXPECT_TRUE(agente.attendi_nel_registro("servizio: --aggiorna-adesso: faccio un giro di aggiornamento ora", 20s)) << agente.registro();
    agente.segnale(SIGTERM);
    EXPECT_TRUE(agente.aspetta(30s));
}
