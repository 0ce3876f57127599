#pragma once
// The Task Scheduler on this system: task definitions (the XML that schtasks.exe /create /xml takes)
// stored in the layer's folder, and the runner that starts a stored task's action when its time
// trigger is due (called once a minute: a systemd timer in production, directly in tests).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <comune/errore.hpp>

namespace piattaforma::attivita {

using comune::Risultato;

// What the runner needs of a definition.
struct Attivita {
    std::string nome;
    std::string inizio;                    // StartBoundary, local time "YYYY-MM-DDTHH:MM:SS"
    std::chrono::seconds intervallo{0};    // Repetition/Interval (0: run once)
    std::chrono::seconds durata{0};        // Repetition/Duration (0: indefinitely)
    bool ignora_nuove = true;              // MultipleInstancesPolicy IgnoreNew
    std::filesystem::path comando;
    std::vector<std::string> argomenti;
};

// Checks a definition as schtasks.exe reads it: UTF-16LE with its byte-order mark, an XML
// declaration naming UTF-16, a Task with one Exec action and a time trigger.
Risultato<Attivita> analizza(std::string_view nome, std::string_view byte);
// A definition is a few kilobytes of XML; a larger file is refused unread.
inline constexpr std::size_t LIMITE_DEFINIZIONE = 1024 * 1024;

std::filesystem::path cartella_attivita();

// /create: stores the definition; without `sostituisci` an existing task is error 183.
Risultato<void> crea(std::string_view nome, std::string_view byte, bool sostituisci);
// /delete: error 2 when there is no such task.
Risultato<void> togli(std::string_view nome);
bool esiste(std::string_view nome);
Risultato<Attivita> leggi(std::string_view nome);

// Starts the action of every stored task whose trigger is due at `ora` and that has not run in the
// current repetition interval; a task whose last run still goes is skipped (IgnoreNew). Returns
// the names of the tasks started. The round is written to the task's run record before its action
// starts: a task whose record cannot be read or written does not start, and the failure goes to
// `errori` (as does a started task whose process could not be noted).
std::vector<std::string> esegui_dovute(std::chrono::system_clock::time_point ora, std::vector<comune::Errore>* errori = nullptr);

}  // namespace piattaforma::attivita
