#pragma once
// One watch round over the pending update, and the program's entry point.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <aggiornamenti_core/comandi.hpp>
#include <aggiornamenti_core/record.hpp>

#include <sorveglianza/ambiente.hpp>
#include <sorveglianza/decisione.hpp>
#include <sorveglianza/registro.hpp>

namespace sorveglia {

struct EsitoSorveglianza {
    std::optional<aggiornamenti_core::Ultimo> ultimo;
    Verdetto verdetto;
    bool attivita_tolta = false;
    bool chiuso = false;
};

EsitoSorveglianza giro(const std::filesystem::path& dati, Ambiente& ambiente, aggiornamenti_core::comandi::Esecutore& esecutore,
                       const Registro& registro, std::uint64_t ora_s, std::uint64_t ora_ms);

// "giro finito: ..." with the verdict, whether the work is closed, the outcome and the task.
std::string riga_finale(const EsitoSorveglianza& e);

// Control characters (below U+0020 and U+007F..U+009F) become spaces.
std::string pulisci_testo(std::string_view testo);
// The last 400 characters of the installer log, decoded and with white space collapsed.
std::optional<std::string> coda_msiexec(const std::filesystem::path& registro);

// The data folder: %ProgramData%\Tolva Darevuv.
std::filesystem::path cartella_dati();

inline constexpr std::string_view USO =
    "tolva-sorveglianza.exe --sorveglia-aggiornamento\n"
    "\n"
    "Un giro di sorveglianza dell'aggiornamento in corso, e poi esce. Lo lancia\n"
    "l'attivita' pianificata TolvaDarevuvSorveglianza come SYSTEM; a mano non serve\n"
    "a niente. Per sapere com'e' andato un aggiornamento:\n"
    "`tolva-agent --stato-aggiornamenti`.\n";

int main(int argc, char** argv);

}  // namespace sorveglia
