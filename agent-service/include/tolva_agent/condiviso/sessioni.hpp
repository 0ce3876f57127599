#pragma once
// What occupies the PC (one session at a time, lab or cloud), the one consent request in flight,
// and what the loop lends to every operation of the cloud session manager.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <cloud_link/motore.hpp>
#include <tolva_agent/condiviso/code.hpp>
#include <tolva_agent/condiviso/contatori.hpp>

namespace tolva_agent::sessione_cloud {
// One cloud session (tolva_agent/cloud/sessione.hpp); the loop reads it through that header.
struct SessioneCloud;
}  // namespace tolva_agent::sessione_cloud

namespace tolva_agent::servizio {

inline constexpr std::string_view VIEWER_DI_LABORATORIO = "viewer di laboratorio";

struct Occupazione {
    struct Nessuna {};
    struct ConsensoLaboratorio {};
    struct Laboratorio {};
    struct Cloud {
        std::shared_ptr<sessione_cloud::SessioneCloud> sessione;
    };
    std::variant<Nessuna, ConsensoLaboratorio, Laboratorio, Cloud> stato;

    template <class T>
    bool e() const { return std::holds_alternative<T>(stato); }
    bool libera() const { return e<Nessuna>(); }
};

inline constexpr std::chrono::seconds ATTESA_CONSENSO{35};  // the tray's 30 s and 5 s of grace
inline constexpr std::uint32_t TIMEOUT_CONSENSO_TRAY_S = 30;

struct RichiestaConsenso {
    std::uint64_t prossimo_id = 0;
    std::uint64_t id = 0;
    std::optional<std::chrono::steady_clock::time_point> scadenza;

    // A new request: its id (never 0); the deadline 35 s from now.
    std::uint64_t nuova();
};

// Lent to each call into the cloud session manager.
struct ContestoSessioni {
    bool helper_presente = false;
    std::optional<std::uint32_t> sessione_helper;
    Occupazione& sessione_in_corso;
    RichiestaConsenso& consenso;
    ContatoriCiclo& contatori;
    const MittenteBuste& coda_helper;
    const MittenteBuste& coda_tray;
    bool tray_presente = false;
    // The cloud link's command sender, none without a link.
    cloud_link::Mittente<cloud_link::motore::IngressoCollegamento>* collegamento = nullptr;
    // What the desktop application reads: a session that leaves the slot leaves it too.
    InstantaneaSessione* istantanea = nullptr;
};

}  // namespace tolva_agent::servizio
