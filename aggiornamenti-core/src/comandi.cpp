/*
 * Builds the command lines and scheduled-task definition that run msiexec and schtasks, and starts
 * those programs. The argument builders return `Argomenti` lists with paths turned into UTF-8
 * text. `riga_di_comando` joins such a list into one Windows command line using the
 * backslash-and-quote rules. `xml_attivita` fills in a task definition whose XML header declares
 * UTF-16, and `utf16_con_bom` produces bytes in that encoding. The two launchers either start a
 * program and return at once, or poll its status until it ends or a deadline passes.
 * `EsecutoreDiSistema` forwards to these launchers unchanged.
 */
#include <aggiornamenti_core/comandi.hpp>

#include <thread>

#include <fmt/format.h>

#include <comune/utf8.hpp>
#include <piattaforma/ambiente.hpp>
#include <piattaforma/processo.hpp>

namespace aggiornamenti_core::comandi {

namespace fs = std::filesystem;

namespace {

// Pause between status checks in esegui_e_aspetta; with a two-second limit the program is checked
// about four or five times.
constexpr std::chrono::milliseconds INTERVALLO_CONTROLLO{500};

// The path as text: bytes that are not UTF-8 become U+FFFD.
std::string come_testo(const fs::path& p) { return comune::utf8::ripulito(p.string()); }

// The next search starts after the inserted text, so a replacement that contains the pattern is
// not matched again: "a&b&" becomes "a&amp;b&amp;" in two replacements.
void sostituisci_tutto(std::string& s, std::string_view da, std::string_view a) {
    for (std::size_t pos = s.find(da); pos != std::string::npos; pos = s.find(da, pos + a.size())) s.replace(pos, da.size(), a);
}

}  // namespace

// Tools are addressed by full path under the system folder, not looked up through PATH.
fs::path cartella_system32() { return piattaforma::ambiente::system32(); }
fs::path percorso_msiexec() { return cartella_system32() / "msiexec.exe"; }
fs::path percorso_schtasks() { return cartella_system32() / "schtasks.exe"; }

Argomenti argomenti_installazione(const fs::path& msi, const fs::path& registro) {
    // Installs with no UI, never restarts the machine and writes a verbose log to `registro`.
    return {"/i", come_testo(msi), "/qn", "/norestart", "/l*v", come_testo(registro)};
}

Argomenti argomenti_ripristino(const fs::path& msi, const fs::path& registro) {
    // Rollback is the same install with one extra property appended last.
    Argomenti a = argomenti_installazione(msi, registro);
    a.emplace_back(PROPRIETA_RIPRISTINO);
    return a;
}

Argomenti argomenti_crea_attivita(const fs::path& xml) {
    // /f replaces a task that already has this name, so creating it twice does not fail on the
    // name.
    return {"/create", "/tn", std::string(NOME_ATTIVITA), "/xml", come_testo(xml), "/f"};
}

// /f deletes without asking for confirmation.
Argomenti argomenti_togli_attivita() { return {"/delete", "/tn", std::string(NOME_ATTIVITA), "/f"}; }

// The ampersand must go first: if "<" were replaced first, its "&lt;" would then become
// "&amp;lt;".
std::string escapa_xml(std::string_view testo) {
    std::string s(testo);
    sostituisci_tutto(s, "&", "&amp;");
    sostituisci_tutto(s, "<", "&lt;");
    sostituisci_tutto(s, ">", "&gt;");
    return s;
}

// The placeholders are filled in order with the task name (inside the URI, after a backslash), the
// escaped start time, the escaped command path and the argument. The trigger fires every minute
// for thirty minutes. Each run is cut off after ten minutes, and a run that is due while one is
// still going is ignored.
std::string xml_attivita(const fs::path& comando, std::string_view inizio) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
        "<Task version=\"1.3\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
        "  <RegistrationInfo>\n"
        "    <Author>Tolva Darevuv</Author>\n"
        "    <Description>Sorveglia un aggiornamento dell'agent Tolva Darevuv e rimette la versione precedente se la "
        "nuova non parte. La crea il servizio prima di lanciare msiexec e la cancella la sorveglianza stessa.</Description>\n"
        "    <URI>\\{}</URI>\n"
        "  </RegistrationInfo>\n"
        "  <Triggers>\n"
        "    <TimeTrigger>\n"
        "      <StartBoundary>{}</StartBoundary>\n"
        "      <Enabled>true</Enabled>\n"
        "      <Repetition>\n"
        "        <Interval>PT1M</Interval>\n"
        "        <Duration>PT30M</Duration>\n"
        "        <StopAtDurationEnd>true</StopAtDurationEnd>\n"
        "      </Repetition>\n"
        "    </TimeTrigger>\n"
        "  </Triggers>\n"
        "  <Principals>\n"
        "    <Principal id=\"Autore\">\n"
        "      <UserId>S-1-5-18</UserId>\n"
        "      <RunLevel>HighestAvailable</RunLevel>\n"
        "    </Principal>\n"
        "  </Principals>\n"
        "  <Settings>\n"
        "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
        "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
        "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
        "    <AllowHardTerminate>true</AllowHardTerminate>\n"
        "    <StartWhenAvailable>true</StartWhenAvailable>\n"
        "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
        "    <IdleSettings>\n"
        "      <StopOnIdleEnd>false</StopOnIdleEnd>\n"
        "      <RestartOnIdle>false</RestartOnIdle>\n"
        "    </IdleSettings>\n"
        "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
        "    <Enabled>true</Enabled>\n"
        "    <Hidden>false</Hidden>\n"
        "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
        "    <WakeToRun>false</WakeToRun>\n"
        "    <ExecutionTimeLimit>PT10M</ExecutionTimeLimit>\n"
        "    <Priority>5</Priority>\n"
        "  </Settings>\n"
        "  <Actions Context=\"Autore\">\n"
        "    <Exec>\n"
        "      <Command>{}</Command>\n"
        "      <Arguments>{}</Arguments>\n"
        "    </Exec>\n"
        "  </Actions>\n"
        "</Task>\n",
        NOME_ATTIVITA, escapa_xml(inizio), escapa_xml(come_testo(comando)), ARGOMENTO_SORVEGLIANZA);
}

// Emits little-endian UTF-16 after the FF FE byte-order mark. For example, U+1F600 gives v =
// 0xF600, then the units 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
std::string utf16_con_bom(std::string_view testo) {
    std::string out("\xFF\xFE", 2);
    // Each 16-bit unit is written low byte first.
    const auto unita = [&](char32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>((u >> 8) & 0xFF));
    };
    for (std::size_t pos = 0; pos < testo.size();) {
        // The loop ends only because `prossimo` moves `pos` forward past the code point it reads.
        const char32_t c = comune::utf8::prossimo(testo, pos);
        if (c < 0x10000) {
            unita(c);
        } else {
            const char32_t v = c - 0x10000;
            unita(0xD800 + (v >> 10));
            unita(0xDC00 + (v & 0x3FF));
        }
    }
    return out;
}

// The program is always quoted; an argument is quoted only if it is empty or holds a space or tab.
// For example, `a b\` becomes `"a b\\"` and `x"y` becomes `x\"y`.
std::string riga_di_comando(const fs::path& programma, const Argomenti& argomenti) {
    std::string riga = "\"" + come_testo(programma) + "\"";
    for (const auto& a : argomenti) {
        riga += ' ';
        const bool tra_virgolette = a.empty() || a.find_first_of(" \t") != std::string::npos;
        if (tra_virgolette) riga += '"';
        std::size_t barre = 0;
        for (const char c : a) {
            if (c == '\\') {
                ++barre;
                continue;
            }
            // Backslashes before a quote are doubled, and the quote gets one of its own.
            if (c == '"') riga.append(barre * 2 + 1, '\\');
            else riga.append(barre, '\\');
            barre = 0;
            riga += c;
        }
        // Trailing backslashes are doubled only when a closing quote follows, so that they do not
        // escape it.
        riga.append(tra_virgolette ? barre * 2 : barre, '\\');
        if (tra_virgolette) riga += '"';
    }
    return riga;
}

// Starts the program in a new process group and returns its process id without waiting.
Risultato<std::uint32_t> avvia_staccato(const fs::path& programma, const Argomenti& argomenti) {
    piattaforma::processo::Comando c;
    c.programma = programma;
    c.argomenti = argomenti;
    c.nuovo_gruppo = true;
    auto pid = piattaforma::processo::avvia(c);
    if (!pid) return std::unexpected(std::move(pid.error()));
    return static_cast<std::uint32_t>(*pid);
}

Risultato<std::optional<std::int32_t>> esegui_e_aspetta(const fs::path& programma, const Argomenti& argomenti,
                                                        std::chrono::nanoseconds limite) {
    piattaforma::processo::Comando c;
    c.programma = programma;
    c.argomenti = argomenti;
    auto pid = piattaforma::processo::avvia(c);
    if (!pid) return std::unexpected(std::move(pid.error()));
    // The deadline uses the steady clock, so a change of wall-clock time neither shortens nor
    // stretches the wait.
    const auto scadenza = std::chrono::steady_clock::now() + limite;
    while (true) {
        // The status before the clock: an ended program is reported even past the deadline.
        auto fine = piattaforma::processo::esito(*pid);
        if (!fine) return std::unexpected(std::move(fine.error()));
        // An ended program yields its exit code; on errors from starting or querying, the error is
        // returned instead.
        if (*fine) return static_cast<std::int32_t>(**fine);
        // Still running at the deadline yields an empty optional rather than an error.
        if (std::chrono::steady_clock::now() >= scadenza) return std::optional<std::int32_t>{};
        std::this_thread::sleep_for(INTERVALLO_CONTROLLO);
    }
}

Risultato<std::uint32_t> EsecutoreDiSistema::avvia_staccato(const fs::path& programma, const Argomenti& argomenti) {
    return comandi::avvia_staccato(programma, argomenti);
}

Risultato<std::optional<std::int32_t>> EsecutoreDiSistema::esegui_e_aspetta(const fs::path& programma, const Argomenti& argomenti,
                                                                             std::chrono::nanoseconds limite) {
    return comandi::esegui_e_aspetta(programma, argomenti, limite);
}

}  // namespace aggiornamenti_core::comandi
