#pragma once
// The one-shot commands of tolva-agent: they run before anything of the service starts, print
// their outcome and end the process. And the folder of the running program.
#include <filesystem>
#include <optional>
#include <string>

#include <comune/errore.hpp>
#include <tolva_agent/avvio/riga_di_comando.hpp>

namespace tolva_agent::main {

// The commands' own logger: standard error only, "info" unless TOLVA_LOG says otherwise.
void registro_su_stderr();

// --token or --token-da-file (the file is deleted once read), trimmed, never blank.
comune::Risultato<std::string> leggi_token(const std::optional<std::string>& token,
                                           const std::optional<std::filesystem::path>& token_da_file);

comune::Risultato<void> imposta_telemetria(const Args& a, const std::filesystem::path& cartella_dati);

// Prints its line on standard output when it succeeds.
comune::Risultato<void> arruola(const Args& a, const std::filesystem::path& cartella_dati);

// Never fails: with an unreadable policy the defaults apply and the first line says so.
std::string stampa_stato_aggiornamenti(const std::filesystem::path& cartella_dati);

// The folder of the running executable, "." when it cannot be found.
std::filesystem::path cartella_eseguibile();

}  // namespace tolva_agent::main
