// Installer and task command lines, the task definition, and the runner that waits with a limit.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <aggiornamenti_core/comandi.hpp>
#include <aggiornamenti_core/percorsi.hpp>

#include "pacchetti_prova.hpp"

namespace {

namespace fs = std::filesystem;
using namespace aggiornamenti_core;
using namespace aggiornamenti_core::comandi;

// The generated XML must match the reference file byte for byte. The size check holds only while
// the reference is pure ASCII, each character becoming one two-byte unit after the two-byte BOM.
TEST(Comandi, DefinizioneDellAttivitaComeIlFileDiRiferimento) {
    const fs::path comando = eseguibile_sorvegliante("/dati/Tolva Darevuv");
    const std::string atteso = prova::leggi(fs::path(DATI_PROVA) / "sorveglianza.xml");
    EXPECT_EQ(xml_attivita(comando, "2024-03-07T09:05:00"), atteso);
    const std::string byte = utf16_con_bom(xml_attivita(comando, "2024-03-07T09:05:00"));
    ASSERT_EQ(byte.size(), 2 + 2 * atteso.size());
    // The BOM is FF FE, then '<' with its low byte first.
    EXPECT_EQ(byte.substr(0, 4), std::string("\xFF\xFE<\0", 4));
    EXPECT_EQ(byte.substr(byte.size() - 2), std::string("\n\0", 2));
}

TEST(Comandi, EscapeSoloDoveServe) {
    const std::string xml = xml_attivita("/a&b/<c>/x.exe", "t&<>");
    EXPECT_NE(xml.find("<Command>/a&amp;b/&lt;c&gt;/x.exe</Command>"), std::string::npos);
    EXPECT_NE(xml.find("<StartBoundary>t&amp;&lt;&gt;</StartBoundary>"), std::string::npos);
    EXPECT_NE(xml.find("<URI>\\TolvaDarevuvSorveglianza</URI>"), std::string::npos);
    // & is always escaped, even inside an existing entity, so "&lt;" becomes "&amp;lt;". Quotes
    // are left as they are.
    EXPECT_EQ(escapa_xml("&lt; \"'"), "&amp;lt; \"'");
}

TEST(Comandi, Utf16ConBom) {
    EXPECT_EQ(utf16_con_bom(""), "\xFF\xFE");
    // U+1F600 as a surrogate pair, high unit first, each unit low byte first.
    EXPECT_EQ(utf16_con_bom("a\xF0\x9F\x98\x80"), std::string("\xFF\xFE" "a\0" "\x3D\xD8" "\x00\xDE", 8));
}

// The Argomenti vectors keep each argument whole, even a path with spaces. Quoting happens only
// when riga_di_comando joins them.
TEST(Comandi, ArgomentiDiMsiexecESchtasks) {
    const fs::path dati = "/var/lib/Tolva Darevuv";
    const fs::path msi = cartella_scaricati(dati) / "1.2.3.msi";
    const fs::path log = registro_msiexec(dati, "1.2.3");
    EXPECT_EQ(argomenti_installazione(msi, log),
              (Argomenti{"/i", "/var/lib/Tolva Darevuv/aggiornamenti/scaricati/1.2.3.msi", "/qn", "/norestart", "/l*v",
                         "/var/lib/Tolva Darevuv/aggiornamenti/msiexec-1.2.3.log"}));
    EXPECT_EQ(argomenti_ripristino(msi, log),
              (Argomenti{"/i", "/var/lib/Tolva Darevuv/aggiornamenti/scaricati/1.2.3.msi", "/qn", "/norestart", "/l*v",
                         "/var/lib/Tolva Darevuv/aggiornamenti/msiexec-1.2.3.log", "TOLVA_RIPRISTINO=1"}));
    EXPECT_EQ(argomenti_crea_attivita(file_xml_attivita(dati)),
              (Argomenti{"/create", "/tn", "TolvaDarevuvSorveglianza", "/xml", "/var/lib/Tolva Darevuv/aggiornamenti/sorveglianza.xml", "/f"}));
    EXPECT_EQ(argomenti_togli_attivita(), (Argomenti{"/delete", "/tn", "TolvaDarevuvSorveglianza", "/f"}));
    // The program is always quoted, while an argument is quoted only when it needs it: the log
    // path with no space stays bare.
    EXPECT_EQ(riga_di_comando("C:\\Windows\\System32\\msiexec.exe", argomenti_installazione("C:\\Dati Tolva\\1.msi", "C:\\l.log")),
              "\"C:\\Windows\\System32\\msiexec.exe\" /i \"C:\\Dati Tolva\\1.msi\" /qn /norestart /l*v C:\\l.log");
    // The empty argument becomes "". Then a"b becomes a\"b. In "c d\" the trailing backslash is
    // doubled before the closing quote. For e\\"f the two backslashes become four, plus one more
    // for the quote, giving five.
    EXPECT_EQ(riga_di_comando("p", {"", "a\"b", "c d\\", "e\\\\\"f"}), "\"p\" \"\" a\\\"b \"c d\\\\\" e\\\\\\\\\\\"f");
}

TEST(Comandi, ProgrammiNellaCartellaDiSistema) {
    prova::RadiceProva radice;
    // The system folder is taken from the test root, so these paths follow RadiceProva, not the
    // real machine.
    EXPECT_EQ(percorso_msiexec(), radice.system32() / "msiexec.exe");
    EXPECT_EQ(percorso_schtasks(), radice.system32() / "schtasks.exe");
}

TEST(Esecutore, CodiceDiUscitaAncheSopraIl255) {
    EsecutoreDiSistema e;
    EXPECT_EQ(e.esegui_e_aspetta("/bin/sh", {"-c", "exit 3"}, std::chrono::seconds(30)).value(), std::optional<std::int32_t>(3));
    // An exit code that only the platform's mapping carries reaches the caller unchanged.
    const int byte = piattaforma::processo::codice_di_uscita(1618);
    EXPECT_EQ(e.esegui_e_aspetta("/bin/sh", {"-c", "exit " + std::to_string(byte)}, std::chrono::seconds(30)).value(),
              std::optional<std::int32_t>(1618));
}

TEST(Esecutore, LimitePassatoLasciaIlProgrammaVivo) {
    CartellaProva cartella;
    const fs::path pid = cartella.percorso() / "pid";
    EsecutoreDiSistema e;
    // "$0" is the pid file passed after the script. exec makes the recorded pid that of sleep
    // itself, the process that must survive.
    const auto r = e.esegui_e_aspetta("/bin/sh", {"-c", "echo $$ > \"$0\"; exec sleep 30", pid.string()}, std::chrono::seconds(0));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "a limit of zero gives one check, then the time-out";
    std::string testo;
    // Polls for up to 3000 × 10 ms = 30 s, because the child may not have written its pid yet.
    for (int i = 0; i < 3000 && testo.empty(); ++i) {
        testo = prova::leggi(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const pid_t figlio = std::stoi(testo);
    // Signal 0 only checks that the process exists. The test then kills the process and reaps it
    // itself, since the runner left it running.
    EXPECT_EQ(::kill(figlio, 0), 0) << "still running after the time-out";
    ::kill(figlio, SIGKILL);
    ::waitpid(figlio, nullptr, 0);
}

TEST(Esecutore, ProgrammaCheNonEsisteEUnErrore) {
    EsecutoreDiSistema e;
    const auto r = e.esegui_e_aspetta("/non/esiste.exe", {}, std::chrono::seconds(1));
    ASSERT_FALSE(r);
    // A program that cannot be started is an error carrying code 2, not an exit code. Starting it
    // detached fails as well.
    EXPECT_EQ(r.error().codice(), 2);
    EXPECT_FALSE(e.avvia_staccato("/non/esiste.exe", {}));
}

}  // namespace
