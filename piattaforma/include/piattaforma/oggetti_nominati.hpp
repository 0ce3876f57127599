#pragma once
// Named kernel objects: events, mutexes and the lookup of a window by its class name.
//
// An event "Global\NAME" is a folder NAME under the pipe folder's "oggetti" folder, created by its
// owner with the access list's owner and mode; it is signalled while the flag file "segnalato"
// lies in it, and a wait watches the folder with inotify. A mutex "Local\NAME" is an `flock` on
// NAME.lock in this session's folder; a window class registered here answers on a socket of the
// same folder, so that another process of the session can bring the window forward.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <comune/errore.hpp>
#include <piattaforma/sicurezza.hpp>

namespace piattaforma::oggetti_nominati {

using comune::Risultato;

// Where the objects of the global namespace live: "<pipe folder>/oggetti".
std::filesystem::path cartella_globale();
// This session's folder for local objects: $XDG_RUNTIME_DIR/tolva-darevuv/sessione-<id>, else a
// folder of the temporary folder that only this user may enter. The session id is XDG_SESSION_ID,
// else "0". Created when missing; one that another user owns is refused (code 5).
Risultato<std::filesystem::path> cartella_sessione();

// A manual-reset event.
class Evento {
public:
    // Creates the event, or opens it when it exists; the owner and mode come from the access list.
    // A name outside "Global\" and "Local\" is refused (code 87).
    static Risultato<Evento> crea(std::string_view nome, const sicurezza::Permessi& accesso);
    // Opens an existing event for waiting: code 2 when it does not exist, 5 when its folder is
    // owned by a user other than root or the caller (someone else squatting the name).
    static Risultato<Evento> apri(std::string_view nome);

    Risultato<void> imposta();
    Risultato<void> reimposta();
    bool impostato() const;

    enum class Fine { Segnalato, Scaduto, Sparito };
    // Waits until the event is signalled, the limit passes or the event is deleted.
    Risultato<Fine> attendi(std::optional<std::chrono::milliseconds> limite = std::nullopt) const;

    const std::filesystem::path& cartella() const { return cartella_; }

private:
    explicit Evento(std::filesystem::path c) : cartella_(std::move(c)) {}
    std::filesystem::path cartella_;
};

// A held mutex: the lock goes with the value.
class Mutex {
public:
    Mutex(Mutex&& altro) noexcept;
    Mutex& operator=(Mutex&& altro) noexcept;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    ~Mutex();

    struct GiaPreso {};
    // Takes the mutex: the held value, another holder, or the error.
    static Risultato<std::variant<Mutex, GiaPreso>> prendi(std::string_view nome);

private:
    explicit Mutex(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A window class registered in this session: while the value lives, `porta_avanti` of the same
// class from another process of the same user calls `avanti` (on the listener's own thread).
class ClasseFinestra {
public:
    static Risultato<ClasseFinestra> registra(std::string_view classe, std::function<void()> avanti);
    ClasseFinestra(ClasseFinestra&&) noexcept;
    ClasseFinestra& operator=(ClasseFinestra&&) noexcept;
    ~ClasseFinestra();

private:
    struct Dentro;
    explicit ClasseFinestra(std::unique_ptr<Dentro> d);
    std::unique_ptr<Dentro> d_;
};

// True when a window of the class answered and was asked to come forward.
bool porta_avanti(std::string_view classe);

}  // namespace piattaforma::oggetti_nominati
