#pragma once
// The structured logging core shared by every program: events with a level, a target, an Italian
// message and named fields, a filter, and outputs as layers (file, standard error, telemetry).
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <comune/errore.hpp>

namespace comune::registro {

enum class Livello : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::optional<Livello> livello_da_testo(std::string_view testo);
// "TRACE", "DEBUG", " INFO", " WARN", "ERROR": five characters, right-aligned.
std::string_view nome_livello(Livello l);

// A value written as it stands, without quotes (a display or debug rendering).
struct Testo {
    std::string v;
};

using Valore = std::variant<double, std::int64_t, std::uint64_t, bool, std::string, Testo>;

struct Campo {
    std::string nome;
    Valore valore;

    template <class T>
    Campo(std::string n, T&& v) : nome(std::move(n)), valore(converti(std::forward<T>(v))) {}

private:
    template <class T>
    static Valore converti(T&& v) {
        using D = std::remove_cvref_t<T>;
        if constexpr (std::is_same_v<D, bool>) return v;
        else if constexpr (std::is_same_v<D, Testo>) return std::forward<T>(v);
        else if constexpr (std::is_floating_point_v<D>) return static_cast<double>(v);
        else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) return static_cast<std::int64_t>(v);
        else if constexpr (std::is_integral_v<D>) return static_cast<std::uint64_t>(v);
        else return std::string(std::forward<T>(v));
    }
};

struct Evento {
    std::chrono::system_clock::time_point ora;
    Livello livello;
    std::string target;
    std::string messaggio;
    std::vector<Campo> campi;
};

// An output of the core. Called on the logging thread for every event that passed the filter.
class Strato {
public:
    virtual ~Strato() = default;
    virtual void su_evento(const Evento& e) = 0;
};

// Levels per target: "info,cloud_link=debug,tolva_agent::servizio=trace". A target directive
// matches the target and everything below it ("a" matches "a::b"); the longest match wins.
class Filtro {
public:
    // The whole expression must parse, else nothing.
    static std::optional<Filtro> analizza(std::string_view espressione);
    // Parts that do not parse are ignored; without a plain level, info is the default.
    static Filtro da_livello(std::string_view testo);

    bool ammette(Livello l, std::string_view target) const;
    // The least severe level any directive lets through, for a quick check.
    std::optional<Livello> piu_fine() const;

private:
    struct Direttiva {
        std::string target;             // empty = default
        std::optional<Livello> livello;  // nullopt = off
    };
    static std::optional<Direttiva> direttiva(std::string_view parte);
    std::vector<Direttiva> direttive_;
};

inline constexpr const char* VARIABILE_FILTRO = "TOLVA_LOG";

// The variable's expression when it is set and parses, else the level text.
Filtro filtro_per(std::string_view livello, const char* variabile = VARIABILE_FILTRO);

// Installs the process-wide subscriber: filter first, then the layers in order. A second
// installation in one process is a fatal internal error.
void installa(Filtro filtro, std::vector<std::shared_ptr<Strato>> strati);
// For tests: replaces whatever is installed (or removes it, with no layers).
void installa_per_prove(Filtro filtro, std::vector<std::shared_ptr<Strato>> strati);

bool abilitato(Livello l, std::string_view target);
void emetti(Livello l, std::string_view target, std::string messaggio, std::vector<Campo> campi = {});

inline void trace(std::string_view t, std::string m, std::vector<Campo> c = {}) { emetti(Livello::Trace, t, std::move(m), std::move(c)); }
inline void debug(std::string_view t, std::string m, std::vector<Campo> c = {}) { emetti(Livello::Debug, t, std::move(m), std::move(c)); }
inline void info(std::string_view t, std::string m, std::vector<Campo> c = {}) { emetti(Livello::Info, t, std::move(m), std::move(c)); }
inline void warn(std::string_view t, std::string m, std::vector<Campo> c = {}) { emetti(Livello::Warn, t, std::move(m), std::move(c)); }
inline void error(std::string_view t, std::string m, std::vector<Campo> c = {}) { emetti(Livello::Error, t, std::move(m), std::move(c)); }

// ---- Text output -------------------------------------------------------------------------

struct FormatoRiga {
    bool target = true;   // the agent writes "target: "; tolva-connect does not
    bool colori = false;  // only ever on standard error
};

// "2026-12-13T07:50:15.123456Z  INFO target: messaggio campo=1 testo=\"x\"" without the line end.
// Always one line: line breaks and other control characters in the message and the values are
// written as escapes ("\n", "\r", "\u{1b}"), so that no text from outside starts a record.
std::string formatta(const Evento& e, FormatoRiga formato);

// Where formatted lines go.
class Uscita {
public:
    virtual ~Uscita() = default;
    virtual void scrivi(std::string riga, std::chrono::system_clock::time_point ora) = 0;
};

class StratoTesto final : public Strato {
public:
    StratoTesto(std::shared_ptr<Uscita> uscita, FormatoRiga formato) : uscita_(std::move(uscita)), formato_(formato) {}
    void su_evento(const Evento& e) override;

private:
    std::shared_ptr<Uscita> uscita_;
    FormatoRiga formato_;
};

class UscitaStderr final : public Uscita {
public:
    void scrivi(std::string riga, std::chrono::system_clock::time_point ora) override;
};

// Colour on standard error unless NO_COLOR is set to a non-empty value.
bool colori_su_stderr();

// A log file open for appending: writes a whole line, the error when the write failed. Dropping it closes the file.
using ScriviFile = std::function<Risultato<void>(std::string_view)>;
// How a log file is opened. The programs hand in their platform layer's opener (no link followed,
// never a wait, a regular file only), so the core holds no file API of its own.
using ApriFile = std::function<Risultato<ScriviFile>(const std::filesystem::path&)>;

// A daily file "<prefisso>.YYYY-MM-DD" (UTC) in `cartella`, appended to by one writer thread that
// drains a bounded queue; a line that finds the queue full is dropped. Destruction flushes. A file
// that cannot be opened or written is said once on standard error for each name and error; it is
// opened again at the next batch, and its lines are lost until one is written.
class FileGiornaliero final : public Uscita {
public:
    FileGiornaliero(std::filesystem::path cartella, std::string prefisso, ApriFile apri, std::size_t capienza = 128'000);
    ~FileGiornaliero() override;
    FileGiornaliero(const FileGiornaliero&) = delete;
    FileGiornaliero& operator=(const FileGiornaliero&) = delete;

    void scrivi(std::string riga, std::chrono::system_clock::time_point ora) override;
    // Waits until every queued line is in the file.
    void svuota();
    std::uint64_t perse() const;

    static std::string nome_file(std::string_view prefisso, std::chrono::system_clock::time_point ora);

private:
    struct Stato;
    std::unique_ptr<Stato> s_;
};

// One file appended to under a lock at the moment each line is emitted. A failed write is said once
// on standard error for each error; every line tries again.
class FileSemplice final : public Uscita {
public:
    // Opens the file for appending (created when missing) through `apri`.
    static Risultato<std::shared_ptr<FileSemplice>> apri(const std::filesystem::path& file, const ApriFile& apri);
    FileSemplice(const FileSemplice&) = delete;
    FileSemplice& operator=(const FileSemplice&) = delete;
    void scrivi(std::string riga, std::chrono::system_clock::time_point ora) override;

private:
    FileSemplice(std::filesystem::path percorso, ScriviFile file) : percorso_(std::move(percorso)), file_(std::move(file)) {}
    std::mutex m_;
    std::filesystem::path percorso_;
    ScriviFile file_;
    std::string detto_;  // the failure last said, so that each is said once
};

// Keeps events in memory, for tests.
class StratoMemoria final : public Strato {
public:
    void su_evento(const Evento& e) override;
    std::vector<Evento> eventi() const;
    bool contiene(std::string_view parte_del_messaggio) const;

private:
    mutable std::mutex m_;
    std::vector<Evento> eventi_;
};

}  // namespace comune::registro
