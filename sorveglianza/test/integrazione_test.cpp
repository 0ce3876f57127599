// Whole watches on a temporary machine: two real MSI packages, the stand-in installer and task
// scheduler, a registered agent service, the task runner starting the watchdog program.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include <aggiornamenti_core/comandi.hpp>
#include <aggiornamenti_core/file.hpp>
#include <aggiornamenti_core/percorsi.hpp>
#include <aggiornamenti_core/tempo.hpp>
#include <piattaforma/ambiente.hpp>
#include <piattaforma/attivita.hpp>
#include <piattaforma/installatore.hpp>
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
    EXPECT_EQ(ac::leggi_stato(dati)->impronte.at("1.0.47"), *impronta_file(cache / "1.0.47.msi"));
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
    EXPECT_EQ(ac::leggi_stato(dati)->fallite.at("1.0.47").quando, fine);
    EXPECT_FALSE(fs::exists(ac::file_pendente(dati)));
    EXPECT_TRUE(e.attivita_tolta);
    EXPECT_FALSE(piattaforma::attivita::esiste("TolvaDarevuvSorveglianza"));
}

// The watchdog program itself as the task starts it, with memory bounded well below the gigabyte
// it must not read: its address space capped, and the peak it held checked against the same bound.
// A sanitizer reserves terabytes of address space before main, so there the peak alone holds it.
// Its log, its exit code and what it wrote on its standard output and error.
constexpr std::uint64_t TETTO_MEMORIA = std::uint64_t{512} << 20;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SPAZIO_LIMITABILE = false;
#else
constexpr bool SPAZIO_LIMITABILE = true;
#endif
struct Giro {
    std::uint32_t codice;
    std::string log;
    std::string uscita;
};
Giro giro_del_programma(const fs::path& dati, const fs::path& uscita) {
    const std::string programma = (bin() / "tolva-sorveglianza").string();
    const std::string tetto = fmt::format("ulimit -v {} && exec \"$0\" --sorveglia-aggiornamento", TETTO_MEMORIA >> 10);
    const auto m = SPAZIO_LIMITABILE ? prova::esegui_misurando("/bin/sh", {"-c", tetto, programma}, uscita)
                                     : prova::esegui_misurando(programma, {"--sorveglia-aggiornamento"}, uscita);
    EXPECT_LT(m.picco_residente, TETTO_MEMORIA) << "the round held " << (m.picco_residente >> 20) << " MiB";
    return {m.codice, prova::leggi(ac::file_registro_sorveglianza(dati)), prova::leggi(uscita)};
}

// One round with every state an admin's mistake may leave on its road: a FIFO at the installer's
// lock, a gigabyte of msiexec log, a stato.json that does not parse, a folder at ultimo.json. The
// round ends, keeps the pending record while the outcome cannot be stored, and the next closes it.
TEST_F(Sorveglianza, UnGiroTraFileStortiFinisceENonPerdeNiente) {
    ASSERT_EQ(esecutore.esegui_e_aspetta(ac::comandi::percorso_msiexec(), {"/i", prova::crea_msi(pacchetti, "1.0.46").string(), "/qn", "/norestart"},
                                         std::chrono::seconds(60)).value(),
              0);
    const fs::path lucchetto = piattaforma::ambiente::cartella_piattaforma() / "_MSIExecute";
    fs::remove(lucchetto);  // the lock file the install left
    ASSERT_EQ(::mkfifo(lucchetto.c_str(), 0600), 0);
    prova::scrivi(ac::cartella_scaricati(dati) / "1.0.47.msi", "pacchetto 1.0.47");
    const std::uint64_t avviato = ac::ora_s() - 1000;
    ASSERT_TRUE(ac::scrivi_pendente(dati, Pendente{"1.0.46", "1.0.47", ac::cartella_scaricati(dati) / "1.0.47.msi", std::nullopt, avviato,
                                                   std::nullopt, std::nullopt}));
    const std::string rotto = "{\"impronte\": {\"1.0.46\": \"ab";
    prova::scrivi(ac::file_stato(dati), rotto);
    fs::create_directories(ac::file_ultimo(dati) / "dentro");
    std::string utf16 = "\xFF\xFE";
    for (const char ch : std::string("Prodotto: Tolva Darevuv -- Installazione non riuscita.\r\n")) utf16 += {ch, '\0'};
    const fs::path registro_msi = ac::registro_msiexec(dati, "1.0.47");
    prova::scrivi(registro_msi, utf16);
    fs::resize_file(registro_msi, std::uintmax_t{1} << 30);
    {
        std::ofstream f(registro_msi, std::ios::binary | std::ios::app);
        f << utf16.substr(2);
    }

    auto g = giro_del_programma(dati, radice.percorso() / "primo.txt");
    EXPECT_EQ(g.codice, 0u) << g.uscita << g.log;
    EXPECT_NE(g.log.find("Windows Installer: non si sa se un'installazione e' in corso (vale come in corso)"), std::string::npos) << g.log;
    EXPECT_NE(g.log.find("Coda del registro di msiexec: Prodotto: Tolva Darevuv -- Installazione non riuscita."), std::string::npos) << g.log;
    EXPECT_NE(g.log.find("ERRORE ultimo.json non si scrive: "), std::string::npos) << g.log;
    EXPECT_NE(g.log.find("tengo pendente.json e l'attivita': l'esito non_avvenuto (1.0.46 -> 1.0.47) non e' scritto, il prossimo giro riprova"),
              std::string::npos) << g.log;
    EXPECT_NE(g.log.find("giro finito: NonAvvenuto { da_quanto_s: "), std::string::npos) << g.log;
    EXPECT_EQ(g.log.find("ultimo.json dice"), std::string::npos) << g.log;
    EXPECT_NE(g.log.find(", da riprendere al giro dopo\n"), std::string::npos) << g.log;
    EXPECT_TRUE(ac::leggi_pendente(dati)) << "the pending record stays";
    // The record that did not parse is set aside whole, once, and the state goes on from defaults.
    std::vector<fs::path> a_parte;
    for (const auto& v : fs::directory_iterator(ac::cartella_aggiornamenti(dati)))
        if (v.path().filename().string().starts_with("stato.json.illeggibile-")) a_parte.push_back(v.path());
    ASSERT_EQ(a_parte.size(), 1u);
    EXPECT_EQ(prova::leggi(a_parte[0]), rotto);
    EXPECT_NE(g.log.find(ac::file_stato(dati).string() + " non si legge ("), std::string::npos) << g.log;
    EXPECT_NE(g.log.find("messo da parte come " + a_parte[0].filename().string() + ", riparto dai valori di difetto"), std::string::npos);
    EXPECT_TRUE(ac::leggi_stato(dati)->fallite.contains("1.0.47"));

    // The folder in the way goes: the next round stores the outcome and only then drops the record.
    fs::remove_all(ac::file_ultimo(dati));
    g = giro_del_programma(dati, radice.percorso() / "secondo.txt");
    EXPECT_EQ(g.codice, 0u) << g.uscita << g.log;
    EXPECT_NE(g.log.find(", lavoro chiuso, ultimo.json dice non_avvenuto (1.0.46 -> 1.0.47)"), std::string::npos) << g.log;
    EXPECT_EQ(ac::leggi_ultimo(dati)->esito, "non_avvenuto");
    EXPECT_FALSE(fs::exists(ac::file_pendente(dati)));
    std::size_t detti = 0;
    for (std::size_t pos = 0; (pos = g.log.find("messo da parte come", pos)) != std::string::npos; ++pos) ++detti;
    EXPECT_EQ(detti, 1u) << "said once";
}

// The rollback finds a FIFO where the previous version's package is cached: it refuses it with its
// reason and closes the update, instead of waiting on the FIFO.
TEST_F(Sorveglianza, UnaFifoAlPostoDelPacchettoInCacheNonFermaIlRipristino) {
    aggiornamento_avviato();
    const fs::path in_cache = ac::cartella_cache(dati) / "1.0.46.msi";
    fs::remove(in_cache);
    ASSERT_EQ(::mkfifo(in_cache.c_str(), 0600), 0);
    Pendente p = pendente();
    p.vista_a_alle = ac::ora_s() - 400;
    ASSERT_TRUE(ac::scrivi_pendente(dati, p));

    const auto g = giro_del_programma(dati, radice.percorso() / "giro.txt");
    EXPECT_EQ(g.codice, 0u) << g.uscita << g.log;
    EXPECT_NE(g.log.find("rimetto la 1.0.46"), std::string::npos) << g.log;
    EXPECT_NE(g.log.find("l'impronta di " + in_cache.string() + " non si calcola: " + in_cache.string() + " non e' un file regolare"),
              std::string::npos) << g.log;
    EXPECT_NE(g.log.find("lavoro chiuso, ultimo.json dice fallito_senza_ripristino (1.0.46 -> 1.0.47)"), std::string::npos) << g.log;
    EXPECT_FALSE(fs::exists(ac::file_pendente(dati)));
    EXPECT_TRUE(fs::is_fifo(in_cache)) << "left as it is";
}

// A pending record that does not read (a FIFO, a gigabyte) may name an update that still needs its
// rollback: each round says so in one line and keeps the record and the task, and once the record
// reads again the next round watches the update.
TEST_F(Sorveglianza, UnPendenteCheNonSiLeggeTieneRecordEAttivita) {
    aggiornamento_avviato();
    const fs::path file = ac::file_pendente(dati);
    const std::string record = prova::leggi(file);
    struct Caso {
        const char* nome;
        std::function<void()> posa;
        std::function<bool()> ancora_li;
        const char* causa;
    };
    const std::vector<Caso> casi = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, [&] { return fs::is_fifo(file); }, "non è un file regolare"},
        {"1 GB sparso",
         [&] {
             prova::scrivi(file, record);
             fs::resize_file(file, std::uintmax_t{1} << 30);
         },
         [&] { return fs::file_size(file) == std::uintmax_t{1} << 30; }, "1048576 byte"},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        fs::remove(file);
        c.posa();
        const std::size_t prima = prova::leggi(ac::file_registro_sorveglianza(dati)).size();
        const auto g = giro_del_programma(dati, radice.percorso() / (std::string(c.nome) + ".txt"));
        const std::string giro = g.log.substr(prima);
        EXPECT_EQ(g.codice, 0u) << giro;
        const std::string riga = "ERRORE pendente.json non si legge (";
        const auto pos = giro.find(riga);
        ASSERT_NE(pos, std::string::npos) << giro;
        EXPECT_EQ(giro.find(riga, pos + 1), std::string::npos) << "said in one line\n" << giro;
        const std::string detta = giro.substr(pos, giro.find('\n', pos) - pos);
        EXPECT_NE(detta.find(c.causa), std::string::npos) << detta;
        EXPECT_NE(detta.find("Lascio il file e l'attivita' pianificata, riprovo al giro dopo"), std::string::npos) << detta;
        EXPECT_NE(giro.find("giro finito: PendenteIlleggibile { causa: "), std::string::npos) << giro;
        EXPECT_NE(giro.find(", da riprendere al giro dopo\n"), std::string::npos) << giro;
        EXPECT_EQ(giro.find("niente in sospeso"), std::string::npos) << giro;
        EXPECT_EQ(giro.find("schtasks /delete"), std::string::npos) << giro;
        EXPECT_TRUE(piattaforma::attivita::esiste("TolvaDarevuvSorveglianza"));
        EXPECT_TRUE(c.ancora_li()) << "the record is left as it is";
    }

    // The record reads again: the next round watches the update it names.
    fs::remove(file);
    prova::scrivi(file, record);
    const auto g = giro_del_programma(dati, radice.percorso() / "di-nuovo.txt");
    EXPECT_NE(g.log.find("giro finito: Attesa { vista_a_alle: "), std::string::npos) << g.log;
    EXPECT_TRUE(piattaforma::attivita::esiste("TolvaDarevuvSorveglianza"));
    EXPECT_TRUE(ac::leggi_pendente(dati)->vista_a_alle);
}

// The installed product's record cannot be read (a FIFO, a gigabyte at its values): the version is
// unknown, which is not "no product". The round says so, rolls nothing back and keeps its record and
// task; once the record reads again, the next round decides on it.
TEST_F(Sorveglianza, UnaVersioneCheNonSiLeggeNonEUnProdottoSparito) {
    aggiornamento_avviato();
    // The start window closed without the marker: a round that reads 1.0.47 rolls back.
    Pendente p = pendente();
    p.vista_a_alle = ac::ora_s() - 400;
    ASSERT_TRUE(ac::scrivi_pendente(dati, p));
    const std::string record = prova::leggi(ac::file_pendente(dati));
    const auto codice = piattaforma::installatore::prodotto_correlato(UPGRADE_CODE, 0);
    ASSERT_TRUE(codice);
    const fs::path valori = radice.percorso() / "registro" / "HKLM" / "SOFTWARE" / "Microsoft" / "Windows" / "CurrentVersion" / "Uninstall" /
                            *codice / "valori.json";
    const std::string integri = prova::leggi(valori);
    ASSERT_NE(integri.find("1.0.47"), std::string::npos);

    const struct {
        const char* nome;
        bool fifo;
        const char* causa;
    } casi[] = {{"fifo", true, "non è un file regolare"}, {"enorme", false, "è più grande di"}};
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        fs::remove(valori);
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(valori.c_str(), 0600), 0);
        } else {
            prova::scrivi(valori, "");
            fs::resize_file(valori, std::uintmax_t{1} << 30);
        }
        const auto versione = ambiente.versione_installata();
        ASSERT_FALSE(versione) << "read as " << versione->value_or("no product");
        EXPECT_NE(versione.error().testo().find(c.causa), std::string::npos) << versione.error().testo();

        const std::size_t prima = prova::leggi(ac::file_registro_sorveglianza(dati)).size();
        const auto g = giro_del_programma(dati, radice.percorso() / (std::string(c.nome) + ".txt"));
        EXPECT_EQ(g.codice, 0u) << g.log;
        const std::string log = g.log.substr(prima);
        EXPECT_NE(log.find("ERRORE non so che versione e' installata (leggo UpgradeCode del prodotto " + *codice + ": leggo " + valori.string()),
                  std::string::npos) << log;
        EXPECT_NE(log.find(c.causa), std::string::npos) << log;
        EXPECT_NE(log.find("giro finito: VersioneIgnota { da_quanto_s: "), std::string::npos) << log;
        EXPECT_NE(log.find(", da riprendere al giro dopo\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("rimetto la"), std::string::npos) << log;
        EXPECT_EQ(log.find("nessun prodotto"), std::string::npos) << log;
        EXPECT_EQ(prova::leggi(ac::file_pendente(dati)), record);
        EXPECT_TRUE(piattaforma::attivita::esiste("TolvaDarevuvSorveglianza"));
        EXPECT_FALSE(fs::exists(ac::file_ultimo(dati)));
        EXPECT_FALSE(fs::exists(ac::registro_msiexec(dati, "1.0.46-ripristino"))) << "no rollback started";
        EXPECT_EQ(prova::leggi(radice.programmi() / "Tolva Darevuv" / "versione.txt"), "1.0.47\n");
        fs::remove(valori);
        prova::scrivi(valori, integri);
    }

    const std::uint64_t ora = ac::ora_s();
    const auto e = giro(dati, ambiente, esecutore, registro, ora, ora * 1000);
    ASSERT_TRUE(e.ultimo) << riga_finale(e);
    EXPECT_EQ(e.ultimo->esito, "ripristinato");
    EXPECT_EQ(ambiente.versione_installata(), "1.0.46");
}

// The rollback's installer cannot take its lock (a folder at its name): that is its own failure,
// never another installation in progress. The update closes with the cause in its outcome.
TEST_F(Sorveglianza, UnRipristinoCheNonPrendeIlBloccoDiceIlPerche) {
    aggiornamento_avviato();
    Pendente p = pendente();
    p.vista_a_alle = ac::ora_s() - 400;
    ASSERT_TRUE(ac::scrivi_pendente(dati, p));
    const fs::path lucchetto = piattaforma::ambiente::cartella_piattaforma() / "_MSIExecute";
    fs::remove(lucchetto);
    fs::create_directory(lucchetto);

    const std::uint64_t ora = ac::ora_s();
    const auto e = giro(dati, ambiente, esecutore, registro, ora, ora * 1000);
    ASSERT_TRUE(e.ultimo) << prova::leggi(ac::file_registro_sorveglianza(dati));
    EXPECT_TRUE(e.chiuso);
    EXPECT_EQ(e.ultimo->esito, "fallito_senza_ripristino");
    const std::string& motivo = *e.ultimo->motivo;
    EXPECT_NE(motivo.find("; msiexec del ripristino e' uscito con 1603. Coda del registro di msiexec: "), std::string::npos) << motivo;
    EXPECT_NE(motivo.find("prendo il blocco di Windows Installer: apro " + lucchetto.string() + ": Operazione non supportata su una cartella. "
                          "(os error 336). Exit status: 1603."),
              std::string::npos) << motivo;
    EXPECT_EQ(motivo.find("1618"), std::string::npos) << motivo;
    EXPECT_EQ(ac::leggi_stato(dati)->fallite.at("1.0.47").motivo, motivo);
    EXPECT_EQ(ac::leggi_ultimo(dati), e.ultimo);
    EXPECT_FALSE(fs::exists(ac::file_pendente(dati)));
    EXPECT_EQ(prova::leggi(radice.programmi() / "Tolva Darevuv" / "versione.txt"), "1.0.47\n") << "nothing was installed";
    EXPECT_TRUE(fs::is_directory(lucchetto)) << "left as it is";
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
