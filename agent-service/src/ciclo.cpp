#include <tolva_agent/servizio.hpp>

namespace tolva_agent::servizio {

// Placeholder until the loop lands: waits for a stop or the --esci-dopo deadline and returns.
boost::asio::awaitable<void> ciclo(IngressiCiclo ingressi) {
    const auto entro = ingressi.esci_dopo ? comune::canale::Orologio::now() + *ingressi.esci_dopo
                                          : comune::canale::Istante::max();
    for (;;) {
        auto r = co_await ingressi.ricevitore_comandi.ricevi_entro(entro);
        const auto* c = std::get_if<ComandoServizio>(&r);
        if (!c || std::holds_alternative<ComandoServizio::Ferma>(c->comando)) break;
    }
}

}  // namespace tolva_agent::servizio
