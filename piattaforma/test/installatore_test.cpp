// The installer stand-in end to end: msiexec.exe installs real packages, records the product by
// UpgradeCode, replaces an older or newer product of the family, and holds the installer's mutex.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <piattaforma/installatore.hpp>
#include <piattaforma/processo.hpp>

#include "pacchetti_prova.hpp"

namespace {

namespace fs = std::filesystem;
namespace inst = piattaforma::installatore;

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

}  // namespace
