// The install start with real processes: stand-in msiexec.exe and schtasks.exe scripts in the
// system folder that record their arguments, a program folder with a watchdog file.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <aggiornamenti_core/file.hpp>
#include <aggiornamenti_core/percorsi.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/processo.hpp>
#include <piattaforma/sicurezza.hpp>
#include <tolva_agent/aggiornamenti/consegna.hpp>
#include <tolva_agent/aggiornamenti/scarico.hpp>

#include "aggiornamenti_prova.hpp"

namespace {

using namespace tolva_agent::aggiornamenti;
namespace ac = aggiornamenti_core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each call's arguments, NUL-separated, in "<program>.args" beside it; exits with the given code.
constexpr const char* REGISTRA = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >> \"$0.args\"\nprintf '\\n' >> \"$0.args\"\nexit {}\n";

// Reads the .args file that REGISTRA appends to: a NUL ends each argument, and a newline ends a
// call only when no argument is being read. For example "a\0b\0\n" gives {{"a","b"}}, and a
// newline inside an argument is kept unless it starts one.
std::vector<std::vector<std::string>> chiamate(const fs::path& programma) {
    std::vector<std::vector<std::string>> out;
    std::string testo = prova_agg::leggi(fs::path(programma.string() + ".args"));
    std::vector<std::string> corrente;
    std::string parola;
    for (char ch : testo) {
        if (ch == '\0') {
            corrente.push_back(parola);
            parola.clear();
        } else if (ch == '\n' && parola.empty()) {
            out.push_back(std::move(corrente));
            corrente.clear();
        } else {
            parola += ch;
        }
    }
    return out;
}

// The data folder gains a program folder with a watchdog file and a System32 with recorder scripts
// for msiexec.exe and schtasks.exe that exit 0. d describes 1.0.47 → 1.0.48 with an MSI whose
// bytes match its sha256.
class Consegna : public prova_agg::Macchina {
protected:
    fs::path programmi = cartella.percorso() / "Program Files" / "Tolva Darevuv";
    fs::path system32 = cartella.percorso() / "Windows" / "System32";
    const std::string pacchetto = "pacchetto della 1.0.48";
    EsecutoreServizio esecutore;
    DaInstallare d;

    void SetUp() override {
        Macchina::SetUp();
        prova_agg::scrivi(programmi / "tolva-sorveglianza", "il sorvegliante");
        stand_in("msiexec.exe", 0);
        stand_in("schtasks.exe", 0);
        d = {"1.0.47", "1.0.48", ac::cartella_scaricati(dati) / "1.0.48.msi", rilasci::sha256_esadecimale(pacchetto), "Tolva", false};
        prova_agg::scrivi(d.msi, pacchetto);
    }
    // Writes the recorder script with the given exit code and makes it owner-executable, so it can
    // run as the named program.
    void stand_in(const std::string& nome, int codice) {
        prova_agg::scrivi(system32 / nome, fmt::format(REGISTRA, codice));
        fs::permissions(system32 / nome, fs::perms::owner_all);
    }
    comune::Risultato<std::uint32_t> avvia() { return avvia_installazione(dati, d, esecutore, programmi); }
    // The detached installer has written its arguments.
    std::vector<std::vector<std::string>> msiexec() {
        // Polls up to 3000 times at 10 ms, about 30 s, because the installer starts detached. It
        // then returns whatever calls exist, which may be none.
        for (int i = 0; i < 3000 && chiamate(system32 / "msiexec.exe").empty(); ++i) std::this_thread::sleep_for(10ms);
        return chiamate(system32 / "msiexec.exe");
    }
};

TEST_F(Consegna, LaConsegnaCompleta) {
    prova_agg::scrivi(ac::cartella_cache(dati) / "1.0.47.msi", "la 1.0.47");
    ac::Stato s;
    s.impronte["1.0.47"] = rilasci::sha256_esadecimale("la 1.0.47");
    ASSERT_TRUE(ac::scrivi_stato(dati, s));
    prova_agg::scrivi(ac::registro_msiexec(dati, "1.0.48"), "vecchio registro");

    const auto pid = avvia();
    ASSERT_TRUE(pid) << pid.error().testo();
    const auto p = ac::leggi_pendente(dati);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->da, "1.0.47");
    EXPECT_EQ(p->a, "1.0.48");
    EXPECT_EQ(p->msi, d.msi);
    EXPECT_EQ(p->msi_precedente, ac::cartella_cache(dati) / "1.0.47.msi");
    // avviato_alle must be within 5 of adesso(), in adesso()'s units.
    EXPECT_LE(adesso() - p->avviato_alle, 5u);
    EXPECT_EQ(prova_agg::leggi(ac::eseguibile_sorvegliante(dati)), "il sorvegliante");
    EXPECT_EQ(prova_agg::leggi(ac::registro_msiexec_precedente(dati, "1.0.48")), "vecchio registro");
    const std::string xml = prova_agg::leggi(ac::file_xml_attivita(dati));
    // The task XML begins with the UTF-16LE byte-order mark; decoded, it contains the watchdog
    // copy's path.
    EXPECT_EQ(xml.substr(0, 2), "\xFF\xFE");
    EXPECT_NE(comune::utf8::da_utf16le(xml.substr(2)).find(ac::eseguibile_sorvegliante(dati).string()), std::string::npos);
    EXPECT_EQ(chiamate(system32 / "schtasks.exe"),
              (std::vector<std::vector<std::string>>{{"/create", "/tn", "TolvaDarevuvSorveglianza", "/xml", ac::file_xml_attivita(dati).string(), "/f"}}));
    EXPECT_EQ(msiexec(), (std::vector<std::vector<std::string>>{
                             {"/i", d.msi.string(), "/qn", "/norestart", "/l*v", ac::registro_msiexec(dati, "1.0.48").string()}}));
    EXPECT_TRUE(log->contiene(fmt::format("aggiornamenti: msiexec {} installa la 1.0.48 (registro in", *pid)));
    EXPECT_TRUE(log->contiene("aggiornamenti: attivita' TolvaDarevuvSorveglianza creata da"));
    EXPECT_FALSE(log->contiene("in cache")) << "a recorded, matching rollback package needs no note";
}

// Quotes, a tab, $( ), apostrophes, a backslash and a non-ASCII letter in the data path must each
// reach both recorder scripts as part of a single argument.
TEST_F(Consegna, OgniArgomentoArrivaIntero) {
    // A data folder whose name holds what a command line could split or a shell could expand.
    dati = cartella.percorso() / "Program Data \"x\"\t$(y) 'z' \\ \u00e8" / "Tolva Darevuv";
    d.msi = ac::cartella_scaricati(dati) / "1.0.48.msi";
    prova_agg::scrivi(d.msi, pacchetto);
    const auto pid = avvia();
    ASSERT_TRUE(pid) << pid.error().testo();
    EXPECT_EQ(msiexec(), (std::vector<std::vector<std::string>>{
                             {"/i", d.msi.string(), "/qn", "/norestart", "/l*v", ac::registro_msiexec(dati, "1.0.48").string()}}));
    EXPECT_EQ(chiamate(system32 / "schtasks.exe").at(0).at(4), ac::file_xml_attivita(dati).string());
    // In this example the program path and the spaced MSI path are quoted, while /i and /qn stay
    // bare.
    EXPECT_EQ(ac::comandi::riga_di_comando("C:\\Windows\\System32\\msiexec.exe", {"/i", "C:\\a b\\x.msi", "/qn"}),
              "\"C:\\Windows\\System32\\msiexec.exe\" /i \"C:\\a b\\x.msi\" /qn");
}

// A package whose bytes no longer match d.sha256 is deleted and counts one attempt toward 1.0.48's
// limit. It leaves no pending file and runs no msiexec, so msiexec() here waits its full polling
// time before returning empty.
TEST_F(Consegna, UnPacchettoCambiatoSiButtaEContaFraIGuai) {
    prova_agg::scrivi(d.msi, "cambiato");
    const auto r = avvia();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().testo(), fmt::format("l'MSI della 1.0.48 non e' piu' quello verificato (impronta {}, il manifest diceva {}): non lo installo e l'ho buttato",
                                             rilasci::sha256_esadecimale("cambiato"), d.sha256));
    EXPECT_FALSE(fs::exists(d.msi));
    EXPECT_EQ(ac::leggi_stato(dati)->tentativi.at("1.0.48"), 1u) << "counts toward the version's limit";
    EXPECT_FALSE(pacchetto_presente(d));
    EXPECT_FALSE(fs::exists(ac::file_pendente(dati)));
    EXPECT_TRUE(msiexec().empty());

    // The job with a package that is gone: the same error path, no window touched.
    const auto job = tolva_agent::servizio::chiudi_finestre_app({dati, d, programmi});
    ASSERT_FALSE(job);
    EXPECT_TRUE(job.error().testo().starts_with("l'impronta di " + d.msi.string() + " non si calcola: ")) << job.error().testo();
    EXPECT_FALSE(fs::exists(finestre_app::file_da_riaprire(dati)));
}

// Covers four cases of the rollback package cache/1.0.47.msi. A recorded matching hash uses it,
// and a recorded different hash refuses it even in a protected folder. With no recorded hash it is
// used only if the cache folder is protected. Removing it afterwards gives no rollback and a note.
TEST_F(Consegna, IlPacchettoDiRipristino) {
    const fs::path cache = ac::cartella_cache(dati);
    const fs::path msi = cache / "1.0.47.msi";
    prova_agg::scrivi(msi, "messo a mano");
    struct Caso {
        const char* nome;
        std::optional<std::string> annotata;
        bool protetta;
        bool usato;
        std::string nota;
    } casi[] = {
        {"annotata e uguale", rilasci::sha256_esadecimale("messo a mano"), false, true, ""},
        {"annotata e diversa", std::string(64, '0'), true, false, "in cache ha impronta "},
        {"non annotata, cartella protetta", std::nullopt, true, true, "non ha un'impronta annotata (e' stato posato a mano): lo terrei buono"},
        {"non annotata, cartella aperta", std::nullopt, false, false, "non ha un'impronta annotata e " + cache.string() + " non risulta protetta ("},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        ac::Stato s;
        if (c.annotata) s.impronte["1.0.47"] = *c.annotata;
        ASSERT_TRUE(ac::scrivi_stato(dati, s));
        if (c.protetta) {
            // The protected case applies SDDL_CARTELLE; the open case gives others read and
            // execute on the cache folder.
            ASSERT_TRUE(piattaforma::sicurezza::applica_sddl(cache, SDDL_CARTELLE));
        } else {
            fs::permissions(cache, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        }
        ASSERT_TRUE(avvia());
        EXPECT_EQ(ac::leggi_pendente(dati)->msi_precedente.has_value(), c.usato);
        if (!c.nota.empty()) EXPECT_TRUE(log->contiene(c.nota)) << c.nota;
    }
    fs::remove(msi);
    ASSERT_TRUE(avvia());
    EXPECT_TRUE(log->contiene("aggiornamenti: in cache non c'e' l'MSI della 1.0.47"));
    EXPECT_FALSE(ac::leggi_pendente(dati)->msi_precedente);
}

TEST_F(Consegna, UnaVecchiaCopiaDelSorvegliante) {
    // The old copy is running (it cannot be replaced) and the program's watchdog is another file.
    const fs::path copia = ac::eseguibile_sorvegliante(dati);
    fs::create_directories(copia.parent_path());
    // /bin/sleep runs as the old watchdog copy for 30 s, so that file is in use during the first
    // start.
    fs::copy_file("/bin/sleep", copia);
    piattaforma::processo::Comando c{copia, {"30"}};
    const auto pid = piattaforma::processo::avvia(c);
    ASSERT_TRUE(pid);
    // It cannot be replaced once it runs that file: wait for its exec, not for a fixed time.
    const auto in_esecuzione = [&] {
        std::error_code ec;
        // /proc/<pid>/exe naming the copy's canonical path shows that the exec has happened; the
        // loop waits up to 60 s for this.
        return fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec) == fs::canonical(copia);
    };
    for (const auto fine = std::chrono::steady_clock::now() + 60s; !in_esecuzione() && std::chrono::steady_clock::now() < fine;)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(in_esecuzione());
    // A running copy that differs from the program folder's watchdog makes the start fail and
    // leaves no pending file.
    auto r = avvia();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().testo().find("e la copia che c'e' non e' uguale a quella del programma") != std::string::npos) << r.error().testo();
    EXPECT_FALSE(fs::exists(ac::file_pendente(dati)));

    // The same bytes as the program folder's: used, with a warning.
    fs::remove(programmi / "tolva-sorveglianza");
    fs::copy_file("/bin/sleep", programmi / "tolva-sorveglianza");
    r = avvia();
    EXPECT_TRUE(r) << r.error().testo();
    EXPECT_TRUE(log->contiene("uso la copia che c'e' gia'"));
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);

    // No copy at all and nothing to copy.
    fs::remove(copia);
    fs::remove(programmi / "tolva-sorveglianza");
    // With neither the old copy nor the program's watchdog present, the start fails.
    r = avvia();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().testo().find(", e non ce n'e' una vecchia: senza sorveglianza") != std::string::npos) << r.error().testo();
}

// When msiexec cannot be started, the watchdog task created just before is removed by a second
// schtasks call with /delete, and no pending file remains.
TEST_F(Consegna, SeMsiexecNonParteNienteRestaASorvegliare) {
    fs::remove(system32 / "msiexec.exe");
    const auto r = avvia();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().testo().starts_with("CreateProcessW su " + (system32 / "msiexec.exe").string())) << r.error().testo();
    EXPECT_FALSE(fs::exists(ac::file_pendente(dati)));
    const auto schtasks = chiamate(system32 / "schtasks.exe");
    ASSERT_EQ(schtasks.size(), 2u);
    EXPECT_EQ(schtasks[1], (std::vector<std::string>{"/delete", "/tn", "TolvaDarevuvSorveglianza", "/f"}));
    EXPECT_TRUE(log->contiene("aggiornamenti: msiexec non parte per la 1.0.48"));
}

// A schtasks exit code of 1 is only logged; the installation still starts, and msiexec runs
// exactly once.
TEST_F(Consegna, SchtasksCheFallisceNonFermaLInstallazione) {
    stand_in("schtasks.exe", 1);
    ASSERT_TRUE(avvia());
    EXPECT_TRUE(log->contiene("aggiornamenti: l'attivita' TolvaDarevuvSorveglianza non si e' creata (codice di uscita 1)"));
    EXPECT_EQ(msiexec().size(), 1u);
}

}  // namespace
