#pragma once
// The watch decision: a pure function from the pending update and the round's observations to a verdict.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <aggiornamenti_core/record.hpp>
#include <comune/errore.hpp>

namespace sorveglia {

using aggiornamenti_core::Pendente;

// The agent service as observed.
struct StatoServizio {
    enum class Tipo { InEsecuzione, Fermo, NonRegistrato, Sconosciuto };
    Tipo tipo = Tipo::Sconosciuto;
    std::uint32_t pid = 0;  // InEsecuzione only

    static StatoServizio in_esecuzione(std::uint32_t pid) { return {Tipo::InEsecuzione, pid}; }
    static StatoServizio fermo() { return {Tipo::Fermo, 0}; }
    static StatoServizio non_registrato() { return {Tipo::NonRegistrato, 0}; }
    static StatoServizio sconosciuto() { return {Tipo::Sconosciuto, 0}; }
    bool operator==(const StatoServizio&) const = default;
};

enum class StatoMsi { Libero, Occupato, Sconosciuto };

// The installed version as Windows Installer tells it: nothing when no product is installed, an
// error when its record cannot be read (the version is then unknown, never "no product").
using VersioneInstallata = comune::Risultato<std::optional<std::string>>;

struct Osservazione {
    VersioneInstallata installata;
    StatoServizio servizio;
    std::optional<Pendente> pendente;
    std::uint64_t ora_s = 0;
    bool avvio_ok = false;
    StatoMsi msiexec = StatoMsi::Libero;
    // Whether the installer wrote the log its command line names, since the pending record was written.
    bool registro_msiexec = true;
};

enum class Causa { FinestraScaduta, ProdottoSparito };
const char* testo_causa(Causa c);

// Seconds the installer gets to show up, to work while it is busy, and the new version to prove itself.
inline constexpr std::uint64_t FINESTRA_MSI_LIBERO_S = 60;
inline constexpr std::uint64_t FINESTRA_MSI_S = 900;
inline constexpr std::uint64_t FINESTRA_AVVIO_S = 300;

struct NientePendente {
    bool operator==(const NientePendente&) const = default;
};
// pendente.json is there and does not read: the round decides nothing, and keeps the record and the task.
struct PendenteIlleggibile {
    std::string causa;
    bool operator==(const PendenteIlleggibile&) const = default;
};
struct Installazione {
    std::uint64_t da_quanto_s = 0;
    std::optional<std::string> installata;
    bool operator==(const Installazione&) const = default;
};
struct NonAvvenuto {
    std::uint64_t da_quanto_s = 0;
    std::optional<std::string> installata;
    bool avvia_servizio = false;
    bool operator==(const NonAvvenuto&) const = default;
};
// The installer never ran: no log of it and nobody holds its mutex. Not a failed version.
struct NonPartito {
    std::uint64_t da_quanto_s = 0;
    std::optional<std::string> installata;
    bool avvia_servizio = false;
    bool operator==(const NonPartito&) const = default;
};
struct Attesa {
    std::uint64_t vista_a_alle = 0;
    std::uint64_t da_quanto_s = 0;
    std::optional<std::uint32_t> pid;
    bool operator==(const Attesa&) const = default;
};
// The installed version could not be read: nothing is decided on it, the next round looks again.
struct VersioneIgnota {
    std::uint64_t da_quanto_s = 0;
    std::string errore;
    bool operator==(const VersioneIgnota&) const = default;
};
struct Riuscito {
    bool operator==(const Riuscito&) const = default;
};
struct Ripristina {
    std::filesystem::path msi_precedente;
    std::string motivo;
    Causa causa = Causa::FinestraScaduta;
    bool operator==(const Ripristina&) const = default;
};
struct SenzaRipristino {
    std::string motivo;
    Causa causa = Causa::FinestraScaduta;
    bool operator==(const SenzaRipristino&) const = default;
};

using Verdetto = std::variant<NientePendente, PendenteIlleggibile, Installazione, NonAvvenuto, NonPartito, Attesa, VersioneIgnota, Riuscito,
                              Ripristina, SenzaRipristino>;

Verdetto decidi(const Osservazione& o);
Verdetto decidi_ripristino(const Pendente& pendente, std::string motivo, Causa causa);

// "Attesa { vista_a_alle: 100, da_quanto_s: 42, pid: Some(7) }", for the round's final log line.
std::string forma_debug(const Verdetto& v);

}  // namespace sorveglia
