#pragma once
// Protected access lists on the data folder's sensitive files: written only by LocalSystem and
// administrators, and policy.toml readable by the PC's users.
#include <filesystem>
#include <string>
#include <string_view>

#include <comune/errore.hpp>

namespace tolva_agent::protezione {

using comune::Risultato;

inline constexpr std::string_view SDDL_FILE_PROTETTO = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
inline constexpr std::string_view SDDL_CARTELLA_TELEMETRIA = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr std::string_view SDDL_POLICY = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";

// Creates the file new with the protected list already on it, after removing whatever was at the
// path: a file someone else placed is never reused, since its maker would keep access to it.
Risultato<void> scrivi_file_protetto(const std::filesystem::path& percorso, std::string_view contenuto);

// Protects the telemetry folder and, when present, telemetria.toml; the lists read back.
Risultato<std::string> proteggi_telemetria(const std::filesystem::path& dati);

// Lets the PC's users read policy.toml (the desktop app runs as the user); the list read back.
Risultato<std::string> policy_leggibile(const std::filesystem::path& dati);

// telemetria.toml with `endpoint` (trailing "/" removed) and `token`, as a protected file.
Risultato<void> scrivi_telemetria_toml(const std::filesystem::path& dati, std::string_view endpoint,
                                       std::string_view token);

}  // namespace tolva_agent::protezione
