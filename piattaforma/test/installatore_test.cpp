// The installer stand-in end to end: msiexec.exe installs real packages, records the product by
// UpgradeCode, replaces an older or newer product of the family, and holds the installer's mutex.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <comune/errore_os.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/file.hpp>
#include <piattaforma/installatore.hpp>
#include <piattaforma/processo.hpp>
#include <piattaforma/registro_win.hpp>
#include <piattaforma/servizi.hpp>

#include "pacchetti_prova.hpp"

namespace {

namespace fs = std::filesystem;
namespace inst = piattaforma::installatore;
namespace srv = piattaforma::servizi;

std::optional<std::string> versione_installata() {
    const auto codice = inst::prodotto_correlato(prova::UPGRADE_CODE, 0);
    if (!codice) return std::nullopt;
    const auto v = inst::info_prodotto(*codice, "VersionString");
    if (!v) return std::nullopt;
    return *v;
}

std::uint32_t msiexec(const prova::RadiceProva& radice, std::vector<std::string> argomenti) {
    return prova::esegui(radice.system32() / "msiexec.exe", std::move(argomenti), radice.percorso() / "msiexec.out");
}

class Installatore : public ::testing::Test {
protected:
    prova::RadiceProva radice;
    fs::path pacchetti = radice.percorso() / "pacchetti";
};

TEST_F(Installatore, NessunProdottoDellaFamiglia) {
    const auto r = inst::prodotto_correlato(prova::UPGRADE_CODE, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().codice(), inst::ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(inst::info_prodotto("{00000000-0000-0000-0000-000000000000}", "VersionString").error().codice(), inst::ERROR_UNKNOWN_PRODUCT);
}

TEST_F(Installatore, InstallaAggiornaERimetteLaVersionePrecedente) {
    const fs::path v46 = prova::crea_msi(pacchetti, "1.0.46");
    const fs::path v47 = prova::crea_msi(pacchetti, "1.0.47");
    const fs::path log = radice.dati() / "aggiornamenti" / "msiexec-1.0.46.log";

    ASSERT_EQ(msiexec(radice, {"/i", v46.string(), "/qn", "/norestart", "/l*v", log.string()}), 0u);
    EXPECT_EQ(versione_installata(), "1.0.46");
    EXPECT_EQ(prova::leggi(radice.programmi() / "Tolva Darevuv" / "versione.txt"), "1.0.46\n");
    // The verbose log is UTF-16LE with its byte-order mark.
    const std::string byte = prova::leggi(log);
    ASSERT_GE(byte.size(), 4u);
    EXPECT_EQ(byte.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(byte[3], '\0');

    ASSERT_EQ(msiexec(radice, {"/i", v47.string(), "/qn", "/norestart"}), 0u);
    EXPECT_EQ(versione_installata(), "1.0.47");
    EXPECT_FALSE(inst::prodotto_correlato(prova::UPGRADE_CODE, 1)) << "the older product must have been replaced";

    // The rollback's command line: the older package replaces the newer one.
    ASSERT_EQ(msiexec(radice, {"/i", v46.string(), "/qn", "/norestart", "/l*v", log.string(), "TOLVA_RIPRISTINO=1"}), 0u);
    EXPECT_EQ(versione_installata(), "1.0.46");
    EXPECT_EQ(prova::leggi(radice.programmi() / "Tolva Darevuv" / "versione.txt"), "1.0.46\n");
}

// A package of the same family with one more file, in a folder of its own.
fs::path msi_con_sottocartella(const fs::path& cartella, const std::string& versione) {
    const fs::path lavoro = cartella / ("sorgente-sub-" + versione);
    fs::create_directories(lavoro);
    prova::scrivi(lavoro / "versione.txt", versione + "\n");
    prova::scrivi(lavoro / "nuovo.txt", "nuovo\n");
    return prova::costruisci_msi(lavoro, fmt::format(R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Tolva Darevuv" Language="1033" Version="{0}" Manufacturer="Tolva Darevuv" UpgradeCode="{1}">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="dati.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="Tolva Darevuv">
          <Component Id="Versione" Guid="*"><File Id="Versione" Name="versione.txt" Source="versione.txt" KeyPath="yes"/></Component>
          <Directory Id="SUB" Name="sub">
            <Component Id="Nuovo" Guid="*"><File Id="Nuovo" Name="nuovo.txt" Source="nuovo.txt" KeyPath="yes"/></Component>
          </Directory>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Tutto" Level="1"><ComponentRef Id="Versione"/><ComponentRef Id="Nuovo"/></Feature>
  </Product>
</Wix>
)", versione, prova::UPGRADE_CODE),
                                 cartella / (versione + "-sub.msi"));
}

TEST_F(Installatore, UnInstallazioneFallitaLasciaIlProdottoDiPrima) {
    ASSERT_EQ(msiexec(radice, {"/i", prova::crea_msi(pacchetti, "1.0.46").string(), "/qn"}), 0u);
    // A file where the new package needs a folder: its files cannot be laid out.
    const fs::path intralcio = radice.programmi() / "Tolva Darevuv" / "sub";
    prova::scrivi(intralcio, "non sono una cartella");
    EXPECT_EQ(msiexec(radice, {"/i", msi_con_sottocartella(pacchetti, "1.0.48").string(), "/qn"}), 1603u);
    EXPECT_EQ(versione_installata(), "1.0.46");
    EXPECT_EQ(prova::leggi(radice.programmi() / "Tolva Darevuv" / "versione.txt"), "1.0.46\n");
    EXPECT_EQ(prova::leggi(intralcio), "non sono una cartella");
    // Nothing of the attempt is left beside the products.
    for (const auto& voce : fs::directory_iterator(radice.programmi()))
        EXPECT_EQ(voce.path().filename(), "Tolva Darevuv");

    // Once the way is clear, the same package installs and replaces the old product.
    fs::remove(intralcio);
    ASSERT_EQ(msiexec(radice, {"/i", (pacchetti / "1.0.48-sub.msi").string(), "/qn"}), 0u);
    EXPECT_EQ(versione_installata(), "1.0.48");
    EXPECT_EQ(prova::leggi(radice.programmi() / "Tolva Darevuv" / "sub" / "nuovo.txt"), "nuovo\n");
    EXPECT_FALSE(inst::prodotto_correlato(prova::UPGRADE_CODE, 1));
}

TEST_F(Installatore, MutexDiWindowsInstaller) {
    // Never created: nobody installs.
    EXPECT_EQ(inst::apri_mutex_msiexecute().error().codice(), 2);
    {
        auto blocco = inst::BloccoInstallazione::prendi();
        ASSERT_TRUE(blocco) << blocco.error().testo();
        EXPECT_TRUE(inst::apri_mutex_msiexecute());
        // Another installation meanwhile is refused with 1618, and the code reaches the caller whole.
        const fs::path v46 = prova::crea_msi(pacchetti, "1.0.46");
        EXPECT_EQ(msiexec(radice, {"/i", v46.string(), "/qn", "/norestart"}), 1618u);
        EXPECT_FALSE(versione_installata());
    }
    EXPECT_EQ(inst::apri_mutex_msiexecute().error().codice(), 2);
}

TEST_F(Installatore, GuardareIlMutexNonFermaUnInstallazione) {
    // One thread looks at the mutex over and over, as the watchdog does; every installation
    // started meanwhile must still get it.
    ASSERT_EQ(inst::apri_mutex_msiexecute().error().codice(), 2);
    { auto primo = inst::BloccoInstallazione::prendi(); }  // the lock file now exists
    std::atomic<bool> fine{false};
    std::thread guardiano([&] {
        while (!fine.load()) (void)inst::apri_mutex_msiexecute();
    });
    int rifiutate = 0;
    for (int i = 0; i < 3000; ++i) {
        auto blocco = inst::BloccoInstallazione::prendi();
        if (!blocco) ++rifiutate;
    }
    fine.store(true);
    guardiano.join();
    EXPECT_EQ(rifiutate, 0);
}

TEST_F(Installatore, PacchettiERigheRifiutati) {
    EXPECT_EQ(msiexec(radice, {"/i", (pacchetti / "manca.msi").string(), "/qn"}), 1619u);
    prova::scrivi(pacchetti / "finto.msi", "non sono un MSI");
    EXPECT_EQ(msiexec(radice, {"/i", (pacchetti / "finto.msi").string(), "/qn"}), 1619u);
    EXPECT_EQ(msiexec(radice, {"/qn"}), piattaforma::processo::codice_windows(piattaforma::processo::codice_di_uscita(1639) << 8));
    EXPECT_FALSE(versione_installata());
}

// A package of the family with these files of the product folder ("sub/<name>" in a folder of its own).
fs::path msi_con_file(const fs::path& cartella, const std::string& nome, const std::string& versione,
                      const std::vector<std::pair<std::string, std::string>>& file) {
    const fs::path lavoro = cartella / ("sorgente-" + nome);
    std::string sopra, sotto, riferimenti;
    for (std::size_t i = 0; i < file.size(); ++i) {
        const auto& [relativo, testo] = file[i];
        const std::string sorgente = fmt::format("f{}", i);
        prova::scrivi(lavoro / sorgente, testo);
        const bool in_sub = relativo.starts_with("sub/");
        const std::string componente = fmt::format(R"(<Component Id="C{0}" Guid="*"><File Id="F{0}" Name="{1}" Source="{2}" KeyPath="yes"/></Component>)", i,
                                                   in_sub ? relativo.substr(4) : relativo, sorgente);
        (in_sub ? sotto : sopra) += componente;
        riferimenti += fmt::format(R"(<ComponentRef Id="C{}"/>)", i);
    }
    return prova::costruisci_msi(lavoro, fmt::format(R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Tolva Darevuv" Language="1033" Version="{0}" Manufacturer="Tolva Darevuv" UpgradeCode="{1}">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="dati.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="Tolva Darevuv">{2}<Directory Id="SUB" Name="sub">{3}</Directory></Directory>
      </Directory>
    </Directory>
    <Feature Id="Tutto" Level="1">{4}</Feature>
  </Product>
</Wix>
)", versione, prova::UPGRADE_CODE, sopra, sotto, riferimenti),
                                 cartella / (nome + ".msi"));
}

// The verbose log's text, its UTF-16LE read back as ASCII.
std::string testo_del_log(const fs::path& log) {
    const std::string byte = prova::leggi(log);
    std::string t;
    for (std::size_t i = 2; i + 1 < byte.size(); i += 2) t.push_back(byte[i]);
    return t;
}

class ServiziDelPacchetto : public Installatore {
protected:
    void TearDown() override {
        for (const char* nome : {"prova-servizio", "estraneo", "vicino"})
            if (const auto s = srv::interroga(nome); s && s->pid) {
                ::kill(static_cast<pid_t>(s->pid), SIGKILL);
                // Not our child (the installer started it): wait until it reads as stopped.
                for (int i = 0; i < 3000 && srv::interroga(nome).value().stato != srv::SERVICE_STOPPED; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
    }
    std::uint32_t stato(const char* nome) { return srv::interroga(nome).value().stato; }
    fs::path prodotto = radice.programmi() / "Tolva Darevuv";
    const std::string servizio = "#!/bin/sh\nexec sleep 60\n";
};

TEST_F(ServiziDelPacchetto, SiAvvianoSoloQuelliCheIlPacchettoPosa) {
    // The package's service, one that runs a system program, one beside the product that the package does not lay down.
    ASSERT_TRUE(srv::registra("prova-servizio", prodotto / "servizio.sh", {}));
    ASSERT_TRUE(srv::registra("estraneo", "/bin/sleep", {"60"}));
    ASSERT_TRUE(srv::registra("vicino", prodotto / "vicino.sh", {}));
    prova::scrivi(prodotto / "vicino.sh", servizio);
    fs::permissions(prodotto / "vicino.sh", fs::perms::owner_all);
    // A service of the package whose program cannot start.
    ASSERT_TRUE(srv::registra("rotto", prodotto / "rotto.sh", {}));

    const fs::path log = radice.percorso() / "msiexec.log";
    const auto v1 = msi_con_file(pacchetti, "v1", "1.0.46", {{"servizio.sh", servizio}, {"rotto.sh", "#!/non/esiste\n"}});
    ASSERT_EQ(msiexec(radice, {"/i", v1.string(), "/qn", "/l*v", log.string()}), 0u)
        << "a service that does not start does not fail the install\n" << prova::leggi(radice.percorso() / "msiexec.out");
    EXPECT_EQ(stato("prova-servizio"), srv::SERVICE_RUNNING);
    EXPECT_EQ(stato("estraneo"), srv::SERVICE_STOPPED);
    EXPECT_EQ(stato("vicino"), srv::SERVICE_STOPPED);
    EXPECT_EQ(stato("rotto"), srv::SERVICE_STOPPED);
    const std::string testo = testo_del_log(log);
    EXPECT_NE(testo.find("StartServices: avviato il servizio prova-servizio"), std::string::npos) << testo;
    EXPECT_NE(testo.find("Note: 1: 1920 2: rotto: il servizio non si avvia"), std::string::npos) << testo;
    EXPECT_EQ(testo.find("estraneo"), std::string::npos) << testo;

    // A running service whose program an upgrade replaces is stopped before the files move and
    // started on the new program; the services the package does not touch are left alone.
    ASSERT_TRUE(srv::avvia("estraneo"));
    const auto estraneo = srv::interroga("estraneo").value().pid;
    const auto pid = srv::interroga("prova-servizio").value().pid;
    const fs::path segno = radice.percorso() / "versione-del-servizio";
    const auto v2 = msi_con_file(pacchetti, "v2", "1.0.47",
                                 {{"servizio.sh", "#!/bin/sh\necho v2 > '" + segno.string() + "'\nexec sleep 60\n"}});
    ASSERT_EQ(msiexec(radice, {"/i", v2.string(), "/qn", "/l*v", log.string()}), 0u);
    const auto dopo = srv::interroga("prova-servizio").value();
    EXPECT_EQ(dopo.stato, srv::SERVICE_RUNNING);
    EXPECT_NE(dopo.pid, pid);
    // The shell creates the mark before it writes it: wait for the words, not the file.
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (prova::leggi(segno) != "v2\n" && std::chrono::steady_clock::now() < limite)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(prova::leggi(segno), "v2\n") << "the new program runs";
    EXPECT_EQ(srv::interroga("estraneo").value().pid, estraneo);
    const std::string dopo_log = testo_del_log(log);
    EXPECT_LT(dopo_log.find("StopServices: fermato il servizio prova-servizio"), dopo_log.find("Windows Installer removed the product")) << dopo_log;
    EXPECT_NE(dopo_log.find("StartServices: avviato il servizio prova-servizio"), std::string::npos) << dopo_log;
}

TEST_F(ServiziDelPacchetto, UnInstallazioneFallitaNonAvviaNulla) {
    ASSERT_TRUE(srv::registra("prova-servizio", prodotto / "servizio.sh", {}));
    const auto v1 = msi_con_file(pacchetti, "v1", "1.0.46", {{"servizio.sh", servizio}});
    ASSERT_EQ(msiexec(radice, {"/i", v1.string(), "/qn"}), 0u);
    ASSERT_EQ(stato("prova-servizio"), srv::SERVICE_RUNNING);
    TearDown();
    ASSERT_EQ(stato("prova-servizio"), srv::SERVICE_STOPPED);

    // A file where the new package needs a folder: the install fails and puts the old files back,
    // the service's program among them, and the service stays stopped.
    prova::scrivi(prodotto / "sub", "non sono una cartella");
    const auto v2 = msi_con_file(pacchetti, "v2", "1.0.47", {{"servizio.sh", servizio}, {"sub/nuovo.txt", "nuovo\n"}});
    EXPECT_EQ(msiexec(radice, {"/i", v2.string(), "/qn"}), 1603u);
    EXPECT_EQ(versione_installata(), "1.0.46");
    EXPECT_TRUE(fs::exists(prodotto / "servizio.sh"));
    EXPECT_EQ(stato("prova-servizio"), srv::SERVICE_STOPPED);
}


// What an admin's mistake or a crash may leave where the installer keeps its records and its lock.
enum class Ostile { Fifo, Enorme };
void metti(Ostile o, const fs::path& p) {
    fs::remove_all(p);
    if (o == Ostile::Fifo) {
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    } else {
        prova::scrivi(p, "");
        fs::resize_file(p, std::uintmax_t{1} << 30);  // sparse: costs no disk
    }
}

// A product's record whose values cannot be read is no missing product: the read fails with its
// cause, and an install over it stops instead of leaving the product registered beside the new one.
TEST_F(Installatore, UnProdottoCheNonSiLeggeNonEUnProdottoCheManca) {
    ASSERT_EQ(msiexec(radice, {"/i", prova::crea_msi(pacchetti, "1.0.46").string(), "/qn"}), 0u);
    const auto codice = inst::prodotto_correlato(prova::UPGRADE_CODE, 0);
    ASSERT_TRUE(codice);
    const fs::path valori = radice.percorso() / "registro" / "HKLM" / "SOFTWARE" / "Microsoft" / "Windows" / "CurrentVersion" / "Uninstall" /
                            *codice / "valori.json";
    ASSERT_TRUE(fs::is_regular_file(valori));
    const std::string integri = prova::leggi(valori);
    const fs::path v47 = prova::crea_msi(pacchetti, "1.0.47");
    const struct {
        Ostile o;
        const char* nome;
        const char* causa;
    } casi[] = {{Ostile::Fifo, "una FIFO", "non è un file regolare"}, {Ostile::Enorme, "1 GB sparso", "è più grande di"}};
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        metti(c.o, valori);
        const auto letto = inst::leggi_prodotto(*codice);
        const comune::Risultato<std::string> versione_letta =
            letto ? comune::Risultato<std::string>(letto->versione) : std::unexpected(letto.error());
        for (const auto& r : {versione_letta, inst::info_prodotto(*codice, "VersionString")}) {
            ASSERT_FALSE(r) << "read as version '" << *r << "'";
            EXPECT_NE(r.error().codice(), inst::ERROR_UNKNOWN_PRODUCT);
            EXPECT_NE(r.error().testo().find(valori.string()), std::string::npos) << r.error().testo();
            EXPECT_NE(r.error().testo().find(c.causa), std::string::npos) << r.error().testo();
        }
        const fs::path log = radice.percorso() / "msiexec.log";
        EXPECT_EQ(msiexec(radice, {"/i", v47.string(), "/qn", "/l*v", log.string()}), 1603u);
        const std::string testo = testo_del_log(log);
        EXPECT_NE(testo.find("Installation failed. Non leggo i prodotti installati: "), std::string::npos) << testo;
        EXPECT_NE(comune::utf8::da_utf16le(prova::leggi(log).substr(2)).find(c.causa), std::string::npos) << testo;
        EXPECT_EQ(prova::leggi(radice.programmi() / "Tolva Darevuv" / "versione.txt"), "1.0.46\n") << "nothing replaced";
        EXPECT_EQ(inst::prodotto_correlato(prova::UPGRADE_CODE, 0).value_or(""), *codice);
        EXPECT_FALSE(inst::prodotto_correlato(prova::UPGRADE_CODE, 1)) << "no second product of the family registered";
        fs::remove(valori);
        prova::scrivi(valori, integri);
    }
    EXPECT_EQ(versione_installata(), "1.0.46");
    // A value merely missing is empty, as before.
    ASSERT_TRUE(piattaforma::registro::Chiave::apri(piattaforma::registro::Radice::HKLM,
                                                    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + *codice,
                                                    piattaforma::registro::KEY_ALL_ACCESS)
                    ->cancella_valore("Publisher"));
    const auto p = inst::leggi_prodotto(*codice);
    ASSERT_TRUE(p) << p.error().testo();
    EXPECT_EQ(p->produttore, "");
    EXPECT_EQ(p->versione, "1.0.46");
}

// The installer's lock: 1618 only while another installation holds it. Anything else in its way
// is the installation's own failure (1603), with the cause in the log and on the exit line; the
// lock file is opened as the layer's lock files are, never through a link.
TEST_F(Installatore, AlBloccoSolo1618QuandoUnAltroLoTiene) {
    const fs::path lucchetto = radice.percorso() / "piattaforma" / "_MSIExecute";
    const fs::path bersaglio = radice.percorso() / "bersaglio";
    const fs::path v46 = prova::crea_msi(pacchetti, "1.0.46");
    std::optional<inst::BloccoInstallazione> tenuto;
    const struct {
        const char* nome;
        std::function<void()> prepara;
        std::uint32_t codice;
        std::string causa;  // on the exit line
        int sonda;          // the watchdog's probe meanwhile: 0 held, else its error code
    } casi[] = {
        {"una cartella", [&] { fs::create_directories(lucchetto / "dentro"); }, 1603u, "(os error 336)", comune::ERRORE_PARAMETRO},
        {"un collegamento che non porta a niente", [&] { fs::create_symlink(bersaglio, lucchetto); }, 1603u, "(os error 1921)", 1921},
        {"un'altra installazione che lo tiene",
         [&] {
             auto b = inst::BloccoInstallazione::prendi();
             ASSERT_TRUE(b) << b.error().testo();
             tenuto.emplace(std::move(*b));
         },
         1618u, "E' gia' in corso un'altra installazione.", 0},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        fs::remove_all(lucchetto);
        tenuto.reset();
        c.prepara();
        const auto sonda = inst::apri_mutex_msiexecute();
        EXPECT_EQ(sonda ? 0 : sonda.error().codice().value_or(-1), c.sonda);

        const fs::path log = radice.percorso() / "msiexec.log";
        EXPECT_EQ(msiexec(radice, {"/i", v46.string(), "/qn", "/l*v", log.string()}), c.codice);
        std::string testo = testo_del_log(log);
        while (testo.ends_with("\r\n")) testo.resize(testo.size() - 2);
        const std::string uscita = testo.substr(testo.rfind("\r\n") + 2);
        EXPECT_NE(uscita.find(fmt::format("Exit status: {}.", c.codice)), std::string::npos) << uscita;
        EXPECT_NE(uscita.find(c.causa), std::string::npos) << uscita;
        if (c.codice == 1603u) {
            EXPECT_NE(uscita.find("prendo il blocco di Windows Installer: apro " + lucchetto.string()), std::string::npos) << uscita;
        }
        EXPECT_NE(prova::leggi(radice.percorso() / "msiexec.out").find("msiexec: " + uscita.substr(uscita.find("]: ") + 3)), std::string::npos)
            << "the exit line on standard error too";
        EXPECT_FALSE(versione_installata());
        EXPECT_FALSE(fs::exists(fs::symlink_status(bersaglio))) << "the link's target is not created";
    }
    // Once the way is clear, the installation takes the lock as a regular owner-only file.
    tenuto.reset();
    fs::remove_all(lucchetto);
    ASSERT_EQ(msiexec(radice, {"/i", v46.string(), "/qn"}), 0u);
    EXPECT_EQ(versione_installata(), "1.0.46");
    const auto info = piattaforma::file::guarda(lucchetto);
    EXPECT_EQ(info.tipo, piattaforma::file::Tipo::File);
    EXPECT_EQ(info.modo, 0600u);
}

}  // namespace
