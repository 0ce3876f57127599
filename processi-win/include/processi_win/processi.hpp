#pragma once
// Processes around a LocalSystem service: starting a program in a user session (as SYSTEM or as
// the session's user) with its output appended to a log file, the detached start, the command
// line, waiting for a child's end, ending it, the console session and who we are.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <comune/errore.hpp>

namespace piattaforma::processo {
class Maniglia;
}

namespace processi_win {

using comune::Risultato;

// The exit code of a child the service ended because it did not leave in time.
inline constexpr std::uint32_t CODICE_CONGEDO = 0x544F4C56;
inline constexpr std::string_view SID_SYSTEM = "S-1-5-18";
inline constexpr std::string_view DESKTOP = "WinSta0\\Default";

// A started child: the shared process handle (closed when its last holder lets go) and its pid.
struct Processo {
    std::shared_ptr<piattaforma::processo::Maniglia> maniglia;
    std::uint32_t pid = 0;
};
using ProcessoAvviato = Processo;

// An access token: whose rights a process runs with and in which session.
struct Token {
    std::uint32_t utente = 0;  // uid on this platform
    std::optional<std::uint32_t> sessione;
};

// The program quoted, then each argument: bare when it needs nothing, else quoted with the
// backslashes before a quote or the closing quote doubled and each quote escaped, so that the
// child's parser gives back exactly the argument.
std::string riga_di_comando(const std::filesystem::path& programma, const std::vector<std::string>& argomenti);

// As SYSTEM in the session (the service's own token moved to the session).
Risultato<Processo> avvia_nella_sessione(const std::filesystem::path& programma, const std::vector<std::string>& argomenti,
                                         std::uint32_t sessione,
                                         const std::optional<std::filesystem::path>& registro = std::nullopt);

// As the user logged on to the session; fails at the sign-in screen.
Risultato<Processo> avvia_come_utente(const std::filesystem::path& programma, const std::vector<std::string>& argomenti,
                                      std::uint32_t sessione,
                                      const std::optional<std::filesystem::path>& registro = std::nullopt);

// The common creation: the token's environment, no window, only the log file inherited.
Risultato<Processo> crea_processo_come_utente(const Token& token, const std::filesystem::path& programma,
                                              const std::string& riga,
                                              const std::optional<std::filesystem::path>& registro);

// Detached from the service, in a new process group, inheriting nothing; nobody watches it.
Risultato<std::uint32_t> avvia_processo(const std::filesystem::path& programma, const std::vector<std::string>& argomenti);

// Blocks until the child has ended; its exit code. Run it on a blocking thread.
Risultato<std::uint32_t> aspetta_uscita(const Processo& processo);

// Ends the child with CODICE_CONGEDO when it still runs; never waits; a refusal is logged.
void termina(const Processo& processo);

// The session at the console, or nothing (none attached, as during a switch).
std::optional<std::uint32_t> sessione_console();

// Whether this process runs as LocalSystem.
bool sono_system();

Risultato<std::string> sid_del_token(const Token& token);
Risultato<std::string> sid_utente_della_sessione(std::uint32_t sessione);

}  // namespace processi_win
