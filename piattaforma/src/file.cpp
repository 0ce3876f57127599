/*
 * Provides POSIX file helpers that return `Risultato`: looking at entries with statx, reading only
 * regular files with a byte cap, creating files and folders whose mode is set on the descriptor,
 * and replacing a file through a temporary, fsync, rename and a folder fsync. `Descrittore` owns
 * one descriptor and is what every opening helper returns. `Cartella` keeps a folder descriptor,
 * so listing and removing act on the folder that was opened even if its path changes. Locks are
 * exclusive flock calls on owner-only lock files, replaced when they are found wider or owned by
 * someone else. The `grezzo` functions are bare calls that return plain numbers, for use inside
 * signal handlers.
 */
#include <piattaforma/file.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <comune/registro.hpp>

namespace piattaforma::file {

namespace fs = std::filesystem;
using comune::Errore;
using comune::errore_da_errno;

namespace {

std::unexpected<Errore> errno_con(int err, std::string etichetta) {
    return std::unexpected(errore_da_errno(err).contesto(std::move(etichetta)));
}

std::unexpected<Errore> errno_puro(int err) { return std::unexpected(errore_da_errno(err)); }

// Sockets, FIFOs and devices all count as `Altro`.
Tipo tipo_di(mode_t m) {
    if (S_ISREG(m)) return Tipo::File;
    if (S_ISDIR(m)) return Tipo::Cartella;
    if (S_ISLNK(m)) return Tipo::Collegamento;
    return Tipo::Altro;
}

Info info_da(const struct statx& st) {
    Info i;
    i.tipo = tipo_di(st.stx_mode);
    i.dimensione = st.stx_size;
    // Modification time in milliseconds, with times before 1970 clamped to 0: tv_sec 2 and tv_nsec
    // 345678901 give 2345.
    i.modificato_ms = st.stx_mtime.tv_sec < 0 ? 0
                                              : static_cast<std::uint64_t>(st.stx_mtime.tv_sec) * 1000 +
                                                    st.stx_mtime.tv_nsec / 1'000'000;
    i.proprietario = st.stx_uid;
    i.gruppo = st.stx_gid;
    i.modo = st.stx_mode & 07777;
    // Major number in the high 32 bits and minor in the low: 8:1 becomes 0x0000000800000001.
    i.dispositivo = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
    // The mount id counts only when the kernel reports that it filled it in; otherwise it is 0.
    i.montaggio = (st.stx_mask & STATX_MNT_ID) ? st.stx_mnt_id : 0;
    return i;
}

// statx relative to a folder descriptor; the error number or 0.
int statx_di(int dirfd, const char* nome, int flag, Info& out) {
    struct statx st {};
    if (::statx(dirfd, nome, flag, STATX_BASIC_STATS | STATX_MNT_ID, &st) != 0) return errno;
    out = info_da(st);
    return 0;
}

// Repeats after short writes and EINTR; on any other error it stops, possibly after part of the
// bytes were already written.
Risultato<void> scrivi_fd(int fd, std::string_view byte) {
    while (!byte.empty()) {
        const ssize_t n = ::write(fd, byte.data(), byte.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_puro(errno);
        }
        byte.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Appends raw text to the last component: "a/b.lock" with ".cambio" gives "a/b.lock.cambio".
fs::path con_suffisso_(const fs::path& p, std::string_view suffisso) {
    fs::path out = p;
    out += std::string(suffisso);
    return out;
}

// The folder part of a path, "." for a bare name.
fs::path cartella_di(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }

std::unexpected<Errore> troppo_grande(const fs::path& percorso, std::size_t massimo) {
    return std::unexpected(Errore(fmt::format("{} è più grande di {} byte", percorso.string(), massimo), comune::ERRORE_PARAMETRO));
}

std::unexpected<Errore> non_regolare(const fs::path& percorso, mode_t modo) {
    // A folder gets the usual EISDIR; every other kind of file gets a parameter error with its own
    // text.
    if (S_ISDIR(modo)) return errno_puro(EISDIR);
    return std::unexpected(Errore(fmt::format("{} non è un file regolare", percorso.string()), comune::ERRORE_PARAMETRO));
}

// Opens a file for reading only when it is a regular file. What lies at the path is looked at
// first, so a FIFO or a device is never opened (an open may wait, or act on a device); the open
// itself never blocks and is checked again, since the path may have changed in between.
Risultato<Descrittore> apri_regolare(const fs::path& percorso, bool collegamenti) {
    struct stat st {};
    // With `collegamenti` true the target of a link is checked; otherwise the entry itself is.
    const int esito = collegamenti ? ::stat(percorso.c_str(), &st) : ::lstat(percorso.c_str(), &st);
    if (esito != 0) return errno_puro(errno);
    // Refuses a link the way O_NOFOLLOW would, before anything is opened.
    if (!collegamenti && S_ISLNK(st.st_mode)) return errno_puro(ELOOP);
    if (!S_ISREG(st.st_mode)) return non_regolare(percorso, st.st_mode);
    // O_NONBLOCK keeps the open from waiting if a FIFO replaced the file after the check, and
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    const int flag = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (collegamenti ? 0 : O_NOFOLLOW);
    Descrittore d(::open(percorso.c_str(), flag));
    // ENXIO is what open gives for a socket, so it is reported as "not a regular file".
    if (!d.valido()) return errno == ENXIO ? non_regolare(percorso, S_IFSOCK) : errno_puro(errno);
    // Checked again on the descriptor, which is what will actually be read.
    if (::fstat(d.nativo(), &st) != 0) return errno_puro(errno);
    if (!S_ISREG(st.st_mode)) return non_regolare(percorso, st.st_mode);
    return d;
}

// Reads to the end, refusing more than `massimo` bytes: one byte past it is enough to know.
Risultato<std::string> leggi_fino_in_fondo(int fd, std::size_t massimo, std::size_t riserva, const fs::path& percorso) {
    std::string dati;
    // Reserves the expected size but never more than the cap, so a wrong size hint cannot cause a
    // huge allocation.
    dati.reserve(std::min(riserva, massimo));
    char blocco[65536];
    for (;;) {
        const std::size_t resto = massimo - dati.size();
        // Near the cap, it asks for one byte more than may still be taken: with `massimo` 10 and
        // 10 bytes read, `resto` is 0 and one byte is asked for, which if it arrives proves the
        // file too large.
        const std::size_t chiesti = resto < sizeof blocco ? resto + 1 : sizeof blocco;
        const ssize_t n = ::read(fd, blocco, chiesti);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_puro(errno);
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > resto) return troppo_grande(percorso, massimo);
        dati.append(blocco, static_cast<std::size_t>(n));
    }
    return dati;
}

// Fresh random bits at every call, from the kernel: a generator seeded before a fork would give
// the parent's sequence to every child.
std::uint32_t casuale() {
    std::uint32_t n = 0;
    // GRND_NONBLOCK makes the call fail instead of waiting when the kernel's pool is not ready
    // yet; the fallback below then runs.
    if (::getrandom(&n, sizeof n, GRND_NONBLOCK) == sizeof n) return n;
    static std::atomic<std::uint32_t> riserva{0};
    const auto t = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The fallback mixes the clock with a shared counter, so two calls made in the same tick still
    // differ.
    return t ^ (riserva.fetch_add(0x9E3779B9u) * 2654435761u);
}

fs::path nome_unico(const fs::path& destinazione, const fs::path& prefisso) {
    static std::atomic<unsigned> progressivo{0};
    const auto unico = fmt::format("{}-{}-{:08x}", ::getpid(), progressivo++, casuale());
    if (!prefisso.empty()) return con_suffisso_(prefisso, "-" + unico);
    return cartella_di(destinazione) / fmt::format(".{}.{}.tmp", destinazione.filename().string(), unico);
}

// Whether a process with this id still runs on this machine (one of another user counts too).
bool processo_vivo(std::uint64_t pid) {
    // 0 and values beyond INT_MAX are refused: kill with pid 0 would address the whole process
    // group, and larger values do not fit a pid_t.
    if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return false;
    if (pid == static_cast<std::uint64_t>(::getpid())) return true;
    // Signal 0 only checks that the process exists; EPERM means it exists but belongs to someone
    // else.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Waits for flock(`operazione`) on `fd` up to `attesa`; false when the time ran out.
Risultato<bool> flock_con_limite(int fd, int operazione, std::chrono::milliseconds attesa) {
    const auto fine = std::chrono::steady_clock::now() + attesa;
    auto pausa = std::chrono::milliseconds(1);
    for (;;) {
        // Only non-blocking attempts are made, with pauses of 1, 2, 4 and so on up to 50 ms. An
        // `attesa` of 0 gives exactly one attempt.
        if (::flock(fd, operazione | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno_puro(errno);
        const auto ora = std::chrono::steady_clock::now();
        if (ora >= fine) return false;
        // The pause never runs past the deadline.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pausa, fine - ora));
        pausa = std::min(pausa * 2, std::chrono::milliseconds(50));
    }
}

std::unexpected<Errore> non_e_di_questo_utente(const fs::path& file) {
    return std::unexpected(Errore(fmt::format("{} non è un file di blocco di questo utente", file.string()),
                                  comune::ERRORE_ACCESSO_NEGATO));
}

// A new owner-only lock file; nothing when the name was taken meanwhile.
Risultato<std::optional<Descrittore>> crea_file_blocco(const fs::path& file) {
    // O_EXCL lets only one of two racing creators make the file, and the one that loses gets the
    // EEXIST answer below.
    Descrittore d(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!d.valido()) {
        if (errno == EEXIST) return std::optional<Descrittore>{};
        return errno_con(errno, fmt::format("creo {}", file.string()));
    }
    // Sets exactly 0600, whatever the umask took away at creation (with umask 0277 the file would
    // be born 0400).
    if (::fchmod(d.nativo(), 0600) != 0) return errno_con(errno, fmt::format("creo {}", file.string()));
    return std::optional<Descrittore>(std::move(d));
}

// A lock file found wider than owner-only or owned by another user is removed and created anew:
// narrowing it would not take back a descriptor that someone opened earlier, and a lock held
// through it would stall every writer. Replacements are ordered by a side lock of our own, and
// only the very file found wrong is removed, so a good lock file is never taken from its holder.
Risultato<void> rinnova_file_blocco(const fs::path& file, const struct stat& trovato) {
    const fs::path cambio = con_suffisso_(file, ".cambio");
    Descrittore c(::open(cambio.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!c.valido()) return errno_con(errno, fmt::format("apro {}", cambio.string()));
    struct stat sc {};
    if (::fstat(c.nativo(), &sc) != 0) return errno_con(errno, fmt::format("apro {}", cambio.string()));
    // The side file must be a regular file of ours with no bits beyond the owner's, setuid, setgid
    // and sticky included (07077).
    if (!S_ISREG(sc.st_mode) || sc.st_uid != ::geteuid() || (sc.st_mode & 07077) != 0) return non_e_di_questo_utente(cambio);
    // Held by our own writers only, for the few calls below.
    auto preso = flock_con_limite(c.nativo(), LOCK_EX, std::chrono::seconds(5));
    if (!preso) return std::unexpected(std::move(preso.error()).contesto(fmt::format("blocco {}", cambio.string())));
    // Gives up after 5 seconds with a lock error rather than waiting without end.
    if (!*preso) return comune::fallisce(fmt::format("{} resta tenuto da un altro processo", cambio.string()), comune::ERRORE_BLOCCO);
    struct stat ora {};
    // Removes the file only if it is still the same inode the caller saw, so a file another
    // replacer has already put in its place stays.
    if (::lstat(file.c_str(), &ora) == 0 && ora.st_dev == trovato.st_dev && ora.st_ino == trovato.st_ino) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            return errno_con(errno, fmt::format("tolgo il vecchio file di blocco {}", file.string()));
        comune::registro::info("piattaforma::file", "file: file di blocco troppo aperto o di un altro utente, rifatto",
                               {{"file", file.string()}, {"proprietario", static_cast<std::uint64_t>(trovato.st_uid)},
                                {"modo", fmt::format("{:o}", trovato.st_mode & 07777)}});
    }
    // A name taken meanwhile is not an error: the caller's loop opens whatever is there and checks
    // it again.
    auto nuovo = crea_file_blocco(file);
    if (!nuovo) return std::unexpected(std::move(nuovo.error()));
    return {};
}

// The lock file opened for its owner only, whatever was there: a wider file or another user's is
// replaced, a link is never followed.
Risultato<Descrittore> apri_file_blocco(const fs::path& file) {
    // At most 8 rounds of open, check and replace; after that the path counts as changing all the
    // time.
    for (int giro = 0; giro < 8; ++giro) {
        Descrittore d(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!d.valido()) {
            const int e = errno;
            if (e == ENOENT) {
                auto nuovo = crea_file_blocco(file);
                if (!nuovo) return std::unexpected(std::move(nuovo.error()));
                // Created here: the new file is owner-only already.
                if (*nuovo) return std::move(**nuovo);
                continue;  // created by another writer meanwhile: opened again
            }
            // Another user's owner-only file cannot even be opened: it is replaced all the same.
            struct stat st {};
            // Only a regular file of another user is replaced on EACCES; EACCES on a file of our
            // own, or on a non-regular entry, is returned as an error.
            if (e == EACCES && ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != ::geteuid()) {
                if (auto r = rinnova_file_blocco(file, st); !r) return std::unexpected(std::move(r.error()));
                continue;
            }
            return errno_con(e, fmt::format("apro {}", file.string()));
        }
        struct stat st {};
        if (::fstat(d.nativo(), &st) != 0) return errno_con(errno, fmt::format("apro {}", file.string()));
        // Something other than a regular file is refused outright rather than replaced.
        if (!S_ISREG(st.st_mode)) return non_e_di_questo_utente(file);
        if (st.st_uid != ::geteuid() || (st.st_mode & 07077) != 0) {
            // Our descriptor on the file being replaced is closed first, and the next round opens
            // the new one.
            d = Descrittore();
            if (auto r = rinnova_file_blocco(file, st); !r) return std::unexpected(std::move(r.error()));
            continue;
        }
        // Owner-only but narrower (an old umask): only its owner could have opened it.
        if ((st.st_mode & 07777) != 0600 && ::fchmod(d.nativo(), 0600) != 0)
            return errno_con(errno, fmt::format("apro {}", file.string()));
        return d;
    }
    return comune::fallisce(fmt::format("{} cambia di continuo: non lo apro", file.string()), comune::ERRORE_BLOCCO);
}

}  // namespace

// ---- Descrittore ----

Descrittore::Descrittore(Descrittore&& o) noexcept : fd_(o.rilascia()) {}

// Guarded against self-move; the old descriptor is closed before the other one's is taken over.
Descrittore& Descrittore::operator=(Descrittore&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.rilascia();
    }
    return *this;
}

Descrittore::~Descrittore() {
    if (fd_ >= 0) ::close(fd_);
}

// Hands over the descriptor: from now on the caller closes it, not this object.
int Descrittore::rilascia() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

Risultato<void> Descrittore::chiudi() {
    if (fd_ < 0) return {};
    // Released before closing, so the object is empty afterwards whether or not close succeeds.
    const int fd = rilascia();
    // Linux frees the descriptor even when close fails: never retried.
    if (::close(fd) != 0 && errno != EINTR) return errno_puro(errno);
    return {};
}

// ---- looking ----

Info guarda(const fs::path& percorso) {
    // Looks at the entry itself without following a link. Any failure, absence included, gives a
    // default `Info`.
    Info i;
    if (statx_di(AT_FDCWD, percorso.c_str(), AT_SYMLINK_NOFOLLOW, i) != 0) return Info{};
    return i;
}

// The same as `guarda`, but following a link to its target.
Info guarda_seguendo(const fs::path& percorso) {
    Info i;
    if (statx_di(AT_FDCWD, percorso.c_str(), 0, i) != 0) return Info{};
    return i;
}

Risultato<Info> guarda(const Descrittore& d) {
    Info i;
    // AT_EMPTY_PATH with an empty name looks at the descriptor itself.
    if (const int e = statx_di(d.nativo(), "", AT_EMPTY_PATH, i); e != 0) return errno_puro(e);
    return i;
}

// access checks with the real user and group ids, not the effective ones.
bool eseguibile(const fs::path& percorso) { return ::access(percorso.c_str(), X_OK) == 0; }

// ---- reading ----

Risultato<std::string> leggi(const fs::path& percorso, std::size_t massimo, Collegamenti collegamenti) {
    auto d = apri_regolare(percorso, collegamenti == Collegamenti::Segui);
    if (!d) return std::unexpected(std::move(d.error()));
    struct stat st {};
    if (::fstat(d->nativo(), &st) != 0) return errno_puro(errno);
    const auto dimensione = static_cast<std::uint64_t>(st.st_size);
    // A file already too large by its reported size fails without being read; the read below still
    // enforces the cap, since the file may grow meanwhile.
    if (dimensione > massimo) return troppo_grande(percorso, massimo);
    return leggi_fino_in_fondo(d->nativo(), massimo, static_cast<std::size_t>(dimensione), percorso);
}

// The size from fstat plays no part here: the file is read to its end under the cap alone,
// starting from a 4096-byte reservation.
Risultato<std::string> leggi_di_sistema(const fs::path& percorso, std::size_t massimo) {
    auto d = apri_regolare(percorso, true);
    if (!d) return std::unexpected(std::move(d.error()));
    return leggi_fino_in_fondo(d->nativo(), massimo, 4096, percorso);
}

Risultato<std::string> leggi_coda(const fs::path& percorso, std::size_t quanti) {
    auto d = apri_regolare(percorso, true);
    if (!d) return std::unexpected(std::move(d.error()));
    struct stat st {};
    if (::fstat(d->nativo(), &st) != 0) return errno_puro(errno);
    const auto dimensione = static_cast<std::uint64_t>(st.st_size);
    // Keeps the last `quanti` bytes: with a size of 1000 and `quanti` 100 it reads from offset
    // 900; a smaller file is read whole.
    const std::uint64_t inizio = dimensione > quanti ? dimensione - quanti : 0;
    std::string dati(static_cast<std::size_t>(dimensione - inizio), '\0');
    std::size_t letti = 0;
    while (letti < dati.size()) {
        const ssize_t n = ::pread(d->nativo(), dati.data() + letti, dati.size() - letti, static_cast<off_t>(inizio + letti));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_puro(errno);
        }
        if (n == 0) break;  // the file shrank meanwhile
        letti += static_cast<std::size_t>(n);
    }
    // Shrinks to what was actually read when the file got shorter meanwhile.
    dati.resize(letti);
    return dati;
}

// ---- writing ----

Risultato<Descrittore> crea_nuovo(const fs::path& percorso, unsigned modo) {
    // Born owner-only, then given its mode on the descriptor: never wider than asked, even for an instant.
    Descrittore d(::open(percorso.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, modo & 0700));
    if (!d.valido()) return errno_puro(errno);
    // The mode is set exactly, so the umask plays no part: 0644 is born 0600 and then widened. On
    // failure the new file is removed, so no file with a wrong mode stays behind.
    if (::fchmod(d.nativo(), modo) != 0) {
        const int e = errno;
        ::unlink(percorso.c_str());
        return errno_puro(e);
    }
    return d;
}

Risultato<Descrittore> apri_per_scrivere(const fs::path& percorso, unsigned modo, Apertura apertura) {
    // As the reader does: what is not a regular file is refused before it is opened, and the open
    // never waits (a FIFO nobody reads would hold the writer for ever).
    struct stat st {};
    // A link passes this check and is then refused by O_NOFOLLOW with ELOOP; a missing path goes
    // on to creation.
    if (::lstat(percorso.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return non_regolare(percorso, st.st_mode);
    const int flag = apertura == Apertura::Tronca ? O_TRUNC : O_APPEND;
    // `modo` only applies when the file is created, and the umask still narrows it there.
    Descrittore d(::open(percorso.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | flag, modo));
    // ENXIO is what a non-blocking write open gives for a FIFO with no reader.
    if (!d.valido()) return errno == ENXIO ? non_regolare(percorso, S_IFIFO) : errno_puro(errno);
    if (::fstat(d.nativo(), &st) != 0) return errno_puro(errno);
    if (!S_ISREG(st.st_mode)) return non_regolare(percorso, st.st_mode);
    return d;
}

Risultato<void> scrivi_tutto(const Descrittore& d, std::string_view byte) { return scrivi_fd(d.nativo(), byte); }

Risultato<comune::registro::ScriviFile> apri_registro(const fs::path& percorso) {
    auto d = apri_per_scrivere(percorso, 0644, Apertura::Accoda);
    if (!d) return std::unexpected(std::move(d.error()));
    // The writer shares ownership of the descriptor, which stays open as long as any copy of the
    // function lives.
    return [d = std::make_shared<Descrittore>(std::move(*d))](std::string_view riga) { return scrivi_fd(d->nativo(), riga); };
}

Risultato<void> sincronizza(const Descrittore& d) {
    if (::fsync(d.nativo()) != 0) return errno_puro(errno);
    return {};
}

// Writes in place through `apri_per_scrivere`, so a reader may see partial content; `sostituisci`
// is the path that replaces a file whole.
Risultato<void> scrivi_file(const fs::path& percorso, std::string_view byte, unsigned modo) {
    auto d = apri_per_scrivere(percorso, modo);
    if (!d) return std::unexpected(std::move(d.error()));
    if (auto r = scrivi_tutto(*d, byte); !r) return r;
    // Closed explicitly so that a failing close is reported.
    return d->chiudi();
}

fs::path con_suffisso(const fs::path& p, std::string_view suffisso) {
    fs::path out = p;
    out += std::string(suffisso);
    return out;
}

// Makes a rename or a creation in the folder durable; an empty path means the current folder.
Risultato<void> sincronizza_cartella(const fs::path& cartella) {
    const fs::path c = cartella.empty() ? fs::path(".") : cartella;
    Descrittore d(::open(c.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valido()) return errno_con(errno, fmt::format("apro la cartella {}", c.string()));
    if (::fsync(d.nativo()) != 0) return errno_con(errno, fmt::format("svuoto su disco la cartella {}", c.string()));
    return {};
}

// Reads the pid out of a name made by `nome_unico`: ".x.conf.1234-7-0a1b2c3d.tmp" with `nome_file`
// "x.conf" gives 1234, and "stato-1234-7-0a1b2c3d" with `inizio` "stato" gives 1234 too. Any other
// shape gives nothing.
std::optional<std::uint64_t> processo_del_temporaneo(std::string_view nome, std::string_view nome_file,
                                                    std::string_view inizio) {
    std::string_view resto = nome;
    if (inizio.empty()) {
        // ".<file>.<pid>-<n>-<hex>.tmp"
        if (!resto.starts_with('.')) return std::nullopt;
        resto.remove_prefix(1);
        if (!resto.starts_with(nome_file) || resto.size() <= nome_file.size() || resto[nome_file.size()] != '.')
            return std::nullopt;
        resto.remove_prefix(nome_file.size() + 1);
        if (!resto.ends_with(".tmp")) return std::nullopt;
        resto.remove_suffix(4);
    } else {
        // "<inizio>-<pid>-<n>-<hex>"
        if (!resto.starts_with(inizio) || resto.size() <= inizio.size() || resto[inizio.size()] != '-') return std::nullopt;
        resto.remove_prefix(inizio.size() + 1);
    }
    const auto cifre = [&](std::uint64_t& n) {
        std::size_t i = 0;
        n = 0;
        while (i < resto.size() && i < 19 && resto[i] >= '0' && resto[i] <= '9') n = n * 10 + static_cast<unsigned>(resto[i++] - '0');
        resto.remove_prefix(i);
        return i > 0;
    };
    std::uint64_t pid = 0, progressivo = 0;
    if (!cifre(pid) || !resto.starts_with('-')) return std::nullopt;
    resto.remove_prefix(1);
    if (!cifre(progressivo) || !resto.starts_with('-')) return std::nullopt;
    resto.remove_prefix(1);
    // Exactly eight lowercase hex digits, as the {:08x} format in `nome_unico` writes them.
    if (resto.size() != 8) return std::nullopt;
    for (const char c : resto)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return pid;
}

// Removes temporaries of this destination whose writer is no longer running. One whose pid now
// belongs to another live process stays until that process ends.
void togli_temporanei_orfani(const fs::path& destinazione, const fs::path& prefisso) {
    const fs::path cartella = cartella_di(prefisso.empty() ? destinazione : prefisso);
    auto c = Cartella::apri(cartella);
    if (!c) return;
    auto voci = c->voci();
    if (!voci) return;
    const std::string nome_file = destinazione.filename().string();
    const std::string inizio = prefisso.filename().string();
    for (const auto& v : *voci) {
        // Entries are looked at without following links, so only real regular files are
        // candidates.
        if (v.info.tipo != Tipo::File) continue;
        const auto pid = processo_del_temporaneo(v.nome, nome_file, inizio);
        if (!pid || processo_vivo(*pid)) continue;
        // Best effort: a leftover that cannot go now goes at a later write.
        (void)c->togli(v.nome, false);
    }
}

Risultato<Sostituito> sostituisci_con_esito(const fs::path& destinazione, std::string_view contenuto,
                                            const Sostituzione& opzioni) {
    fs::path temporaneo = opzioni.temporaneo;
    Risultato<Descrittore> d = std::unexpected(Errore(""));
    if (!temporaneo.empty()) {
        // The name is the caller's while it holds its lock: a leftover of a failed write goes first.
        ::unlink(temporaneo.c_str());
        // A caller-supplied temporary name is used as it stands, with no uniqueness retries.
        d = crea_nuovo(temporaneo, opzioni.modo);
    } else {
        // Temporaries of writers killed midway would otherwise stay for ever.
        togli_temporanei_orfani(destinazione, opzioni.prefisso);
        // Up to 16 fresh names, trying again only when the name already exists; any other failure
        // stops at once.
        for (int tentativo = 0; tentativo < 16; ++tentativo) {
            temporaneo = nome_unico(destinazione, opzioni.prefisso);
            d = crea_nuovo(temporaneo, opzioni.modo);
            if (d || d.error().codice() != comune::ERRORE_GIA_ESISTE) break;
        }
    }
    if (!d) return std::unexpected(std::move(d.error()).contesto(fmt::format("scrivo {}", temporaneo.string())));
    // Every failure after the temporary exists removes it before returning.
    const auto fallito = [&](Errore e, std::string etichetta) -> Risultato<Sostituito> {
        ::unlink(temporaneo.c_str());
        return std::unexpected(std::move(e).contesto(std::move(etichetta)));
    };
    if (auto r = scrivi_tutto(*d, contenuto); !r) return fallito(std::move(r.error()), fmt::format("scrivo {}", temporaneo.string()));
    // Flushed before the rename, so after a crash the destination holds either the old content or
    // the complete new one.
    if (auto r = sincronizza(*d); !r) return fallito(std::move(r.error()), fmt::format("scrivo {}", temporaneo.string()));
    if (auto r = d->chiudi(); !r) return fallito(std::move(r.error()), fmt::format("scrivo {}", temporaneo.string()));
    // rename replaces the destination atomically, so readers see either the old file or the new
    // one. It fails with EXDEV when the temporary (under a prefix, for instance) lies on another
    // file system.
    if (::rename(temporaneo.c_str(), destinazione.c_str()) != 0)
        return fallito(errore_da_errno(errno),
                       fmt::format("rinomino {} in {}", temporaneo.string(), destinazione.string()));
    // The new content is in place whatever happens next: only its survival of a power cut is in doubt.
    Sostituito esito;
    // A folder that cannot be flushed is not a failure: the result carries it in `non_confermato`
    // instead.
    if (auto r = sincronizza_cartella(cartella_di(destinazione)); !r)
        esito.non_confermato = std::move(r.error()).contesto(
            fmt::format("{} sostituito, ma non confermato su disco", destinazione.string()));
    return esito;
}

Risultato<void> sostituisci(const fs::path& destinazione, std::string_view contenuto, const Sostituzione& opzioni) {
    auto r = sostituisci_con_esito(destinazione, contenuto, opzioni);
    if (!r) return std::unexpected(std::move(r.error()));
    // The unconfirmed case only gets a warning in the log; callers see success.
    if (r->non_confermato)
        comune::registro::warn("piattaforma::file", "file: nuovo contenuto al suo posto, ma non confermato su disco",
                               {{"file", destinazione.string()}, {"errore", r->non_confermato->testo()}});
    return {};
}

Risultato<void> rinomina(const fs::path& da, const fs::path& a) {
    if (::rename(da.c_str(), a.c_str()) != 0) return errno_puro(errno);
    return {};
}

// A file that is already missing counts as removed.
Risultato<void> togli_file(const fs::path& percorso) {
    if (::unlink(percorso.c_str()) == 0 || errno == ENOENT) return {};
    return errno_puro(errno);
}

Risultato<void> togli(const fs::path& percorso) {
    if (::unlink(percorso.c_str()) == 0 || errno == ENOENT) return {};
    // Linux answers unlink on a folder with EISDIR, while POSIX allows EPERM; both go on to rmdir,
    // which fails with its own errno on a folder that is not empty.
    if (errno == EISDIR || errno == EPERM) {
        if (::rmdir(percorso.c_str()) == 0 || errno == ENOENT) return {};
    }
    return errno_puro(errno);
}

// ---- protected paths ----

Risultato<Descrittore> apri_senza_collegamenti(const fs::path& percorso) {
    // O_NONBLOCK: a FIFO planted at the path must not hang the open.
    Descrittore d(::open(percorso.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!d.valido()) {
        const int e = errno;
        // With O_NOFOLLOW, ELOOP means that the last component is a link.
        if (e == ELOOP)
            return std::unexpected(Errore(fmt::format("{} è un collegamento: non lo seguo", percorso.string()),
                                          comune::ERRORE_ACCESSO_NEGATO));
        return errno_puro(e);
    }
    return d;
}

Risultato<void> imposta_proprietario_e_modo(const Descrittore& d, std::uint32_t proprietario, unsigned modo) {
    struct stat st {};
    if (::fstat(d.nativo(), &st) != 0) return errno_puro(errno);
    // chown is attempted only when the owner differs, since changing it usually needs privilege;
    // the group is left as it is (-1). The mode is then set in every case.
    if (st.st_uid != proprietario && ::fchown(d.nativo(), proprietario, static_cast<gid_t>(-1)) != 0)
        return errno_puro(errno);
    if (::fchmod(d.nativo(), modo) != 0) return errno_puro(errno);
    return {};
}

// ---- folders ----

Risultato<bool> crea_cartella(const fs::path& cartella, unsigned modo) {
    // Returns true when it created the folder and false when a folder was already there, whose
    // mode it leaves alone.
    if (::mkdir(cartella.c_str(), 0700) != 0) {
        const int e = errno;
        if (e != EEXIST) return errno_puro(e);
        const Info i = guarda(cartella);
        if (i.tipo == Tipo::Cartella) return false;
        // A link, even one to a folder, is refused.
        if (i.tipo == Tipo::Collegamento)
            return std::unexpected(Errore(fmt::format("{} è un collegamento, non una cartella", cartella.string()),
                                          comune::ERRORE_ACCESSO_NEGATO));
        return errno_puro(EEXIST);
    }
    // Born owner-only; the mode is set on the opened folder, so the umask plays no part.
    Descrittore d(::open(cartella.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d.valido()) return errno_puro(errno);
    if (::fchmod(d.nativo(), modo) != 0) return errno_puro(errno);
    return true;
}

Risultato<void> crea_cartelle(const fs::path& cartella, unsigned modo) {
    if (cartella.empty()) return {};
    const Info i = guarda(cartella);
    if (i.tipo == Tipo::Cartella) return {};
    // Missing parents are made first, each with the same `modo`; the walk stops at the root, whose
    // parent is itself. An entry of another kind falls through to `crea_cartella`, which reports
    // it.
    if (i.tipo == Tipo::Nessuno && cartella.has_parent_path() && cartella.parent_path() != cartella) {
        if (auto r = crea_cartelle(cartella.parent_path(), modo); !r) return r;
    }
    auto r = crea_cartella(cartella, modo);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

Risultato<Cartella> Cartella::apri(const fs::path& percorso) {
    Descrittore d(::open(percorso.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d.valido()) {
        // O_DIRECTORY together with O_NOFOLLOW can answer a link with either ELOOP or ENOTDIR, so
        // both are checked before the link is named in the error.
        if (errno == ELOOP || errno == ENOTDIR) {
            if (guarda(percorso).tipo == Tipo::Collegamento)
                return std::unexpected(Errore(fmt::format("{} è un collegamento: non lo seguo", percorso.string()),
                                              comune::ERRORE_ACCESSO_NEGATO));
        }
        return errno_puro(errno);
    }
    auto i = guarda(d);
    if (!i) return std::unexpected(std::move(i.error()));
    return Cartella(std::move(d), percorso, *i);
}

Risultato<Cartella> Cartella::apri_figlia(const std::string& nome) const {
    // Opened relative to this folder's descriptor, so the child is found even if the parent's path
    // has changed; a child that is a link is refused.
    Descrittore d(::openat(d_.nativo(), nome.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d.valido()) return errno_puro(errno);
    auto i = guarda(d);
    if (!i) return std::unexpected(std::move(i.error()));
    return Cartella(std::move(d), percorso_ / nome, *i);
}

Risultato<std::vector<Cartella::Voce>> Cartella::voci() const {
    // A second descriptor for the listing (the stream owns and closes it), duplicated rather than
    // opened through ".", which would need the right to search a folder that may only be read.
    const int fd = ::fcntl(d_.nativo(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errno_puro(errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int e = errno;
        ::close(fd);
        return errno_puro(e);
    }
    // The duplicate shares the position of an earlier listing.
    ::rewinddir(dir);
    std::vector<Voce> out;
    int errore = 0;
    for (;;) {
        // Cleared so that a null from readdir can be told apart: end of folder (errno 0) or
        // failure.
        errno = 0;
        const dirent* v = ::readdir(dir);
        if (!v) {
            errore = errno;
            break;
        }
        const std::string nome = v->d_name;
        if (nome == "." || nome == "..") continue;
        Voce voce{nome, {}, {}};
        // Looked at relative to the folder descriptor without following links; an entry that
        // cannot be looked at keeps its name with a default `Info` and its error.
        if (const int e = statx_di(d_.nativo(), nome.c_str(), AT_SYMLINK_NOFOLLOW, voce.info); e != 0) {
            voce.info = Info{};
            voce.errore = errore_da_errno(e);
        }
        out.push_back(std::move(voce));
    }
    ::closedir(dir);
    // The stream cannot be read past a failure: the entries read so far stay, and the failure
    // is one entry of its own.
    if (errore) out.push_back(Voce{{}, {}, errore_da_errno(errore)});
    return out;
}

Risultato<void> Cartella::togli(const std::string& nome, bool cartella) const {
    // Removes a file, or an empty folder when `cartella` is true, relative to the folder
    // descriptor.
    if (::unlinkat(d_.nativo(), nome.c_str(), cartella ? AT_REMOVEDIR : 0) != 0) return errno_puro(errno);
    return {};
}

// ---- locks ----

Risultato<Blocco> blocca(const fs::path& file_blocco, std::chrono::milliseconds attesa) {
    auto d = apri_file_blocco(file_blocco);
    if (!d) return std::unexpected(std::move(d.error()));
    // The lock belongs to the descriptor handed to `Blocco`, and flock releases it when that
    // descriptor is closed.
    auto preso = flock_con_limite(d->nativo(), LOCK_EX, attesa);
    if (!preso) return std::unexpected(std::move(preso.error()).contesto(fmt::format("blocco {}", file_blocco.string())));
    if (!*preso)
        return comune::fallisce(fmt::format("{} è tenuto da un altro processo: ho aspettato {:g} secondi e rinuncio",
                                            file_blocco.string(), attesa.count() / 1000.0),
                                comune::ERRORE_BLOCCO);
    return Blocco(std::move(*d));
}

Risultato<std::optional<Blocco>> prova_a_bloccare(const fs::path& file_blocco) {
    auto d = apri_file_blocco(file_blocco);
    if (!d) return std::unexpected(std::move(d.error()));
    // A wait of 0 means a single non-blocking attempt; a lock held elsewhere gives an empty
    // optional, not an error.
    auto preso = flock_con_limite(d->nativo(), LOCK_EX, std::chrono::milliseconds(0));
    if (!preso) return std::unexpected(std::move(preso.error()).contesto(fmt::format("blocco {}", file_blocco.string())));
    if (!*preso) return std::optional<Blocco>{};
    return std::optional<Blocco>(Blocco(std::move(*d)));
}

// Opened and checked like the others, but not locked.
Risultato<Descrittore> apri_per_bloccare(const fs::path& file_blocco) { return apri_file_blocco(file_blocco); }

// ---- for signal handlers ----

namespace grezzo {

int crea(const char* percorso, unsigned modo) noexcept {
    // Returns the raw descriptor, or -1 with errno set; here the umask does apply to `modo`.
    return ::open(percorso, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, modo);
}

int apri_per_scrivere(const char* percorso, unsigned modo) noexcept {
    // Truncates an existing file; O_NOFOLLOW refuses a link at the path.
    return ::open(percorso, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, modo);
}

bool scrivi(int fd, const void* byte, std::size_t n) noexcept {
    const char* p = static_cast<const char*>(byte);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write that takes nothing for a nonzero length is reported as a full disk.
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool sincronizza(int fd) noexcept { return ::fsync(fd) == 0; }

// EINTR counts as closed, since Linux frees the descriptor even then.
bool chiudi(int fd) noexcept { return ::close(fd) == 0 || errno == EINTR; }

// Returns 0 or the errno, which is read right away so that nothing in between can overwrite it.
int crea_cartella(const char* percorso, unsigned modo) noexcept { return ::mkdir(percorso, modo) == 0 ? 0 : errno; }

void togli(const char* percorso) noexcept { ::unlink(percorso); }

std::uint64_t dimensione(int fd) noexcept {
    struct stat st {};
    // Any failure, or a negative size, gives 0.
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace grezzo

}  // namespace piattaforma::file
