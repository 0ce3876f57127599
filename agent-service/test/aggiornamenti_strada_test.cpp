// The whole road of an update with the real programs: tolva-agent built as 1.0.47 and 1.0.48 with
// the tests' release key, real MSI packages built with wixl and signed with osslsigncode by an
// authority made here, the stand-in msiexec.exe and schtasks.exe, the HTTPS release double, the
// task runner starting the watchdog copy. The agent's durations run on a time scale; the watchdog's
// closing round, which needs five minutes of the new version, runs with its time given.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <aggiornamenti_core/comandi.hpp>
#include <aggiornamenti_core/file.hpp>
#include <aggiornamenti_core/percorsi.hpp>
#include <aggiornamenti_core/tempo.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/attivita.hpp>
#include <piattaforma/servizi.hpp>
#include <sorveglianza/ambiente.hpp>
#include <sorveglianza/giro.hpp>
#include <sorveglianza/registro.hpp>

#include "aggiornamenti_prova.hpp"
#include "banco_ciclo.hpp"
#include "pacchetti_prova.hpp"
#include "processi_prova.hpp"
#include "programma_prova.hpp"

namespace {

namespace fs = std::filesystem;
namespace ac = aggiornamenti_core;
using namespace std::chrono_literals;

fs::path bin() { return fs::path(std::getenv("TOLVA_BIN") ? std::getenv("TOLVA_BIN") : "bin"); }

// A real MSI of the product at `versione` carrying the agent built as that version and the watchdog.
fs::path msi_prodotto(const fs::path& cartella, const std::string& versione) {
    const fs::path lavoro = cartella / ("sorgente-" + versione);
    fs::create_directories(lavoro);
    // Without debug sections the packages are a tenth of the size, and quick to build and install.
    EXPECT_EQ(prova::esegui("/usr/bin/strip", {"-o", (lavoro / "tolva-agent").string(), (bin() / ("tolva-agent-prova-" + versione)).string()}), 0u);
    EXPECT_EQ(prova::esegui("/usr/bin/strip", {"-o", (lavoro / "tolva-sorveglianza").string(), (bin() / "tolva-sorveglianza").string()}), 0u);
    return prova::costruisci_msi(lavoro, fmt::format(R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Tolva Darevuv" Language="1033" Version="{0}" Manufacturer="Tolva Darevuv" UpgradeCode="{1}">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="dati.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="Tolva Darevuv">
          <Component Id="Agente" Guid="*"><File Id="Agente" Name="tolva-agent" Source="tolva-agent" KeyPath="yes"/></Component>
          <Component Id="Sorveglianza" Guid="*"><File Id="Sorveglianza" Name="tolva-sorveglianza" Source="tolva-sorveglianza" KeyPath="yes"/></Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Tutto" Level="1"><ComponentRef Id="Agente"/><ComponentRef Id="Sorveglianza"/></Feature>
  </Product>
</Wix>
)",
                                                      versione, prova::UPGRADE_CODE),
                                 lavoro / "non-firmato.msi");
}

class Strada : public ::testing::Test {
protected:
    prova::RadiceProva radice;
    fs::path dati = radice.dati();
    fs::path programmi = radice.programmi() / "Tolva Darevuv";
    fs::path pacchetti = radice.percorso() / "pacchetti";
    rilasci::RilasciFinti doppio;
    rilasci::ChiaveRilasci chiave = rilasci::ChiaveRilasci::da_pem(prova::leggi(CHIAVE_RILASCI_PROVA), "rilasci-prova");
    ac::comandi::EsecutoreDiSistema esecutore;
    sorveglia::AmbienteWindows ambiente;

    void SetUp() override {
        for (const auto& [k, v] : std::vector<std::pair<const char*, std::string>>{
                 {"TOLVA_PIPE_DIR", (radice.percorso() / "pipe").string()},
                 {"TOLVA_PROVA_SCALA_TEMPI", prova::scala_tempi("0.02")},
                 {"TOLVA_SESSIONE_CONSOLE", "nessuna"},
                 {"TOLVA_VERSIONE_WINDOWS", "10.0.19045"},
                 {"NO_COLOR", "1"}})
            ::setenv(k, v.c_str(), 1);
        ::unsetenv("INVOCATION_ID");
        ::unsetenv("TOLVA_LOG");
        ::unsetenv("TOLVA_PROVA_MSIEXEC_VIA");
        fs::create_directories(radice.percorso() / "pipe");
        // The publisher's authority is trusted by the Authenticode stand-in.
        ca_ = prova::crea_autorita(radice.percorso() / "firme", "Autorita Prova");
        const auto& ca = ca_;
        firmatario_ = prova::crea_firmatario(radice.percorso() / "firme", ca, "editore", "/C=IT/O=Tolva/CN=" FIRMATARIO_PROVA);
        prova::fidati(radice.percorso() / "piattaforma", ca, {prova::crea_revoche(radice.percorso() / "firme", ca)});
        for (const char* v : {"1.0.47", "1.0.48"}) prova::firma(msi_prodotto(pacchetti, v), firmatario_, pacchetti / (std::string(v) + ".msi"));

        // The machine runs 1.0.47, installed from its package, which the last update left in the cache.
        ASSERT_EQ(esecutore.esegui_e_aspetta(ac::comandi::percorso_msiexec(), {"/i", (pacchetti / "1.0.47.msi").string(), "/qn"}, 60s).value(), 0);
        ASSERT_EQ(ambiente.versione_installata(), "1.0.47");
        fs::create_directories(ac::cartella_cache(dati));
        fs::copy_file(pacchetti / "1.0.47.msi", ac::cartella_cache(dati) / "1.0.47.msi");
        ac::Stato s;
        s.impronte["1.0.47"] = rilasci::sha256_esadecimale(prova::leggi(pacchetti / "1.0.47.msi"));
        ASSERT_TRUE(ac::scrivi_stato(dati, s));

        // The channel offers 1.0.48.
        const std::string pacchetto = prova::leggi(pacchetti / "1.0.48.msi");
        doppio.metti("/pacchetti/1.0.48.msi", rilasci::Risposta::di(200, pacchetto));
        const auto carico = rilasci::carico_manifest("1.0.48", "stabile", ac::ora_s(), doppio.indirizzo() + "/pacchetti/1.0.48.msi",
                                                     rilasci::sha256_esadecimale(pacchetto), pacchetto.size());
        doppio.metti("/rilasci/stabile", rilasci::Risposta::di(200, rilasci::risposta_manifest(chiave.token(carico))));
        prova::scrivi(radice.percorso() / "rilasci-ca.pem", doppio.ca_pem());
        policy();
        ASSERT_TRUE(piattaforma::servizi::registra("tolva-agent", programmi / "tolva-agent", {"--console"}));
    }
    // A test may end while the installer still works, and the installer starts the service again
    // after laying it down: let it finish, stop the service as the system would, then end whatever
    // else this test's programs started.
    void TearDown() override {
        const auto installatore_al_lavoro = [&] {
            for (const auto& p : prova::processi_di(radice.percorso(), "ProgramData"))
                if (p.programma.filename() == "msiexec.exe") return true;
            return false;
        };
        EXPECT_TRUE(aspetta([&] { return !installatore_al_lavoro(); })) << "the installer is still at work";
        (void)piattaforma::servizi::ferma("tolva-agent", 30s);
        prova::termina_processi_di(radice.percorso(), "ProgramData");
    }

    void policy(std::string_view in_piu = {}, std::string_view modo = "consent") {
        porta_ = programma_prova::porta_libera();
        prova::scrivi(dati / "policy.toml",
                      fmt::format("mode = \"{}\"\n\n[signaling]\nporta = {}\n\n[cloud]\napi = \"{}\"\nsignal = \"wss://127.0.0.1:9\"\n"
                                  "ca_file = \"{}\"\n\n[aggiornamenti]\nrichiedi_authenticode = true\nfirmatario = \"{}\"\n\n{}",
                                  modo, porta_, doppio.indirizzo(), (radice.percorso() / "rilasci-ca.pem").string(),
                                  FIRMATARIO_PROVA, in_piu));
    }
    std::string registro() const {
        std::string tutto;
        std::error_code ec;
        for (const auto& voce : fs::directory_iterator(dati / "log", ec)) tutto += prova::leggi(voce.path());
        return tutto;
    }
    // The bound stretches with the time scale: a wait for the agent's recheck (600 s scaled) ends
    // within it in a slowed run too.
    bool aspetta(const std::function<bool()>& condizione, std::chrono::seconds limite = 60s) {
        for (const auto fine = std::chrono::steady_clock::now() + prova::allungata(limite); std::chrono::steady_clock::now() < fine;) {
            if (condizione()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return condizione();
    }
    bool nel_registro(std::string_view riga, std::chrono::seconds limite = 60s) {
        return aspetta([&] { return registro().find(riga) != std::string::npos; }, limite);
    }
    std::size_t conta_nel_registro(std::string_view riga) const {
        const std::string r = registro();
        std::size_t n = 0;
        for (auto pos = r.find(riga); pos != std::string::npos; pos = r.find(riga, pos + 1)) ++n;
        return n;
    }
    // The watchdog's outcome: in ultimo.json, or already moved aside by the running agent, which
    // reports it as soon as it is written.
    std::string esito_della_sorveglianza() const {
        if (auto u = ac::leggi_ultimo(dati)) return u->esito;
        return ac::ultimo_da_testo(prova::leggi(ac::file_ultimo_riportato(dati))).value_or(ac::Ultimo{}).esito;
    }
    // The watchdog's round now, which sees the new agent running, then one past its 300 s watch:
    // the installation is a success.
    void sorveglia_fino_al_riuscito() {
        sorveglia::Registro reg(ac::file_registro_sorveglianza(dati), false);
        const std::uint64_t adesso = ac::ora_s();
        auto e = sorveglia::giro(dati, ambiente, esecutore, reg, adesso, adesso * 1000);
        ASSERT_TRUE(ac::leggi_pendente(dati)->pid_visto) << sorveglia::riga_finale(e);
        const std::uint64_t fine = *ac::leggi_pendente(dati)->vista_a_alle + 301;
        e = sorveglia::giro(dati, ambiente, esecutore, reg, fine, fine * 1000);
        EXPECT_EQ(esito_della_sorveglianza(), "riuscito") << sorveglia::riga_finale(e);
    }
    bool servizio_fermo() {
        const auto s = piattaforma::servizi::interroga("tolva-agent");
        return s && s->stato == piattaforma::servizi::SERVICE_STOPPED;
    }
    // One watchdog round as the task starts it, at this moment.
    std::string giro_dal_task() {
        const auto partiti = piattaforma::attivita::esegui_dovute(std::chrono::system_clock::now() + 2min);
        EXPECT_EQ(partiti, std::vector<std::string>{"TolvaDarevuvSorveglianza"});
        std::string log;
        aspetta([&] {
            log = prova::leggi(ac::file_registro_sorveglianza(dati));
            return log.find("giro finito: ") != std::string::npos;
        });
        return log;
    }

    // From the running 1.0.47 to the installer started and the service stopped.
    void fino_alla_consegna() {
        ASSERT_TRUE(piattaforma::servizi::avvia("tolva-agent"));
        ASSERT_TRUE(nel_registro("servizio: ciclo avviato")) << registro();
        const auto vecchio = piattaforma::servizi::interroga("tolva-agent").value().pid;
        EXPECT_EQ(prova::esegui(programmi / "tolva-agent", {"--aggiorna-adesso"}), 0u);
        ASSERT_TRUE(nel_registro("servizio: --aggiorna-adesso: faccio un giro di aggiornamento ora")) << registro();
        ASSERT_TRUE(nel_registro("servizio: installazione della 1.0.48 avviata, congedo i figli e lascio fare a msiexec")) << registro();
        // The old process ends; the installer may already have started the new one.
        ASSERT_TRUE(aspetta([&] {
            const auto s = piattaforma::servizi::interroga("tolva-agent");
            return s && (s->stato == piattaforma::servizi::SERVICE_STOPPED || s->pid != vecchio);
        })) << registro();
        const auto p = ac::leggi_pendente(dati);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->da, "1.0.47");
        EXPECT_EQ(p->a, "1.0.48");
        EXPECT_EQ(p->msi_precedente, ac::cartella_cache(dati) / "1.0.47.msi");
        EXPECT_TRUE(piattaforma::attivita::esiste("TolvaDarevuvSorveglianza"));
        ASSERT_TRUE(aspetta([&] { return ambiente.versione_installata() == "1.0.48"; })) << "the installer put 1.0.48 in place";
        const std::string r = registro();
        for (const char* riga : {"aggiornamenti: la 1.0.48 e' firmata da noi", "aggiornamenti: msiexec ", "servizio: fermato"})
            EXPECT_NE(r.find(riga), std::string::npos) << riga;
    }

    prova::Certificato ca_, firmatario_;
    int porta_ = 0;
};

TEST_F(Strada, DallaVersioneNuovaTrovataAllEsitoRiuscito) {
    fino_alla_consegna();
    // The task's first watchdog round sees the new version installed.
    EXPECT_NE(giro_dal_task().find("giro finito: Attesa"), std::string::npos);
    // The installer started the installed service after laying it down; 1.0.48 writes its marker.
    ASSERT_TRUE(aspetta([&] { return fs::exists(ac::file_avvio_ok(dati, "1.0.48")); })) << registro();
    const std::string msiexec = prova::leggi(ac::registro_msiexec(dati, "1.0.48"));
    EXPECT_NE(comune::utf8::da_utf16le(msiexec.substr(2)).find("StartServices: avviato il servizio tolva-agent"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(sorveglia_fino_al_riuscito());
    // The new agent reports it once.
    ASSERT_TRUE(nel_registro("servizio: aggiornamento riuscito dalla 1.0.47 alla 1.0.48")) << registro();
    EXPECT_TRUE(aspetta([&] { return fs::exists(ac::file_ultimo_riportato(dati)); }));
    EXPECT_EQ(prova::esegui(programmi / "tolva-agent", {"--stato-aggiornamenti"}, radice.percorso() / "stato.txt"), 0u);
    EXPECT_NE(prova::leggi(radice.percorso() / "stato.txt").find("versione installata: 1.0.48\n"), std::string::npos);
    // The running service names the version it was built as, to the desktop application too.
    ::setenv("XDG_DATA_HOME", (radice.percorso() / "utente").c_str(), 1);
    EXPECT_EQ(prova::esegui(bin() / "tolva-connect", {"--stato"}, radice.percorso() / "connect.txt"), 0u);
    EXPECT_NE(prova::leggi(radice.percorso() / "connect.txt").find(R"("versione": "1.0.48")"), std::string::npos)
        << prova::leggi(radice.percorso() / "connect.txt");
}

TEST_F(Strada, IlPacchettoDiUnFirmatarioRevocatoNonSiInstalla) {
    // The publisher's authority revoked the signer after 1.0.48 was signed.
    prova::fidati(radice.percorso() / "piattaforma", ca_, {prova::crea_revoche(radice.percorso() / "firme", ca_, {firmatario_})});
    ASSERT_TRUE(piattaforma::servizi::avvia("tolva-agent"));
    ASSERT_TRUE(nel_registro("servizio: ciclo avviato")) << registro();
    EXPECT_EQ(prova::esegui(programmi / "tolva-agent", {"--aggiorna-adesso"}), 0u);
    ASSERT_TRUE(nel_registro("Authenticode della 1.0.48: la firma non e' valida (WinVerifyTrust: 0x800B010C")) << registro();
    EXPECT_EQ(registro().find("installazione della 1.0.48 avviata"), std::string::npos);
    EXPECT_FALSE(ac::leggi_pendente(dati));
    EXPECT_EQ(ambiente.versione_installata(), "1.0.47");
}

TEST_F(Strada, UnaVersioneCheNonParteTornaIndietro) {
    policy("[laboratorio]\nfallisci_avvio_versione = \"1.0.48\"\n");
    fino_alla_consegna();
    EXPECT_NE(giro_dal_task().find("giro finito: Attesa"), std::string::npos);
    // The installer's start of 1.0.48 may still be running, or already over: start it again.
    if (const auto a = piattaforma::servizi::avvia("tolva-agent"); !a) {
        ASSERT_EQ(a.error().codice(), piattaforma::servizi::ERROR_SERVICE_ALREADY_RUNNING) << a.error().testo();
    }
    ASSERT_TRUE(aspetta([&] { return servizio_fermo(); })) << "1.0.48 refuses to start";
    sorveglia::Registro reg(ac::file_registro_sorveglianza(dati), false);
    const std::uint64_t fine = *ac::leggi_pendente(dati)->vista_a_alle + 301;
    const auto e = sorveglia::giro(dati, ambiente, esecutore, reg, fine, fine * 1000);
    ASSERT_TRUE(e.ultimo) << sorveglia::riga_finale(e);
    EXPECT_EQ(e.ultimo->esito, "ripristinato");
    EXPECT_EQ(ambiente.versione_installata(), "1.0.47");
    EXPECT_EQ(ac::leggi_stato(dati)->fallite.count("1.0.48"), 1u);
    // The restored 1.0.47 reports the rollback, and the failed version is not offered again.
    // The rollback's install started the restored service, as any install does.
    ASSERT_TRUE(aspetta([&] { return !servizio_fermo(); })) << registro();
    const std::string msiexec = prova::leggi(ac::registro_msiexec(dati, "1.0.47-ripristino"));
    EXPECT_NE(comune::utf8::da_utf16le(msiexec.substr(2)).find("StartServices: avviato il servizio tolva-agent"), std::string::npos);
    ASSERT_TRUE(nel_registro("servizio: aggiornamento ripristinato dalla 1.0.47 alla 1.0.48")) << registro();
}

// The service is started again while the installer works: the installer stops what it replaces
// and starts the new program, so the new version proves itself.
TEST_F(Strada, UnAgenteRiavviatoDuranteLInstallazioneFinisceRiuscito) {
    const fs::path via = radice.percorso() / "via-msiexec";
    ::setenv("TOLVA_PROVA_MSIEXEC_VIA", via.c_str(), 1);
    ASSERT_TRUE(piattaforma::servizi::avvia("tolva-agent"));
    ASSERT_TRUE(nel_registro("servizio: ciclo avviato")) << registro();
    EXPECT_EQ(prova::esegui(programmi / "tolva-agent", {"--aggiorna-adesso"}), 0u);
    ASSERT_TRUE(nel_registro("servizio: installazione della 1.0.48 avviata, congedo i figli e lascio fare a msiexec")) << registro();
    // The installer holds before moving any file, its services stopped; the old agent is gone;
    // someone starts the service again.
    ASSERT_TRUE(aspetta([&] { return fs::exists(via.string() + ".in-attesa"); })) << registro();
    ASSERT_TRUE(aspetta([&] { return servizio_fermo(); })) << registro();
    ASSERT_TRUE(piattaforma::servizi::avvia("tolva-agent"));
    ASSERT_TRUE(aspetta([&] { return conta_nel_registro("servizio: ciclo avviato") == 2; })) << registro();
    EXPECT_EQ(ambiente.versione_installata(), "1.0.47") << "the old program runs again";
    prova::scrivi(via, "");
    ASSERT_TRUE(aspetta([&] { return fs::exists(ac::file_avvio_ok(dati, "1.0.48")); })) << registro();
    const std::string msiexec = comune::utf8::da_utf16le(prova::leggi(ac::registro_msiexec(dati, "1.0.48")).substr(2));
    EXPECT_NE(msiexec.find("StopServices: fermato il servizio tolva-agent"), std::string::npos) << msiexec;
    EXPECT_NE(msiexec.find("StartServices: avviato il servizio tolva-agent"), std::string::npos) << msiexec;
    ASSERT_NO_FATAL_FAILURE(sorveglia_fino_al_riuscito());
}

// The agent dies after registering the watchdog and before starting the installer: the watchdog
// clears the update without blaming the version, and the next round installs it.
TEST_F(Strada, UnAgenteMortoPrimaDiMsiexecNonBloccaLaVersione) {
    // schtasks creates the task, then hangs: the agent waits for it, and is killed meanwhile.
    const fs::path segno = radice.percorso() / "schtasks-fatto";
    const fs::path schtasks = radice.system32() / "schtasks.exe";
    fs::remove(schtasks);
    prova::scrivi(schtasks, fmt::format("#!/bin/sh\n\"{}\" \"$@\"\necho $$ > \"{}.tmp\" && mv \"{}.tmp\" \"{}\"\nexec sleep 120\n",
                                        (bin() / "schtasks.exe").string(), segno.string(), segno.string(), segno.string()));
    fs::permissions(schtasks, fs::perms::owner_all);
    ASSERT_TRUE(piattaforma::servizi::avvia("tolva-agent"));
    ASSERT_TRUE(nel_registro("servizio: ciclo avviato")) << registro();
    const auto agente = piattaforma::servizi::interroga("tolva-agent").value().pid;
    EXPECT_EQ(prova::esegui(programmi / "tolva-agent", {"--aggiorna-adesso"}), 0u);
    ASSERT_TRUE(aspetta([&] { return fs::exists(segno); })) << registro();
    ::kill(static_cast<pid_t>(agente), SIGKILL);
    ::waitpid(static_cast<pid_t>(agente), nullptr, 0);
    ::kill(static_cast<pid_t>(std::stol(prova::leggi(segno))), SIGKILL);
    fs::remove(schtasks);
    fs::create_symlink(bin() / "schtasks.exe", schtasks);
    const auto p = ac::leggi_pendente(dati);
    ASSERT_TRUE(p);
    EXPECT_TRUE(piattaforma::attivita::esiste("TolvaDarevuvSorveglianza"));
    EXPECT_FALSE(fs::exists(ac::registro_msiexec(dati, "1.0.48")));

    // The watchdog's round a minute later.
    sorveglia::Registro reg(ac::file_registro_sorveglianza(dati), false);
    const std::uint64_t dopo = p->avviato_alle + 61;
    const auto e = sorveglia::giro(dati, ambiente, esecutore, reg, dopo, dopo * 1000);
    EXPECT_TRUE(std::holds_alternative<sorveglia::NonPartito>(e.verdetto)) << sorveglia::riga_finale(e);
    EXPECT_NE(prova::leggi(ac::file_registro_sorveglianza(dati)).find("l'installazione della 1.0.48 non e' mai partita"), std::string::npos);
    EXPECT_FALSE(fs::exists(ac::file_pendente(dati)));
    EXPECT_FALSE(piattaforma::attivita::esiste("TolvaDarevuvSorveglianza"));
    EXPECT_TRUE(fs::exists(ac::cartella_scaricati(dati) / "1.0.48.msi"));
    EXPECT_EQ(ac::leggi_stato(dati)->fallite.count("1.0.48"), 0u);
    EXPECT_FALSE(fs::exists(ac::file_ultimo(dati)));

    // It started the stopped service; the next round installs 1.0.48 from the package it kept.
    ASSERT_TRUE(aspetta([&] { return conta_nel_registro("servizio: ciclo avviato") == 2; })) << registro();
    EXPECT_EQ(prova::esegui(programmi / "tolva-agent", {"--aggiorna-adesso"}), 0u);
    ASSERT_TRUE(nel_registro("servizio: installazione della 1.0.48 avviata, congedo i figli e lascio fare a msiexec")) << registro();
    EXPECT_TRUE(aspetta([&] { return ambiente.versione_installata() == "1.0.48"; })) << registro();
}

TEST_F(Strada, UnaSessioneDiLaboratorioFaAspettare) {
    // A console session with a user, and the helper and tray doubles beside the installed agent.
    ::setenv("TOLVA_SESSIONE_CONSOLE", fmt::format("1:{}", ::geteuid()).c_str(), 1);
    for (const auto& [ruolo, copione] : {std::pair<std::string, std::string>{"HELPER", "collega\nready\n"}, {"TRAY", "collega\n"}}) {
        prova::scrivi(radice.percorso() / ("copione-" + ruolo), copione);
        ::setenv(("TOLVA_PROVA_COPIONE_" + ruolo).c_str(), (radice.percorso() / ("copione-" + ruolo)).c_str(), 1);
        ::setenv(("TOLVA_PROVA_DIARIO_" + ruolo).c_str(), (radice.percorso() / ("diario-" + ruolo)).c_str(), 1);
    }
    fs::copy_file(bin() / "prova-helper", programmi / "tolva-helper.exe");
    fs::copy_file(bin() / "prova-tray", programmi / "tolva-tray.exe");
    policy({}, "unattended");
    ASSERT_TRUE(piattaforma::servizi::avvia("tolva-agent"));
    ASSERT_TRUE(nel_registro("servizio: ciclo avviato")) << registro();
    const auto vecchio = piattaforma::servizi::interroga("tolva-agent").value().pid;
    banco::Viewer viewer(static_cast<unsigned short>(porta_));
    ASSERT_TRUE(nel_registro("servizio: viewer arrivato, mode=unattended: apro la sessione")) << registro();
    EXPECT_EQ(prova::esegui(programmi / "tolva-agent", {"--aggiorna-adesso"}), 0u);
    ASSERT_TRUE(nel_registro("servizio: la 1.0.48 è pronta ma non installo adesso (sessione_in_corso), riprovo fra 10 minuti")) << registro();
    EXPECT_FALSE(fs::exists(ac::file_pendente(dati)));
    // The session ends: the next check installs.
    viewer.chiudi();
    ASSERT_TRUE(nel_registro("servizio: installazione della 1.0.48 avviata, congedo i figli e lascio fare a msiexec")) << registro();
    // The old process ends; the installer may already have started the new one.
    ASSERT_TRUE(aspetta([&] {
        const auto s = piattaforma::servizi::interroga("tolva-agent");
        return s && (s->stato == piattaforma::servizi::SERVICE_STOPPED || s->pid != vecchio);
    })) << registro();
    EXPECT_TRUE(fs::exists(ac::file_pendente(dati)));
}

// pendente.json and ultimo.json there and unreadable (a FIFO, a gigabyte): the running agent starts
// no install and prunes no package. It says the pending record once at start and each round gives
// it as its outcome; ultimo.json, read at every tick, is said once; both stay as they are.
TEST_F(Strada, UnPendenteCheNonSiLeggeNonFaPartireNiente) {
    struct Caso {
        const char* nome;
        std::function<void(const fs::path&)> posa;
    };
    const std::vector<Caso> casi = {
        {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"1 GB sparso",
         [](const fs::path& f) {
             prova::scrivi(f, "{}");
             fs::resize_file(f, std::uintmax_t{1} << 30);
         }},
    };
    // A version the channel no longer offers, with its package: a round that went on would prune both.
    const fs::path superato = ac::cartella_scaricati(dati) / "1.0.46.msi";
    prova::scrivi(superato, "pacchetto 1.0.46");
    ASSERT_TRUE(ac::aggiorna_stato(dati, [](ac::Stato& s) { s.tentativi["1.0.46"] = 1; }));
    const std::string giro_fermo = "servizio: il giro degli aggiornamenti non è riuscito (pendente.json non si legge (";
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        fs::remove_all(dati / "log");
        for (const fs::path& f : {ac::file_pendente(dati), ac::file_ultimo(dati)}) {
            fs::remove(f);
            c.posa(f);
        }
        ASSERT_TRUE(piattaforma::servizi::avvia("tolva-agent"));
        ASSERT_TRUE(nel_registro("servizio: ciclo avviato")) << registro();
        for (std::size_t giri = 1; giri <= 2; ++giri) {
            EXPECT_EQ(prova::esegui(programmi / "tolva-agent", {"--aggiorna-adesso"}), 0u);
            ASSERT_TRUE(aspetta([&] { return conta_nel_registro(giro_fermo) >= giri; })) << registro();
        }
        EXPECT_EQ(conta_nel_registro("servizio: pendente.json non si legge ("), 1u) << registro();
        EXPECT_EQ(conta_nel_registro("servizio: ultimo.json non si legge ("), 1u) << "once, not at every tick\n" << registro();
        EXPECT_EQ(conta_nel_registro("installazione della 1.0.48 avviata"), 0u) << registro();
        EXPECT_EQ(conta_nel_registro("potate dallo stato"), 0u) << registro();
        ASSERT_TRUE(piattaforma::servizi::ferma("tolva-agent", 30s));
        ASSERT_TRUE(aspetta([&] { return servizio_fermo(); }));
        for (const fs::path& f : {ac::file_pendente(dati), ac::file_ultimo(dati)})
            EXPECT_TRUE(fs::is_fifo(f) || fs::file_size(f) == std::uintmax_t{1} << 30) << f << " left as it is";
    }
    EXPECT_TRUE(doppio.richieste().empty()) << "not even the manifest is asked for";
    EXPECT_EQ(prova::leggi(superato), "pacchetto 1.0.46");
    EXPECT_EQ(ac::leggi_stato(dati)->tentativi.count("1.0.46"), 1u);
    EXPECT_FALSE(fs::exists(ac::cartella_scaricati(dati) / "1.0.48.msi"));
}

// The status report says a record that does not read with its cause, never as no record.
TEST(ProgrammaAgente, StatoAggiornamentiDiceIlRecordCheNonSiLegge) {
    namespace ac = aggiornamenti_core;
    const auto fifo = [](const fs::path& f) {
        fs::create_directories(f.parent_path());
        ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
    };
    const auto gigabyte = [](const fs::path& f) {
        prova_agg::scrivi(f, "{}");
        fs::resize_file(f, std::uintmax_t{1} << 30);
    };
    struct Caso {
        const char* nome;
        std::function<void(const fs::path&)> pendente, ultimo;
        bool riportato;  // the unreadable outcome is the one already reported
        std::vector<std::string> righe;
    };
    const std::vector<Caso> casi = {
        {"FIFO e 1 GB", fifo, gigabyte, false, {"in corso: pendente.json non si legge (", "non è un file regolare)\n",
                                                 "ultimo aggiornamento: ultimo.json non si legge (", "è più grande di 1048576 byte)\n"}},
        {"1 GB e FIFO gia' riportato", gigabyte, fifo, true,
         {"in corso: pendente.json non si legge (", "è più grande di 1048576 byte)\n", "ultimo aggiornamento: ultimo-riportato.json non si legge (",
          "ultimo-riportato.json non è un file regolare)\n"}},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        programma_prova::Agente agente;
        ::setenv("ProgramData", (agente.cartella() / "pd").c_str(), 1);
        c.pendente(ac::file_pendente(agente.dati()));
        c.ultimo(c.riportato ? ac::file_ultimo_riportato(agente.dati()) : ac::file_ultimo(agente.dati()));
        const auto e = agente.esegui({"--stato-aggiornamenti"});
        EXPECT_EQ(e.codice, 0) << e.err;
        for (const auto& r : c.righe) EXPECT_NE(e.out.find(r), std::string::npos) << r << "\n" << e.out;
        for (const char* r : {"in corso: niente", "ultimo aggiornamento: nessuno"}) EXPECT_EQ(e.out.find(r), std::string::npos) << e.out;
    }
}

TEST(ProgrammaAgente, StatoAggiornamentiStampaLeSueRighe) {
    programma_prova::Agente agente;
    namespace ac = aggiornamenti_core;
    ::setenv("ProgramData", (agente.cartella() / "pd").c_str(), 1);
    ac::Stato s;
    s.tentativi["1.0.48"] = 1;
    s.fallite["1.0.49"] = {1, "no"};
    ASSERT_TRUE(ac::scrivi_stato(agente.dati(), s));
    ASSERT_TRUE(ac::scrivi_pendente(agente.dati(), {"1.0.47", "1.0.48", "x", std::nullopt, 1, std::nullopt, std::nullopt}));
    prova_agg::scrivi(ac::cartella_cache(agente.dati()) / "1.0.46.msi", "x");
    const auto e = agente.esegui({"--stato-aggiornamenti"});
    EXPECT_EQ(e.codice, 0) << e.err;
    for (const char* inizio : {"policy.toml non si legge (", "versione installata: 1.0.47\n", "impronta di build: tolva-agent{versione=1.0.47;",
                               "aggiornamenti: accesi\n", "canale: stabile\n", "ogni: 6 ore\n", "Authenticode: non obbligatoria",
                               "firmatario atteso: ", "manifest: https://api.tolvadarevuv.it/rilasci/stabile\n",
                               "chiave dei rilasci: non incorporata", "ultimo giro: mai\n", "esito del giro: -\n", "ultimo aggiornamento: nessuno\n",
                               "in corso: 1.0.47 -> 1.0.48, avviato alle 1970-01-01T00:00:01.000Z\n", "cache: 1.0.46\n",
                               "tentativi falliti: 1.0.48=1 (pacchetto)\n", "versione che non e' partita: 1.0.49 ("})
        EXPECT_NE(e.out.find(inizio), std::string::npos) << inizio << "\n" << e.out;
}

}  // namespace
