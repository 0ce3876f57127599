// Whole watches on a temporary machine: two real MSI packages, the stand-in installer and task
// scheduler, a registered agent service, the task runner starting the watchdog program.
#include <signal.h>
#include <sys/wait.h>

#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include <aggiornamenti_core/comandi.hpp>
#include <aggiornamenti_core/file.hpp>
#include <aggiornamenti_core/percorsi.hpp>
#include <aggiornamenti_core/tempo.hpp>
#include <piattaforma/attivita.hpp>
#include <piattaforma/servizi.hpp>
#include <piattaforma/sicurezza.hpp>
#include <sorveglianza/esiti.hpp>
#include <sorveglianza/giro.hpp>

#include "pacchetti_prova.hpp"

namespace {

namespace fs = std::filesystem;
namespace ac = aggiornamenti_core;
using namespace sorveglia;

// The start boundary as the agent writes it: local wall-clock time, whole seconds.
std::string ora_locale() {
    const std::time_t adesso = std::time(nullptr);
    std::tm t{};
    ::localtime_r(&adesso, &t);
    char testo[32];
    std::strftime(testo, sizeof testo, "%Y-%m-%dT%H:%M:%S", &t);
    return testo;
}

fs::path bin() { return fs::path(std::getenv("TOLVA_BIN") ? std::getenv("TOLVA_BIN") : "bin"); }

class Sorveglianza : public ::testing::Test {
protected:
    prova::RadiceProva radice;
    fs::path dati = radice.dati();
    fs::path pacchetti = radice.percorso() / "pacchetti";
    AmbienteWindows ambiente;
    ac::comandi::EsecutoreDiSistema esecutore;
    Registro registro{ac::file_registro_sorveglianza(dati), false};
    std::uint64_t avviato_alle = 0;

    void TearDown() override {
        if (const auto s = piattaforma::servizi::interroga("tolva-agent"); s && s->pid) {
            ::kill(static_cast<pid_t>(s->pid), SIGKILL);
            ::waitpid(static_cast<pid_t>(s->pid), nullptr, 0);
        }
    }

    // The machine runs 1.0.46 (its package cached with its digest) and the agent's install start
    // has handed over 1.0.47: pending record, watchdog copy, registered task, installer run.
    void aggiornamento_avviato() {
        const fs::path v46 = prova::crea_msi(pacchetti, "1.0.46");
        const fs::path v47 = prova::crea_msi(pacchetti, "1.0.47");
        ASSERT_EQ(esecutore.esegui_e_aspetta(ac::comandi::percorso_msiexec(), {"/i", v46.string(), "/qn", "/norestart"}, std::chrono::seconds(60)).value(), 0);
        const fs::path cache = ac::cartella_cache(dati);
        fs::create_directories(cache);
        ASSERT_TRUE(piattaforma::sicurezza::applica_sddl(cache, SDDL_CARTELLA_PROTETTA));
        fs::copy_file(v46, cache / "1.0.46.msi");
        ac::Stato stato;
        stato.impronte["1.0.46"] = *impronta_file(cache / "1.0.46.msi");
        ASSERT_TRUE(ac::scrivi_stato(dati, stato));

        ASSERT_TRUE(piattaforma::servizi::registra("tolva-agent", "/bin/sleep", {"300"}));
        ASSERT_TRUE(piattaforma::servizi::avvia("tolva-agent"));

        fs::create_directories(ac::cartella_scaricati(dati));
        fs::copy_file(v47, ac::cartella_scaricati(dati) / "1.0.47.msi");
        fs::create_directories(ac::cartella_sorveglianza(dati));
        fs::copy_file(bin() / "tolva-sorveglianza", ac::eseguibile_sorvegliante(dati));
        avviato_alle = ac::ora_s();
        ASSERT_TRUE(ac::scrivi_pendente(dati, Pendente{"1.0.46", "1.0.47", ac::cartella_scaricati(dati) / "1.0.47.msi",
                                                       cache / "1.0.46.msi", avviato_alle, std::nullopt, std::nullopt}));
        prova::scrivi(ac::file_xml_attivita(dati),
                      ac::comandi::utf16_con_bom(ac::comandi::xml_attivita(ac::eseguibile_sorvegliante(dati), ora_locale())));
        ASSERT_EQ(esecutore.esegui_e_aspetta(ac::comandi::percorso_schtasks(), ac::comandi::argomenti_crea_attivita(ac::file_xml_attivita(dati)),
                                             std::chrono::seconds(60)).value(),
                  0);
        ac::ruota_registro_msiexec(dati, "1.0.47");
        ASSERT_EQ(esecutore.esegui_e_aspetta(ac::comandi::percorso_msiexec(),
                                             ac::comandi::argomenti_installazione(ac::cartella_scaricati(dati) / "1.0.47.msi",
                                                                                  ac::registro_msiexec(dati, "1.0.47")),
                                             std::chrono::seconds(60)).value(),
                  0);
        ASSERT_EQ(ambiente.versione_installata(), "1.0.47");
    }

    // The first round as the task scheduler runs it: the runner starts the watchdog copy.
    void primo_giro_dallattivita() {
        ASSERT_EQ(piattaforma::attivita::esegui_dovute(std::chrono::system_clock::now()), std::vector<std::string>{"TolvaDarevuvSorveglianza"});
        std::string log;
        for (int i = 0; i < 3000 && log.find("giro finito: ") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            log = prova::leggi(ac::file_registro_sorveglianza(dati));
        }
        EXPECT_NE(log.find("giro finito: Attesa { vista_a_alle: "), std::string::npos) << log;
    }

    Pendente pendente() { return *ac::leggi_pendente(dati); }
};

TEST_F(Sorveglianza, LaVersioneNuovaPartEERiuscita) {
    aggiornamento_avviato();
    primo_giro_dallattivita();
    const Pendente visto = pendente();
    ASSERT_TRUE(visto.vista_a_alle);
    EXPECT_EQ(visto.pid_visto, piattaforma::servizi::interroga("tolva-agent")->pid);

    // The new service writes its start marker after a minute; the window closes five minutes on.
    prova::scrivi(ac::file_avvio_ok(dati, "1.0.47"), ac::ora_iso(ac::ora_ms()));
    const std::uint64_t fine = *visto.vista_a_alle + 301;
    const auto e = giro(dati, ambiente, esecutore, registro, fine, fine * 1000);
    EXPECT_EQ(riga_finale(e), "giro finito: Riuscito, lavoro chiuso, ultimo.json dice riuscito (1.0.46 -> 1.0.47), attivita' pianificata tolta");
    EXPECT_EQ(ac::leggi_ultimo(dati)->esito, "riuscito");
    const fs::path cache = ac::cartella_cache(dati);
    EXPECT_EQ(ac::leggi_stato(dati).impronte.at("1.0.47"), *impronta_file(cache / "1.0.47.msi"));
    EXPECT_TRUE(fs::exists(cache / "1.0.46.msi"));
    EXPECT_FALSE(fs::exists(ac::cartella_scaricati(dati) / "1.0.47.msi"));
    EXPECT_FALSE(fs::exists(ac::file_pendente(dati)));
    EXPECT_FALSE(piattaforma::attivita::esiste("TolvaDarevuvSorveglianza"));
    EXPECT_EQ(ambiente.versione_installata(), "1.0.47");
}

TEST_F(Sorveglianza, LaVersioneNuovaNonParteESiTornaIndietro) {
    aggiornamento_avviato();
    primo_giro_dallattivita();
    const Pendente visto = pendente();
    const std::uint64_t fine = *visto.vista_a_alle + 301;
    const auto e = giro(dati, ambiente, esecutore, registro, fine, fine * 1000);
    ASSERT_TRUE(e.ultimo);
    EXPECT_EQ(e.ultimo->esito, "ripristinato");
    EXPECT_EQ(*e.ultimo->motivo, "la 1.0.47 non ha scritto avvio-ok (finestra di 300 s chiusa); rimessa la 1.0.46");
    EXPECT_EQ(ambiente.versione_installata(), "1.0.46") << "the stand-in installer put the previous version back";
    EXPECT_EQ(prova::leggi(radice.programmi() / "Tolva Darevuv" / "versione.txt"), "1.0.46\n");
    EXPECT_EQ(prova::leggi(ac::registro_msiexec(dati, "1.0.46-ripristino")).substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(ac::leggi_stato(dati).fallite.at("1.0.47").quando, fine);
    EXPECT_FALSE(fs::exists(ac::file_pendente(dati)));
    EXPECT_TRUE(e.attivita_tolta);
    EXPECT_FALSE(piattaforma::attivita::esiste("TolvaDarevuvSorveglianza"));
}

TEST(ProgrammaSorveglianza, RigaDiComando) {
    prova::RadiceProva radice;
    const fs::path programma = bin() / "tolva-sorveglianza";
    const std::string uso =
        "tolva-sorveglianza.exe --sorveglia-aggiornamento\n"
        "\n"
        "Un giro di sorveglianza dell'aggiornamento in corso, e poi esce. Lo lancia\n"
        "l'attivita' pianificata TolvaDarevuvSorveglianza come SYSTEM; a mano non serve\n"
        "a niente. Per sapere com'e' andato un aggiornamento:\n"
        "`tolva-agent --stato-aggiornamenti`.\n";
    for (const auto& argomenti : std::vector<std::vector<std::string>>{{}, {"--SORVEGLIA-AGGIORNAMENTO"}, {"--sorveglia-aggiornamento", "altro"}}) {
        const fs::path uscita = radice.percorso() / "uscita.txt";
        fs::remove(uscita);
        EXPECT_EQ(prova::esegui(programma, argomenti, uscita), 2u);
        EXPECT_EQ(prova::leggi(uscita), uso);
    }
    EXPECT_FALSE(fs::exists(ac::file_registro_sorveglianza(radice.dati()))) << "nothing is logged";

    // Nothing pending: the round closes, and the task (absent here) cannot be deleted.
    const fs::path uscita = radice.percorso() / "giro.txt";
    EXPECT_EQ(prova::esegui(programma, {"--sorveglia-aggiornamento"}, uscita), 0u);
    const std::string log = prova::leggi(ac::file_registro_sorveglianza(radice.dati()));
    EXPECT_NE(log.find("niente in sospeso: tolgo l'attivita' pianificata e finisco"), std::string::npos);
    EXPECT_NE(log.find("schtasks /delete ha risposto Some(1) (l'attivita' finisce da sola)"), std::string::npos);
    EXPECT_NE(log.find("giro finito: NientePendente, lavoro chiuso\n"), std::string::npos);
    EXPECT_EQ(prova::leggi(uscita), log) << "every line is echoed to standard error";
}

}  // namespace
