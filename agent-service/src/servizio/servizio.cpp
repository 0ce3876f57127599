/*
 * Creates the bounded command channel of CAPIENZA_COMANDI entries, and sends a Ferma past that
 * capacity, returning true only when it is Inviato.
 */
#include <tolva_agent/servizio/servizio.hpp>

namespace tolva_agent::servizio {

std::pair<MittenteComandi, RicevitoreComandi> canale_comandi(const boost::asio::any_io_executor& ex) {
    return comune::canale::limitato<ComandoServizio>(ex, CAPIENZA_COMANDI);
}

bool chiedi_fermata(const MittenteComandi& mittente) {
    return mittente.invio_oltre_capienza(ComandoServizio{ComandoServizio::Ferma{}}) == comune::canale::EsitoInvio::Inviato;
}

}  // namespace tolva_agent::servizio
