#pragma once
// The service control manager as the update watchdog uses it: a service's state and process id,
// and its start. Where the layer holds a record of the service (<layer folder>/servizi/<name>),
// that record and its pid file answer; otherwise systemd's unit of the same name, where systemd runs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <comune/errore.hpp>

namespace piattaforma::servizi {

using comune::Risultato;

inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;
inline constexpr int ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr int ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr int ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr int ERROR_SERVICE_REQUEST_TIMEOUT = 1053;

// QueryServiceStatusEx(SC_STATUS_PROCESS_INFO): the current state and the process id (0 when none).
struct StatoProcesso {
    std::uint32_t stato = SERVICE_STOPPED;
    std::uint32_t pid = 0;
};

// ERROR_SERVICE_DOES_NOT_EXIST when no such service is registered.
Risultato<StatoProcesso> interroga(std::string_view nome);
// StartServiceW: ERROR_SERVICE_ALREADY_RUNNING when it runs, ERROR_SERVICE_DOES_NOT_EXIST when unknown.
Risultato<void> avvia(std::string_view nome);

// ControlService(SERVICE_CONTROL_STOP), then waits until the service is stopped: ERROR_SERVICE_NOT_ACTIVE
// when it was not running, ERROR_SERVICE_REQUEST_TIMEOUT when it still runs after `limite`.
Risultato<void> ferma(std::string_view nome, std::chrono::milliseconds limite);

// The program a registered service runs (its record's, or the unit's ExecStart path);
// ERROR_SERVICE_DOES_NOT_EXIST when no such service is registered.
Risultato<std::filesystem::path> programma(std::string_view nome);
// The names of the services recorded with the layer (systemd's units are not listed).
std::vector<std::string> registrati_nel_livello();

// Registers a service with the layer: the program it runs and its arguments.
Risultato<void> registra(std::string_view nome, const std::filesystem::path& programma, const std::vector<std::string>& argomenti);

}  // namespace piattaforma::servizi
