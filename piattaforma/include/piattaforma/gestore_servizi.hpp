#pragma once
// The service control manager as a service sees it: the dispatcher, the control handler and the
// status reports (StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW, SetServiceStatus).
// Here the manager is systemd: a start without INVOCATION_ID did not come from it; controls
// arrive as signals (SIGTERM stop, SIGINT shutdown, SIGRTMIN+0..2 the user codes 128-130); each
// status report is one datagram on NOTIFY_SOCKET (READY=1, STOPPING=1, EXIT_STATUS=...).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <comune/errore.hpp>

namespace piattaforma::gestore_servizi {

using comune::Risultato;

inline constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;

inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;

inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr std::uint32_t SERVICE_ACCEPT_SESSIONCHANGE = 0x80;

inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 0x1;
inline constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 0x2;
inline constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 0x3;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 0x4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 0x5;
inline constexpr std::uint32_t SERVICE_CONTROL_POWEREVENT = 0xD;
inline constexpr std::uint32_t SERVICE_CONTROL_SESSIONCHANGE = 0xE;
inline constexpr std::uint32_t SERVICE_CONTROL_PRESHUTDOWN = 0xF;

inline constexpr std::uint32_t NO_ERROR = 0;
inline constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr std::uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr std::uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;

// SERVICE_STATUS.
struct StatoServizio {
    std::uint32_t tipo = SERVICE_WIN32_OWN_PROCESS;
    std::uint32_t stato = SERVICE_STOPPED;
    std::uint32_t controlli_accettati = 0;
    std::uint32_t codice_uscita_win32 = NO_ERROR;
    std::uint32_t codice_uscita_servizio = 0;  // read when codice_uscita_win32 is 1066
    std::uint32_t passo = 0;                   // dwCheckPoint
    std::uint32_t attesa_ms = 0;               // dwWaitHint
};

// WTSSESSION_NOTIFICATION, the event data of a session change.
struct NotificaSessione {
    std::uint32_t dimensione = sizeof(NotificaSessione);
    std::uint32_t sessione = 0;
};

// HandlerEx: control code, event type, event data; the answer is a Win32 code.
using GestoreControlli = std::function<std::uint32_t(std::uint32_t controllo, std::uint32_t tipo_evento, void* dati)>;

// ServiceMain: the start arguments (the service's name first).
using IngressoServizio = std::function<void(std::vector<std::string> argomenti)>;

// SERVICE_STATUS_HANDLE.
class ManigliaStato {
public:
    explicit ManigliaStato(std::string socket) : socket_(std::move(socket)) {}
    const std::string& socket() const { return socket_; }

private:
    std::string socket_;  // empty: the manager does not listen to reports
};
using HandleStato = std::shared_ptr<const ManigliaStato>;

// StartServiceCtrlDispatcherW for one service: calls `ingresso` on a thread of its own and
// delivers the controls to the registered handler on the calling thread; returns when `ingresso`
// has returned. Error 1063 when the process was not started by the service manager.
Risultato<void> avvia_dispatcher(std::string_view nome, IngressoServizio ingresso);

// RegisterServiceCtrlHandlerExW: only while the dispatcher of that service runs. Controls that
// arrived before the registration are delivered right after it.
Risultato<HandleStato> registra_gestore(std::string_view nome, GestoreControlli gestore);

// SetServiceStatus.
Risultato<void> imposta_stato(const HandleStato& maniglia, const StatoServizio& stato);

// The datagram that stands for a status report.
std::string messaggio_di_stato(const StatoServizio& stato);

}  // namespace piattaforma::gestore_servizi
