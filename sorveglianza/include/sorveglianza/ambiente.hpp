#pragma once
// What the watchdog asks of Windows besides files: the installed version and the installer's
// state (Windows Installer), the agent service's state and its start (service control manager).
#include <optional>
#include <string>
#include <string_view>

#include <comune/errore.hpp>
#include <comune/errore_os.hpp>

#include <sorveglianza/decisione.hpp>

namespace sorveglia {

inline constexpr std::string_view UPGRADE_CODE = "{5C1F3A88-7B2E-4D90-A6E3-1F0B9D27C4E6}";
inline constexpr std::string_view NOME_SERVIZIO = "tolva-agent";
inline constexpr std::string_view MUTEX_MSI = "Global\\_MSIExecute";

class Ambiente {
public:
    virtual ~Ambiente() = default;
    // The installed version; nothing when no product of the family is installed, an error when
    // that cannot be told.
    virtual VersioneInstallata versione_installata() = 0;
    virtual StatoMsi msi_occupato() = 0;
    virtual StatoServizio stato_servizio() = 0;
    virtual comune::Risultato<void> avvia_servizio() = 0;
};

// Through the platform layer.
class AmbienteWindows final : public Ambiente {
public:
    VersioneInstallata versione_installata() override;
    StatoMsi msi_occupato() override;
    StatoServizio stato_servizio() override;
    comune::Risultato<void> avvia_servizio() override;
};

// "in esecuzione (PID 7)", "fermo", "non registrato", "sconosciuto".
std::string testo_servizio(const StatoServizio& s);

}  // namespace sorveglia
