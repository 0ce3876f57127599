#pragma once
// The small update operations of the service's start and housekeeping tick, and the text that
// `--stato-aggiornamenti` prints.
#include <filesystem>
#include <string>
#include <string_view>

#include <comune/errore.hpp>
#include <tolva_agent/policy/policy.hpp>

namespace tolva_agent::aggiornamenti {

// Logs ultimo.json once and renames it to ultimo-riportato.json. One that is there and does not
// read stays, and is said once while `detto` (the caller's memory across ticks) holds its cause.
void riporta_ultimo(const std::filesystem::path& dati, std::string& detto);

// Writes the "adesso" marker; returns its path.
comune::Risultato<std::filesystem::path> chiedi_giro_adesso(const std::filesystem::path& dati);
// True when the marker was there (it is then deleted).
bool consuma_adesso(const std::filesystem::path& dati);

// Writes avvio-ok-<version> once per version.
void scrivi_avvio_ok(const std::filesystem::path& dati, std::string_view versione);

// "tolva-agent{versione=...;chiavi-rilasci=...;cloud=...;firmatario=...}"
std::string impronta_di_build();

// The status report, one line per item, each ending with a line feed. Never fails.
std::string stampa_stato(const std::filesystem::path& dati, const policy::Policy& policy);

}  // namespace tolva_agent::aggiornamenti
