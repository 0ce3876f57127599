#pragma once
// What occupies the PC (one session at a time, lab or cloud), the one consent request in flight,
// and what the loop lends to every operation of the cloud session manager.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <tolva_agent/code.hpp>
#include <tolva_agent/contatori.hpp>

namespace tolva_agent::sessione_cloud {

// A cloud session as the loop reads it; the cloud session manager owns and extends it.
struct SessioneCloud {
    bool offerta_in_attesa_o_oltre = false;  // phase attesa_offerta or later
    std::optional<std::string> viewer_name;
};

// The cloud session manager's record (pending permit verification, resume deadline...).
struct SessioniCloud {};

}  // namespace tolva_agent::sessione_cloud

namespace tolva_agent::servizio {

inline constexpr std::string_view VIEWER_DI_LABORATORIO = "viewer di laboratorio";

struct Occupazione {
    struct Nessuna {};
    struct ConsensoLaboratorio {};
    struct Laboratorio {};
    struct Cloud {
        sessione_cloud::SessioneCloud sessione;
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
};

// The viewer name a new tray's first Status shows.
std::optional<std::string> viewer_per_il_tray(const Occupazione& occupazione);

}  // namespace tolva_agent::servizio

// Where the cloud session manager plugs into the loop. Until it lands these do nothing: no cloud
// session ever occupies the PC, nothing is taken, no deadline is set.
namespace tolva_agent::sessione_cloud {

void helper_morto(SessioniCloud& s, servizio::ContestoSessioni& c);
void tray_morto(SessioniCloud& s, servizio::ContestoSessioni& c);
// True when the envelope was taken.
bool dall_helper(SessioniCloud& s, servizio::ContestoSessioni& c, ipc_win::Busta& busta);
bool dal_tray(SessioniCloud& s, servizio::ContestoSessioni& c, ipc_win::Busta& busta);
void termina(SessioniCloud& s, servizio::ContestoSessioni& c);
void consenso_scaduto(SessioniCloud& s, servizio::ContestoSessioni& c);
void ripresa_scaduta(SessioniCloud& s, servizio::ContestoSessioni& c);
std::optional<std::chrono::steady_clock::time_point> scadenza_ripresa(const SessioniCloud& s);
bool verifica_in_corso(const SessioniCloud& s);

}  // namespace tolva_agent::sessione_cloud
