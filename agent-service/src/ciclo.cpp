#include <tolva_agent/servizio.hpp>

namespace tolva_agent::servizio {

// Placeholder until the loop lands: waits for a stop and returns.
boost::asio::awaitable<void> ciclo(IngressiCiclo ingressi) {
    for (;;) {
        auto c = co_await ingressi.ricevitore_comandi.ricevi();
        if (!c || std::holds_alternative<ComandoServizio::Ferma>(c->comando)) break;
    }
}

}  // namespace tolva_agent::servizio
