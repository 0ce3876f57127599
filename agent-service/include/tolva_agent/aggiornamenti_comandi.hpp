#pragma once
// What the command line asks of the update client: the update-now marker and the status text.
// The least working form, until the update client takes these over: the marker is whole, the
// status text holds only what the policy and the version say.
#include <filesystem>
#include <string>

#include <comune/errore.hpp>
#include <tolva_agent/policy.hpp>

namespace tolva_agent::aggiornamenti {

// Writes `adesso` (the current UTC time) in the update folder, creating the folder; its path.
comune::Risultato<std::filesystem::path> chiedi_giro_adesso(const std::filesystem::path& cartella_dati);

// The update status, one line per item, each ending with a line feed.
std::string stampa_stato(const std::filesystem::path& cartella_dati, const policy::Policy& p);

}  // namespace tolva_agent::aggiornamenti
