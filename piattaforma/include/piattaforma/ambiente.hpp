#pragma once
// Windows environment defaults, mapped to this system. A variable set in the environment always wins.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace piattaforma::ambiente {

// The variable's value when set and non-empty.
std::optional<std::string> variabile(const char* nome);

// %ProgramData%: the variable, else /var/lib.
std::filesystem::path program_data();
// %LOCALAPPDATA%: the variable, else $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path local_app_data();
// %SystemRoot%: the variable, else the stand-in system folder /usr/lib/tolva-darevuv/windows.
std::filesystem::path system_root();
// %SystemRoot%\System32.
std::filesystem::path system32();
// %COMPUTERNAME%: the variable, else the host name.
std::string nome_computer();
// The system's temporary folder ($TMPDIR, else /tmp).
std::filesystem::path cartella_temporanea();

// Where named pipes live as sockets: TOLVA_PIPE_DIR, else /run/tolva-darevuv.
std::filesystem::path cartella_pipe();
// The registry store: TOLVA_REGISTRO, else /var/lib/tolva-darevuv/registro.
std::filesystem::path radice_registro();
// The layer's own state (keys, tasks, installer records): TOLVA_PIATTAFORMA, else /var/lib/tolva-darevuv/piattaforma.
std::filesystem::path cartella_piattaforma();

// GetModuleFileNameW of the running program: its full path, nothing when it cannot be read.
std::optional<std::filesystem::path> percorso_eseguibile();

// GetCurrentProcessId; safe in a signal handler.
std::uint64_t pid_corrente() noexcept;

}  // namespace piattaforma::ambiente
