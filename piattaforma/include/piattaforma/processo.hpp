#pragma once
// Starting programs: argv only, never a shell. Exit statuses are reported as Windows exit codes.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include <comune/errore.hpp>

namespace piattaforma::processo {

using comune::Risultato;

// Windows codes for ends that a Linux status cannot carry.
inline constexpr std::uint32_t CODICE_FINE_FORZATA = 0x544F4C56;   // ended by Maniglia::termina only
// Ended by a signal from anyone else: this base plus the signal's number ("TOS" and the number),
// never the code of a dismissal by force.
inline constexpr std::uint32_t CODICE_SEGNALE = 0x544F5300;
inline constexpr std::uint32_t CODICE_ACCESS_VIOLATION = 0xC0000005; // SIGSEGV, SIGBUS
inline constexpr std::uint32_t CODICE_STACK_BUFFER = 0xC0000409;     // SIGABRT

// Exit codes above 255 travel as one of these bytes; programs of this system exit through
// `codice_di_uscita` so that the runner reads the Windows code back.
struct CodiceEsteso {
    int byte;
    std::uint32_t windows;
};
inline constexpr CodiceEsteso CODICI_ESTESI[] = {
    {250, 1602}, {251, 1603}, {252, 1618}, {253, 1619}, {254, 1641}, {249, 3010}, {248, 1639}, {247, 1620},
};
// The byte a program exits with to report `windows`.
int codice_di_uscita(std::uint32_t windows);
// A wait status as a Windows exit code. A SIGKILL is the force's code only when
// `terminato_dal_servizio` says that this process sent it.
std::uint32_t codice_windows(int stato_wait, bool terminato_dal_servizio = false);

struct Comando {
    std::filesystem::path programma;
    std::vector<std::string> argomenti;  // without the program itself
    // Standard output and error appended to this file; without one they go to the null device.
    std::optional<std::filesystem::path> uscita;
    std::vector<std::pair<std::string, std::string>> ambiente_in_piu;
    std::optional<uid_t> utente;  // start as this user (root only)
    bool nuovo_gruppo = false;    // a process group of its own: a terminal's Ctrl-C does not reach it
    // Standard input, output and error are this process's own (`uscita` is then not used).
    bool eredita_standard = false;
    // Only these variables, not this process's environment (CreateEnvironmentBlock without
    // inheritance); `ambiente_in_piu` still goes over them.
    std::optional<std::vector<std::pair<std::string, std::string>>> ambiente_proprio;
};

// A started process as its Windows handle sees it: wait for its end, ask whether it still runs,
// end it. Shared by whoever holds the process; the end status is read once and kept, so the
// exit-waiting thread and the others never race for it. Built on a pidfd: a reused pid is never
// signalled.
class Maniglia {
public:
    // Takes the process `pid`: a child of this process, whose end it can then wait for and read;
    // any other process it can still watch and end.
    static Risultato<std::shared_ptr<Maniglia>> di(pid_t pid);
    ~Maniglia();
    Maniglia(const Maniglia&) = delete;
    Maniglia& operator=(const Maniglia&) = delete;

    pid_t pid() const { return pid_; }
    // WaitForSingleObject(INFINITE) then GetExitCodeProcess; blocks.
    Risultato<std::uint32_t> aspetta();
    // WaitForSingleObject(0): true while the process runs.
    bool in_esecuzione() const;
    // TerminateProcess: the process ends at once; its code becomes CODICE_FINE_FORZATA. An end by
    // any other signal, or by a SIGKILL nobody asked of this handle, keeps a code of its own.
    Risultato<void> termina();

private:
    Maniglia(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    pid_t pid_;
    int fd_;
    std::mutex m_;
    std::optional<std::uint32_t> codice_;
    std::atomic<bool> terminata_{false};
};

// Starts the program and returns its handle.
Risultato<std::shared_ptr<Maniglia>> avvia_con_maniglia(const Comando& c);

// Starts the program detached (DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP): nobody watches it,
// it outlives this process, and it leaves no zombie behind. Returns its pid.
Risultato<pid_t> avvia_staccato(const Comando& c);

// How a Windows program splits its command line into arguments (CommandLineToArgvW): the first
// is the program, up to the next quote when it starts with one; then blanks separate, quotes
// group, 2n backslashes before a quote give n and the quote groups, 2n+1 give n and a literal
// quote, other backslashes are literal.
std::vector<std::string> argomenti_da_riga(std::string_view riga);

// Starts the program and returns its process id without waiting.
Risultato<pid_t> avvia(const Comando& c);

// The exit code once the process has ended, nothing while it runs. Reaps it.
Risultato<std::optional<std::uint32_t>> esito(pid_t pid);

// Starts the program and polls its end every `intervallo` up to `limite`. Nothing (no code) when
// the limit passes first: the program is then left running, never killed, and reaped by a thread
// of the layer when it ends.
Risultato<std::optional<std::uint32_t>> esegui_e_aspetta(const Comando& c, std::chrono::milliseconds limite,
                                                         std::chrono::milliseconds intervallo = std::chrono::milliseconds(500));


}  // namespace piattaforma::processo
