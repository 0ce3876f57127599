#pragma once
// The lab signaling server as the service sees it: start it once, learn of the viewer through
// `EventoViewer`, send it texts through the slot.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <comune/canale.hpp>
#include <comune/contatore.hpp>
#include <comune/errore.hpp>

namespace signaling_dev {

inline constexpr std::string_view TARGET = "signaling_dev";

using comune::canale::Mittente;
using comune::canale::Ricevitore;
// The interval of the lab server's throttled warnings, also printed in them.
inline constexpr int INTERVALLO_AVVISI_S = 5;

// The most bytes queued toward a viewer that does not read; past it its connection is closed.
inline constexpr std::size_t TETTO_CODA_VIEWER = 4 * 1024 * 1024;

// The bytes queued toward one viewer: added by whoever queues a text, taken off once the text is
// written out. Passing the cap rings `troppo_piena`, and the session closes the connection.
struct CodaViewer {
    explicit CodaViewer(const boost::asio::any_io_executor& ex) : troppo_piena(ex) {}
    std::atomic<std::size_t> byte{0};
    std::atomic<bool> traboccata{false};
    comune::canale::Sveglia troppo_piena;
};

// What one WebSocket session tells the relay.
struct SessioneCollegata {
    Mittente<std::string> verso_viewer;  // the texts for this viewer
    std::shared_ptr<CodaViewer> coda;    // their bytes (none: not counted)
};
struct SessioneRisposta {
    std::string sdp;  // never empty
};
struct SessioneScollegata {};
using EventoSessione = std::variant<SessioneCollegata, SessioneRisposta, SessioneScollegata>;

// What the relay tells the service: per viewer Collegato, any number of Risposta, Scollegato.
struct EventoViewer {
    enum class Tipo { Collegato, Risposta, Scollegato };
    Tipo tipo;
    std::string sdp;  // only for Risposta

    static EventoViewer collegato() { return {Tipo::Collegato, {}}; }
    static EventoViewer risposta(std::string s) { return {Tipo::Risposta, std::move(s)}; }
    static EventoViewer scollegato() { return {Tipo::Scollegato, {}}; }
    bool operator==(const EventoViewer&) const = default;
};

// The slot of the connected viewer's outgoing texts. Only the relay changes it; the lock is held
// for one short step, never across a wait.
struct PostoViewer {
    std::mutex m;
    std::optional<Mittente<std::string>> mittente;
    std::shared_ptr<CodaViewer> coda;  // the bytes queued toward the same viewer
};

// A counter of the server's throttled warnings, with its own lock.
struct ContatoreProtetto {
    std::mutex m;
    comune::Contatore contatore{std::chrono::seconds(INTERVALLO_AVVISI_S)};
};

// Called once the listener is up, with its local address (tests bind port 0).
using InAscolto = std::function<void(const boost::asio::ip::tcp::endpoint&)>;

// Starts the server on `indirizzo` (exactly that address, no name resolution) as a detached task
// of `ex`. A bind failure shows only as an ERROR line and the end of the returned channel.
std::pair<std::shared_ptr<PostoViewer>, Ricevitore<EventoViewer>> avvia(const boost::asio::any_io_executor& ex,
                                                                         boost::asio::ip::tcp::endpoint indirizzo,
                                                                         InAscolto in_ascolto = {});

// Starts the relay on the sessions' events; returns the slot and the service's event channel.
std::pair<std::shared_ptr<PostoViewer>, Ricevitore<EventoViewer>> collega_viewer(const boost::asio::any_io_executor& ex,
                                                                                  Ricevitore<EventoSessione> eventi);

// The relay: updates the slot before each event goes out, so that the service finds the viewer
// in the slot when it sees Collegato and an empty slot when it sees Scollegato.
boost::asio::awaitable<void> ponte_viewer(Ricevitore<EventoSessione> eventi, std::shared_ptr<PostoViewer> posto,
                                          Mittente<EventoViewer> verso_servizio);

// Queues a text for the connected viewer; errors "nessun viewer collegato",
// "il viewer si è scollegato proprio ora" and, past TETTO_CODA_VIEWER, the full queue, which closes
// the viewer's connection (the text is dropped).
comune::Risultato<void> manda_al_viewer(PostoViewer& posto, std::string testo);

// {"sdp":"...","type":"offer"}, compact, keys in that order.
std::string offerta_per_viewer(std::string_view sdp);

// The SDP of a valid answer ({"type":"answer","sdp":non-empty}, other keys ignored), else nothing.
std::optional<std::string> risposta_del_viewer(std::string_view testo);

// Counts one discarded event now; the pair when a warning line is due.
std::optional<std::pair<std::uint64_t, std::uint64_t>> conta_scarto(ContatoreProtetto& c);

// How a log line quotes a text from outside: at most 120 characters, on one line.
std::string anteprima(std::string_view testo);

}  // namespace signaling_dev
