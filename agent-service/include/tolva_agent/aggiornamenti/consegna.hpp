#pragma once
// The install hand-off: the package checked once more, the rollback package chosen, the watchdog
// copied, pendente.json written, the watchdog task registered and msiexec started detached.
#include <cstdint>
#include <filesystem>

#include <aggiornamenti_core/comandi.hpp>
#include <comune/errore.hpp>
#include <tolva_agent/aggiornamenti/giro.hpp>
#include <tolva_agent/aggiornamenti/finestre_app.hpp>

namespace tolva_agent::aggiornamenti {

inline constexpr std::chrono::seconds LIMITE_SCHTASKS{60};
inline constexpr std::chrono::seconds ATTESA_PRIMA_DI_CHIUDERE{3};
inline constexpr std::chrono::seconds LIMITE_CHIUSURA{10};

// The service's runner: real processes, the start error labelled "CreateProcessW su {}".
class EsecutoreServizio final : public aggiornamenti_core::comandi::Esecutore {
public:
    comune::Risultato<std::uint32_t> avvia_staccato(const std::filesystem::path& programma,
                                                    const aggiornamenti_core::comandi::Argomenti& argomenti) override;
    comune::Risultato<std::optional<std::int32_t>> esegui_e_aspetta(const std::filesystem::path& programma,
                                                                    const aggiornamenti_core::comandi::Argomenti& argomenti,
                                                                    std::chrono::nanoseconds limite) override;
};

// The installer's process id, or the failed step's error.
comune::Risultato<std::uint32_t> avvia_installazione(const std::filesystem::path& dati, const DaInstallare& da_installare,
                                                     aggiornamenti_core::comandi::Esecutore& esecutore,
                                                     const std::filesystem::path& cartella_programmi);

// Every failure is logged here; the install goes on.
void crea_attivita_sorveglianza(const std::filesystem::path& dati, const std::filesystem::path& sorvegliante,
                                aggiornamenti_core::comandi::Esecutore& esecutore);

// Whether the waiting package is still on disk; the service forgets a package that is gone, so
// the next round fetches it again and counts the fault.
bool pacchetto_presente(const DaInstallare& da_installare);

}  // namespace tolva_agent::aggiornamenti

namespace tolva_agent::servizio {

// What the install job gets from the loop, and how it reaches the desktop applications.
struct LavoroInstallazione {
    std::filesystem::path dati;
    aggiornamenti::DaInstallare da_installare;
    std::filesystem::path cartella_programmi;
    aggiornamenti::finestre_app::AvviaInSessione avvia = aggiornamenti::finestre_app::avvia_come_utente;
    std::shared_ptr<aggiornamenti_core::comandi::Esecutore> esecutore = std::make_shared<aggiornamenti::EsecutoreServizio>();
    std::chrono::milliseconds attesa_prima = aggiornamenti::ATTESA_PRIMA_DI_CHIUDERE;
    std::chrono::milliseconds limite_chiusura = aggiornamenti::LIMITE_CHIUSURA;
};

// Closes the windows, starts the install, reopens the windows when the start failed.
comune::Risultato<std::uint32_t> chiudi_finestre_app(LavoroInstallazione lavoro);

}  // namespace tolva_agent::servizio
