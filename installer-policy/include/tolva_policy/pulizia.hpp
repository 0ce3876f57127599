#pragma once
// `pulisci-dati`: at uninstall, removes the update folder and the files the service wrote in the
// data folder; logs, telemetry and the identity stay. It deletes recursively with administrator
// rights, so it checks its argument first and never follows a link.
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <comune/errore.hpp>

namespace tolva_policy {

inline constexpr const char* NOME_CARTELLA_DATI = "Tolva Darevuv";

comune::Risultato<void> pulisci_dati(std::string_view argomento, std::ostream& out);

// Removes a folder tree depth first; links and mount points inside it are removed, never entered.
void togli_albero(const std::filesystem::path& cartella, std::vector<std::string>& fallimenti, std::ostream& out);
// Removes one file or link.
void togli_voce(const std::filesystem::path& percorso, std::vector<std::string>& fallimenti, std::ostream& out);

}  // namespace tolva_policy
