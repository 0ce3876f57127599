#pragma once
// Where the cloud link, the desktop-application server, the on-call assistance and the update
// client plug into the loop. Until they land, each of these does nothing: their sources never
// fire and their set-up steps start nothing.
//
// A source is polled, never awaited: `..._pronto` says, without waiting, whether it has something
// (taking it into the state for its handler), and whatever can make it ready must ring the loop's
// wake-up `s.sveglia` (a `comune::canale` receiver does so once `osserva(s.sveglia)` was called on
// it at set-up; a deadline is a field the loop adds to its wait in `prossima_fonte`). A handler that
// ran the stop path (the install start) returns false.
#include <boost/asio/awaitable.hpp>

#include "stato_ciclo.hpp"

namespace tolva_agent::servizio::aggancio {

// Set-up steps.
void prepara_assistenza(StatoCiclo& s);
void avvia_collegamento_cloud(StatoCiclo& s);
void avvia_server_app(StatoCiclo& s);
void dichiara_modo_all_avvio(StatoCiclo& s);
void prepara_aggiornamenti(StatoCiclo& s);

// Sources 1, 2, 14 and 15, and the handlers of 1, 2, 13, 14 and 15.
bool evento_collegamento_pronto(StatoCiclo& s);
boost::asio::awaitable<void> gestisci_evento_collegamento(StatoCiclo& s);
// Source 2: a blocking job of the cloud sessions finished (a permit's verification, the console's question).
bool lavoro_sessioni_pronto(StatoCiclo& s);
boost::asio::awaitable<void> gestisci_lavoro_sessioni(StatoCiclo& s);
boost::asio::awaitable<void> avvio_ok(StatoCiclo& s);
bool giro_adesso_chiesto(StatoCiclo& s);
boost::asio::awaitable<bool> gestisci_giro_adesso(StatoCiclo& s);
bool tick_manutenzione_pronto(StatoCiclo& s);
// The housekeeping tick; false once the install hand-off has stopped the service.
boost::asio::awaitable<bool> gestisci_tick_manutenzione(StatoCiclo& s);
// When the update side wants the loop awake next.
std::optional<std::chrono::steady_clock::time_point> prossima_scadenza_aggiornamenti(StatoCiclo& s);

// Commands.
boost::asio::awaitable<void> assistenza_raccolta(StatoCiclo& s, ComandoServizio::AssistenzaRaccolta comando);
boost::asio::awaitable<void> identita_cambiata(StatoCiclo& s);
void modo_cambiato(StatoCiclo& s);

// The assisted-session edge.
void sessione_cominciata(StatoCiclo& s);
void sessione_finita(StatoCiclo& s);

// Stop path: abort the desktop-application server, take leave of the cloud link (at most 3 s).
void ferma_server_app(StatoCiclo& s);
boost::asio::awaitable<void> congedo_dal_cloud(StatoCiclo& s);

}  // namespace tolva_agent::servizio::aggancio
