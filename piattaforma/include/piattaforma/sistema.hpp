#pragma once
// What the update client asks of the system about itself and its sessions:
//   RtlGetVersion        -> TOLVA_VERSIONE_WINDOWS ("10.0.19045"), else 10.0.19045;
//   WTSEnumerateProcessesW -> /proc: the image name is the program's file name followed by ".exe",
//                           the session the process's XDG_SESSION_ID (a number), else 0;
//   a session's user     -> the sessions module (TOLVA_SESSIONE_CONSOLE, else logind).
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <comune/errore.hpp>
#include <piattaforma/sicurezza.hpp>

namespace piattaforma::sistema {

using comune::Risultato;

// Major, minor, build; an error carries the status as a negative number (an NTSTATUS).
Risultato<std::array<std::uint32_t, 3>> versione_windows();

struct ProcessoInSessione {
    std::uint32_t pid = 0;
    std::uint32_t sessione = 0;
    std::string immagine;  // "tolva-darevuv.exe"
};

// Every process that can be seen; an error when the process list cannot be read at all.
Risultato<std::vector<ProcessoInSessione>> processi();

// A running process in full, for whoever must tell its own among all of them (the tests' clean-up):
// what can be read of it; another user's process may show only its pid and parent.
struct ProcessoVisto {
    std::uint32_t pid = 0;
    std::uint32_t genitore = 0;
    std::filesystem::path programma;    // the program's file, even once it has been deleted
    std::vector<std::string> argomenti;  // the program first
    std::vector<std::string> ambiente;   // "NAME=value"
};

// Every running process, this one too (ended ones that nobody has reaped left out); an error when
// the process list cannot be read at all.
Risultato<std::vector<ProcessoVisto>> processi_visti();

// The user id signed in to a session (the sessions module); error code 1008 (no token) when nobody is.
Risultato<std::uint32_t> utente_della_sessione(std::uint32_t sessione);

}  // namespace piattaforma::sistema

namespace piattaforma::sistema {

// The file of a Windows program name in a program folder here: "tolva-darevuv.exe" -> "tolva-darevuv".
std::string file_programma(std::string_view nome_exe);

// The access of a named event from its SDDL: an entry that grants everyone SYNCHRONIZE
// (0x00100000) alone lets them wait, which here means reading the event's folder.
Risultato<sicurezza::Permessi> permessi_evento(std::string_view sddl);

}  // namespace piattaforma::sistema
