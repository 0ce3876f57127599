#pragma once
// tolva-connect's entry: the command line goes to the diagnosis mode, no arguments to the window.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <piattaforma/oggetti_nominati.hpp>

namespace tolva_darevuv::main {

#ifdef TOLVA_VERSIONE
inline constexpr std::string_view VERSIONE = TOLVA_VERSIONE;
#else
inline constexpr std::string_view VERSIONE = "0.0.0";
#endif

inline constexpr std::string_view NOME_PIPE = R"(\\.\pipe\tolva-app)";

// %ProgramData%\Tolva Darevuv, shared with the agent. Plain joins: no file is touched.
std::filesystem::path cartella_dati();
std::filesystem::path percorso_policy(const std::filesystem::path& cartella_dati);
std::filesystem::path cartella_registri_dati(const std::filesystem::path& cartella_dati);
// %LOCALAPPDATA%\Tolva Darevuv.
std::filesystem::path cartella_utente();

// Creates the log folder, rotates a log of 2 MiB or more once, and installs the process-wide
// subscriber (debug and above, no target, one lock). Gives the log file's path or the reason.
std::expected<std::filesystem::path, std::string> avvia_registro(const std::filesystem::path& cartella_utente);

// The single-instance lock of this user session: held, another instance holds it, or the reason.
struct AltraIstanza {};
std::expected<std::variant<piattaforma::oggetti_nominati::Mutex, AltraIstanza>, std::string> prendi_lucchetto();

// An error box with no owner; on a process without a display, standard error.
void mostra_errore(const std::string& testo);

// Exit code of a window that could not open at all.
inline constexpr int USCITA_FINESTRA_FALLITA = 1;

// The process's arguments without the program's own path; gives the exit code.
int main(const std::vector<std::string>& argomenti);

}  // namespace tolva_darevuv::main
