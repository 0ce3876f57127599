#pragma once
// Windows sessions as the service sees them: the session at the console, the user logged on to
// a session (the user token of WTSQueryUserToken) and that user's environment block.
//   The console session is TOLVA_SESSIONE_CONSOLE when set: "id:uid" (a user at the console),
//   "id:uid:bloccata" (the same, locked), "id:" (the sign-in screen: a session without a user) or
//   "nessuna" (no console session). Otherwise it is systemd-logind's active session of seat0,
//   where logind runs (its state under
//   TOLVA_LOGIND when set, else /run/systemd), and its lock state is logind's LockedHint.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <comune/errore.hpp>

namespace piattaforma::sessioni {

// WTSGetActiveConsoleSessionId: nothing when no session is attached to the console.
std::optional<std::uint32_t> sessione_console();

// WTSRegisterSessionNotification for the console: `al_cambio` runs on a thread of the layer each
// time the console session may have changed, and never otherwise. The console that
// TOLVA_SESSIONE_CONSOLE names never changes; logind's is watched on its seat files. An error
// when it cannot be watched (no logind): the caller then looks on its own.
class OsservatoreConsole {
public:
    static comune::Risultato<std::unique_ptr<OsservatoreConsole>> avvia(std::function<void()> al_cambio);
    ~OsservatoreConsole();  // stops and joins the thread; `al_cambio` is not called after it
    OsservatoreConsole(const OsservatoreConsole&) = delete;
    OsservatoreConsole& operator=(const OsservatoreConsole&) = delete;

private:
    struct Stato;
    explicit OsservatoreConsole(std::unique_ptr<Stato> s);
    std::unique_ptr<Stato> s_;
};

// WTSQueryUserToken: the uid of the user logged on to the session; ERROR_NO_TOKEN (1008) when
// nobody is (the sign-in screen, an unknown session).
comune::Risultato<uid_t> utente_della_sessione(std::uint32_t sessione);

// Whether the user holds a login session on this machine, at a seat or remote (an interactive
// logon, which service accounts never have). TOLVA_UTENTI_CON_SESSIONE, when set, lists those
// users' uids (separated by commas or spaces; empty: nobody); otherwise logind's sessions of the
// user class that are not closing, where logind runs. The user at the console of
// TOLVA_SESSIONE_CONSOLE counts as well.
bool ha_sessione(uid_t uid);

// Whether the session is locked (WTSSessionInfoEx's lock state); false when it cannot be known.
bool bloccata(std::uint32_t sessione);

// Someone is at the console: its session is active, unlocked and has a user.
bool qualcuno_alla_console();

// The token of this process (OpenProcessToken): its effective uid.
uid_t utente_del_processo();

// CreateEnvironmentBlock without inheritance: the user's own variables (HOME, USER, LOGNAME,
// SHELL, PATH) and the machine-wide settings of this layer (the TOLVA_* variables and the
// Windows folders it maps), never the rest of this process's environment.
std::vector<std::pair<std::string, std::string>> ambiente_dell_utente(uid_t uid);

// What a process started in a session needs of it: the session's id as this layer tells sessions
// apart (XDG_SESSION_ID) and the desktop it draws on. Here there is one desktop, the one this
// process was given (DISPLAY, WAYLAND_DISPLAY, XAUTHORITY), when it was given one.
std::vector<std::pair<std::string, std::string>> ambiente_della_sessione(std::uint32_t sessione);

}  // namespace piattaforma::sessioni
