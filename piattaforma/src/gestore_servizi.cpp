/*
 * Runs a service dispatcher over a process-wide self-pipe that signal handlers feed with signal
 * numbers. avvia_dispatcher publishes a single active Dispatcher, runs the entry on its own thread
 * and reads pipe bytes on the caller's thread, turning signals into control codes for the
 * registered handler. Controls that arrive before registra_gestore are queued and flushed when it
 * writes GESTORE_REGISTRATO, and FINE_INGRESSO ends the loop once the entry returns. imposta_stato
 * sends the text from messaggio_di_stato as one datagram to the socket named by NOTIFY_SOCKET.
 */
#include <piattaforma/gestore_servizi.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <piattaforma/ambiente.hpp>

namespace piattaforma::gestore_servizi {

namespace {

// A byte on the dispatcher's pipe: a signal number, or one of these.
constexpr unsigned char FINE_INGRESSO = 0;
// Both values lie outside the signals installed by prepara_segnali, so the reader can tell them
// apart.
constexpr unsigned char GESTORE_REGISTRATO = 255;

// Write end of the signal pipe; while it is -1 the handler drops every signal.
std::atomic<int> scrittura_segnali{-1};

// Only an atomic load and write(2) run here, and errno is restored so the interrupted code sees no
// change; the write end is nonblocking, so a full pipe loses the byte instead of hanging.
extern "C" void su_segnale(int numero) {
    const int salvato = errno;
    const unsigned char byte = static_cast<unsigned char>(numero);
    const int fd = scrittura_segnali.load(std::memory_order_relaxed);
    if (fd >= 0) {
        [[maybe_unused]] const auto scritti = ::write(fd, &byte, 1);
    }
    errno = salvato;
}

// Shared by the dispatch loop, the entry thread and registra_gestore; m guards gestore and
// in_attesa.
struct Dispatcher {
    std::string nome;
    int lettura = -1;
    int scrittura = -1;
    std::mutex m;
    GestoreControlli gestore;
    std::vector<std::uint32_t> in_attesa;  // controls that came before the handler
};

// At most one dispatcher is active per process; m_attivo guards attivo.
std::mutex m_attivo;
std::shared_ptr<Dispatcher> attivo;

comune::Errore senza_gestore() {
    return comune::Errore(
        fmt::format("Impossibile connettere il processo di servizio al controller di servizio. (os error {})",
                    ERROR_FAILED_SERVICE_CONTROLLER_CONNECT),
        static_cast<int>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
}

// Retries only on EINTR; any other error, including EAGAIN from a full pipe, drops the byte.
void scrivi_byte(int fd, unsigned char byte) {
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

// SIGTERM gives stop, SIGINT shutdown, and SIGRTMIN to SIGRTMIN+2 give 128 to 130, e.g. SIGRTMIN+1
// gives 129; any other signal gives no control.
std::optional<std::uint32_t> controllo_del_segnale(int numero) {
    if (numero == SIGTERM) return SERVICE_CONTROL_STOP;
    if (numero == SIGINT) return SERVICE_CONTROL_SHUTDOWN;
    for (int k = 0; k < 3; ++k)
        if (numero == SIGRTMIN + k) return 128 + static_cast<std::uint32_t>(k);
    return std::nullopt;
}

// The pipe and the handlers live for the rest of the process: a signal that comes after the
// dispatcher has returned only writes a byte that nobody reads.
comune::Risultato<std::pair<int, int>> prepara_segnali() {
    static std::once_flag una_volta;
    static int fd[2] = {-1, -1};
    static int errore = 0;
    // Runs once per process; a pipe2 failure is remembered and returned to every later caller as
    // well.
    std::call_once(una_volta, [] {
        if (::pipe2(fd, O_CLOEXEC) != 0) {
            errore = errno;
            return;
        }
        ::fcntl(fd[1], F_SETFL, O_NONBLOCK);
        scrittura_segnali.store(fd[1]);
        struct sigaction sa {};
        sa.sa_handler = su_segnale;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (const int s : {SIGTERM, SIGINT, SIGRTMIN, SIGRTMIN + 1, SIGRTMIN + 2}) ::sigaction(s, &sa, nullptr);
    });
    if (errore != 0) return std::unexpected(comune::errore_da_errno(errore).contesto("pipe dei segnali del servizio"));
    return std::pair{fd[0], fd[1]};
}

// The handler is copied out and called after d.m is released, so a handler run never holds the
// lock that registra_gestore needs.
void consegna(Dispatcher& d, std::uint32_t controllo) {
    GestoreControlli gestore;
    {
        const std::lock_guard blocco(d.m);
        if (!d.gestore) {
            d.in_attesa.push_back(controllo);
            return;
        }
        gestore = d.gestore;
    }
    gestore(controllo, 0, nullptr);
}

}  // namespace

// Running reports READY=1, start or stop pending report the step and extend the timeout by the
// wait hint, and every other state is reported as stopped.
std::string messaggio_di_stato(const StatoServizio& s) {
    switch (s.stato) {
        case SERVICE_RUNNING: return "READY=1\nSTATUS=in esecuzione";
        case SERVICE_START_PENDING:
        case SERVICE_STOP_PENDING: {
            std::string m = s.stato == SERVICE_STOP_PENDING ? fmt::format("STOPPING=1\nSTATUS=in arresto (passo {})", s.passo)
                                                             : fmt::format("STATUS=in avvio (passo {})", s.passo);
            // The wait hint: the manager waits at least that long from now.
            if (s.attesa_ms > 0) m += fmt::format("\nEXTEND_TIMEOUT_USEC={}", std::uint64_t{s.attesa_ms} * 1000);
            return m;
        }
        default: {
            // A service-specific error reports the service's own code:
            // ERROR_SERVICE_SPECIFIC_ERROR with codice_uscita_servizio 7 gives EXIT_STATUS=7.
            const std::uint32_t codice = s.codice_uscita_win32 == ERROR_SERVICE_SPECIFIC_ERROR ? s.codice_uscita_servizio
                                                                                               : s.codice_uscita_win32;
            return fmt::format("STATUS=fermato (codice {})\nEXIT_STATUS={}", codice, codice);
        }
    }
}

Risultato<void> avvia_dispatcher(std::string_view nome, IngressoServizio ingresso) {
    // A missing INVOCATION_ID is treated as no service manager and reported as the failed
    // controller connection.
    if (!ambiente::variabile("INVOCATION_ID")) return std::unexpected(senza_gestore());
    auto fd = prepara_segnali();
    if (!fd) return std::unexpected(fd.error());

    auto d = std::make_shared<Dispatcher>();
    d->nome = std::string(nome);
    d->lettura = fd->first;
    d->scrittura = fd->second;
    {
        const std::lock_guard blocco(m_attivo);
        // A second concurrent call fails here and leaves the running dispatcher untouched.
        if (attivo) return std::unexpected(comune::errore_windows(1056).contesto("il dispatcher gira già"));
        attivo = d;
    }

    // The Dispatcher is captured by shared_ptr, so it outlives both the thread and the loop;
    // FINE_INGRESSO is written only after the entry returns.
    std::thread filo([d, ingresso = std::move(ingresso)] {
        ingresso({d->nome});
        scrivi_byte(d->scrittura, FINE_INGRESSO);
    });

    // Every handler call made by the dispatcher happens on this thread, one at a time.
    for (bool finito = false; !finito;) {
        unsigned char byte = 0;
        const auto letti = ::read(d->lettura, &byte, 1);
        if (letti < 0 && errno == EINTR) continue;
        if (letti <= 0) break;  // cannot happen: the write end stays open
        if (byte == FINE_INGRESSO) {
            finito = true;
        } else if (byte == GESTORE_REGISTRATO) {
            std::vector<std::uint32_t> in_attesa;
            GestoreControlli gestore;
            {
                const std::lock_guard blocco(d->m);
                in_attesa.swap(d->in_attesa);
                gestore = d->gestore;
            }
            // Queued controls go out in arrival order; later ones reach the handler directly
            // through consegna.
            for (const auto c : in_attesa) gestore(c, 0, nullptr);
        } else if (const auto c = controllo_del_segnale(byte)) {
            consegna(*d, *c);
        }
    }
    // The entry has already returned when FINE_INGRESSO arrives, so this only waits for the thread
    // to exit.
    filo.join();
    {
        const std::lock_guard blocco(m_attivo);
        attivo.reset();
    }
    // Controls that never found a handler go with the dispatcher.
    return {};
}

// Works only while a dispatcher with the same name is active; a new handler replaces the previous
// one, and the pipe byte wakes the loop to flush queued controls.
Risultato<HandleStato> registra_gestore(std::string_view nome, GestoreControlli gestore) {
    std::shared_ptr<Dispatcher> d;
    {
        const std::lock_guard blocco(m_attivo);
        d = attivo;
    }
    if (!d || d->nome != nome) return std::unexpected(senza_gestore());
    {
        const std::lock_guard blocco(d->m);
        d->gestore = std::move(gestore);
    }
    scrivi_byte(d->scrittura, GESTORE_REGISTRATO);
    // The handle keeps the NOTIFY_SOCKET path, empty when the variable is unset.
    return std::make_shared<const ManigliaStato>(ambiente::variabile("NOTIFY_SOCKET").value_or(""));
}

Risultato<void> imposta_stato(const HandleStato& maniglia, const StatoServizio& stato) {
    if (!maniglia) return std::unexpected(comune::errore_windows(6).contesto("SetServiceStatus"));
    const std::string& percorso = maniglia->socket();
    if (percorso.empty()) return {};  // nobody listens: nothing to tell

    sockaddr_un indirizzo{};
    indirizzo.sun_family = AF_UNIX;
    // sun_path must keep room for a terminating NUL, so a path of exactly sizeof(sun_path) bytes
    // is rejected.
    if (percorso.size() >= sizeof(indirizzo.sun_path))
        return std::unexpected(comune::Errore(fmt::format("NOTIFY_SOCKET troppo lungo: {}", percorso)));
    std::memcpy(indirizzo.sun_path, percorso.data(), percorso.size());
    // With the leading '@' turned into a NUL byte the name lies in the abstract namespace, and the
    // length below counts only the name bytes, with no terminator.
    if (indirizzo.sun_path[0] == '@') indirizzo.sun_path[0] = '\0';  // abstract name
    const auto lunghezza = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + percorso.size());

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(comune::errore_da_errno(errno).contesto("socket di notifica"));
    const std::string messaggio = messaggio_di_stato(stato);
    const auto mandati = ::sendto(fd, messaggio.data(), messaggio.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&indirizzo), lunghezza);
    // errno is saved before close, which could overwrite it.
    const int errore = errno;
    ::close(fd);
    if (mandati < 0)
        return std::unexpected(comune::errore_da_errno(errore).contesto(fmt::format("notifica su {}", percorso)));
    return {};
}

}  // namespace piattaforma::gestore_servizi
