#pragma once
// The engine task of one link: it owns the WebSocket connection over TLS, the timers and its
// two channels, feeds every happening to the protocol step and carries out the actions.
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>

#include <comune/registro.hpp>

#include <comune/canale.hpp>
#include <cloud_link/compito.hpp>
#include <cloud_link/protocollo.hpp>

namespace cloud_link {

using comune::canale::Chiuso;
using comune::canale::Mittente;
using comune::canale::Ricevitore;
using comune::canale::Scaduto;

}  // namespace cloud_link

namespace cloud_link::motore {

// Trust anchors and protocol versions of the connection, shared with every attempt.
using ConfigurazioneTls = std::shared_ptr<boost::asio::ssl::context>;

inline constexpr std::size_t CAPIENZA_COMANDI = 4;
inline constexpr std::size_t CAPIENZA_EVENTI = 32;
inline constexpr Durata LIMITE_CONNESSIONE = std::chrono::seconds(25);
inline constexpr Durata LIMITE_INVIO = std::chrono::seconds(10);

struct ConfigurazioneMotore {
    std::string endpoint;  // "wss://host[:port]/agent"
    std::string id_dispositivo;
    std::string versione_agent;
    std::unique_ptr<Firmatario> firmatario;
    ConfigurazioneTls tls;  // none: the client's default TLS set-up
    double scala_tempo = 1.0;  // positive and finite
};

struct MotoreAvviato {
    Ricevitore<EventoCollegamento> eventi;
    Mittente<IngressoCollegamento> comandi;
    Compito compito;
};

// Spawns the engine on its own strand and returns at once; the first step opens the socket.
MotoreAvviato avvia_motore(boost::asio::any_io_executor ex, ConfigurazioneMotore config, Orologio orologio, Caso caso);

Durata in_scala(Durata d, double scala);

// The level and the Italian text with which the service logs an event.
std::pair<comune::registro::Livello, std::string> testo_evento(const EventoCollegamento& e);

}  // namespace cloud_link::motore
