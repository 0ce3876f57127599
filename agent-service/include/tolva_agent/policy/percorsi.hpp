#pragma once
// The data folder and the names of the agent's entries in it. Nothing here touches the disk.
#include <filesystem>

namespace tolva_agent::percorsi {

// %ProgramData%\Tolva Darevuv: computed once by the entry point and handed to everything else.
std::filesystem::path cartella_dati();

std::filesystem::path policy(const std::filesystem::path& dati);
std::filesystem::path telemetria_toml(const std::filesystem::path& dati);
std::filesystem::path telemetria(const std::filesystem::path& dati);
std::filesystem::path outbox(const std::filesystem::path& dati);
std::filesystem::path crash_sock(const std::filesystem::path& dati);
std::filesystem::path verifica_fatta(const std::filesystem::path& dati);
std::filesystem::path log(const std::filesystem::path& dati);

}  // namespace tolva_agent::percorsi
