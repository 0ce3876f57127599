#pragma once
// Closing the desktop application before an install and opening it again afterwards, in the
// sessions where it ran; plus the two probes the service uses (pending renames, console session).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <comune/errore.hpp>

namespace tolva_agent::aggiornamenti::finestre_app {

inline constexpr std::string_view TARGET = "tolva_agent::aggiornamenti::finestre_app";
inline constexpr std::string_view NOME_EVENTO = R"(Global\TolvaDarevuv-ChiudiApp)";
inline constexpr std::string_view SDDL_EVENTO = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100000;;;AU)";
inline constexpr std::string_view IMMAGINE_APP = "tolva-darevuv.exe";
inline constexpr std::uint64_t ETA_MASSIMA_S = 1800;

struct Chiusura {
    std::vector<std::uint32_t> avevano;
    std::vector<std::uint32_t> rimaste;
};

struct DaRiaprire {
    std::vector<std::uint32_t> sessioni;
    std::uint64_t alle = 0;
};

comune::Errore errore_sddl(const comune::Errore& e);
comune::Errore errore_evento(const comune::Errore& e);

// Creates (or opens) the event, resets it, keeps it in the process-wide slot.
comune::Risultato<void> crea_evento_chiusura();
// Empties the slot (the service's end, and tests).
void togli_evento_chiusura();

// Sessions that run the desktop application, each once, in the order found.
std::vector<std::uint32_t> processi_app();

Chiusura chiudi_finestre(std::chrono::milliseconds limite);

std::string testo_da_riaprire(const DaRiaprire& d);
std::optional<DaRiaprire> leggi_da_riaprire(std::string_view testo);
void scrivi_da_riaprire(const std::filesystem::path& dati, const std::vector<std::uint32_t>& sessioni);
std::filesystem::path file_da_riaprire(const std::filesystem::path& dati);

// How the application is started in a user session: one function, so that the service can hand
// its own launcher over. Result the process id.
using AvviaInSessione = std::function<comune::Risultato<std::uint32_t>(const std::filesystem::path& programma, std::uint32_t sessione)>;
comune::Risultato<std::uint32_t> avvia_come_utente(const std::filesystem::path& programma, std::uint32_t sessione);

void riapri_finestre(const std::filesystem::path& dati, const std::filesystem::path& cartella_programmi,
                     const AvviaInSessione& avvia = avvia_come_utente);

bool rinomine_in_sospeso(const std::filesystem::path& cartella_programmi);
bool sessione_console();

}  // namespace tolva_agent::aggiornamenti::finestre_app
