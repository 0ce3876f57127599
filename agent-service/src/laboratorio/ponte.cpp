// The relay between the lab server, which never waits, and the loop, which takes one event at a
// time: at most 64 events wait here, SDP answers sacrificed first.
#include <tolva_agent/laboratorio/laboratorio.hpp>

#include <algorithm>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <comune/registro.hpp>
#include <tolva_agent/condiviso/contatori.hpp>

namespace tolva_agent::servizio {

namespace asio = boost::asio;
namespace canale = comune::canale;

namespace {

constexpr std::string_view TARGET = "tolva_agent::servizio";

}  // namespace

// Keeps the queue at most TETTO_PONTE long by removing one event before each push once it is full.
// The first SDP answer in the queue is removed, or the oldest event when there is none. Example: a
// full queue starting [Arrivo, Risposta, ...] loses that Risposta, while Arrivo keeps its place at
// the front.
void accoda_evento_signaling(std::deque<EventoViewer>& coda, EventoViewer evento, comune::Contatore& buttati) {
    if (coda.size() >= TETTO_PONTE) {
        auto risposta = std::find_if(coda.begin(), coda.end(), [](const EventoViewer& e) { return e.tipo == EventoViewer::Tipo::Risposta; });
        coda.erase(risposta != coda.end() ? risposta : coda.begin());
        if (auto n = conta(buttati))
            comune::registro::warn(TARGET, fmt::format("servizio: eventi di signaling buttati per fare posto: {} negli ultimi {} s ({} dall'avvio); si "
                                                       "sacrificano le risposte SDP, non gli arrivi e le partenze del viewer",
                                                       n->first, INTERVALLO_CONTATORI_S, n->second));
    }
    coda.push_back(std::move(evento));
}

// One Sveglia watches both new input and free room towards the loop, so a single wait wakes on
// either one.
asio::awaitable<void> ponte_signaling(canale::Ricevitore<EventoViewer> eventi, canale::Mittente<EventoViewer> verso_ciclo) {
    auto sveglia = std::make_shared<canale::Sveglia>(co_await asio::this_coro::executor);
    eventi.osserva(sveglia);
    verso_ciclo.osserva_posto(sveglia);
    std::deque<EventoViewer> coda;
    comune::Contatore buttati{std::chrono::seconds(INTERVALLO_CONTATORI_S)};
    bool chiuso = false;
    // Seeded from random_device, so the order in which input and delivery are served is not fixed
    // from run to run.
    std::minstd_rand caso{std::random_device{}()};

    // One event at a time, so that a free place is seen between two events.
    const auto prendi = [&] {
        if (chiuso) return false;
        auto r = eventi.prova_a_ricevere();
        if (auto* e = std::get_if<EventoViewer>(&r)) {
            accoda_evento_signaling(coda, std::move(*e), buttati);
            return true;
        }
        // Closed input stops further receives, but events already queued are still delivered.
        if (std::holds_alternative<canale::Chiuso>(r)) chiuso = true;
        return false;
    };
    // False when the loop no longer receives.
    const auto consegna = [&](bool& consegnato) {
        consegnato = false;
        // An empty queue counts as a success with nothing delivered, so the bridge stays alive.
        if (coda.empty()) return true;
        const auto esito = verso_ciclo.prova_invio(coda.front());
        // Once the loop has closed its side, the bridge ends and any queued events are dropped.
        if (esito == canale::EsitoInvio::Chiuso) return false;
        if (esito == canale::EsitoInvio::Inviato) {
            coda.pop_front();
            consegnato = true;
        }
        return true;
    };

    for (;;) {
        bool mosso = false, consegnato = false;
        // Both ready at once: which goes first is drawn each time.
        if (caso() % 2 == 0) {
            mosso = prendi();
            if (!consegna(consegnato)) co_return;
        } else {
            if (!consegna(consegnato)) co_return;
            mosso = prendi();
        }
        // The bridge ends only after the input is closed and the queue has drained.
        if (chiuso && coda.empty()) co_return;
        // It sleeps only when a pass neither took nor delivered anything. Otherwise it loops again
        // at once to try both steps.
        if (!mosso && !consegnato) co_await sveglia->aspetta();
    }
}

RicevitoreLab avvia_ponte_signaling(const asio::any_io_executor& ex, RicevitoreLab eventi) {
    // The channel to the loop holds one event. Waiting events therefore pile up in the bridge's
    // deque, where the drop rule applies.
    auto [verso_ciclo, dal_ponte] = canale::limitato<EventoViewer>(ex, 1);
    asio::co_spawn(ex, ponte_signaling(std::move(eventi), std::move(verso_ciclo)), asio::detached);
    return std::move(dal_ponte);
}

}  // namespace tolva_agent::servizio
