/*
 * Maps names that begin with "Global\" or "Local\" onto files and folders, each kept in a shared
 * folder or a private per-session folder. posto turns a name into a path, and cartella_sessione
 * builds a private per-user base folder with a per-session folder inside it. An event is a folder:
 * it counts as set while it holds a "segnalato" file, and waiting on it watches that folder with
 * inotify. A mutex is an exclusive, non-blocking flock on a ".lock" file. A window class is a Unix
 * socket in the session folder, served by a background thread that runs a callback for each
 * connection from the same user or root; porta_avanti is the client side of that socket.
 */
#include <piattaforma/oggetti_nominati.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <comune/errore_os.hpp>
#include <piattaforma/ambiente.hpp>
#include <piattaforma/file.hpp>

namespace piattaforma::oggetti_nominati {

namespace fs = std::filesystem;
using comune::Errore;
using comune::errore_da_errno;

namespace {

constexpr std::string_view PREFISSO_GLOBALE = "Global\\";
constexpr std::string_view PREFISSO_LOCALE = "Local\\";
constexpr const char* FILE_SEGNALE = "segnalato";

// Reads errno before any other call, so building the error cannot change the code it reports.
Errore errno_con(std::string etichetta) {
    const int e = errno;
    return errore_da_errno(e).contesto(std::move(etichetta));
}

// A folder that only its owner may enter; one of another user, or a link, is refused.
Risultato<void> cartella_privata(const fs::path& p, mode_t modo) {
    // EEXIST is accepted so that an existing folder goes on to the checks below; lstat is used so
    // that a symbolic link shows up as a non-folder and is refused.
    if (::mkdir(p.c_str(), modo) != 0 && errno != EEXIST) return std::unexpected(errno_con(p.string() + " non si crea"));
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(errno_con(p.string() + " non si legge"));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::unexpected(Errore(p.string() + " non e' una cartella nostra", comune::ERRORE_ACCESSO_NEGATO));
    return {};
}

// The object's place for a "Global\" or "Local\" name.
Risultato<fs::path> posto(std::string_view nome) {
    fs::path cartella;
    std::string_view resto;
    // The prefix match is case-sensitive: "Local\\app" resolves to the session folder plus "app",
    // while "local\\app" is refused.
    if (nome.starts_with(PREFISSO_GLOBALE)) {
        cartella = cartella_globale();
        resto = nome.substr(PREFISSO_GLOBALE.size());
    } else if (nome.starts_with(PREFISSO_LOCALE)) {
        auto sessione = cartella_sessione();
        if (!sessione) return std::unexpected(std::move(sessione.error()));
        cartella = *sessione;
        resto = nome.substr(PREFISSO_LOCALE.size());
    } else {
        return comune::fallisce("un oggetto nominato vuole Global\\ o Local\\ davanti al nome",
                                comune::ERRORE_PARAMETRO);
    }
    // Rejecting separators and dot names keeps the result a direct child of the chosen folder; for
    // example, "Global\\a/b" and "Local\\.." both fail.
    if (resto.empty() || resto == "." || resto == ".." || resto.find_first_of("/\\") != std::string_view::npos)
        return comune::fallisce("nome di oggetto non valido", comune::ERRORE_PARAMETRO);
    return cartella / std::string(resto);
}

// A socket path must fit sockaddr_un.
Risultato<sockaddr_un> indirizzo_socket(const fs::path& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const auto testo = p.string();
    // The terminating NUL must also fit, so on Linux, where sun_path holds 108 bytes, a path of
    // 107 characters is the longest one accepted.
    if (testo.size() >= sizeof(a.sun_path))
        return comune::fallisce(testo + ": percorso troppo lungo per un socket", comune::ERRORE_PARAMETRO);
    std::memcpy(a.sun_path, testo.c_str(), testo.size() + 1);
    return a;
}

// A class name becomes "<classe>.finestra" in the session folder; for example, "Editor" becomes
// ".../sessione-3/Editor.finestra".
Risultato<fs::path> socket_della_classe(std::string_view classe) {
    if (classe.empty() || classe.find_first_of("/\\") != std::string_view::npos)
        return comune::fallisce("classe di finestra non valida", comune::ERRORE_PARAMETRO);
    auto sessione = cartella_sessione();
    if (!sessione) return std::unexpected(std::move(sessione.error()));
    return *sessione / (std::string(classe) + ".finestra");
}

}  // namespace

fs::path cartella_globale() { return ambiente::cartella_pipe() / "oggetti"; }

Risultato<fs::path> cartella_sessione() {
    fs::path base;
    // Without XDG_RUNTIME_DIR, the euid goes into the folder name (uid 1000 gives
    // "tolva-darevuv-1000") so that users of the shared temporary folder do not collide.
    if (auto runtime = ambiente::variabile("XDG_RUNTIME_DIR")) {
        base = fs::path(*runtime) / "tolva-darevuv";
    } else {
        base = ambiente::cartella_temporanea() / ("tolva-darevuv-" + std::to_string(::geteuid()));
    }
    if (auto ok = cartella_privata(base, 0700); !ok) return std::unexpected(std::move(ok.error()));
    // If XDG_SESSION_ID is missing, every such process shares "sessione-0".
    const auto sessione = ambiente::variabile("XDG_SESSION_ID").value_or("0");
    if (sessione.find_first_of("/\\") != std::string::npos || sessione == "." || sessione == "..")
        return comune::fallisce("XDG_SESSION_ID non valido", comune::ERRORE_PARAMETRO);
    const auto cartella = base / ("sessione-" + sessione);
    if (auto ok = cartella_privata(cartella, 0700); !ok) return std::unexpected(std::move(ok.error()));
    return cartella;
}

// --- events ---

Risultato<Evento> Evento::crea(std::string_view nome, const sicurezza::Permessi& accesso) {
    auto p = posto(nome);
    if (!p) return std::unexpected(std::move(p.error()));
    // The namespace folder is readable by everyone and writable by its creator only, so nobody
    // else can plant or signal an event in it.
    const auto padre = p->parent_path();
    // The folder is created with 0755 so that every user can enter it and reach events, while only
    // its owner can add names.
    if (auto c = file::crea_cartella(padre, 0755); !c)
        return std::unexpected(std::move(c.error()).contesto(padre.string() + " non si crea"));
    if (::mkdir(p->c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(errno_con(p->string() + " non si crea"));
    struct stat st {};
    if (::lstat(p->c_str(), &st) != 0) return std::unexpected(errno_con(p->string() + " non si legge"));
    // An existing folder is taken over if it belongs to this user or to the owner requested in
    // accesso.
    if (!S_ISDIR(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != accesso.proprietario))
        return std::unexpected(Errore(p->string() + ": il nome e' preso da un altro", comune::ERRORE_ACCESSO_NEGATO));
    const mode_t modo = accesso.altri_leggono ? 0755 : 0700;
    // Only root can give a file to another user, so other callers keep the folder as their own.
    if (::geteuid() == 0 && ::chown(p->c_str(), accesso.proprietario, static_cast<gid_t>(-1)) != 0)
        return std::unexpected(errno_con(p->string() + ": il proprietario non si cambia"));
    // The mode is applied even when the folder already existed, so the latest crea decides who can
    // look inside.
    if (::chmod(p->c_str(), modo) != 0) return std::unexpected(errno_con(p->string() + ": i permessi non si cambiano"));
    return Evento(std::move(*p));
}

Risultato<Evento> Evento::apri(std::string_view nome) {
    auto p = posto(nome);
    if (!p) return std::unexpected(std::move(p.error()));
    struct stat st {};
    if (::lstat(p->c_str(), &st) != 0) return std::unexpected(errno_con(p->string()));
    if (!S_ISDIR(st.st_mode)) return comune::fallisce(p->string() + " non e' un evento", comune::ERRORE_FILE_NON_TROVATO);
    // Events owned by root are accepted as well as this user's own.
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return std::unexpected(Errore(p->string() + ": l'evento e' di un altro utente", comune::ERRORE_ACCESSO_NEGATO));
    // Read and search rights on the folder are needed to see whether the "segnalato" file exists.
    if (::access(p->c_str(), R_OK | X_OK) != 0) return std::unexpected(errno_con(p->string()));
    return Evento(std::move(*p));
}

Risultato<void> Evento::imposta() {
    const auto flag = cartella_ / FILE_SEGNALE;
    // Setting an event that is already set simply reopens the existing file; O_NOFOLLOW refuses a
    // symbolic link planted under that name.
    const int fd = ::open(flag.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(errno_con("SetEvent"));
    ::close(fd);
    return {};
}

Risultato<void> Evento::reimposta() {
    const auto flag = cartella_ / FILE_SEGNALE;
    // A missing flag file means the event is already reset, so ENOENT counts as success.
    if (::unlink(flag.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_con("ResetEvent"));
    return {};
}

bool Evento::impostato() const {
    struct stat st {};
    // Any directory entry with that name, whatever its kind, counts as set.
    return ::lstat((cartella_ / FILE_SEGNALE).c_str(), &st) == 0;
}

Risultato<Evento::Fine> Evento::attendi(std::optional<std::chrono::milliseconds> limite) const {
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return std::unexpected(errno_con("inotify_init1"));
    struct Chiudi {
        int fd;
        ~Chiudi() { ::close(fd); }
    } chiudi{fd};
    // The watch comes before the look, so a signal between the two is not missed.
    if (::inotify_add_watch(fd, cartella_.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
        // A folder that has been removed yields Sparito instead of an error.
        if (errno == ENOENT) return Fine::Sparito;
        return std::unexpected(errno_con("inotify_add_watch"));
    }
    if (impostato()) return Fine::Segnalato;

    // The deadline is fixed once on the steady clock, so retries after EINTR or short polls do not
    // stretch the total wait.
    const auto scadenza = limite ? std::optional(std::chrono::steady_clock::now() + *limite) : std::nullopt;
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
        int attesa_ms = -1;
        if (scadenza) {
            const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(*scadenza - std::chrono::steady_clock::now());
            if (resta.count() <= 0) return Fine::Scaduto;
            // Each poll is capped at 1,000,000 ms so the value fits in an int; a limit of
            // 2,500,000 ms therefore takes three polls, with the remainder recomputed each time.
            attesa_ms = static_cast<int>(std::min<long long>(resta.count(), 1'000'000));
        }
        pollfd pf{fd, POLLIN, 0};
        const int pronti = ::poll(&pf, 1, attesa_ms);
        if (pronti < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_con("poll"));
        }
        // A poll that times out loops back, where the remaining-time check returns Scaduto.
        if (pronti == 0) continue;
        const auto letti = ::read(fd, buffer.data(), buffer.size());
        if (letti < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return std::unexpected(errno_con("read di inotify"));
        }
        // Each inotify record is a header followed by len bytes of name, so i advances by both to
        // reach the next record in the same read.
        for (ssize_t i = 0; i < letti;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + i);
            // IN_IGNORED arrives when the kernel drops the watch, for example after the folder is
            // deleted.
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) return Fine::Sparito;
            // Only the creation of the flag file, or a rename into it, wakes the waiter; any other
            // file in the folder is ignored.
            if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len > 0 && std::strcmp(ev->name, FILE_SEGNALE) == 0)
                return Fine::Segnalato;
            i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
}

// --- mutexes ---

Mutex::Mutex(Mutex&& altro) noexcept : fd_(std::exchange(altro.fd_, -1)) {}
Mutex& Mutex::operator=(Mutex&& altro) noexcept {
    if (this != &altro) {
        // Closing the old descriptor releases the lock it held before taking over the other
        // mutex's lock.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(altro.fd_, -1);
    }
    return *this;
}
Mutex::~Mutex() {
    // Closing the descriptor releases the flock.
    if (fd_ >= 0) ::close(fd_);
}

Risultato<std::variant<Mutex, Mutex::GiaPreso>> Mutex::prendi(std::string_view nome) {
    auto p = posto(nome);
    if (!p) return std::unexpected(std::move(p.error()));
    auto file = *p;
    file += ".lock";
    // Only the shared folder is created here, because cartella_sessione has already created the
    // Local one.
    if (nome.starts_with(PREFISSO_GLOBALE)) {
        if (auto c = file::crea_cartella(file.parent_path(), 0755); !c)
            return std::unexpected(std::move(c.error()).contesto(file.parent_path().string() + " non si crea"));
    }
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(errno_con("CreateMutexW " + file.string()));
    // flock locks belong to the open file description, so a second prendi on the same name returns
    // GiaPreso even within one process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        // EWOULDBLOCK means that someone else holds the lock; the descriptor has already been
        // closed on every failure path.
        if (e == EWOULDBLOCK) return std::variant<Mutex, GiaPreso>(GiaPreso{});
        return std::unexpected(errore_da_errno(e).contesto("flock " + file.string()));
    }
    return std::variant<Mutex, GiaPreso>(Mutex(fd));
}

// --- window classes ---

struct ClasseFinestra::Dentro {
    // Listening socket, wake pipe (whose write end ends the thread), socket file path, the
    // callback run for each caller, and the thread that serves them.
    int ascolto = -1;
    std::array<int, 2> sveglia{-1, -1};
    fs::path percorso;
    std::function<void()> avanti;
    std::thread filo;

    // A wake byte is sent and the thread joined before any descriptor is closed, so the thread
    // never polls a closed or reused descriptor; the socket file is unlinked last.
    ~Dentro() {
        if (sveglia[1] >= 0) {
            const char c = 0;
            (void)!::write(sveglia[1], &c, 1);
        }
        if (filo.joinable()) filo.join();
        for (int fd : {ascolto, sveglia[0], sveglia[1]})
            if (fd >= 0) ::close(fd);
        if (!percorso.empty()) ::unlink(percorso.c_str());
    }

    void ascolta() {
        for (;;) {
            std::array<pollfd, 2> pf{pollfd{ascolto, POLLIN, 0}, pollfd{sveglia[0], POLLIN, 0}};
            if (::poll(pf.data(), pf.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Any event on the wake pipe ends the loop, and it is checked before accept so
            // shutdown wins over a pending caller.
            if (pf[1].revents) return;
            const int c = ::accept4(ascolto, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept is skipped and listening goes on.
            if (c < 0) continue;
            // Only this user's processes may move the window.
            ucred cred{};
            socklen_t l = sizeof cred;
            // Root is admitted as well; a refused peer gets no "1", only the closing, so its
            // porta_avanti returns false.
            if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &l) == 0 && (cred.uid == ::geteuid() || cred.uid == 0)) {
                avanti();
                (void)!::write(c, "1", 1);
            }
            ::close(c);
        }
    }
};

ClasseFinestra::ClasseFinestra(std::unique_ptr<Dentro> d) : d_(std::move(d)) {}
ClasseFinestra::ClasseFinestra(ClasseFinestra&&) noexcept = default;
ClasseFinestra& ClasseFinestra::operator=(ClasseFinestra&&) noexcept = default;
// Destroying d_ runs Dentro's destructor, which stops the thread and removes the socket file.
ClasseFinestra::~ClasseFinestra() = default;

Risultato<ClasseFinestra> ClasseFinestra::registra(std::string_view classe, std::function<void()> avanti) {
    auto percorso = socket_della_classe(classe);
    if (!percorso) return std::unexpected(std::move(percorso.error()));
    auto indirizzo = indirizzo_socket(*percorso);
    if (!indirizzo) return std::unexpected(std::move(indirizzo.error()));

    auto d = std::make_unique<Dentro>();
    d->avanti = std::move(avanti);
    d->ascolto = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d->ascolto < 0) return std::unexpected(errno_con("RegisterClassW"));
    // The folder is this user's alone: a socket left by an ended process is simply replaced.
    ::unlink(percorso->c_str());
    // The backlog is 4, so more callers waiting at once may be refused while the callback runs.
    if (::bind(d->ascolto, reinterpret_cast<const sockaddr*>(&*indirizzo), sizeof *indirizzo) != 0 ||
        ::listen(d->ascolto, 4) != 0)
        return std::unexpected(errno_con("RegisterClassW"));
    // The path is recorded only after a successful bind, so an earlier failure never unlinks a
    // socket that this object did not create.
    d->percorso = *percorso;
    if (::pipe2(d->sveglia.data(), O_CLOEXEC) != 0) return std::unexpected(errno_con("RegisterClassW"));
    // The thread keeps a raw pointer to Dentro; that stays valid across moves of ClasseFinestra
    // because the unique_ptr keeps Dentro at the same address until its destructor joins the
    // thread.
    d->filo = std::thread([p = d.get()] { p->ascolta(); });
    return ClasseFinestra(std::move(d));
}

// The result is true only if a registered listener replies "1"; a bad class name, no listener, a
// refusal or a silent peer all give false.
bool porta_avanti(std::string_view classe) {
    auto percorso = socket_della_classe(classe);
    if (!percorso) return false;
    auto indirizzo = indirizzo_socket(*percorso);
    if (!indirizzo) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct Chiudi {
        int fd;
        ~Chiudi() { ::close(fd); }
    } chiudi{fd};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*indirizzo), sizeof *indirizzo) != 0) return false;
    pollfd pf{fd, POLLIN, 0};
    // The wait for the reply lasts at most 5000 ms; a timeout or a poll error gives false.
    if (::poll(&pf, 1, 5000) <= 0) return false;
    char risposta = 0;
    return ::read(fd, &risposta, 1) == 1 && risposta == '1';
}

}  // namespace piattaforma::oggetti_nominati
