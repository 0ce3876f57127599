#pragma once
// laboratorio/: the lab viewer's road through the loop: arrival and consent, the children's
// envelopes that concern it, the relay from the lab signaling server.

// The lab viewer's path through the loop: its arrival and consent, the tray's and the helper's
// envelopes that concern it, its notices, and the relay between the lab server and the loop.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <comune/canale.hpp>
#include <comune/contatore.hpp>
#include <signaling_dev/signaling_dev.hpp>
#include <tolva_agent/policy/policy.hpp>
#include <tolva_agent/condiviso/sessioni.hpp>

namespace tolva_agent::servizio {

inline constexpr std::size_t TETTO_RISPOSTA_SDP = 262'144;
inline constexpr std::size_t TETTO_PONTE = 64;

using EventoViewer = signaling_dev::EventoViewer;
using PostoViewer = signaling_dev::PostoViewer;
using RicevitoreLab = comune::canale::Ricevitore<EventoViewer>;

// {"codice":"...","testo":"...","type":"avviso"}
std::string avviso_al_viewer(std::string_view codice, std::string_view testo);
// Sends a notice; a viewer that is not there is ignored.
void avvisa_viewer(PostoViewer& posto, std::string_view codice, std::string_view testo);

// What the lab handlers read and change of the loop.
struct ContestoLab {
    Occupazione& sessione_in_corso;
    const policy::Policy& policy;
    bool helper_presente = false;
    std::optional<std::uint32_t> sessione_helper;
    bool tray_presente = false;
    PostoViewer& posto_viewer;
    const MittenteBuste& coda_helper;
    const MittenteBuste& coda_tray;
    RichiestaConsenso& consenso;
    ContatoriCiclo& contatori;
    agent_telemetria::outbox::Outbox* outbox = nullptr;
};

void arriva_viewer(ContestoLab& c);
void busta_dal_tray(ContestoLab& c, ipc_win::Busta busta);
void busta_dall_helper(ipc_win::Busta busta, PostoViewer& posto, agent_telemetria::outbox::Outbox* outbox, ContatoriCiclo& contatori);
// Withdraws the pending consent request with `motivo`, when there is one.
void manda_al_tray(RichiestaConsenso& consenso, const MittenteBuste& coda_tray, ContatoriCiclo& contatori, std::string_view motivo);
void conta_messaggi_viewer_rifiutati(comune::Contatore& c, std::string_view cosa);

// The lab envelopes.
ipc_win::Busta apertura_lab(const policy::Policy& policy, std::optional<std::uint32_t> sessione_helper);
ipc_win::Busta sessione_iniziata_lab();

// The relay between the lab server (never waiting) and the loop (one event at a time).
void accoda_evento_signaling(std::deque<EventoViewer>& coda, EventoViewer evento, comune::Contatore& buttati);
boost::asio::awaitable<void> ponte_signaling(comune::canale::Ricevitore<EventoViewer> eventi,
                                             comune::canale::Mittente<EventoViewer> verso_ciclo);
// Starts the relay on the lab server's channel; the loop's end of capacity 1.
RicevitoreLab avvia_ponte_signaling(const boost::asio::any_io_executor& ex, RicevitoreLab eventi);

}  // namespace tolva_agent::servizio
