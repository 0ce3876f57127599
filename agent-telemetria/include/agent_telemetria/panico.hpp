#pragma once
// The fatal-error hook: a fatal internal error (or an exception nobody caught) becomes a "panic"
// crash folder with its message, where it was raised and the stack trace, after the process's
// telemetry lines have been flushed. And the test crashes.
#include <memory>
#include <source_location>
#include <string_view>

#include <agent_telemetria/outbox.hpp>

namespace agent_telemetria::panico {

// Once per process; later calls change nothing. `processo` must live as long as the process.
void installa_gancio(const char* processo, std::shared_ptr<outbox::Outbox> o);

// "panic": a fatal internal error "crash di prova"; "nativo": a write to address 0; anything
// else: a fatal internal error "modo di crash sconosciuto: <modo>". Returns only when the write
// to address 0 did not fault.
void crash_di_prova(std::string_view modo);

// The hook's work, for the fatal-error path: flush, record, no native dump of the abort after it.
void registra_panic(std::string_view messaggio, std::string_view dove);
std::string luogo(const std::source_location& dove);

}  // namespace agent_telemetria::panico
