/*
 * Derives the agent's data paths from one data folder under the platform's program-data folder.
 * Apart from cartella_dati, every function just joins a fixed name onto the folder it is given, so
 * outbox and crash.sock both sit inside the telemetria folder.
 */
#include <tolva_agent/policy/percorsi.hpp>

#include <piattaforma/ambiente.hpp>

namespace tolva_agent::percorsi {

namespace fs = std::filesystem;

fs::path cartella_dati() { return piattaforma::ambiente::program_data() / "Tolva Darevuv"; }

fs::path policy(const fs::path& dati) { return dati / "policy.toml"; }
fs::path telemetria_toml(const fs::path& dati) { return dati / "telemetria.toml"; }
fs::path telemetria(const fs::path& dati) { return dati / "telemetria"; }
fs::path outbox(const fs::path& dati) { return telemetria(dati) / "outbox"; }
fs::path crash_sock(const fs::path& dati) { return telemetria(dati) / "crash.sock"; }
fs::path verifica_fatta(const fs::path& dati) { return dati / "verifica-fatta"; }
fs::path log(const fs::path& dati) { return dati / "log"; }

}  // namespace tolva_agent::percorsi
