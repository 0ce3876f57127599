#pragma once
// Files as every module writes them (CreateFileW, ReplaceFileW, FlushFileBuffers, LockFileEx,
// SetSecurityInfo on a handle): replacement through an exclusive temporary, flushed and renamed
// with the folder flushed; opens that never follow a link at the last component; owner and mode
// set on the open descriptor; lock files only their owner can open; folders with their mode
// whatever the process umask. Errors carry the Windows codes of comune/errore_os.hpp.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <comune/errore.hpp>
#include <comune/registro.hpp>

namespace piattaforma::file {

using comune::Risultato;

// An open file or folder, closed when dropped.
class Descrittore {
public:
    Descrittore() = default;
    explicit Descrittore(int fd) : fd_(fd) {}
    Descrittore(Descrittore&& o) noexcept;
    Descrittore& operator=(Descrittore&& o) noexcept;
    Descrittore(const Descrittore&) = delete;
    Descrittore& operator=(const Descrittore&) = delete;
    ~Descrittore();

    bool valido() const { return fd_ >= 0; }
    int nativo() const { return fd_; }
    int rilascia();
    // Closes now; a failed close is an error (the data may not have reached the file).
    Risultato<void> chiudi();

private:
    int fd_ = -1;
};

enum class Tipo { Nessuno, File, Cartella, Collegamento, Altro };

struct Info {
    Tipo tipo = Tipo::Nessuno;
    std::uint64_t dimensione = 0;
    std::uint64_t modificato_ms = 0;  // last change, milliseconds since 1970
    std::uint32_t proprietario = 0;
    std::uint32_t gruppo = 0;
    unsigned modo = 0;  // permission bits
    std::uint64_t dispositivo = 0;
    std::uint64_t montaggio = 0;  // the mount the entry lies on
};

// What lies at the path; a link is reported as a link, never followed. A missing path is Tipo::Nessuno.
Info guarda(const std::filesystem::path& percorso);
// The same, following links (what a reader of the path reaches).
Info guarda_seguendo(const std::filesystem::path& percorso);
Risultato<Info> guarda(const Descrittore& d);

// Whether this process may run the file (a search along PATH).
bool eseguibile(const std::filesystem::path& percorso);

// ---- reading ----
// The one way to read the product's own files. Only a regular file is read: a folder (336), a FIFO,
// a socket or a device (87, "... non è un file regolare") is refused before it is opened for
// reading, so nothing ever waits on it. A file of more than `massimo` bytes is refused
// (87, "... è più grande di ... byte") without being read whole; a failed read is an error.
enum class Collegamenti { Segui, Rifiuta };  // Rifiuta: a link at the last component is refused
Risultato<std::string> leggi(const std::filesystem::path& percorso, std::size_t massimo,
                             Collegamenti collegamenti = Collegamenti::Segui);
// The old form took a flag where the limit now stands: refused at compile time.
template <class B>
    requires std::same_as<B, bool>
Risultato<std::string> leggi(const std::filesystem::path&, B) = delete;
// A file the kernel makes up as it is read (/proc): it has no size, so it is read to its end and
// refused past `massimo`. A process that ends meanwhile fails the read (its error is the cause).
Risultato<std::string> leggi_di_sistema(const std::filesystem::path& percorso, std::size_t massimo);
// The last `quanti` bytes of a regular file (all of it when shorter), read from the end.
Risultato<std::string> leggi_coda(const std::filesystem::path& percorso, std::size_t quanti);

// ---- writing ----
// A new file, only where the name is free and never through a link; its mode is `modo` whatever the umask.
Risultato<Descrittore> crea_nuovo(const std::filesystem::path& percorso, unsigned modo);
// Created or truncated (or appended to), never through a link at the last component; only a
// regular file, and the open never waits (a FIFO or a device is refused as by the reader).
enum class Apertura { Tronca, Accoda };
Risultato<Descrittore> apri_per_scrivere(const std::filesystem::path& percorso, unsigned modo,
                                         Apertura apertura = Apertura::Tronca);
Risultato<void> scrivi_tutto(const Descrittore& d, std::string_view byte);
// A log file for the logging core, appended to (`apri_per_scrivere` with Accoda, mode 0644): no
// link followed, no wait, a regular file only.
Risultato<comune::registro::ScriviFile> apri_registro(const std::filesystem::path& percorso);
// Flushes the file's data to the disk.
Risultato<void> sincronizza(const Descrittore& d);
// Writes the file in place (created or truncated, never through a link) and closes it, checking the close.
Risultato<void> scrivi_file(const std::filesystem::path& percorso, std::string_view byte, unsigned modo = 0644);

struct Sostituzione {
    unsigned modo = 0644;
    // A temporary name fixed by the file's format; the caller holds the lock that keeps it its
    // own. A leftover under that name is removed first. Empty: a unique sibling name.
    std::filesystem::path temporaneo;
    // The unique name's start (unique part appended after "-"); empty: a hidden sibling ".<name>.".
    std::filesystem::path prefisso;
};
struct Sostituito {
    // Set when the new content is in place but its folder could not be flushed, so a power cut
    // might still bring the old file back; its outer label is "{destinazione} sostituito, ma non
    // confermato su disco".
    std::optional<comune::Errore> non_confermato;
};
// The new content in an exclusively created temporary sibling, flushed, renamed over `destinazione`,
// the folder flushed. On failure the temporary is removed and the old file stays whole. Outer
// labels: "scrivo {temporaneo}" (creating, writing, flushing or closing it), "rinomino {temporaneo} in {destinazione}".
// Before a unique name is made, the temporaries of the same file whose writer no longer runs are removed.
Risultato<Sostituito> sostituisci_con_esito(const std::filesystem::path& destinazione, std::string_view contenuto,
                                            const Sostituzione& opzioni = {});
// The same; a failed flush of the folder after the rename is not a failure (the new content is
// in place): it is logged as a warning.
Risultato<void> sostituisci(const std::filesystem::path& destinazione, std::string_view contenuto,
                            const Sostituzione& opzioni = {});
// The writer's process id when `nome` is a unique temporary of a replacement of the file
// `nome_file` (".<nome_file>.<pid>-<n>-<hex>.tmp", or "<inizio>-<pid>-<n>-<hex>" with the
// prefisso's name as `inizio`).
std::optional<std::uint64_t> processo_del_temporaneo(std::string_view nome, std::string_view nome_file,
                                                    std::string_view inizio = {});
// Removes the unique temporaries of `destinazione` whose writer no longer runs.
void togli_temporanei_orfani(const std::filesystem::path& destinazione, const std::filesystem::path& prefisso = {});
Risultato<void> sincronizza_cartella(const std::filesystem::path& cartella);
// `p` with `suffisso` appended to its name ("policy.toml" -> "policy.toml.nuovo").
std::filesystem::path con_suffisso(const std::filesystem::path& p, std::string_view suffisso);
// Renames, replacing the target (MoveFileExW with MOVEFILE_REPLACE_EXISTING).
Risultato<void> rinomina(const std::filesystem::path& da, const std::filesystem::path& a);
// Removes a file or a link (never a folder). A missing path is fine.
Risultato<void> togli_file(const std::filesystem::path& percorso);
// Removes a file or an empty folder (a link is removed itself). A missing path is fine.
Risultato<void> togli(const std::filesystem::path& percorso);

// ---- protected paths ----
// Opens a file or folder for its owner and mode without following a link at the last component
// (a link is refused with 5 and a clear text).
Risultato<Descrittore> apri_senza_collegamenti(const std::filesystem::path& percorso);
// Owner and mode changed on the open descriptor, so that a swapped path changes nothing.
Risultato<void> imposta_proprietario_e_modo(const Descrittore& d, std::uint32_t proprietario, unsigned modo);

// ---- folders ----
// Creates the folder and its missing parents; the ones created here get exactly `modo`. An
// existing folder is left as it is; a link or a file at the last component is refused.
Risultato<void> crea_cartelle(const std::filesystem::path& cartella, unsigned modo = 0755);
// Creates one folder with exactly `modo`; false when it was already there (a folder, not a link).
Risultato<bool> crea_cartella(const std::filesystem::path& cartella, unsigned modo);

// A folder held open: its entries are reached through it, never through a path that could be
// swapped for a link while it is walked.
class Cartella {
public:
    // Refuses a link at the last component.
    static Risultato<Cartella> apri(const std::filesystem::path& percorso);
    // A subfolder, never through a link; `montaggio` tells whether it lies on another mount.
    Risultato<Cartella> apri_figlia(const std::string& nome) const;
    struct Voce {
        std::string nome;  // empty for an entry the listing itself could not read
        Info info;         // the entry itself, links not followed
        std::optional<comune::Errore> errore;  // why the entry, or its attributes, could not be read
    };
    // Fails only when the folder cannot be listed at all: an entry that cannot be read, or whose
    // attributes cannot be, is one Voce with its error, and the rest is listed.
    Risultato<std::vector<Voce>> voci() const;
    Info info() const { return info_; }
    // Removes a file or link (`cartella` false) or an empty folder.
    Risultato<void> togli(const std::string& nome, bool cartella) const;
    const std::filesystem::path& percorso() const { return percorso_; }

private:
    Cartella(Descrittore d, std::filesystem::path p, Info i) : d_(std::move(d)), percorso_(std::move(p)), info_(i) {}
    Descrittore d_;
    std::filesystem::path percorso_;
    Info info_;
};

// ---- locks ----
// An exclusive lock (LockFileEx) held until dropped. Lock files are created owner-only (0600
// whatever the umask), never through a link; one found wider or owned by another user is removed
// and created anew before it is locked, so that a descriptor opened through it earlier holds nothing.
class Blocco {
public:
    Blocco() = default;
    Blocco(Blocco&&) noexcept = default;
    Blocco& operator=(Blocco&&) noexcept = default;
    ~Blocco() = default;
    bool tenuto() const { return d_.valido(); }

private:
    friend Risultato<Blocco> blocca(const std::filesystem::path&, std::chrono::milliseconds);
    friend Risultato<std::optional<Blocco>> prova_a_bloccare(const std::filesystem::path&);
    explicit Blocco(Descrittore d) : d_(std::move(d)) {}
    Descrittore d_;
};
// How long a writer waits for a lock file before it gives up.
inline constexpr std::chrono::milliseconds ATTESA_BLOCCO{20'000};
// Waits for the lock on the lock file, at most `attesa` (then an error with code 33).
Risultato<Blocco> blocca(const std::filesystem::path& file_blocco, std::chrono::milliseconds attesa = ATTESA_BLOCCO);
// Takes the lock if free; nothing when another holder has it.
Risultato<std::optional<Blocco>> prova_a_bloccare(const std::filesystem::path& file_blocco);
// The lock file opened as `blocca` opens it (owner-only, created when missing, never through a
// link, never a wait, a regular file only), without locking it: for a lock of another kind, one
// that a probe must see without taking it (the installer's mutex).
Risultato<Descrittore> apri_per_bloccare(const std::filesystem::path& file_blocco);

// ---- for signal handlers: no allocation, no locks ----
namespace grezzo {
// A new file (-1 on failure, including a name already taken), never through a link.
int crea(const char* percorso, unsigned modo) noexcept;
// Created or truncated, never through a link; -1 on failure.
int apri_per_scrivere(const char* percorso, unsigned modo) noexcept;
bool scrivi(int fd, const void* byte, std::size_t n) noexcept;
bool sincronizza(int fd) noexcept;
bool chiudi(int fd) noexcept;
// 0 when created, else the errno (EEXIST when the name is taken).
int crea_cartella(const char* percorso, unsigned modo) noexcept;
void togli(const char* percorso) noexcept;
std::uint64_t dimensione(int fd) noexcept;
}  // namespace grezzo

}  // namespace piattaforma::file
