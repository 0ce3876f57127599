#pragma once
// condiviso/: what the loop lends to the folders it drives: the children's queues and the session
// snapshot, the windowed counters, the PC's occupancy and consent, the time scale.

// What goes to the children: the two bounded queues the handlers fill without waiting, the drops,
// the session snapshot the desktop application reads, and the telemetry the children hand over.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <comune/canale.hpp>
#include <comune/contatore.hpp>
#include <ipc_win/busta.hpp>

namespace agent_telemetria::outbox {
class Outbox;
}

namespace tolva_agent::servizio {

inline constexpr std::size_t CAPIENZA_CODA_FIGLIO = 64;

using MittenteBuste = comune::canale::Mittente<ipc_win::Busta>;
using RicevitoreBuste = comune::canale::Ricevitore<ipc_win::Busta>;

inline constexpr std::string_view L_HELPER = "l'helper";
inline constexpr std::string_view IL_TRAY = "il tray";

// Unix time in milliseconds, 0 before 1970.
std::uint64_t ora_unix_ms();

// The kind's log name, or "una busta senza corpo".
std::string nome_busta(const ipc_win::Busta& b);

// Stamps ts_ms and offers the envelope without waiting; a full or closed queue drops it and counts
// it on `contatore` ("l'helper" or "il tray" in the line).
void accoda_busta(const MittenteBuste& coda, comune::Contatore& contatore, std::string_view verso, ipc_win::Busta busta);

// An envelope taken from a queue while the child is gone.
void conta_buste_buttate(comune::Contatore& buste_buttate, std::string_view figlio, const ipc_win::Busta& busta);

// The running session as the desktop application's status request shows it.
struct SessioneInCorso {
    std::string chi, studio, codice, stato, strada, codec;
    std::uint64_t dal_ms = 0;
    std::uint32_t larghezza = 0, altezza = 0, fps = 0, kbps = 0, rtt_ms = 0;
    bool controllo = false, appunti = false;
    bool operator==(const SessioneInCorso&) const = default;
};

struct InstantaneaSessione {
    std::mutex m;
    std::optional<SessioneInCorso> sessione;
    std::optional<tolva::internal::Rights> diritti_in_attesa;
};

void aggiorna_apertura_condivisa(InstantaneaSessione& istantanea, const ipc_win::Busta& verso_helper);
void aggiorna_sessione_condivisa(InstantaneaSessione& istantanea, const ipc_win::Busta& verso_tray, std::uint64_t ora_ms);
void aggiorna_statistiche_condivise(InstantaneaSessione& istantanea, const ipc_win::Busta& dall_helper);

// Stores a child's "logs" or "panic" in the outbox; nothing without an outbox; other kinds and
// failures are counted on `telemetrie_non_depositate`.
void deposita_telemetria(const tolva::internal::Telemetria& t, agent_telemetria::outbox::Outbox* outbox,
                         comune::Contatore& telemetrie_non_depositate);

}  // namespace tolva_agent::servizio
