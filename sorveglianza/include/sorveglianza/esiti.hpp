#pragma once
// How a watch round ends the work on an update: success with the package cached, rollback to the
// previous package, or a recorded failure; and the steps every ending shares.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <aggiornamenti_core/comandi.hpp>
#include <aggiornamenti_core/record.hpp>

#include <sorveglianza/decisione.hpp>
#include <sorveglianza/registro.hpp>

namespace sorveglia {

using aggiornamenti_core::Ultimo;
using aggiornamenti_core::comandi::Esecutore;
using Percorso = std::filesystem::path;

inline constexpr std::chrono::seconds LIMITE_TOGLI_ATTIVITA{30};
inline constexpr std::chrono::seconds LIMITE_RIPRISTINO{240};
// The task runs every minute for this long after the install start; a rollback that still finds
// the installer busy this close to the end closes the update instead of waiting for a round that
// will not come.
inline constexpr std::uint64_t VITA_ATTIVITA_S = 1800;
inline constexpr std::uint64_t MARGINE_ULTIMO_GIRO_S = 120;
// The access list of a protected data folder: SYSTEM and Administrators only.
inline constexpr std::string_view SDDL_CARTELLA_PROTETTA = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Records the failure, drops the downloaded package, writes ultimo.json, deletes pendente.json.
// Nothing when ultimo.json could not be written: pendente.json then stays for the next round.
std::optional<Ultimo> chiudi_con_esito(const Percorso& dati, const Pendente& pendente, const std::string& esito,
                                       const std::string& motivo, const std::string& quando, std::uint64_t ora_s,
                                       const Registro& registro);
// False (and logged) when ultimo.json could not be written.
bool scrivi_ultimo(const Percorso& dati, const Ultimo& ultimo, const Registro& registro);
// Writes the outcome and only then deletes pendente.json; false when the outcome is not stored,
// and pendente.json stays (said in the log).
bool chiudi_pendente(const Percorso& dati, const Ultimo& ultimo, const Registro& registro);
// True when schtasks deleted the watchdog task.
bool togli_attivita(Esecutore& esecutore, const Registro& registro);
// SHA-256 of the file as 64 lowercase hexadecimal digits.
comune::Risultato<std::string> impronta_file(const Percorso& percorso);

struct Chiusura {
    std::optional<Ultimo> ultimo;
    bool attivita_tolta = false;
    bool chiuso = true;
};

Chiusura procedura_riuscita(const Percorso& dati, const Pendente& pendente, const std::string& quando, Esecutore& esecutore,
                            const Registro& registro);
Chiusura procedura_ripristino(const Percorso& dati, const Pendente& pendente, const Ripristina& verdetto, const std::string& quando,
                              std::uint64_t ora_s, Esecutore& esecutore, const Registro& registro);

}  // namespace sorveglia
