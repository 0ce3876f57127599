#pragma once
// Minidumps in the standard MDMP format (system info, exception, every thread with its registers
// and stack memory, memory list, module list), the in-process crash handler that
// writes them from a signal handler, and the local-socket server and client with which another
// process of the product asks the service for its dump.
//
// What runs inside a signal handler (the handler, `scrivi_proprio`, the client's crash request)
// allocates nothing and calls only system calls.
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <comune/errore.hpp>

namespace piattaforma::minidump {

using comune::Risultato;

// Windows exception codes the signals stand for.
inline constexpr std::uint32_t ACCESS_VIOLATION = 0xC0000005;       // SIGSEGV, SIGBUS
inline constexpr std::uint32_t ILLEGAL_INSTRUCTION = 0xC000001D;    // SIGILL
inline constexpr std::uint32_t INTEGER_DIVIDE_BY_ZERO = 0xC0000094; // SIGFPE, integer
inline constexpr std::uint32_t FLOAT_INVALID_OPERATION = 0xC0000090;
inline constexpr std::uint32_t BREAKPOINT = 0x80000003;             // SIGTRAP
inline constexpr std::uint32_t FATAL_APP_EXIT = 0x40000015;         // SIGABRT

std::uint32_t codice_eccezione(int segnale, int si_code);

// Stream types of the format.
inline constexpr std::uint32_t FLUSSO_THREAD = 3;
inline constexpr std::uint32_t FLUSSO_MODULI = 4;
inline constexpr std::uint32_t FLUSSO_MEMORIA = 5;
inline constexpr std::uint32_t FLUSSO_ECCEZIONE = 6;
inline constexpr std::uint32_t FLUSSO_SISTEMA = 7;
inline constexpr std::size_t BYTE_CONTESTO_AMD64 = 1232;

// A crash as the handler sees it; plain bytes, so that a client can send it over the socket.
struct ContestoCrash {
    std::uint32_t codice = 0;               // Windows exception code
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::int32_t segnale = 0;
    std::uint64_t indirizzo_eccezione = 0;  // instruction pointer of the fault; 0 when unknown
    std::uint64_t indirizzo_dati = 0;       // the address that could not be accessed
    std::uint32_t tipo_accesso = 0;         // access violations: 0 read, 1 write, 8 execute
    std::uint32_t ha_registri = 0;
    std::uint64_t puntatore_stack = 0;
    unsigned char contesto_cpu[BYTE_CONTESTO_AMD64] = {};  // the AMD64 CONTEXT record of the thread
};

// Fills the context from a signal's information and the interrupted thread's registers.
void da_segnale(ContestoCrash& c, int segnale, const siginfo_t* info, const void* ucontext) noexcept;

// The dump of this process into an open regular file. Nothing allocated; returns nullptr on
// success, else a fixed Italian text of what failed. The other threads are read by a copy of the
// process under ptrace; when that cannot be done, the dump holds the crashing thread alone.
const char* scrivi_proprio(int fd, const ContestoCrash& c) noexcept;
// The dump of another process (c.pid), read from /proc and with process_vm_readv; each of its
// other threads is stopped with ptrace while its registers and stack are read.
Risultato<void> scrivi_di_altro(int fd, const ContestoCrash& c);

// ---- In-process crash handler ------------------------------------------------------------

// Called on the crashed thread, on the handler's own stack, once per process. It must not allocate.
using SuCrash = void (*)(const ContestoCrash& c, void* dati) noexcept;

// Catches SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP. After the callback the previous
// handlers are put back and the signal goes on as if nobody had caught it. A second installation
// fails.
Risultato<void> installa_gestore(SuCrash su_crash, void* dati);
// Puts the previous handlers back; a later installation is then allowed again.
void rimuovi_gestore();
// The next abort is an already recorded fatal error: no dump for it.
void salta_prossimo_abort() noexcept;

// ---- Server and client over a local socket -------------------------------------------------

struct FileDump {
    int fd = -1;
    std::filesystem::path percorso;
};

// What the server's owner does; every call comes on the server's thread, one at a time.
class GestoreServer {
public:
    virtual ~GestoreServer() = default;
    virtual void su_collegato(std::uint64_t cliente, pid_t pid, uid_t uid) { (void)cliente, (void)pid, (void)uid; }
    virtual void su_scollegato(std::uint64_t cliente) { (void)cliente; }
    virtual void su_messaggio(std::uint64_t cliente, std::uint32_t kind, std::string byte) = 0;
    // Where the client's dump goes. When this fails, su_minidump_creato is not called.
    virtual std::expected<FileDump, comune::Errore> crea_file_minidump(std::uint64_t cliente) = 0;
    // The dump's outcome: the file (still open), or the error.
    virtual void su_minidump_creato(std::uint64_t cliente, std::expected<FileDump, comune::Errore> esito) = 0;
};

class ServerMinidump {
public:
    // Replaces a stale socket file, binds, listens, non-blocking.
    static Risultato<std::unique_ptr<ServerMinidump>> crea(const std::filesystem::path& socket);
    ~ServerMinidump();  // closes the socket and deletes its file
    ServerMinidump(const ServerMinidump&) = delete;
    ServerMinidump& operator=(const ServerMinidump&) = delete;

    // Serves until `fermo` is raised and `sveglia` called; it wakes only for a connection, a
    // client's bytes, a client's silence limit or the call. A client silent
    // longer than `silenzio` is dropped. A crash request is served only for the peer process
    // itself (its pid from SO_PEERCRED) and one of its threads, while its real, effective and
    // saved uids are the peer's and its start time the one it connected with.
    Risultato<void> esegui(GestoreServer& gestore, const std::atomic<bool>& fermo, std::chrono::milliseconds silenzio);
    // Wakes `esegui` so that it looks at `fermo`; from any thread.
    void sveglia();

private:
    ServerMinidump(int fd, int sveglia, std::filesystem::path percorso)
        : fd_(fd), sveglia_(sveglia), percorso_(std::move(percorso)) {}
    int fd_;
    int sveglia_;
    std::filesystem::path percorso_;
};

// The side of a product process that asks the server for its dump when it crashes.
class ClientMinidump {
public:
    static Risultato<std::unique_ptr<ClientMinidump>> connetti(const std::filesystem::path& socket);
    ~ClientMinidump();
    ClientMinidump(const ClientMinidump&) = delete;
    ClientMinidump& operator=(const ClientMinidump&) = delete;

    Risultato<void> manda_messaggio(std::uint32_t kind, std::string_view byte);
    Risultato<void> tieni_vivo();
    // Installs the in-process handler so that a crash asks the server for the dump and waits
    // for its answer (at most `attesa`). The client must outlive the process.
    Risultato<void> installa_come_gestore(std::chrono::milliseconds attesa = std::chrono::seconds(30));
    // Asks for a dump with this context and waits for the answer; usable from a signal handler.
    bool chiedi_dump(const ContestoCrash& c, int attesa_ms) noexcept;

private:
    explicit ClientMinidump(int fd) : fd_(fd) {}
    int fd_;
    int attesa_ms_ = 30000;
};

}  // namespace piattaforma::minidump
