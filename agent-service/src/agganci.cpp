/*
 * Hook points for assistance, the cloud link, the desktop app server, mode changes, sessions and
 * leave-taking, each returning at once with no effect. The two readiness checks answer false, so
 * no link event and no permit outcome is ever reported ready.
 */
#include "agganci.hpp"

// The update hooks live in ciclo_aggiornamenti.cpp.
namespace tolva_agent::servizio::aggancio {

void prepara_assistenza(StatoCiclo&) {}
void avvia_collegamento_cloud(StatoCiclo&) {}
void avvia_server_app(StatoCiclo&) {}
void dichiara_modo_all_avvio(StatoCiclo&) {}

bool evento_collegamento_pronto(StatoCiclo&) { return false; }
void gestisci_evento_collegamento(StatoCiclo&) {}
bool verifica_permesso_pronta(StatoCiclo&) { return false; }
void gestisci_esito_permesso(StatoCiclo&) {}

boost::asio::awaitable<void> assistenza_raccolta(StatoCiclo&, ComandoServizio::AssistenzaRaccolta) { co_return; }
boost::asio::awaitable<void> identita_cambiata(StatoCiclo&) { co_return; }
void modo_cambiato(StatoCiclo&) {}

void sessione_cominciata(StatoCiclo&) {}
void sessione_finita(StatoCiclo&) {}

void ferma_server_app(StatoCiclo&) {}
boost::asio::awaitable<void> congedo_dal_cloud(StatoCiclo&) { co_return; }

}  // namespace tolva_agent::servizio::aggancio
