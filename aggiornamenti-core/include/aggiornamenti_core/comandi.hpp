#pragma once
// What the update code hands to Windows: the installer's and the task scheduler's programs and
// argument lists, the watchdog task's definition, and the process runner that waits with a limit.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <comune/errore.hpp>

namespace aggiornamenti_core::comandi {

using comune::Risultato;
using Argomenti = std::vector<std::string>;

inline constexpr std::string_view NOME_ATTIVITA = "TolvaDarevuvSorveglianza";
inline constexpr std::string_view ARGOMENTO_SORVEGLIANZA = "--sorveglia-aggiornamento";
inline constexpr std::string_view PROPRIETA_RIPRISTINO = "TOLVA_RIPRISTINO=1";

// %SystemRoot%\System32, through the platform layer's mapping.
std::filesystem::path cartella_system32();
std::filesystem::path percorso_msiexec();
std::filesystem::path percorso_schtasks();

// "/i", package, "/qn", "/norestart", "/l*v", log.
Argomenti argomenti_installazione(const std::filesystem::path& msi, const std::filesystem::path& registro);
// The install arguments followed by "TOLVA_RIPRISTINO=1".
Argomenti argomenti_ripristino(const std::filesystem::path& msi, const std::filesystem::path& registro);
// "/create", "/tn", the task name, "/xml", the file, "/f".
Argomenti argomenti_crea_attivita(const std::filesystem::path& xml);
// "/delete", "/tn", the task name, "/f".
Argomenti argomenti_togli_attivita();

// The watchdog task's definition (50 lines, each ending with a line feed).
std::string xml_attivita(const std::filesystem::path& comando, std::string_view inizio);
std::string escapa_xml(std::string_view testo);
// FF FE, then the text's UTF-16 code units, low byte first.
std::string utf16_con_bom(std::string_view testo);

// The Windows command line for a program and its arguments (quoted as CommandLineToArgvW splits it).
std::string riga_di_comando(const std::filesystem::path& programma, const Argomenti& argomenti);

// Starts the program with null standard streams and returns its process id without waiting.
Risultato<std::uint32_t> avvia_staccato(const std::filesystem::path& programma, const Argomenti& argomenti);

// Runs the program with null standard streams, checking its end every 500 ms. The exit code, or
// nothing once the limit has passed: the program is then left running, never killed.
Risultato<std::optional<std::int32_t>> esegui_e_aspetta(const std::filesystem::path& programma, const Argomenti& argomenti,
                                                        std::chrono::nanoseconds limite);

// The runner as the agent's install start and the watchdog take it, so tests can substitute it.
class Esecutore {
public:
    virtual ~Esecutore() = default;
    virtual Risultato<std::uint32_t> avvia_staccato(const std::filesystem::path& programma, const Argomenti& argomenti) = 0;
    virtual Risultato<std::optional<std::int32_t>> esegui_e_aspetta(const std::filesystem::path& programma,
                                                                    const Argomenti& argomenti,
                                                                    std::chrono::nanoseconds limite) = 0;
};

// Real processes through the two functions above.
class EsecutoreDiSistema final : public Esecutore {
public:
    Risultato<std::uint32_t> avvia_staccato(const std::filesystem::path& programma, const Argomenti& argomenti) override;
    Risultato<std::optional<std::int32_t>> esegui_e_aspetta(const std::filesystem::path& programma, const Argomenti& argomenti,
                                                            std::chrono::nanoseconds limite) override;
};

}  // namespace aggiornamenti_core::comandi
