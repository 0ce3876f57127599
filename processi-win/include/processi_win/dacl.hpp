#pragma once
// Protected access lists, given and read back as SDDL, on files and folders.
#include <filesystem>
#include <string>
#include <string_view>

#include <comune/errore.hpp>

namespace processi_win {

// Puts the SDDL's access list on the path as a protected list; owner and group are not touched.
comune::Risultato<void> imposta_dacl(const std::filesystem::path& percorso, std::string_view sddl);

// The path's access list as SDDL (the list only).
comune::Risultato<std::string> rileggi_dacl(const std::filesystem::path& percorso);

// The list read back, when it is protected and holds the two entries SYSTEM and Administrators only.
comune::Risultato<std::string> verifica_dacl_protetta(const std::filesystem::path& percorso);

// The list read back, when it is protected, holds SYSTEM, Administrators and a read-only Users
// entry, and nothing for everyone.
comune::Risultato<std::string> verifica_dacl_leggibile(const std::filesystem::path& percorso);

}  // namespace processi_win
